"""The terminal: one table per family, the limits, the memory steps, the
targets, and the run's last lines."""

import textwrap

from ..base.records import FIT


def widths(table):
    """Each column's width: its declared one, or (FIT) its widest cell's or
    header's."""
    out = []
    for i, c in enumerate(table.columns):
        if c.width != FIT:
            out.append(c.width)
        else:
            out.append(max([len(c.head)] + [len(cells[i]) for cells in table.rows if len(cells) > i]))
    return out


def line(columns, cells, sizes, head=False):
    """One line of a table: cells padded to their columns' widths, after
    each column's separator."""
    parts = []
    for c, width, text in zip(columns, sizes, cells):
        width = c.head_width if head and c.head_width is not None else width
        parts.append(c.sep + (text.ljust(width) if c.left else text.rjust(width)))
    return "".join(parts)


def print_table(table):
    sizes = widths(table)
    head = line(table.columns, [c.head for c in table.columns], sizes, head=True)
    print(head)
    print("   " + "-" * (len(head) - 3))
    for cells in table.rows:
        print(line(table.columns, cells, sizes))


# How to read the load tables, as the terminal breaks its lines.
LOAD_NOTE = ("Rates count verified answers only; p50/p99 are per message (toggle) or per request from connect to",
             "the end of the answer; peak RSS, threads/processes and fds are the highest sums over the server's",
             "processes sampled while the load ran; ratio is the rate over the reference row's at the same",
             "concurrency; 'waiting' counts clients that got no answer in the whole run.")
# How to read the targets table.
TARGET_NOTES = ("ratio: the median over the rounds of the figure over its reference in the same round, or over the "
                "limit; spread: the lowest and highest of those ratios. met and not met hold for the whole spread; "
                "unsure: the spread lies on both sides of the goal; not judged: the row or its reference was "
                "client-bound or disturbed in most rounds",
                "ratio: the measured figure over the reference or limit (tallyfan: tallyfan_omp's time over "
                "tallyfan's; per idle connection: the RSS growth over three stack pages and a KiB; filehaven: RSS at "
                "the end over RSS after the first requests), judged as printed against the goal")
IDLE_NOTE = ("VmRSS before the idle connections and with them; per connection: the growth of the resident pages "
             "counted in smaps (VmRSS is kept in per-CPU batches and may lag), split into thread stacks, malloc's "
             "thread arenas, the main heap and the rest; stacks: their number and size with the guard")
LIMITS_NOTE = ("mean and median: the median over the runs of each run's mean and median; the rate is 1/mean, what a "
               "stream of them one after another reaches; a target against a limit takes each visit against its "
               "own round's run; the forking process was %d KiB resident with %d memory areas (fork copies the "
               "areas and their page tables)")


def print_tables(report):
    for s in report.sections:
        print()
        print("== " + s.title)
        if s.table:
            print_table(s.table)
        for model, why in s.missing:
            print("   %-13s %s" % (model, why))
        for n in s.notes:
            print("   note: " + n)
    print_builds(report)
    if report.load_note:
        print()
        for text in LOAD_NOTE:
            print(text)
    print_limits(report)
    print_memory(report)
    print_targets(report)


def print_builds(report):
    table = report.tables.get("builds")
    if table is None:
        return
    print()
    print("== " + table.title)
    print_table(table)
    print_note("rate ×: the later build's rate over the first's, the median of the rounds in which both were "
               "clean; CPU/answer ×: the same of the server's CPU time per answer (a visit that steal alone "
               "disturbed counts there); faster or slower, cheaper or costlier when the whole spread lies more "
               "than 5 % from 1, no difference when it lies within 5 %, unsure otherwise")


def print_limits(report):
    view = report.limits
    if view is None:
        return
    print()
    m = view["limits"]
    if m is None:
        print("== limits of the models' own primitives: not measured (%s)" % view["why"])
        return
    table = report.tables["limits"]
    print("== " + table.title)
    print_table(table)
    print_note(LIMITS_NOTE % (m["vm_rss_kib"], m["memory_areas"]))


def print_memory(report):
    view = report.memory
    if view is None:
        return
    idle = report.tables.get("idle")
    if idle is not None:
        print()
        print("== " + idle.title)
        print_table(idle)
        print_note(IDLE_NOTE)
    long = report.tables.get("long")
    if long is not None:
        print()
        print("== " + long.title)
        print_table(long)
    for n in view["notes"]:
        print("   note: " + n)


def print_targets(report):
    shown = report.targets
    if not shown:
        return
    print()
    print("== " + report.tables["targets"].title)
    print_table(report.tables["targets"])
    for text in TARGET_NOTES:
        print_note(text)
    if report.left_out:
        print_note("left out: the targets of %s, not in this run's --families" % ", ".join(report.left_out))


def print_note(text):
    print(textwrap.fill(text, 110, initial_indent="   note: ", subsequent_indent="         "))


def print_footer(report, files, charts, chart_note, html_path, exported=()):
    """The run's last lines before what it shows: where it ran, how quiet
    the machine was, where every file went (exported: the exports written,
    as (format, path)), and what failed. Returns the exit status the run
    earns."""
    f = report.facts
    print()
    print("placement: " + f["placement"])
    if f["judges"]:
        print("judges:    " + f["judges"])
    if f["placement_note"]:
        print("note:      " + f["placement_note"])
    if f["visit_count"]:
        print("machine:   " + f["visits"] + ("; steal by the hypervisor: " + f["steal"] if f["steal"] else ""))
    if f["unjudged"]:
        print("note:      %d of %d targets not judged: %s" % (f["unjudged"], len(report.targets), f["unjudged_why"]))
    if f["time"]:
        print("time:      " + f["time"])
    print("spreads:   each ratio's: its " + f["intervals"])
    for path in files:
        print("figures:   " + path)
    for c in charts:
        print("chart:     " + c)
    if chart_note:
        print("note: " + chart_note)
    for path in f["configs"]:
        print("config:    " + path)
    print("logs:      " + f["log_dir"])
    print("report:    " + html_path)
    for label, path in exported:
        print("%-10s %s" % (label + ":", path))
    failed = 0
    if f["bad"]:
        print("%d run%s had errors or a server that did not stop as it should: see the tables" % (
            f["bad"], "s" if f["bad"] > 1 else ""))
        failed = 1
    if f["missed"]:
        print("%d target%s not met: see the targets table" % (f["missed"], "s" if f["missed"] > 1 else ""))
        failed = 1
    return failed if f["strict"] else 0


def print_summary(report):
    """What the run shows, the run's last lines: after the list of files,
    which in a default run is longer than a screen, so that the answer is
    what the screen holds when the run ends."""
    s = report.summary
    if s is None or not s.lines:
        return
    print()
    print("== %s (%s)" % (s.title, s.note))
    width = max(len(x.where) for x in s.lines) + 1
    for x in s.lines:
        print("   %s  %s" % ((x.where + ":").ljust(width), x.text))
