"""The toggle service: short sessions and long connections, the five toggle
servers beside the tool's own echo floor."""

import os

from . import Family, RowPlan, built, wanted
from .. import probes
from ..units import human_rate

# How each server is expected to end on Ctrl+C: "signal" (the default action
# of SIGINT), "message" (prints the Ctrl+C line and exits 0), or "any" (a
# reference server whose own way is not ours to check).
TOGGLE_MODELS = [
    ("flipiter", "iterative", "signal"),
    ("flipfork", "process per client", "signal"),
    ("flipthread", "thread per client", "signal"),
    ("flipcrew", "4 prethreaded workers, 16-slot line", "signal"),
    ("flipfleet", "thread pool of 4", "signal"),
]


def plan(run, family):
    a = run.args
    levels = a.levels
    todo = []
    extra = ["--proto", "toggle", "--size", str(a.size)]
    extra += ["--keep-open"] if family == "toggle-long" else ["--msgs", str(a.msgs)]
    # As many threads as clients at the highest level, all made at
    # start: every client is served at once, at no cost per client.
    floor_threads = max(levels)
    if wanted(run, "floor") and built(run, family, "echofloor"):
        todo.append(RowPlan(family, "floor", None,
                         [os.path.join(a.bin, "echofloor"), "{port}", str(floor_threads), "blocking"],
                         "signal", extra, "reference"))
        run.note(family, "floor: the tool's own echo, the round trip's own cost: the same answers, no "
                 "log, a pool of %d thread%s made at start serving one client each on blocking calls"
                 % (floor_threads, "s" if floor_threads > 1 else ""))
    for name, what, stop_as in TOGGLE_MODELS:
        if wanted(run, name) and built(run, family, name):
            todo.append(RowPlan(family, name, "floor", [os.path.join(a.bin, name), "{port}"], stop_as, extra,
                             "model"))
    return todo


def memory(run):
    a = run.args
    if not ("toggle" in a.families or "toggle-long" in a.families):
        return []
    if not (wanted(run, "flipthread") and os.path.exists(os.path.join(a.bin, "flipthread"))):
        return []
    return [("flipthread", lambda: probes.idle_memory(
        run, "flipthread", [os.path.join(a.bin, "flipthread"), "{port}"], "signal", run.out))]


def floor_spread(judge, r, floor, times):
    """The range of a 64-client row against the floor's 1-client rate: the
    two levels are not measured in the same round, so the range takes the
    worst and best of both rows' rates."""
    kw = judge.rate_spread(r, floor["rate"] * times, (floor,))
    floor_rates = floor.get("rates") or [floor["rate"]]
    rates = r.get("rates") or [r["rate"]]
    kw["lo"] = min(rates) / (max(floor_rates) * times)
    kw["hi"] = max(rates) / (min(floor_rates) * times)
    return kw


def targets(run, judge):
    """The toggle targets come from the long connections, so the floor and
    the servers are measured under the same load and placement."""
    for name, _, _ in TOGGLE_MODELS:
        judge.versus("toggle-long", name, 1, "floor", 0.9, "msg/s")
    cores = min(len(run.server_cpus) if run.server_cpus else len(run.allowed_cpus), 64)
    floor, why_floor = judge.rate_row("toggle-long", "floor", 1)
    for name, times, why_times in (("flipthread", cores, "cores in use"), ("flipfork", cores, "cores in use"),
                                   ("flipcrew", 4, "workers"), ("flipfleet", 4, "workers")):
        what = "%s, 64 clients ≥ 0.9 × floor(1) × %d (%s)" % (name, times, why_times)
        r, why = judge.rate_row("toggle-long", name, 64)
        why = why or (None if floor else "the floor at 1 client: " + why_floor)
        if why is None and floor["errors_total"]:
            why = "errors in the floor row"
        if why:
            judge.add("toggle-long", what, 0.9, why=why)
            continue
        judge.add("toggle-long", what, 0.9, r["rate"], "%s msg/s" % human_rate(r["rate"]), floor["rate"] * times,
                  "floor %s × %d = %s" % (human_rate(floor["rate"]), times, human_rate(floor["rate"] * times)),
                  fault=judge.errors(r), **floor_spread(judge, r, floor, times))
    judge.idle_memory("flipthread", ("toggle", "toggle-long"))
    judge.cpu_versus("toggle", "flipthread", 64, "flipiter", 1.5)


MODELS = ["floor"] + [n for n, _, _ in TOGGLE_MODELS]
PROGRAMS = ["echofloor"] + [n for n, _, _ in TOGGLE_MODELS]

FAMILIES = [
    Family("toggle", "toggle service, short sessions (connect, {msgs} messages of {size} bytes in lock-step, close)",
           unit="msg/s", models=MODELS, programs=PROGRAMS, plan=lambda run: plan(run, "toggle"), memory=memory),
    Family("toggle-long", "toggle service, long connections (each client keeps one connection for the whole run)",
           unit="msg/s", models=MODELS, programs=PROGRAMS, plan=lambda run: plan(run, "toggle-long"),
           targets=targets),
]
