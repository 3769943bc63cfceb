"""Every figure a visit of the load generator carries, declared once: its
key, its unit, how a row combines it over its rounds and how it is shown.

How rounds combine a figure:
  median   the median over the visits the row's figures come from (its
           clean visits while half the rounds are clean, else all of them:
           the clean-rounds rule of base/rules.py); missing (None) when no
           visit has a number for it
  max      the highest over every visit (peaks: a visit that was flagged
           still reached it)
  sum      the sum over every visit (requests, bytes, errors)
  setting  what the visit was asked to do or where it ran; the same in
           every visit of a row, which takes it as it is
  visit    a property of one visit only (its round, its flag): the row
           makes its own
  row      a figure of the row alone, made from its visits or its other
           figures once they are combined (its ratio and spread, a bound):
           ROW_FIGURES, and the figures each family declares (Family.figures)

A missing figure is None, never "" or 0: null in JSON, an empty cell in
CSV, "-" in the tables."""

from dataclasses import dataclass

COMBINES = ("median", "max", "sum", "setting", "visit", "row")
# Units the exporters know how to write (see base/units.py): "" is a plain
# number or a text.
UNITS = ("", "µs", "ms", "s", "/s", "KiB", "share", "count", "cpus")


@dataclass(frozen=True)
class Figure:
    key: str
    unit: str
    combine: str
    # What a reader calls it, for the places that name a figure in words.
    name: str = ""


def _declare(*figures):
    out = {}
    for f in figures:
        if f.combine not in COMBINES:
            raise ValueError("figure %s: no such way to combine rounds: %s" % (f.key, f.combine))
        if f.unit not in UNITS:
            raise ValueError("figure %s: no such unit: %s" % (f.key, f.unit))
        if f.key in out:
            raise ValueError("figure %s declared twice" % f.key)
        out[f.key] = f
    return out


# The error kinds the load generator counts, in its order.
ERROR_KINDS = ("refused", "reset", "wrong_byte", "short_body", "long_body", "bad_status", "bad_header", "timeout",
               "connect")
# The load generator's size classes of answers with many paths.
SIZE_CLASSES = ("under_1k", "under_10k", "under_100k", "from_100k")
LATENCY = ("mean", "p50", "p90", "p99", "p999", "max")
LATENCY_NAMES = {"mean": "mean", "p50": "p50", "p90": "p90", "p99": "p99", "p999": "p99.9", "max": "max"}

