"""Distant clients: the web rows and the toggle sessions again at 64 clients,
each client waiting a few milliseconds after connecting and before every
request or message, as a client far away or slow to type would. The delay is
emulated at the client: loopback itself still carries every byte at once.

Beside each rate stands the bound that Little's law gives: a client's
requests cannot come faster than one per (delay + unloaded latency), and a
server that holds at most k connections at a time serves at most k of them
per time a connection holds it. What holds a connection differs by exchange:
one request per connection comes in with the connection, whose wait the
kernel's accept queue absorbs, so a connection holds the server for its
unloaded latency only, and the bound is the clients' own; a toggle session
of m messages holds the server for the m - 1 delays between its messages as
well."""

from ..base.figures import Figure, declare
from ..base.records import Column, Family, Named, TargetDecl
from ..base.rules import errors_text, flag_label
from ..base.units import human_rate, human_us
from . import toggle, web

DELAY_MS = 5.0
CLIENTS = 64
# Connections each model serves at a time; a model not named here gives
# every connection its own process, thread or event-loop slot.
AT_A_TIME = {"brisko": 1, "flipiter": 1, "filehaven": 4, "flipcrew": 4, "flipfleet": 4}
# The runner's parameters: the delay, the clients, how long the unloaded
# probe lasts, and the shortest visit (each row is measured once, at least
# this long: a session of delayed messages lasts tens of milliseconds, and
# one short visit would count few).
PARAMS = {"delay_ms": DELAY_MS, "clients": CLIENTS, "unloaded_seconds": 0.3, "min_seconds": 0.6}
# The share of its bound a model that serves a fixed number of sessions at
# a time must reach: the bound leaves out the connect and each wake-up.
BOUND_SHARE = 0.8


def web_rows(config, host):
    return web.rows(config, host)[0], []


def toggle_rows(config, host):
    # The echo floor measures the round trip's own cost, which the delay
    # hides: it is left out here.
    return [r for r in toggle.rows(config, host, "toggle")[0] if r.model != "floor"], []


def bound(model, delay_s, unloaded_s, msgs):
    """Little's law for CLIENTS clients: the rate none of them can pass."""
    clients_bound = CLIENTS / (delay_s + unloaded_s)
    k = AT_A_TIME.get(model)
    if k is None or msgs == 1:
        # One request per connection: the client's wait is over before the
        # server takes the connection, so only the clients bound the rate
        # (and the server's own capacity, which the closed-loop table shows).
        return clients_bound
    held = (msgs - 1) * delay_s + msgs * unloaded_s
    return min(clients_bound, k * msgs / held)


def derive(rows, config, host, name):
    """Each row's bound and its share of it, and its rate over the iterative
    server's; returns the family's notes."""
    msgs = 1 if name == "web-distant" else config.msgs
    delay_s = DELAY_MS / 1e3
    for row in rows:
        row["at_a_time"] = AT_A_TIME.get(row["model"])
        row["bound"] = bound(row["model"], delay_s, row["unloaded_us"] / 1e6, msgs)
        row["of_bound"] = row["rate"] / row["bound"] if row["bound"] > 0 else None
    base = "brisko" if name == "web-distant" else "flipiter"
    base_row = next((r for r in rows if r["model"] == base), None)
    for r in rows:
        ok = base_row is not None and base_row["rate"] > 0 and r["model"] != base
        # Apart from the ratio to the reference row, which the statistics
        # step works out for every family alike.
        r["times_base"] = r["rate"] / base_row["rate"] if ok else None
        r["base"] = base if ok else None
    notes = ["every client waits %g ms after connecting and before each %s: the delay is emulated at the client, "
             "loopback carries the bytes at once" % (DELAY_MS, "request" if msgs == 1 else "message")]
    if msgs == 1:
        notes.append("bound: %d / (delay + unloaded p50) for every model: a request arrives before the server "
                     "takes its connection, so the accept queue absorbs the client's wait even for a model that "
                     "serves one connection at a time; such a model is bounded by its own capacity instead (the "
                     "closed-loop table), and a delay inside the exchange (the toggle sessions) is what holds it"
                     % CLIENTS)
    else:
        notes.append("bound: %d / (delay + unloaded p50) per message, and at most k × %d / (%d delays + %d "
                     "unloaded p50) for a model that serves k sessions at a time, which waits out each "
                     "message's delay but the first" % (CLIENTS, msgs, msgs - 1, msgs))
    return notes


