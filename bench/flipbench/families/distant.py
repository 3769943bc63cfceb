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

from dataclasses import replace

from . import Family, borrowed, each_server, planned, toggle, web
from .. import load, scheduler
from ..units import human_rate, human_us

DELAY_MS = 5.0
CLIENTS = 64
# Connections each model serves at a time; a model not named here gives
# every connection its own process, thread or event-loop slot.
AT_A_TIME = {"brisko": 1, "flipiter": 1, "filehaven": 4, "flipcrew": 4, "flipfleet": 4}
UNLOADED_SECONDS = 0.3
# Each row is measured once, at least this long: a session of delayed
# messages lasts tens of milliseconds, and one short visit would count few.
MIN_SECONDS = 0.6
# The share of its bound a model that serves a fixed number of sessions at
# a time must reach: the bound leaves out the connect and each wake-up.
BOUND_SHARE = 0.8


def plans(run, name):
    if name == "web-distant":
        return borrowed(run, web.plan, name)
    # The echo floor measures the round trip's own cost, which the delay
    # hides: it is left out here.
    return [s for s in borrowed(run, lambda r: toggle.plan(r, "toggle"), name) if s.model != "floor"]


def estimate(run, name):
    return len(planned(run, name, lambda r: plans(r, name))) * (UNLOADED_SECONDS + seconds(run) + 0.2)


def seconds(run):
    return max(run.args.duration, MIN_SECONDS)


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


def measure(run, name):
    a = run.args
    msgs = 1 if name == "web-distant" else a.msgs
    delay_s = DELAY_MS / 1e3

    def serve(plan, server):
        # The latency of one client alone, no delay: the bound's other term.
        alone = load.loadgen(run, server.port, 1, plan.extra, duration=UNLOADED_SECONDS)
        unloaded_s = alone["latency_us"]["p50"] / 1e6
        delayed = replace(plan, extra=plan.extra + ["--delay", str(DELAY_MS)])
        row = load.visit(run, delayed, server, CLIENTS, duration=seconds(run))
        # Measured once: a client-bound or disturbed visit is made again
        # while the run's time for repeats allows.
        for _ in range(run.args.repeats):
            if not row["flag"] or not scheduler.spend_repeat(run, seconds(run) + scheduler.VISIT_OVERHEAD):
                break
            row = load.visit(run, delayed, server, CLIENTS, duration=seconds(run))
        row["unloaded_us"] = alone["latency_us"]["p50"]
        row["at_a_time"] = AT_A_TIME.get(plan.model, "")
        row["bound"] = bound(plan.model, delay_s, unloaded_s, msgs)
        row["of_bound"] = row["rate"] / row["bound"] if row["bound"] > 0 else ""
        if row["errors_total"]:
            run.bad += 1
        run.rows.append(row)

    each_server(run, name, planned(run, name, lambda r: plans(r, name)), CLIENTS, serve)
    base = "brisko" if name == "web-distant" else "flipiter"
    base_row = next((r for r in run.rows if r["family"] == name and r["model"] == base), None)
    for r in run.rows:
        if r["family"] == name:
            ok = base_row is not None and base_row["rate"] > 0 and r["model"] != base
            # Apart from the ratio to the reference row, which the
            # statistics step works out for every family alike.
            r["times_base"] = r["rate"] / base_row["rate"] if ok else ""
            r["base"] = base if ok else ""
    run.note(name, "every client waits %g ms after connecting and before each %s: the delay is emulated at "
             "the client, loopback carries the bytes at once" % (DELAY_MS, "request" if msgs == 1 else "message"))
    if msgs == 1:
        run.note(name, "bound: %d / (delay + unloaded p50) for every model: a request arrives before the server "
                 "takes its connection, so the accept queue absorbs the client's wait even for a model that "
                 "serves one connection at a time; such a model is bounded by its own capacity instead (the "
                 "closed-loop table), and a delay inside the exchange (the toggle sessions) is what holds it"
                 % CLIENTS)
    else:
        run.note(name, "bound: %d / (delay + unloaded p50) per message, and at most k × %d / (%d delays + %d "
                 "unloaded p50) for a model that serves k sessions at a time, which waits out each "
                 "message's delay but the first" % (CLIENTS, msgs, msgs - 1, msgs))


