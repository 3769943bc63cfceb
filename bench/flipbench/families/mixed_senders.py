"""Mixed senders: fast clients fetching the small page beside one client
that takes about a second to send its request's lines, against the same
model's fast clients without it, in the same round. A model that serves one
connection at a time waits for that client's last line with everyone else
waiting behind it; the others serve the fast clients as before.

Uniform slow senders (every client sends its lines over 200 ms; only under
--full or by name) show why a slowly sent small request holds no model:
while a model waits for the first client's last line, the kernel has taken
the other clients' whole requests, so each is answered at once."""

from dataclasses import replace

from ..base.figures import Figure, declare
from ..base.records import Column, Family, FigureOver, Named, TargetDecl, VisitShape
from ..base.rules import errors_text, flag_label
from ..base.units import human_rate, human_us
from . import web

NAME, UNIFORM = "mixed-senders", "slow-senders"
# Seconds over which the slow client sends its request's lines: one held
# span a visit shows a model that serves one connection at a time held as
# plainly as a longer one would (its fast clients' p50 is the span).
SPAN = 1.0
# Uniform slow senders: every client's lines over this many seconds.
UNIFORM_SPAN = 0.2
UNIFORM_LEVELS = (16, 64, 256)
# Connections each model serves at a time (see slow_readers).
AT_A_TIME = {"brisko": 1}
# filehaven answers after its one read, before a slow request's lines have
# all come: no sender's pace bounds it.
ANSWERS_EARLY = {"filehaven"}
KEEP = 0.9
WAIT_SHARE = 0.8


def lines(row):
    """The lines a request of row has, blank line included: an HTTP/1.0
    request names its host and agent, an HTTP/1.1 one its connection too."""
    return 5 if "http11" in row.load else 4


def pace_ms(span, row):
    return "%.0f" % (span * 1000 / (lines(row) - 1))


# The clients arrive one after another over this many seconds rather than
# all at once, and a row is measured once the last has had its first
# answer; a fast client is back for its next connection as soon as it is
# answered, so every client may wait for an accept at once, and a row whose
# listen backlog holds fewer (busybox httpd listens with 9) is measured
# after the kernel's first retry of a dropped connection request too (see
# web.FIRST_RETRY). The slow sender is the first client, so a model that
# serves one connection at a time is held from the start.
START_SPREAD = 0.1
SETTLE = 0.1


def warmup(config, model):
    """The seconds of a visit of model before it counts, the same at both
    levels: the clients' arrival, and the first retry where the fast
    clients and the sender overflow its backlog."""
    return START_SPREAD + SETTLE + web.retry_wait(model, web.fast_clients(config) + 1)


def visit(config, level, row):
    """Level 0: the fast clients alone; level 1: one slow sender beside
    them, a visit long enough to hold one whole slow request, its rate and
    latency the fast clients' alone. Both levels measure a span as long
    after the same warm-up, so that the ratio of the two compares like with
    like."""
    spread = ("--start-spread", "%.0f" % (START_SPREAD * 1000))
    wait = warmup(config, row.model)
    if level == 0:
        return VisitShape(web.fast_clients(config), spread, duration=SPAN + wait, warmup=wait)
    return VisitShape(web.fast_clients(config) + 1, ("--send-pace", pace_ms(SPAN, row), "--slow-conns", "1") + spread,
                      duration=SPAN + wait, warmup=wait, timeout=30.0, group="fast")


def uniform_visit(config, level, row):
    return VisitShape(level, ("--send-pace", pace_ms(UNIFORM_SPAN, row)), duration=max(config.duration, 2.0),
                     warmup=0.4, timeout=30.0)


def rows(config, host):
    # Each row against itself without the slow sender, in the same round.
    return [replace(d, ref=d.model, ref_level=0) for d in web.rows(config, host)[0]], []


def derive(rows, config, host):
    for r in rows:
        r["at_a_time"] = AT_A_TIME.get(r["model"])
        # One slow sender holds a model that serves one connection at a
        # time for its whole request: the fast clients get one answer each
        # per span.
        r["bound"] = web.fast_clients(config) / SPAN if r["level"] == 1 and r["at_a_time"] == 1 else None
    return ["%d fast clients fetch the %d-byte page; at 1 slow sender a 17th client sends its request's lines "
            "over %g s; rate, p50 and p99: the fast clients'; ratio: the fast clients' rate over the same model's "
            "without the slow sender in the same round; bound: the fast clients over the sender's %g s, for a "
            "model that serves one connection at a time%s" % (web.fast_clients(config), config.file_size, SPAN, SPAN,
                                                             fast_note(config))]


