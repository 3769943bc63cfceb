"""The side-by-side comparison of the concurrency models, one module per step
of a run.

What is run:
  families/       one module per family of rows: its servers and reference
                  rows, the load it drives, its title and its targets.
  servers.py      starting and stopping one server; the peers' (nginx,
                  busybox httpd) configurations and the shared document root.
Where it runs:
  procs.py        process groups, clean-up on interrupt, free ports, /proc
                  readers, the sampler, and the CPU placement.
How often:
  scheduler.py    runs the planned rows, level after level, and keeps the
                  progress line.
What is measured:
  stats.py        ratios between a row and its reference.
  probes.py       figures that are not a load: the primitives' costs
                  (modelcost) and the memory steps.
  targets.py      the judging of each target against its reference.
How it is shown:
  output/         terminal tables, CSV files and charts, one module each.
  cli.py          the command line and the order of a run.

Families are registered in families/__init__.py: a new family is one module
in families/ that defines FAMILIES (a list of Family records, see there) and
one entry in the MODULES list of that file. Its rows, targets, memory steps
and table hooks come with it; nothing else needs to change.
"""
