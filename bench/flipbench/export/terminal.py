"""The terminal: one table per family, the limits, the memory steps, the
targets, and the run's last lines."""

import textwrap

from ..base.records import Column, Table
from ..base.rules import goal_text, range_text
from ..base.units import TERMINAL_WIDTH, fold, human_kib, human_rate


WIDTH = TERMINAL_WIDTH
# The least room a wrapped last column of a folded table keeps.
LAST_MIN = 24


def say(text, indent="", hang=None):
    """Prints text folded to the terminal's width (units.fold)."""
    print(fold(text, indent, hang))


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
    body = [line(table.columns, cells) for cells in table.rows]
    if max([len(head)] + [len(b.rstrip()) for b in body]) <= WIDTH:
        print(head)
        print("   " + "-" * (len(head) - 3))
        for b in body:
            print(b)
        return
    print_folded(table)


def column_width(table, i):
    c = table.columns[i]
    return max([c.width, len(c.head)] + [len(r[i]) for r in table.rows if i < len(r) and r[i] is not None])


def fold_groups(table, widths):
    """The columns of a table too wide for the terminal in groups that each
    fit, every group after the first led by the first column (the model)
    again; the last column, free text, is wrapped within what is left."""
    cols = table.columns
    key = len(cols[0].sep) + widths[0]
    groups, group, used = [], [0], key
    for i in range(1, len(cols)):
        last = i == len(cols) - 1
        need = len(cols[i].sep) + (min(widths[i], LAST_MIN) if last else widths[i])
        if used + need > WIDTH and len(group) > 1:
            groups.append(group)
            group, used = [0], key
        group.append(i)
        used += len(cols[i].sep) + widths[i]
    groups.append(group)
    return groups


def print_folded(table):
    """A table wider than the terminal, as blocks of its columns that each
    fit (the first column leads every block); a last cell longer than its
    room goes on under it."""
    cols = table.columns
    widths = [column_width(table, i) for i in range(len(cols))]
    for n, group in enumerate(fold_groups(table, widths)):
        if n:
            print()
        start = sum(len(cols[i].sep) + widths[i] for i in group[:-1])
        last = group[-1]
        # Only the table's own last column is free text that wraps.
        free = last == len(cols) - 1
        room = max(LAST_MIN, WIDTH - start - len(cols[last].sep)) if free else widths[last]

        def cells_line(cells, head=False):
            parts, rest = [], []
            for i in group:
                c = cols[i]
                text = cells[i] if i < len(cells) and cells[i] is not None else ""
                w = widths[i] if i != last else room
                if i == last and free and len(text) > room:
                    pieces = textwrap.wrap(text, room, break_on_hyphens=False) or [""]
                    text, rest = pieces[0], pieces[1:]
                parts.append(c.sep + (text.ljust(w) if c.left or (i == last and free) else text.rjust(w)))
            out = ["".join(parts).rstrip()] + [" " * (start + len(cols[last].sep)) + r for r in rest]
            return out if not head else out[:1]
        head = cells_line([c.head for c in cols], head=True)[0]
        print(head)
        print("   " + "-" * (min(WIDTH, start + len(cols[last].sep) + room) - 3))
        for cells in table.rows:
            for text in cells_line(cells):
                print(text)


def print_wrapped(heads, widths, rows, left, indent="   "):
    """A table whose cells wrap within their columns' widths (the last
    takes what is left of the terminal): each row as many lines as its
    longest cell needs. rows: (title, cells): the title, when not None,
    takes a line of its own above the row's cells."""
    widths = list(widths)
    widths[-1] = WIDTH - len(indent) - sum(widths[:-1]) - 2 * (len(widths) - 1)

    def emit(cells):
        pieces = [textwrap.wrap(c, w, break_on_hyphens=False) or [""] for c, w in zip(cells, widths)]
        for k in range(max(len(p) for p in pieces)):
            parts = []
            for i, (p, w) in enumerate(zip(pieces, widths)):
                text = p[k] if k < len(p) else ""
                parts.append(text.ljust(w) if i in left else text.rjust(w))
            print((indent + "  ".join(parts)).rstrip())
    title, cells = heads
    if title is not None:
        say(title, "   ")
    emit(cells)
    print("   " + "-" * (WIDTH - 3))
    for title, cells in rows:
        if title is not None:
            say(title, "   ")
        emit(cells)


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
        say("== " + s.title)
        if s.table:
            print_table(s.table)
        for model, why in s.missing:
            say("%-13s %s" % (model, why), "   ", " " * 17)
        for n in s.notes:
            print_note(n)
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
    # The model first: it leads every block of a table too wide to fold.
    cells = [("model", "family", "at", "build", "rate ×", "spread", "verdict", "CPU/answer ×", "spread", "verdict")]
    cells += [(c["model"], c["family"], c["at"], "%s/%s" % (c["build"], c["first"])) + ratio_cells(c, "rate") +
              ratio_cells(c, "cpu") for c in builds]
    print_table(text_table(cells))
    print_note(BUILDS_NOTE)