def fast_note(config):
    n = web.fast_clients(config)
    if n == web.FAST_CLIENTS:
        return ""
    return ("; %d fast clients, one a generator CPU, so that the generator is not what holds them (%d would keep "
            "its %d CPU%s busy)" % (n, web.FAST_CLIENTS, n, "s" if n > 1 else ""))


def uniform_derive(rows, config, host):
    for r in rows:
        held = r["model"] not in ANSWERS_EARLY
        r["bound"] = r["concurrency"] / UNIFORM_SPAN if held else None
        r["of_bound"] = r["rate"] / r["bound"] if held else None
    return ["every client sends its request's lines over %g s; bound: the clients over that time, which every "
            "model reaches: while a model waits for one client's last line the kernel takes the others' whole "
            "requests; filehaven answers after its first read, before the lines have all come, so no pace bounds "
            "it" % UNIFORM_SPAN]


def targets(config, host):
    fast = web.fast_clients(config)
    out = [TargetDecl("own_ratio", NAME, model, 1, "", KEEP, "req/s",
                      Named("%s, %d fast clients beside a %g s sender ≥ %.1f × its rate without it"
                            % (model, fast, SPAN, KEEP))) for model in ("briskofork", "briskothread")]
    out.append(TargetDecl("figure_over", NAME, "brisko", 1, "", WAIT_SHARE, params=FigureOver(
        "brisko, %d fast clients beside a %g s sender: their p50 ≥ %.1f × its %g s" % (fast, SPAN, WAIT_SHARE, SPAN),
        "p50_us", SPAN * 1e6, "the sender's %g s" % SPAN, "µs")))
    return out


def flag_cell(r):
    return flag_label(r.get("flag"), r.get("flag_why"))


COLUMNS = (
    Column("model", lambda r: r["model"], 13, left=True, sep="   ", key="model"),
    Column("slow", lambda r: "%d" % r["level"], 4, key="level"),
    Column("fast req/s", lambda r: human_rate(r["rate"]), 10, key="rate"),
    Column("p50", lambda r: human_us(r["p50_us"]), 9, key="p50_us"),
    Column("p99", lambda r: human_us(r["p99_us"]), 9, key="p99_us"),
    Column("bound", lambda r: human_rate(r["bound"]) if r["bound"] is not None else "-", 7, key="bound"),
    Column("sender's time", lambda r: human_us(r["slow_p50_us"]) if r.get("slow_p50_us") else "-", 13,
           key="slow_p50_us"),
    Column("ratio", lambda r: "%.2f× without" % r["ratio"] if r.get("ratio") is not None else "", 14,
           left=True, sep="  "),
    Column("spread", lambda r: "%.2f–%.2f" % (r["ratio_lo"], r["ratio_hi"]) if r.get("ratio") is not None
           else "", 11, left=True),
    Column("errors", errors_text, 10, left=True),
    Column("flag", flag_cell),
)

UNIFORM_COLUMNS = (
    Column("model", lambda r: r["model"], 13, left=True, sep="   ", key="model"),
    Column("clients", lambda r: "%d" % r["concurrency"], 7, key="concurrency"),
    Column("req/s", lambda r: human_rate(r["rate"]), 9, key="rate"),
    Column("bound", lambda r: human_rate(r["bound"]) if r["bound"] is not None else "-", 9, key="bound"),
    Column("of bound", lambda r: "%.0f %%" % (100 * r["of_bound"]) if r["of_bound"] is not None else "-", 8,
           key="of_bound"),
    Column("p50", lambda r: human_us(r["p50_us"]), 9, key="p50_us"),
    Column("errors", errors_text, 10, left=True, sep="  "),
    Column("flag", flag_cell),
)


FIGURES = declare(
    Figure("at_a_time", "count", "row", "served at a time"), Figure("bound", "/s", "row", "bound"),
    Figure("of_bound", "share", "row", "share of its bound"))


FAMILIES = [
    Family(NAME, "web servers, mixed senders: fast clients beside one that sends its request over %g s" % SPAN,
           models=web.MODELS, programs=web.PROGRAMS, rows=rows, levels=lambda c: (0, 1), visit=visit,
           rounds=lambda c: min(c.rounds, 2), derive=derive, columns=COLUMNS, targets=targets,
           level_text=lambda level: "%d slow sender%s" % (level, "" if level == 1 else "s"), summary="own",
           figures=FIGURES),
    Family(UNIFORM, "web servers, slow senders: every client sends its request over %g s" % UNIFORM_SPAN,
           models=web.MODELS, programs=web.PROGRAMS, rows=lambda c, h: (web.rows(c, h)[0], []),
           levels=lambda c: c.levels if c.levels_given else UNIFORM_LEVELS, visit=uniform_visit,
           rounds=lambda c: min(c.rounds, 2), derive=uniform_derive, columns=UNIFORM_COLUMNS,
           by_default=False, summary="bound", figures=FIGURES),
]