def table(run, rows):
    if not rows:
        return
    head = "   %-13s %9s %10s %9s %9s %9s %10s %8s  %-18s %-15s %s" % (
        "model", "at a time", "rate", "p50", "p99", "unloaded", "bound", "of bound", "errors", "against", "flag")
    print(head)
    print("   " + "-" * (len(head) - 3))
    for r in rows:
        errors = str(r["errors_total"])
        if r["errors_total"]:
            kinds = [(k[4:], v) for k, v in r.items() if k.startswith("err_") and v]
            errors = "%d: %s" % (r["errors_total"], ", ".join("%s %d" % kv for kv in kinds))
        ratio = "%.1f× %s" % (r["times_base"], r["base"]) if r.get("times_base") != "" else ""
        flag = "%s (%s)" % (r["flag"], r["flag_why"]) if r.get("flag") else ""
        print("   %-13s %9s %10s %9s %9s %9s %10s %7.0f %%  %-18s %-15s %s" % (
            r["model"], r["at_a_time"] or "each", human_rate(r["rate"]), human_us(r["p50_us"]),
            human_us(r["p99_us"]), human_us(r["unloaded_us"]), human_rate(r["bound"]),
            100 * r["of_bound"] if r["of_bound"] != "" else 0, errors, ratio, flag))


def targets(run, judge):
    """Where a delay inside the exchange holds the server: a thread or
    process per client against the iterative server, and the models that
    serve a fixed number of sessions at a time against their bound. The web
    rows have no such target: there the accept queue absorbs the delay."""
    from ..targets import flag_text  # targets reads the families' list
    name, base = "toggle-distant", "flipiter"
    for model in ("flipfork", "flipthread"):
        what = "%s, distant clients ≥ 5 × %s" % (model, base)
        r, why = judge.rate_row(name, model, CLIENTS)
        b, why_base = judge.rate_row(name, base, CLIENTS)
        if why or why_base:
            judge.add(name, what, 5.0, why=why or why_base)
            continue
        judge.add(name, what, 5.0, r["rate"], "%s msg/s" % human_rate(r["rate"]), b["rate"],
                  "%s %s msg/s" % (base, human_rate(b["rate"])), fault=judge.errors(r),
                  flag=flag_text(r) or flag_text(b))
    for model in ("flipiter", "flipcrew", "flipfleet"):
        what = "%s, distant clients ≥ %.1f × its Little's-law bound" % (model, BOUND_SHARE)
        r, why = judge.rate_row(name, model, CLIENTS)
        if why:
            judge.add(name, what, BOUND_SHARE, why=why)
            continue
        judge.add(name, what, BOUND_SHARE, r["rate"], "%s msg/s" % human_rate(r["rate"]), r["bound"],
                  "bound %s msg/s" % human_rate(r["bound"]), fault=judge.errors(r), flag=flag_text(r))


HTML_KEYS = ["model", "at_a_time", "rate", "p50_us", "p99_us", "unloaded_us", "bound", "of_bound", "errors_total",
             "times_base", "base", "flag", "flag_why"]

def family(name, title, models, programs, **hooks):
    return Family(name, title, models=models, programs=programs, measure=lambda run: measure(run, name),
                  steps=lambda run: len(planned(run, name, lambda r: plans(r, name))),
                  estimate=lambda run: estimate(run, name), table=table, html_keys=HTML_KEYS, **hooks)


FAMILIES = [
    family("web-distant", "web servers, distant clients: %d clients, each waiting %g ms before each request "
           "(emulated at the client)" % (CLIENTS, DELAY_MS), web.FAMILIES[0].models, web.FAMILIES[0].programs),
    family("toggle-distant", "toggle service, distant clients: %d clients in sessions of {msgs} messages, each "
           "waiting %g ms before each message (emulated at the client)" % (CLIENTS, DELAY_MS), toggle.MODELS,
           toggle.PROGRAMS, targets=targets),
]
