"""The terminal tables: one per family, the limits, the memory steps and
the targets."""

import os
import textwrap

from ..families import FAMILIES
from ..probes import IDLE_CONNS, LIMIT_ROWS
from ..targets import in_run
from ..units import cpu_list, human_kib, human_rate, human_us


def print_tables(run):
    a = run.args
    fmt = dict(msgs=a.msgs, size=a.size, file_size=a.file_size, log=a.tallyfan_log)
    for fam in FAMILIES:
        family = fam.name
        rows = [r for r in run.rows if r["family"] == family]
        missing = run.missing.get(family, [])
        notes = run.notes.get(family, [])
        if family not in a.families or (not rows and not missing and not notes):
            continue
        print()
        print("== " + fam.title.format(**fmt))
        if fam.table:
            fam.table(run, rows)
        else:
            print_family(run, fam, rows)
        for model, why in missing:
            print("   %-13s %s" % (model, why))
        for n in notes:
            print("   note: " + n)


def spread_text(r):
    """The range of a row's within-round ratios, or of its rates over the
    rounds as a share of the median for a reference row."""
    if r.get("ratio_lo") not in ("", None):
        return "%.2f–%.2f" % (r["ratio_lo"], r["ratio_hi"])
    rates = r.get("rates") or []
    if len(rates) > 1 and r["rate"]:
        return "±%.0f %%" % (50 * (max(rates) - min(rates)) / r["rate"])
    return ""


def flag_text(r):
    if not r.get("flag"):
        return ""
    return "%s (%s)" % (r["flag"], r["flag_why"]) if r.get("flag_why") else r["flag"]


def print_family(run, fam, rows):
    unit = fam.unit
    head = "   %-13s %5s %10s %9s %9s  %-18s %9s %9s %5s %8s  %-22s %-11s %s" % (
        "model", "conc", unit, "p50", "p99", "errors", "peak RSS", "thr/proc", "fds", "cpu/ans", "ratio", "spread",
        "flag")
    print(head)
    print("   " + "-" * (len(head) - 3))
    models = []
    for r in rows:
        if r["model"] not in models:
            models.append(r["model"])
    for m in models:
        for r in (x for x in rows if x["model"] == m):
            errors = str(r["errors_total"])
            if r["errors_total"]:
                kinds = [(k[4:], v) for k, v in r.items() if k.startswith("err_") and v]
                errors = "%d: %s" % (r["errors_total"], ", ".join("%s %d" % kv for kv in kinds))
            if r.get("unserved"):
                errors += " (%d waiting)" % r["unserved"]
            ratio = "%.2f× %s" % (r["ratio"], r["ratio_to"]) if r.get("ratio") != "" else ""
            if r["kind"] == "reference":
                ratio = "reference"
            cpu = "%.1f µs" % r["cpu_us"] if isinstance(r.get("cpu_us"), (int, float)) else "-"
            print("   %-13s %5d %10s %9s %9s  %-18s %9s %9s %5d %8s  %-22s %-11s %s" % (
                m, r["concurrency"], human_rate(r["rate"]), human_us(r["p50_us"]), human_us(r["p99_us"]),
                errors, human_kib(r["peak_rss_kib"]), "%d/%d" % (r["peak_threads"], r["peak_procs"]),
                r["peak_fds"], cpu, ratio, spread_text(r), flag_text(r)))


