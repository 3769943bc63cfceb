"""tallyfan: the parallel sum at each thread count, beside the OpenMP
reference when it is built and beside the limit of one thread of this
machine, which tallyprobe measures. No server: its runner measures it on
every CPU (measure/tallyfan.py), and its rows come from the analysis of
those runs (analysis/tallyfan.py)."""

from ..base.figures import Figure, declare
from ..base.records import Column, Family, Plot, TargetDecl

# Goals of the targets.
LIMIT_GOAL = 0.8
SPEEDUP_GOAL = 0.85
REF_GOAL = 1.0


def targets(config, host):
    n_cpus = len(host.all_cpus())
    threads = set(config.tallyfan_threads)
    out = [TargetDecl("tallyfan_limit", "tallyfan", "tallyfan", 1, goal=LIMIT_GOAL)]
    # The speed-up at every thread count up to the CPU count.
    out += [TargetDecl("tallyfan_speedup", "tallyfan", "tallyfan", n, goal=SPEEDUP_GOAL)
            for n in sorted(t for t in threads | {2, 4, 8, 16} if 1 < t <= n_cpus)]
    # The OpenMP reference at every thread count.
    out += [TargetDecl("tallyfan_reference", "tallyfan", "tallyfan", n, goal=REF_GOAL)
            for n in sorted(threads | {1, 2, 4, 8, 16})]
    return out


def giga(rate):
    """Additions per second for people: billions, two decimals."""
    return "%.2fG" % (rate / 1e9)


def measured(fmt):
    """A cell shown only for a thread count that has a time."""
    return lambda r: fmt(r) if r["seconds"] else None


def ratio_cell(r):
    text = "%.2f× tallyfan_omp (%.2f-%.2f)" % ((r["ratio"],) + tuple(r["ratio_spread"])) if r.get("ratio") else ""
    if r.get("flag"):
        text += "  %s (%s)" % (r["flag"], r["flag_why"])
    return text


COLUMNS = (
    Column("threads", lambda r: "%d" % r["concurrency"], 8, left=True, sep="   ", key="concurrency"),
    Column("values", lambda r: "2^%d" % r["values_log"], 7, key="values_log"),
    Column("time", lambda r: "%8.4f s" % r["seconds"] if r["seconds"] else "failed", 10, key="seconds"),
    Column("spread", measured(lambda r: "%6.0f%%" % (100 * r["spread"])), 7, key="spread"),
    Column("add/s/thread", measured(lambda r: giga(r["rate_per_thread"])), 13, key="rate_per_thread"),
    Column("of limit", measured(lambda r: "%8.2f×" % r["of_limit"] if "of_limit" in r else "-"), 9, key="of_limit"),
    Column("speed-up", measured(lambda r: "%8.2f×" % r["speedup"]), 9, key="speedup"),
    Column("efficiency", measured(lambda r: "%10.0f %%" % (100 * r["speedup"] / r["concurrency"])), 11),
    # tallyfan_omp's values, time and speed-up, one cell under three
    # headers: it may sum other values than tallyfan (sized at its own rate).
    Column("%13s %10s %9s" % ("OpenMP values", "time", "speed-up"),
           measured(lambda r: "%13s %8.4f s %8.2f×" % ("2^%d" % r.get("ref_values_log", r["values_log"]),
                                                      r["ref_seconds"], r["ref_speedup"]) if r.get("ref_seconds")
                    else ""), 34, head_width=0),
    Column("ratio (rounds)", measured(ratio_cell), sep="  "),
)


def charts(rows, config, points):
    """The speed-up against threads, with the ideal and the reference's."""
    tf = [r for r in rows if r.get("seconds")]
    if not tf:
        return []
    lines = ["# threads speedup ideal omp-speedup\n"]
    for r in tf:
        lines.append("%d %.4f %d %s\n" % (r["concurrency"], r["speedup"], r["concurrency"],
                                          "%.4f" % r["ref_speedup"] if r.get("ref_speedup") else "NaN"))
    plots = ["'{dir}/tallyfan.dat' using 1:2 with linespoints lw 2 title 'tallyfan'",
             "'{dir}/tallyfan.dat' using 1:3 with lines dt 2 title 'ideal'"]
    if any(r.get("ref_speedup") for r in tf):
        plots.append("'{dir}/tallyfan.dat' using 1:4 with linespoints lw 2 dt 3 title 'OpenMP reference'")
    return [Plot("tallyfan-speedup", "tallyfan: speed-up against threads", "threads", "speed-up over 1 thread",
                 [("tallyfan.dat", "".join(lines))], plots, scale="log")]