VISIT_FIGURES = _declare(
    # What the row is and how it was driven.
    Figure("family", "", "setting"), Figure("model", "", "setting"), Figure("kind", "", "setting"),
    Figure("reference", "", "setting"), Figure("level", "", "setting"),
    Figure("concurrency", "count", "setting", "clients"), Figure("proto", "", "setting"),
    Figure("mode", "", "setting"), Figure("server_cpus", "cpus", "setting", "server CPUs"),
    Figure("loadgen_cpus", "cpus", "setting", "generator CPUs"),
    Figure("loadgen_threads", "count", "setting", "generator threads"), Figure("pace", "", "setting"),
    Figure("delay_ms", "ms", "setting", "client delay"), Figure("offered_rate", "/s", "setting", "offered rate"),
    # One visit's own.
    Figure("round", "", "visit"), Figure("flag", "", "visit"), Figure("flag_why", "", "visit"),
    Figure("steal_only", "", "visit"),
    # Medians over the rounds.
    Figure("seconds", "s", "median", "measured time"), Figure("rate", "/s", "median", "rate"),
    Figure("conn_rate", "/s", "median", "connections/s"), Figure("all_rate", "/s", "median", "all clients' rate"),
    Figure("loadgen_busy", "share", "median", "generator busy"),
    Figure("loadgen_busy_max", "share", "median", "busiest generator thread"),
    Figure("server_cpu", "share", "median", "server CPUs busy"),
    Figure("cpu_us", "µs", "median", "server CPU/answer"), Figure("own_cpu_us", "µs", "median", "own CPU/answer"),
    Figure("foreign_server", "share", "median", "other work on server CPUs"),
    Figure("foreign_loadgen", "share", "median", "other work on generator CPUs"),
    Figure("steal", "share", "median", "steal"), Figure("loadgen_wait", "share", "median", "generator waiting"),
    Figure("pace_lag_p99_us", "µs", "median", "clients' timers late, p99"),
    Figure("answered_share", "share", "median", "answered"),
    Figure("program_us", "µs", "median", "CGI program's CPU/answer"),
    Figure("program_exit_us", "µs", "median", "CGI program's exit"),
    Figure("sendq_kib", "KiB", "median", "largest send queue"),
    Figure("hold_ms", "ms", "median", "hold"), Figure("holds", "count", "sum", "holds seen"),
    Figure("unsent_close_kib", "KiB", "median", "unsent at close"),
    Figure("fast_conns", "count", "setting", "fast clients"), Figure("slow_conns", "count", "setting", "slow clients"),
    Figure("fast_rate", "/s", "median", "fast clients' rate"),
    Figure("slow_rate", "/s", "median", "slow clients' rate"),
    *[Figure("%s_us" % k, "µs", "median", LATENCY_NAMES[k]) for k in LATENCY],
    *[Figure("download_%s_us" % k, "µs", "median", "download " + LATENCY_NAMES[k]) for k in LATENCY],
    *[Figure("%s_%s_us" % (g, k), "µs", "median", "%s clients' %s" % (g, k)) for g in ("fast", "slow")
      for k in ("p50", "p99", "download_p50")],
    # Peaks: the highest of any visit.
    Figure("peak_rss_kib", "KiB", "max", "peak RSS"), Figure("peak_pss_kib", "KiB", "max", "peak PSS"),
    Figure("peak_threads", "count", "max", "threads"), Figure("peak_procs", "count", "max", "processes"),
    Figure("peak_fds", "count", "max", "descriptors"), Figure("unserved", "count", "max", "unserved"),
    Figure("late", "count", "max", "late"), Figure("unstarted", "count", "max", "unstarted"),
    # Sums over every visit.
    Figure("requests", "count", "sum", "answers"), Figure("requests_all", "count", "sum", "answers with warm-up"),
    Figure("offered", "count", "sum", "offered"), Figure("bytes_out", "count", "sum", "bytes out"),
    Figure("bytes_in", "count", "sum", "bytes in"), Figure("errors_total", "count", "sum", "errors"),
    Figure("program_runs", "count", "sum", "CGI runs"),
    # Many paths (a file set): the answers of each size class, the mean body,
    # and what the per-visit probe saw of the set and its disk.
    *[Figure("class_" + c, "count", "sum", "answers " + c.replace("_", " ")) for c in SIZE_CLASSES],
    Figure("mean_body", "", "median", "mean body in bytes"),
    Figure("set_resident", "share", "median", "file set cached"),
    Figure("device_read_kib", "KiB", "sum", "disk read"),
    Figure("probe_flag", "", "visit"), Figure("probe_flag_why", "", "visit"),
    # A file set past the page cache (measure/pastcache.py): the disk and the
    # capped cache of one visit.
    Figure("reads_per_answer", "", "median", "disk reads per answer"),
    Figure("read_kib_per_answer", "KiB", "median", "KiB read per answer"),
    Figure("iowait", "share", "median", "server CPUs waiting for the disk"),
    Figure("waited_per_answer", "", "median", "reads its first process faulted on per answer"),
    Figure("own_kib_per_answer", "KiB", "median", "KiB read for its first process per answer"),
    Figure("read_s", "s", "median", "the disk's 4 KiB read at depth 1"),
    Figure("wait_latency_s", "s", "median", "blocked time of a read at depth 1"),
    Figure("wait_s_per_kib", "s", "median", "blocked time of a KiB read at depth 1"),
    *[Figure("wait_latency_%s_s" % w, "s", "median", "blocked time of a read at depth 1, %s the visit" % w)
      for w in ("before", "after")],
    *[Figure("wait_s_per_kib_" + w, "s", "median", "blocked time of a KiB read at depth 1, %s the visit" % w)
      for w in ("before", "after")],
    Figure("probe_moved", "", "median", "how far apart the probes before and after the visit priced a read"),
    Figure("limit_mib", "", "median", "memory limit in MiB"),
    Figure("limit_hits", "count", "sum", "limit hits"), Figure("oom_kills", "count", "sum", "kills for memory"),
    Figure("filled", "share", "median", "capped group's share of its limit used as the visit began"),
    Figure("killed", "", "visit"), Figure("not_measured", "", "visit"),
    *[Figure("err_" + e, "count", "sum", e.replace("_", " ")) for e in ERROR_KINDS],
)


# What the analysis makes of every row of visits.
ROW_FIGURES = _declare(
    Figure("rounds", "count", "row", "rounds"), Figure("clean", "count", "row", "clean rounds"),
    Figure("rates", "/s", "row", "rates over the rounds"), Figure("stop", "", "row", "how its server ended"),
    Figure("ratio", "", "row", "ratio"), Figure("ratio_lo", "", "row", "lowest ratio"),
    Figure("ratio_hi", "", "row", "highest ratio"), Figure("ratio_to", "", "row", "ratio against"),
    Figure("ratios", "", "row", "ratios over the rounds"), Figure("ratio_cover", "share", "row", "ratio's cover"),
    Figure("own_flag", "", "row", "its own flag"), Figure("own_flag_why", "", "row", "why"),
    Figure("generator_bound", "", "row", "generator-bound"),
)


def unit_of(key, families=()):
    """The unit of a figure a row can carry, from its declaration: a
    visit's, the analysis's or a family's; None for an undeclared one."""
    for table in (VISIT_FIGURES, ROW_FIGURES):
        if key in table:
            return table[key].unit
    for f in families:
        for fig in f.figures:
            if fig.key == key:
                return fig.unit
    return None


def undeclared(rows, families):
    """The keys of rows that no declaration names: a visit's, the
    analysis's or that of the row's family."""
    own = {f.name: {fig.key for fig in f.figures} for f in families}
    return sorted({k for r in rows for k in r
                   if k not in VISIT_FIGURES and k not in ROW_FIGURES and k not in own.get(r["family"], ())})


def declare(*figures):
    """A family's own figures, checked as every declaration is."""
    return tuple(_declare(*figures).values())


def declared(key):
    """The declaration of a visit's figure; KeyError names an undeclared one."""
    try:
        return VISIT_FIGURES[key]
    except KeyError:
        raise KeyError("figure %r is not declared in base/figures.py" % key) from None
