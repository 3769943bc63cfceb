"""How a run is shown: one module per format, each reading the report
alone (analysis/report.py makes it)."""