COLUMNS = (
    Column("model", lambda r: r["model"], 13, left=True, sep="   ", key="model"),
    Column("at a time", lambda r: str(r["at_a_time"] or "each"), 9, key="at_a_time"),
    Column("rate", lambda r: human_rate(r["rate"]), 10, key="rate"),
    Column("p50", lambda r: human_us(r["p50_us"]), 9, key="p50_us"),
    Column("p99", lambda r: human_us(r["p99_us"]), 9, key="p99_us"),
    Column("unloaded", lambda r: human_us(r["unloaded_us"]), 9, key="unloaded_us"),
    Column("bound", lambda r: human_rate(r["bound"]), 10, key="bound"),
    Column("of bound", lambda r: "%7.0f %%" % (100 * r["of_bound"] if r["of_bound"] is not None else 0), 9,
           head_width=8, key="of_bound"),
    Column("errors", errors_text, 18, left=True, sep="  "),
    Column("against",
           lambda r: "%.1f× %s" % (r["times_base"], r["base"]) if r.get("times_base") is not None else "", 15,
           left=True),
    Column("flag", lambda r: flag_label(r["flag"], r["flag_why"]) if r.get("flag") else ""),
)


def targets(config, host):
    """Where a delay inside the exchange holds the server: a thread or
    process per client against the iterative server, and the models that
    serve a fixed number of sessions at a time against their bound. The web
    rows have no such target: there the accept queue absorbs the delay."""
    name, base = "toggle-distant", "flipiter"
    out = [TargetDecl("rate_times_row", name, model, CLIENTS, base, 5.0, "msg/s",
                      Named("%s, distant clients ≥ 5 × %s" % (model, base))) for model in ("flipfork", "flipthread")]
    out += [TargetDecl("of_bound", name, model, CLIENTS, "", BOUND_SHARE, "msg/s",
                       Named("%s, distant clients ≥ %.1f × its Little's-law bound" % (model, BOUND_SHARE)))
            for model in ("flipiter", "flipcrew", "flipfleet")]
    return out




FIGURES = declare(
    Figure("at_a_time", "count", "row", "served at a time"), Figure("bound", "/s", "row", "Little's-law bound"),
    Figure("of_bound", "share", "row", "share of its bound"), Figure("unloaded_us", "µs", "row", "unloaded p50"),
    Figure("times_base", "", "row", "times the iterative server's rate"), Figure("base", "", "row", "against"))


def family(name, title, models, programs, rows, **hooks):
    return Family(name, title, models=models, programs=programs, rows=rows, borrowed=True, runner="distant",
                  params=PARAMS, derive=lambda rs, c, h: derive(rs, c, h, name), columns=COLUMNS,
                  levels=lambda c: (CLIENTS,), summary="bound", **hooks, figures=FIGURES)


FAMILIES = [
    # Not in the default run: a request that waits before it is sent waits in
    # the accept queue, so every model reaches the same bound here; the
    # slow readers show what holds a server.
    family("web-distant", "web servers, distant clients: %d clients, each waiting %g ms before each request "
           "(emulated at the client)" % (CLIENTS, DELAY_MS), web.FAMILIES[0].models, web.FAMILIES[0].programs,
           web_rows, by_default=False),
    family("toggle-distant", "toggle service, distant clients: %d clients in sessions of {msgs} messages, each "
           "waiting %g ms before each message (emulated at the client)" % (CLIENTS, DELAY_MS), toggle.MODELS,
           toggle.PROGRAMS, toggle_rows, targets=targets),
]
