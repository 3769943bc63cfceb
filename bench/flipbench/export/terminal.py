"""The terminal: one table per family, the limits, the memory steps, the
targets, and the run's last lines."""

import textwrap

from ..base.rules import goal_text, range_text
from ..base.units import human_kib, human_rate


def line(columns, cells, head=False):
    """One line of a table: cells padded to their columns' widths, after
    each column's separator."""
    parts = []
    for c, text in zip(columns, cells):
        width = c.head_width if head and c.head_width is not None else c.width
        parts.append(c.sep + (text.ljust(width) if c.left else text.rjust(width)))
    return "".join(parts)


def print_table(table):
    head = line(table.columns, [c.head for c in table.columns], head=True)
    print(head)
    print("   " + "-" * (len(head) - 3))
    for cells in table.rows:
        print(line(table.columns, cells))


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
    print_builds(report.builds)
    if report.load_note:
        print()
        for text in LOAD_NOTE:
            print(text)
    print_limits(report.limits)
    print_memory(report.memory)
    print_targets(report)


def ratio_cells(c, key):
    if c[key] is None:
        return "-", "-", c[key + "_verdict"]
    return "%.2f" % c[key], range_text(c[key + "_lo"], c[key + "_hi"]), c[key + "_verdict"]


def print_builds(builds):
    if not builds:
        return
    print()
    print("== builds side by side: each later build against the first, within each round")
    cells = [("family", "model", "at", "build", "rate ×", "spread", "verdict", "CPU/answer ×", "spread", "verdict")]
    cells += [(c["family"], c["model"], c["at"], "%s/%s" % (c["build"], c["first"])) + ratio_cells(c, "rate") +
              ratio_cells(c, "cpu") for c in builds]
    widths = [max(len(row[i]) for row in cells) for i in range(len(cells[0]) - 1)]
    fmt = "   " + "  ".join("%%-%ds" % w for w in widths) + "  %s"
    print(fmt % cells[0])
    print("   " + "-" * (sum(widths) + 2 * len(widths) + len("verdict")))
    for row in cells[1:]:
        print(fmt % row)
    print_note("rate ×: the later build's rate over the first's, the median of the rounds in which both were "
               "clean; CPU/answer ×: the same of the server's CPU time per answer (a visit that steal alone "
               "disturbed counts there); faster or slower, cheaper or costlier when the whole spread lies more "
               "than 5 % from 1, no difference when it lies within 5 %, unsure otherwise")


def print_limits(view):
    if view is None:
        return
    print()
    m = view["limits"]
    if m is None:
        print("== limits of the models' own primitives: not measured (%s)" % view["why"])
        return
    print("== limits of the models' own primitives, %d rounds each in %d run%s of modelcost, one at the start "
          "of each round, on %s%s" % (m["rounds"], m["runs"], "s" if m["runs"] > 1 else "", view["where"],
                                      ": %s (%s)" % (m["flag"], m["flag_why"]) if m.get("flag") else ""))
    head = "   %-22s %10s %10s  %s" % ("primitive", "mean", "median", "rate it allows")
    print(head)
    print("   " + "-" * (len(head) - 3))
    for name, mean, med in view["rows"]:
        print("   %-22s %10s %10s  %s/s" % (name, "%.1f µs" % mean, "%.1f µs" % med, human_rate(1e6 / mean)))
    print_note(LIMITS_NOTE % (m["vm_rss_kib"], m["memory_areas"]))


def print_memory(view):
    if view is None:
        return
    page = view["page_kib"]
    print()
    idle = view["idle"]
    if idle:
        print("== memory per idle connection (%d connections that send nothing, VmRSS and smaps before and "
              "after)" % view["conns"])
        head = "   %-13s %9s %9s  %-21s %-21s %9s %9s %9s  %s" % (
            "server", "VmRSS", "after", "per connection", "in thread stacks", "arenas", "heap", "other",
            "stacks")
        print(head)
        print("   " + "-" * (len(head) - 3))
    for model, m in idle:
        if "why" in m:
            print("   %-13s not measured (%s)" % (model, m["why"]))
            continue
        n = m["conns"]
        per = (m["rss_after_kib"] - m["rss_before_kib"]) / n
        print("   %-13s %9s %9s  %-21s %-21s %9s %9s %9s  %d of %d KiB, %d arenas" % (
            model, human_kib(m["vmrss_before_kib"]), human_kib(m["vmrss_after_kib"]),
            "%.1f KiB (%.1f pages)" % (per, per / page),
            "%.1f KiB (%.1f pages)" % (m["stacks_kib"] / n, m["stacks_kib"] / n / page),
            "%.1f KiB" % (m["arenas_kib"] / n), "%.1f KiB" % (m["heap_kib"] / n),
            "%.1f KiB" % (m["other_kib"] / n), m["stacks"], m["stack_size_kib"], m["arenas"]))
    if idle:
        print_note("VmRSS before the idle connections and with them; per connection: the growth of the "
                   "resident pages counted in smaps (VmRSS is kept in per-CPU batches and may lag), split into "
                   "thread stacks, malloc's thread arenas, the main heap and the rest; stacks: their number and "
                   "size with the guard")
    for model, m in view["long"]:
        print()
        print("== %s's memory over the web load (64 clients)" % model)
        if "why" in m:
            print("   not measured (%s)" % m["why"])
        else:
            print("   VmRSS after %d requests: %d KiB; after %d: %d KiB; difference %+d KiB" % (
                m["requests_first"], m["vmrss_first_kib"], m["requests_then"], m["vmrss_then_kib"],
                m["vmrss_then_kib"] - m["vmrss_first_kib"]))
            print("   resident pages counted (smaps): %d KiB and %d KiB; difference %+d KiB" % (
                m["rss_first_kib"], m["rss_then_kib"], m["growth_kib"]))
    for n in view["notes"]:
        print("   note: " + n)


def target_cells(t):
    spread = range_text(t.ratio_lo, t.ratio_hi) if t.ratio is not None and t.ratio_lo is not None else "-"
    return (t.target, t.figure_text or "-", t.reference_text or "-", "%.2f" % t.ratio if t.ratio is not None else "-",
            spread, goal_text(t.goal, t.at_most), t.verdict)


def print_targets(report):
    shown = report.targets
    if not shown:
        return
    print()
    print("== targets: each figure of this run against its reference or limit in the same run")
    cells = [("target", "measured", "reference / limit", "ratio", "spread", "goal", "verdict")]
    cells += [target_cells(t) for t in shown]
    widths = [max(len(c[i]) for c in cells) for i in range(6)]
    fmt = "   %%-%ds  %%-%ds  %%-%ds  %%%ds  %%%ds  %%%ds  %%s" % tuple(widths)
    print(fmt % cells[0])
    print("   " + "-" * (sum(widths) + 12 + len("verdict")))
    for c in cells[1:]:
        print(fmt % c)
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
