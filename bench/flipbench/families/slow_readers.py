"""Slow readers of large answers: every web model and peer serving a file
that the kernel's buffers cannot take whole to clients that each read it as
a slow link would, so that TCP's flow control holds the server's writes
until the client has read. A model that serves one connection at a time
(brisko) or four (filehaven) is then held for most of each download, while
the others serve every connection at once: the experiment of wide-area
clients, where the models part by tens.

Each row stands beside its bound: the connections it serves at once over
the time each holds it. A model that serves them all is held for the whole
ideal download (size / pace); a model that is held by each connection in
turn is let go once the rest of the answer fits in the sockets' buffers,
so its bound is the connections it serves at once over the mean hold, as
measured from its connections (from the first byte it writes to its close,
env/sockdiag.py). Where no whole hold was seen the bound falls back to the
part of the answer the buffers did not take at close: the size less what
its connections held unsent then, averaged, and the client's receive
buffer, at the pace."""

from dataclasses import replace

from ..base.figures import Figure, declare
from ..base.records import Column, Family, Named, Plot, TargetDecl, VisitShape
from ..base.rules import errors_text, flag_label
from ..base.units import human_kib, human_rate, human_us
from . import web

NAME = "slow-readers"
FILE = "large.html"
SIZE = 1 << 20
# Bytes a second each client reads: one download takes half a second.
PACE = 2 << 20
# The client's receive buffer and its segments, as on an Ethernet path
# (the load generator's own defaults, named here for the bound).
RCVBUF = 16384
# Connections each model serves at a time; the others serve them all.
AT_A_TIME = {"brisko": 1, "filehaven": 4}
LEVELS, FULL_LEVELS = (16, 256), (16, 256, 1024, 4096)
# The readers are sized to the load generator, so that they measure what
# holds a server and not the generator's speed: a reader's bytes cost the
# generator about what this many short connections do per MiB (1.65 ms of
# its CPU per 1 MiB download against 34 µs per short connection on 3
# CPUs: each read that opens the window makes the kernel send the server's
# next segments in the reader's context), and the readers may keep at most
# READER_SHARE of the generator's CPUs busy.
CONNS_PER_MIB = 48
READER_SHARE = 0.5
# The fewest readers at the highest level: with fewer, the bound of a model
# that serves them all (readers × pace / size) comes too close to ten times
# brisko's ten downloads a second for its targets to part the models.
MIN_TOP = 64
BOUND_SHARE = 0.9
TIMES_ITERATIVE = 10.0
TIMES_FOUR = 5.0


def most_readers(config):
    """The readers this machine's generator keeps pace with (see
    CONNS_PER_MIB), or None when the run has no calibration."""
    if not config.drive:
        return None
    return int(config.drive * READER_SHARE / (CONNS_PER_MIB * PACE / (1 << 20)))


def levels(config):
    """The command line's levels when given; otherwise the family's, those
    beyond what the generator keeps pace with left out: the first of them
    is halved until it fits, and stays as the highest when it does or when
    only one level is left (never below MIN_TOP)."""
    if config.levels_given:
        return config.levels
    wanted = FULL_LEVELS if config.full else LEVELS
    most = most_readers(config)
    if most is None or most >= wanted[-1]:
        return wanted
    kept = [n for n in wanted if n <= most]
    top = next(n for n in wanted if n > most)
    while top > most and top // 2 >= MIN_TOP and top // 2 > kept[-1]:
        top //= 2
    if top > most and len(kept) >= 2:
        return tuple(kept)
    return tuple(kept) + (top,)


def target_level(config):
    """The level its targets take: the highest."""
    return levels(config)[-1]


# Readers arrive as real clients do, one after another over one download
# time, not all at once: a burst of connection requests beyond a server's
# listen backlog is dropped (see web.FIRST_RETRY). Once the last reader has
# arrived and its first answer is under way, a model that serves them all
# ends downloads as evenly as they began, and one that serves k at a time
# has its queue: the measured second starts there. A model that keeps
# more readers waiting for an accept than its backlog holds (filehaven at
# 256 readers) is measured after the kernel's first retry as well.
START_SPREAD = SIZE / PACE
# The last reader's connection, request and the server's first writes.
SETTLE = 0.1
MEASURED = 1.0