def text_table(cells):
    """A table of plain text cells, the first row its header: every column
    as wide as its widest cell, left-aligned, two spaces apart."""
    n = len(cells[0])
    widths = [max(len(row[i]) for row in cells) for i in range(n)]
    columns = [Column(cells[0][i], None, widths[i] if i < n - 1 else 0, left=True, sep="   " if i == 0 else "  ")
               for i in range(n)]
    return Table(columns, [list(row) for row in cells[1:]])


BUILDS_NOTE = ("rate ×: the later build's rate over the first's, the median of the rounds in which both were "
               "clean; CPU/answer ×: the same of the server's CPU time per answer (a visit that steal alone "
               "disturbed or whose generator set the pace counts there); spread: the median's confidence "
               "interval; faster or slower, cheaper or costlier when the whole interval lies more than 5 % from 1, "
               "no difference when it lies within 5 %, unsure otherwise (more rounds narrow it)")


def print_limits(view):
    if view is None:
        return
    print()
    m = view["limits"]
    if m is None:
        say("== limits of the models' own primitives: not measured (%s)" % view["why"])
        return
    say("== limits of the models' own primitives, %d rounds each in %d run%s of modelcost, one at the start "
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
        say("== memory per idle connection (%d connections that send nothing, VmRSS and smaps before and "
            "after)" % view["conns"])
        cells = [("server", "VmRSS", "after", "per connection", "in thread stacks", "arenas", "heap", "other")]
        for model, m in idle:
            if "why" in m:
                continue
            n = m["conns"]
            per = (m["rss_after_kib"] - m["rss_before_kib"]) / n
            cells.append((model, human_kib(m["vmrss_before_kib"]), human_kib(m["vmrss_after_kib"]),
                          "%.1f KiB (%.1f pages)" % (per, per / page),
                          "%.1f KiB (%.1f pages)" % (m["stacks_kib"] / n, m["stacks_kib"] / n / page),
                          "%.1f KiB" % (m["arenas_kib"] / n), "%.1f KiB" % (m["heap_kib"] / n),
                          "%.1f KiB" % (m["other_kib"] / n)))
        if len(cells) > 1:
            print_table(text_table(cells))
        # The areas seen, under the table that is then narrow enough.
        for model, m in idle:
            if "why" not in m:
                print("   %-13s stacks: %d of %d KiB, %d arenas" % (model, m["stacks"], m["stack_size_kib"],
                                                                   m["arenas"]))
        for model, m in idle:
            if "why" in m:
                say("%-13s not measured (%s)" % (model, m["why"]), "   ", " " * 17)
        print_note("VmRSS before the idle connections and with them; per connection: the growth of the "
                   "resident pages counted in smaps (VmRSS is kept in per-CPU batches and may lag), split into "
                   "thread stacks, malloc's thread arenas, the main heap and the rest; stacks: the stacks seen and "
                   "their size with the guard, and the arenas")
    for model, m in view["long"]:
        print()
        print("== %s's memory over the web load (64 clients)" % model)
        if "why" in m:
            say("not measured (%s)" % m["why"], "   ")
        else:
            print("   VmRSS after %d requests: %d KiB; after %d: %d KiB; difference %+d KiB" % (
                m["requests_first"], m["vmrss_first_kib"], m["requests_then"], m["vmrss_then_kib"],
                m["vmrss_then_kib"] - m["vmrss_first_kib"]))
            print("   resident pages counted (smaps): %d KiB and %d KiB; difference %+d KiB" % (
                m["rss_first_kib"], m["rss_then_kib"], m["growth_kib"]))
    for n in view["notes"]:
        print_note(n)


# The targets table on the terminal: each target's text on a line of its
# own, its figures on the next, in columns as wide as these at most (the
# verdict takes the rest and wraps).
TARGET_MOST = (22, 34, 6, 9, 6, 0)
TARGET_INDENT = "       "


def target_cells(t):
    """A target's cells in full: target, measured, reference, ratio, spread,
    goal, verdict (the Markdown export's columns)."""
    spread = range_text(t.ratio_lo, t.ratio_hi) if t.ratio is not None and t.ratio_lo is not None else "-"
    return (t.target, t.figure_text or "-", t.reference_text or "-", "%.2f" % t.ratio if t.ratio is not None else "-",
            spread, goal_text(t.goal, t.at_most), t.verdict)


def print_targets(report):
    shown = report.targets
    if not shown:
        if report.left_out_needs:
            print()
            print_note(needs_note(report))
        return
    print()
    print("== targets: each figure of this run against its reference or limit in the same run")
    heads = ("measured", "reference / limit", "ratio", "spread", "goal", "verdict")
    cells = [target_cells(t) for t in shown]
    widths = [min(most, max(len(c[i + 1]) for c in cells + [("",) + heads])) for i, most in
              enumerate(TARGET_MOST[:-1])] + [0]
    print_wrapped(("target", heads), widths, [(c[0], c[1:]) for c in cells], left=(0, 1, 5), indent=TARGET_INDENT)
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
    say("== %s (%s)" % (s.title, s.note), hang="   ")
    for x in s.lines:
        say("%s: %s" % (x.where, x.text), "   ", " " * 5)
    if s.legend:
        say("legend: " + "; ".join("%s: %s" % (word, meaning) for word, meaning in s.legend), "   ", " " * 11)
