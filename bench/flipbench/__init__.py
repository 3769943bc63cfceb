"""The side-by-side comparison of the concurrency models. Its layers run one
way, from the command line down to plain records:

  cli.py        the command line: parse, run, export, the exit status.
  app.py        a run from start to end: the one module that knows both the
                families and the machinery below.
  families/     one module per family, a declaration each: its rows, levels,
                runner, memory steps, targets, table columns and charts.
                families/__init__.py is the registry.
  schedule/     how often and in which order: the rounds, the executor that
                runs row plans, the progress line and the time for repeats.
  measure/      what is measured: one visit of the load generator, the
                interference flags, the primitives' limits, the memory
                steps, the per-visit probes, and the runners of the families
                that measure themselves (distant, capacity, tallyfan).
  env/          where it runs: CPU placement, processes and control groups,
                servers, the peers' configurations, the document root, and
                a family's rows made ready to start.
  analysis/     what the results say: the statistics over rounds, tallyfan's
                rows, the limits, the targets judged, what the run shows
                (the summary), the run as plain data, and the report.
  export/       how it is shown, one module per format (terminal, CSV,
                gnuplot, SVG, HTML, Markdown, JSON), each reading the
                report alone.
  base/         the configuration, the plain records every layer hands on,
                the shared rules (median, the clean-rounds rule, how a flag,
                a range and a goal are written) and the units.

A family imports only base/ (and other families); families/ and export/
never meet but in app.py and cli.py. tests/imports_test.py holds every
module to its layer.
"""