def waiting(model, readers):
    """The readers that may wait for an accept at once: all but those a
    model that serves k at a time holds; none for a model that serves them
    all, which accepts each as it arrives."""
    k = AT_A_TIME.get(model)
    return max(0, readers - k) if k is not None else 0


def warmup(model, readers):
    """The seconds of a visit before it counts: the readers' arrival, and
    the first retry where the waiting ones overflow the model's backlog."""
    return START_SPREAD + SETTLE + web.retry_wait(model, waiting(model, readers))


def visit(config, level, row):
    # A visit long enough for two downloads a connection after the warm-up;
    # a client of a held model waits in the accept queue for many downloads
    # of others, so its time-out is far longer than the visit.
    wait = warmup(row.model, level)
    return VisitShape(level, ("--read-rate", str(PACE), "--start-spread", "%.0f" % (START_SPREAD * 1000)),
                      duration=wait + MEASURED, warmup=wait, timeout=600.0)


def rows(config, host):
    # Beside the usual peaks: the pages each process shares, and for a held
    # model how long it holds each connection (its bound).
    return [replace(d, sample=("pss", "holds") if d.model in AT_A_TIME else ("pss",))
            for d in web.rows(config, host, "/" + FILE, "{site}/" + FILE)[0]], []


def held_seconds(hold_ms, unsent_kib):
    """How long a held model holds each connection: the mean hold measured,
    else the time the client takes to read what the buffers did not hold
    at close; None with neither."""
    if hold_ms is not None:
        return hold_ms / 1e3
    if unsent_kib is not None:
        return max(0.0, SIZE - unsent_kib * 1024 - RCVBUF) / PACE
    return None


def bound(model, conns, hold_ms=None, unsent_kib=None):
    """The downloads a second that model can reach with conns readers:
    those it serves at once over the time each holds it; None for a held
    model whose holds were not measured."""
    ideal = SIZE / PACE
    k = AT_A_TIME.get(model)
    if k is None or k >= conns:
        return conns / ideal
    held = held_seconds(hold_ms, unsent_kib)
    if held is None:
        return None
    return min(conns / ideal, k / held) if held > 0 else conns / ideal


def derive(rows, config, host):
    for r in rows:
        r["at_a_time"] = AT_A_TIME.get(r["model"])
        r["bound"] = bound(r["model"], r["concurrency"], r.get("hold_ms"), r.get("unsent_close_kib"))
        r["of_bound"] = r["rate"] / r["bound"] if r["bound"] else None
        r["rss_per_conn_kib"] = r["peak_rss_kib"] / r["concurrency"]
    by = {(r["model"], r["level"]): r for r in rows}
    for r in rows:
        base = by.get(("brisko", r["level"]))
        r["times_base"] = r["rate"] / base["rate"] if base and base["rate"] > 0 and r["model"] != "brisko" else None
    return ["every client reads its %s answer at %s/s (one download: %g s) through a %d KiB receive buffer in "
            "1460-byte segments, as on a slow Ethernet path; the readers' first connections are spread over one "
            "download and the first %g s are not counted (their arrival and first answers%s); bound: the connections "
            "a model serves at once over "
            "the time each holds it: the whole download for a model that serves them all, and for brisko (1 at a "
            "time) and filehaven (4) the mean hold, measured from the server's connections as the kernel lists "
            "them (from its first byte written to its close; left at close: what a connection still held unsent "
            "then, averaged); PSS: the servers' pages shared among their processes counted once; brisko and "
            "briskothread keep one mapping of the file for every request, whose pages count once in both RSS and "
            "PSS (the file's %s), where each child of briskofork maps it anew and counts it in its own RSS" % (
                human_kib(SIZE / 1024), human_kib(PACE / 1024), SIZE / PACE, RCVBUF // 1024,
                START_SPREAD + SETTLE, retried_text(rows), human_kib(SIZE / 1024))] + sized_note(config)


