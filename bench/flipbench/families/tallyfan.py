"""tallyfan: the parallel sum at each thread count, beside the OpenMP
reference when it is built and beside the limit of one thread of this
machine, which tallyprobe measures. No server: its runner measures it on
every CPU (measure/tallyfan.py), and its rows come from the analysis of
those runs (analysis/tallyfan.py)."""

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
    # tallyfan_omp's time and speed-up, one cell under two headers.
    Column("%12s %9s" % ("OpenMP time", "speed-up"),
           measured(lambda r: "%10.4f s %8.2f×" % (r["ref_seconds"], r["ref_speedup"]) if r.get("ref_seconds")
                    else ""), 21, head_width=0),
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


FAMILIES = [
    Family("tallyfan", "tallyfan, parallel sum, one block of values a thread", server=False, models=("tallyfan",),
           programs=("tallyfan", "tallyfan_omp", "tallyprobe"), runner="tallyfan", targets=targets, columns=COLUMNS,
           charts=charts),
]