def threads(n):
    return "%d thread%s" % (n, "s" if n > 1 else "")


def summary_lines(rows, say):
    """What the summary says of tallyfan, in one line: its speed-up at the
    most threads over its own rate at 1 thread (within each round, as its
    targets take it), and the OpenMP reference's time per value over its
    own at the most threads and at 1 (above 1: tallyfan is faster). say:
    the summary's ways of writing a ratio, the parts of a line with the
    rows left unranked, a row's own flag and a line."""
    tf = sorted((r for r in rows if r.get("seconds")), key=lambda r: r["concurrency"])
    if not tf:
        return []
    one, most = tf[0], tf[-1]
    parts, flagged = [], []
    if one["concurrency"] == 1 and most is not one:
        flag = say.own_flag(most) or say.own_flag(one)
        if flag:
            flagged.append(("the speed-up", flag))
        else:
            mine, ones = most.get("round_rates") or {}, one.get("round_rates") or {}
            ups = [mine[i] / ones[i] for i in sorted(mine) if i in ones]
            parts.append("speed-up %s" % say.ratio(most["speedup"], min(ups) if ups else None,
                                                   max(ups) if ups else None))
    against = [r for r in (one, most) if r.get("ratio") is not None]
    ok = [r for r in against if not r.get("flag")]
    if ok:
        last = ok[-1]
        parts.append("tallyfan_omp took %s its time per value" % say.ratio(last["ratio"], last.get("ratio_lo"),
                                                                last.get("ratio_hi")) +
                     (", %.2f× at 1 thread" % ok[0]["ratio"] if len(ok) > 1 else
                      " at %s" % threads(last["concurrency"]) if last is not most else ""))
    flagged += [("against OpenMP at %s" % threads(r["concurrency"]), r["flag"]) for r in against if r.get("flag")]
    if not parts and not flagged:
        return []
    return [say.line("speed-up", "tallyfan, %s" % threads(most["concurrency"]), say.joined(parts, flagged))]


def runs_of(runs):
    """tallyfan's runs, one a program, thread count and round, in the order
    of the rounds, with the flag the analysis found; a failed run has "s"
    None."""
    out = []
    for (program, threads), runs in (runs or {}).items():
        for i, run in enumerate(runs):
            out.append(dict(run or {"s": None}, program=program, threads=threads, round=i))
    return sorted(out, key=lambda r: (r["round"], r["threads"], r["program"]))


def record(outcome):
    """tallyfan's runs (with the flag the analysis found) and its probes of
    one thread's limit, for the JSON export."""
    raw = outcome.results.tallyfan or {}
    return {"tallyfan_runs": runs_of(outcome.tallyfan_runs or raw.get("runs")),
            "tallyfan_probes": raw.get("probes", [])}


FIGURES = declare(
    Figure("values_log", "count", "row", "values summed, base-2 log"), Figure("runs", "count", "row", "runs"),
    Figure("clean_runs", "count", "row", "clean runs"), Figure("spread", "share", "row", "spread of its times"),
    Figure("rate_per_thread", "/s", "row", "additions per second per thread"),
    Figure("round_rates", "/s", "row", "rates by round"), Figure("speedup", "", "row", "speed-up"),
    Figure("of_limit", "", "row", "share of one thread's limit"), Figure("ref_seconds", "s", "row", "OpenMP time"),
    Figure("ref_values_log", "count", "row", "values OpenMP summed, base-2 log"),
    Figure("ref_rate", "/s", "row", "OpenMP additions per second"), Figure("ref_speedup", "", "row", "OpenMP speed-up"),
    Figure("ratio_spread", "", "row", "ratio's range"))


FAMILIES = [
    Family("tallyfan", "tallyfan, parallel sum, one block of values a thread", server=False, models=("tallyfan",),
           programs=("tallyfan", "tallyfan_omp", "tallyprobe"), runner="tallyfan", targets=targets, columns=COLUMNS,
           charts=charts, summary_lines=summary_lines, record=record, figures=FIGURES),
]