def retried_text(rows):
    """Which rows were measured after the kernel's first retry, for the
    family's note: those whose waiting readers overflow their backlog."""
    late = sorted({(r["model"], r["level"]) for r in rows
                   if web.retry_wait(r["model"], waiting(r["model"], r["level"]))}, key=lambda m: (m[1], m[0]))
    if not late:
        return ""
    return "; %s: the first %g s, longer than the kernel's first retry of a connection request that a full listen " \
           "backlog dropped, since more readers wait for an accept than %s" % (
               ", ".join("%s at %d readers" % m for m in late), START_SPREAD + SETTLE + web.FIRST_RETRY,
               " and ".join("%s's backlog of %d holds" % (m, web.BACKLOG[m]) for m in sorted({m for m, _ in late})))


def sized_note(config):
    """What the readers were sized to, for the family's notes."""
    most = most_readers(config)
    if most is None or config.levels_given:
        return []
    return ["readers sized to this machine's load generator, so that it is not what holds a server: it keeps pace "
            "with about %d readers at %s/s (a reader's MiB costs it about %d short connections, of which it drives "
            "%s a second; readers may keep %.0f %% of it busy); levels %s" % (
                most, human_kib(PACE / 1024), CONNS_PER_MIB, human_rate(config.drive), 100 * READER_SHARE,
                ", ".join(str(n) for n in levels(config)))]


def targets(config, host):
    at = target_level(config)
    out = []
    for model in ("briskofork", "briskothread", "nginx-1w", "nginx-4w", "lighttpd", "busybox"):
        out.append(TargetDecl("of_bound", NAME, model, at, "", BOUND_SHARE, "dl/s",
                              Named("%s, %d slow readers ≥ %.1f × its bound" % (model, at, BOUND_SHARE))))
    for model in ("briskofork", "briskothread"):
        for base, times in (("brisko", TIMES_ITERATIVE), ("filehaven", TIMES_FOUR)):
            out.append(TargetDecl("rate_times_row", NAME, model, at, base, times, "dl/s",
                                  Named("%s, %d slow readers ≥ %g × %s" % (model, at, times, base))))
    return out


def us_or_dash(key):
    return lambda r: human_us(r[key]) if isinstance(r.get(key), (int, float)) else "-"


COLUMNS = (
    Column("model", lambda r: r["model"], 13, left=True, sep="   ", key="model"),
    Column("readers", lambda r: "%d" % r["concurrency"], 7, key="concurrency"),
    Column("at a time", lambda r: str(r["at_a_time"] or "all"), 9, key="at_a_time"),
    Column("dl/s", lambda r: human_rate(r["rate"]), 8, key="rate"),
    Column("bound", lambda r: human_rate(r["bound"]) if r["bound"] is not None else "-", 8, key="bound"),
    Column("of bound", lambda r: "%.0f %%" % (100 * r["of_bound"]) if r["of_bound"] is not None else "-", 8,
           key="of_bound"),
    Column("× brisko", lambda r: "%.1f×" % r["times_base"] if r["times_base"] is not None else "", 8,
           key="times_base"),
    Column("dl p50", us_or_dash("download_p50_us"), 9, key="download_p50_us"),
    Column("dl p99", us_or_dash("download_p99_us"), 9, key="download_p99_us"),
    Column("peak RSS", lambda r: human_kib(r["peak_rss_kib"]), 10, key="peak_rss_kib"),
    Column("PSS", lambda r: human_kib(r["peak_pss_kib"]) if r.get("peak_pss_kib") else "-", 10, key="peak_pss_kib"),
    Column("thr/proc", lambda r: "%d/%d" % (r["peak_threads"], r["peak_procs"]), 9),
    Column("cpu/dl", lambda r: "%.0f µs" % r["cpu_us"] if isinstance(r.get("cpu_us"), (int, float)) else "-", 9,
           key="cpu_us"),
    Column("hold", lambda r: human_us(r["hold_ms"] * 1e3) if r.get("hold_ms") is not None else "", 9,
           key="hold_ms"),
    Column("left at close", lambda r: human_kib(r["unsent_close_kib"]) if r.get("unsent_close_kib") is not None
           else "", 13, key="unsent_close_kib"),
    Column("errors", errors_text, 12, left=True, sep="  "),
    Column("flag", lambda r: flag_label(r.get("flag"), r.get("flag_why"))),
)



