"""The terminal: one table per family, the limits, the memory steps, the
targets, and the run's last lines."""

import textwrap

from ..base.records import FIT
from ..base.units import TERMINAL_WIDTH, fold

WIDTH = TERMINAL_WIDTH
# The least room a wrapped last column of a folded table keeps.
LAST_MIN = 24
# The targets table on the terminal: each target's text on a line of its
# own, its figures on the next, in columns as wide as these at most (the
# verdict takes the rest and wraps).
TARGET_MOST = (22, 34, 6, 9, 6, 0)
TARGET_INDENT = " " * 11


def say(text, indent="", hang=None):
    """Prints text folded to the terminal's width (units.fold)."""
    print(fold(text, indent, hang))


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
    body = [line(table.columns, cells, sizes) for cells in table.rows]
    if max([len(head)] + [len(b.rstrip()) for b in body]) <= WIDTH:
        print(head)
        print("   " + "-" * (len(head) - 3))
        for b in body:
            print(b)
        return
    print_folded(table, sizes)


def fold_groups(table, sizes):
    """The columns of a table too wide for the terminal in groups that each
    fit, every group after the first led by the first column (the model)
    again; the last column, free text, is wrapped within what is left."""
    cols = table.columns
    key = len(cols[0].sep) + sizes[0]
    groups, group, used = [], [0], key
    for i in range(1, len(cols)):
        last = i == len(cols) - 1
        need = len(cols[i].sep) + (min(sizes[i], LAST_MIN) if last else sizes[i])
        if used + need > WIDTH and len(group) > 1:
            groups.append(group)
            group, used = [0], key
        group.append(i)
        used += len(cols[i].sep) + sizes[i]
    groups.append(group)
    return groups


def print_folded(table, sizes):
    """A table wider than the terminal, as blocks of its columns that each
    fit (the first column leads every block); a last cell longer than its
    room goes on under it."""
    cols = table.columns
    # A column that is not padded (free text) is as wide as its widest cell.
    sizes = [w if w > 0 else max([len(c.head)] + [len(r[i]) for r in table.rows if len(r) > i and r[i]])
             for i, (c, w) in enumerate(zip(cols, sizes))]
    for n, group in enumerate(fold_groups(table, sizes)):
        if n:
            print()
        start = sum(len(cols[i].sep) + sizes[i] for i in group[:-1])
        last = group[-1]
        # Only the table's own last column is free text that wraps.
        free = last == len(cols) - 1
        room = max(LAST_MIN, WIDTH - start - len(cols[last].sep)) if free else sizes[last]

        def cells_line(cells, head=False):
            parts, rest = [], []
            for i in group:
                c = cols[i]
                text = cells[i] if i < len(cells) and cells[i] is not None else ""
                w = sizes[i] if i != last else room
                if i == last and free and len(text) > room:
                    pieces = textwrap.wrap(text, room, break_on_hyphens=False) or [""]
                    text, rest = pieces[0], pieces[1:]
                parts.append(c.sep + (text.ljust(w) if c.aligned_left() or (i == last and free) else text.rjust(w)))
            out = ["".join(parts).rstrip()] + [" " * (start + len(cols[last].sep)) + r for r in rest]
            return out if not head else out[:1]
        print(cells_line([c.head for c in cols], head=True)[0])
        print("   " + "-" * (min(WIDTH, start + len(cols[last].sep) + room) - 3))
        for cells in table.rows:
            for text in cells_line(cells):
                print(text)


def print_wrapped(table, most, indent="   "):
    """A table whose first cell takes a line of its own above the others,
    which wrap within their columns' widths (at most most[i]; the last
    takes what is left of the terminal): each row as many lines as its
    longest cell needs."""
    cols = table.columns[1:]
    rows = [list(r) + [""] * (len(table.columns) - len(r)) for r in table.rows]
    sizes = [min(m, max([len(c.head)] + [len(r[i + 1]) for r in rows])) for i, (c, m) in
             enumerate(zip(cols, most[:-1]))]
    sizes.append(WIDTH - len(indent) - sum(sizes) - 2 * len(sizes))

    def emit(cells, first=indent):
        pieces = [textwrap.wrap(c, w, break_on_hyphens=False) or [""] for c, w in zip(cells, sizes)]
        for k in range(max(len(p) for p in pieces)):
            parts = []
            for p, w, c in zip(pieces, sizes, cols):
                text = p[k] if k < len(p) else ""
                parts.append(text.ljust(w) if c.aligned_left() else text.rjust(w))
            print(((first if k == 0 else indent) + "  ".join(parts)).rstrip())
    # One header line: the first column's head where its cells' lines
    # begin, the others' over their cells.
    head = [c.head for c in cols]
    emit(head, "   " + table.columns[0].head.ljust(len(indent) - 3))
    print("   " + "-" * (WIDTH - 3))
    for r in rows:
        say(r[0], "   ")
        emit(r[1:])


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
                "ratio: the measured figure over the reference or limit (tallyfan: tallyfan_omp's time per value over "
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
        say("== " + s.title)
        if s.table:
            print_table(s.table)
        for model, why in s.missing:
            say("%-13s %s" % (model, why), "   ", " " * 17)
        for n in s.notes:
            print_note(n)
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
    say("== " + table.title)
    print_table(table)
    print_note(BUILDS_NOTE)