def print_limits(run):
    if not run.limits_wanted:
        return
    print()
    where = "the server CPUs %s" % cpu_list(run.server_cpus) if run.server_cpus else "any CPU"
    if run.limits is None:
        print("== limits of the models' own primitives: not measured (%s)" % run.limits_why)
        return
    m = run.limits
    print("== limits of the models' own primitives, %d rounds each in %d run%s of modelcost, one at the start "
          "of each round, on %s%s" % (m["rounds"], m["runs"], "s" if m["runs"] > 1 else "", where,
                                      ": %s (%s)" % (m["flag"], m["flag_why"]) if m.get("flag") else ""))
    head = "   %-22s %10s %10s  %s" % ("primitive", "mean", "median", "rate it allows")
    print(head)
    print("   " + "-" * (len(head) - 3))
    for key, name in LIMIT_ROWS:
        print("   %-22s %10s %10s  %s/s" % (name, "%.1f µs" % m[key]["mean"], "%.1f µs" % m[key]["median"],
                                          human_rate(1e6 / m[key]["mean"])))
    print_note("mean and median: the median over the runs of each run's mean and median; the rate is 1/mean, "
               "what a stream of them one after another reaches; a target against a limit takes each visit "
               "against its own round's run; the forking process was %d KiB resident with %d memory areas (fork "
               "copies the areas and their page tables)" % (m["vm_rss_kib"], m["memory_areas"]))


def print_memory(run):
    if not run.memory:
        return
    page = os.sysconf("SC_PAGE_SIZE") / 1024
    print()
    idle = [(k, m) for k, m in run.memory.items() if k != "filehaven"]
    if idle:
        print("== memory per idle connection (%d connections that send nothing, VmRSS and smaps before and "
              "after)" % IDLE_CONNS)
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
    m = run.memory.get("filehaven")
    if m is not None:
        print()
        print("== filehaven's memory over the web load (64 clients)")
        if "why" in m:
            print("   not measured (%s)" % m["why"])
        else:
            print("   VmRSS after %d requests: %d KiB; after %d: %d KiB; difference %+d KiB" % (
                m["requests_first"], m["vmrss_first_kib"], m["requests_then"], m["vmrss_then_kib"],
                m["vmrss_then_kib"] - m["vmrss_first_kib"]))
            print("   resident pages counted (smaps): %d KiB and %d KiB; difference %+d KiB" % (
                m["rss_first_kib"], m["rss_then_kib"], m["growth_kib"]))
    for n in run.notes.get("memory", []):
        print("   note: " + n)


def print_targets(run):
    shown = in_run(run)
    # A target that more than one family can measure is named by its
    # last one.
    left = sorted({t["families"][-1] for t in run.targets if t not in shown})
    if not shown:
        return
    print()
    print("== targets: each figure of this run against its reference or limit in the same run")
    cells = [("target", "measured", "reference / limit", "ratio", "spread", "goal", "verdict")]
    for t in shown:
        spread = "%.2f–%.2f" % (t["ratio_lo"], t["ratio_hi"]) if t["ratio"] is not None and \
            t["ratio_lo"] is not None else "-"
        cells.append((t["target"], t["figure_text"] or "-", t["reference_text"] or "-",
                      "%.2f" % t["ratio"] if t["ratio"] is not None else "-", spread,
                      ("≤ %.2f" if t["at_most"] else "≥ %.1f") % t["goal"], t["verdict"]))
    widths = [max(len(c[i]) for c in cells) for i in range(6)]
    fmt = "   %%-%ds  %%-%ds  %%-%ds  %%%ds  %%%ds  %%%ds  %%s" % tuple(widths)
    print(fmt % cells[0])
    print("   " + "-" * (sum(widths) + 12 + len("verdict")))
    for c in cells[1:]:
        print(fmt % c)
    print_note("ratio: the median over the rounds of the figure over its reference in the same round, or "
               "over the limit; spread: the lowest and highest of those ratios. met and not met hold for the "
               "whole spread; unsure: the spread lies on both sides of the goal; not judged: the row or its "
               "reference was client-bound or disturbed in most rounds")
    print_note("ratio: the measured figure over the reference or limit (tallyfan: tallyfan_omp's time over "
               "tallyfan's; per idle connection: the RSS growth over the stacks' growth; filehaven: RSS at the "
               "end over RSS after the first requests), judged as printed against the goal")
    if left:
        print_note("left out: the targets of %s, not in this run's --families" % ", ".join(left))


def print_note(text):
    print(textwrap.fill(text, 110, initial_indent="   note: ", subsequent_indent="         "))