def charts(rows, config, points):
    """The downloads a second against readers, each model with its bound
    (dashed); the p99 download time; the resident memory per reader."""
    if not rows:
        return []
    models = []
    for r in rows:
        if r["model"] not in models:
            models.append(r["model"])
    levels = sorted({r["level"] for r in rows})
    keys = ("rate", "bound", "download_p99_us", "rss_per_conn_kib")
    lines = ["# readers " + " ".join(models) + " (" + ", then ".join(keys) + ", per model)\n"]
    for lv in levels:
        cells = [str(lv)]
        for key in keys:
            for m in models:
                hit = [r for r in rows if r["model"] == m and r["level"] == lv]
                ok = hit and isinstance(hit[0].get(key), (int, float)) and not hit[0]["errors_total"]
                cells.append("%.3f" % hit[0][key] if ok else "NaN")
        lines.append(" ".join(cells) + "\n")
    dat = [("%s.dat" % NAME, "".join(lines))]
    n = len(models)

    def col(key, i):
        return 2 + keys.index(key) * n + i
    rate = []
    for i, m in enumerate(models):
        rate.append("'{dir}/%s.dat' using 1:%d with points pt 7 ps 1.3 lc %d title '%s'" % (NAME, col("rate", i), i + 1,
                                                                                             m))
        rate.append("'{dir}/%s.dat' using 1:%d with lines dt 2 lc %d notitle" % (NAME, col("bound", i), i + 1))
    p99 = ["'{dir}/%s.dat' using 1:%d with points pt 7 ps 1.3 lc %d title '%s'" % (
        NAME, col("download_p99_us", i), i + 1, m) for i, m in enumerate(models)]
    rss = ["'{dir}/%s.dat' using 1:%d with points pt 7 ps 1.3 lc %d title '%s'" % (
        NAME, col("rss_per_conn_kib", i), i + 1, m) for i, m in enumerate(models)]
    return [Plot("%s-rate" % NAME, "slow readers: downloads per second and each model's bound (dashed)",
                 "slow readers", "downloads/s (log scale)", dat, rate, scale="log-y"),
            Plot("%s-p99" % NAME, "slow readers: p99 download time", "slow readers", "p99 download (µs, log scale)",
                 dat, p99, scale="log-y"),
            Plot("%s-rss" % NAME, "slow readers: peak RSS per reader", "slow readers", "KiB per reader (log scale)",
                 dat, rss, scale="log-y")]


FIGURES = declare(
    Figure("at_a_time", "count", "row", "served at a time"), Figure("bound", "/s", "row", "bound"),
    Figure("of_bound", "share", "row", "share of its bound"), Figure("times_base", "", "row", "times brisko's rate"),
    Figure("rss_per_conn_kib", "KiB", "row", "resident memory per reader"))


FAMILIES = [
    Family(NAME, "web servers, slow readers: each client reads a %s answer at %s/s (a slow link, emulated at the "
           "client)" % (human_kib(SIZE / 1024), human_kib(PACE / 1024)), unit=None, models=web.MODELS,
           programs=web.PROGRAMS, rows=rows, levels=levels, visit=visit, rounds=lambda c: min(c.rounds, 2),
           files=lambda c: [(FILE, SIZE)], derive=derive, columns=COLUMNS, targets=targets,
           charts=charts, level_text=lambda level: "%d readers" % level, summary="bound", figures=FIGURES),
]