BUILDS_NOTE = ("rate ×: the later build's rate over the first's, the median of the rounds in which both were "
               "clean; CPU/answer ×: the same of the server's CPU time per answer (a visit that steal alone "
               "disturbed or whose generator set the pace counts there); spread: the median's confidence "
               "interval; faster or slower, cheaper or costlier when the whole interval lies more than 5 % from 1, "
               "no difference when it lies within 5 %, unsure otherwise (more rounds narrow it)")


def print_limits(report):
    view = report.limits
    if view is None:
        return
    print()
    m = view["limits"]
    if m is None:
        say("== limits of the models' own primitives: not measured (%s)" % view["why"])
        return
    table = report.tables["limits"]
    say("== " + table.title)
    print_table(table)
    print_note(LIMITS_NOTE % (m["vm_rss_kib"], m["memory_areas"]))


def print_memory(report):
    view = report.memory
    if view is None:
        return
    idle = report.tables.get("idle")
    if idle is not None:
        print()
        say("== " + idle.title)
        print_table(idle)
        print_note(IDLE_NOTE)
    long = report.tables.get("long")
    if long is not None:
        print()
        say("== " + long.title)
        print_table(long)
    for n in view["notes"]:
        print_note(n)


def print_targets(report):
    shown = report.targets
    if not shown:
        if report.left_out_needs:
            print()
            print_note(needs_note(report))
        return
    print()
    say("== " + report.tables["targets"].title)
    print_wrapped(report.tables["targets"], TARGET_MOST, TARGET_INDENT)
    for text in TARGET_NOTES:
        print_note(text)
    if report.left_out:
        print_note("left out: the targets of %s, not in this run's --families" % ", ".join(report.left_out))
    if report.left_out_needs:
        print_note(needs_note(report))


def needs_note(report):
    n = len(report.left_out_needs)
    return "left out: %d target%s that need%s a model, level or family this run's options leave out" % (
        n, "s" if n > 1 else "", "" if n > 1 else "s")


def print_note(text):
    print(textwrap.fill(text, 110, initial_indent="   note: ", subsequent_indent="         ",
                        break_on_hyphens=False))


def print_footer(report, files, charts, chart_note, html_path, exported=()):
    """The run's last lines before what it shows: where it ran, how quiet
    the machine was, where every file went (exported: the exports written,
    as (format, path)), and what failed. Returns the exit status the run
    earns."""
    f = report.facts
    hang = " " * 11
    print()
    say("placement: " + f["placement"], hang=hang)
    if f["judges"]:
        say("judges:    " + f["judges"], hang=hang)
    if f["placement_note"]:
        say("note:      " + f["placement_note"], hang=hang)
    if f["visit_count"]:
        say("machine:   " + f["visits"] + ("; steal by the hypervisor: " + f["steal"] if f["steal"] else ""),
            hang=hang)
    if f["unjudged"]:
        say("note:      %d of %d targets not judged: %s" % (f["unjudged"], len(report.targets), f["unjudged_why"]),
            hang=hang)
    if f["time"]:
        say("time:      " + f["time"], hang=hang)
    say("spreads:   each ratio's: its " + f["intervals"], hang=hang)
    for path in files:
        print("figures:   " + path)
    for c in charts:
        print("chart:     " + c)
    if chart_note:
        say("note: " + chart_note, hang="      ")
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
    say("== %s (%s)" % (s.title, s.note), hang="   ")
    for x in s.lines:
        say("%s: %s" % (x.where, x.text), "   ", " " * 5)
    if s.legend:
        say("legend: " + "; ".join("%s: %s" % (word, meaning) for word, meaning in s.legend), "   ", " " * 11)
