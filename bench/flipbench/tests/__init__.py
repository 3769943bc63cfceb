"""Unit tests of the comparison's modules, driven with fake visits and
figures: python3 -m unittest discover -s bench -p '*_test.py'."""
