"""The toggle service: short sessions and long connections, the five toggle
servers beside the tool's own echo floor."""

from ..base.records import Family, FloorTimes, MemoryProbe, RowDecl, TargetDecl
from .web import IDLE_LIMIT

# How each server is expected to end on Ctrl+C (see RowDecl.stop_as).
TOGGLE_MODELS = [
    ("flipiter", "iterative", "signal"),
    ("flipfork", "process per client", "signal"),
    ("flipthread", "thread per client", "signal"),
    ("flipcrew", "4 prethreaded workers, 16-slot line", "signal"),
    ("flipfleet", "thread pool of 4", "signal"),
]
MODELS = ("floor",) + tuple(n for n, _, _ in TOGGLE_MODELS)
PROGRAMS = ("echofloor",) + tuple(n for n, _, _ in TOGGLE_MODELS)


def rows(config, host, family):
    load = ("--proto", "toggle", "--size", str(config.size))
    load += ("--keep-open",) if family == "toggle-long" else ("--msgs", str(config.msgs))
    # As many threads as clients at the highest level, all made at
    # start: every client is served at once, at no cost per client.
    floor_threads = max(config.levels)
    out, notes = [], []
    if config.wanted("floor"):
        out.append(RowDecl("floor", "reference", program="echofloor",
                           args=("{port}", str(floor_threads), "blocking"), load=load))
        if host.built("echofloor"):
            notes.append("floor: the tool's own echo, the round trip's own cost: the same answers, no log, a "
                         "pool of %d thread%s made at start serving one client each on blocking calls"
                         % (floor_threads, "s" if floor_threads > 1 else ""))
    for name, what, stop_as in TOGGLE_MODELS:
        if config.wanted(name):
            out.append(RowDecl(name, "model", "floor", program=name, stop_as=stop_as, load=load))
    return out, notes


def memory(config, host):
    if not ("toggle" in config.families or "toggle-long" in config.families):
        return []
    if not (config.wanted("flipthread") and host.built("flipthread")):
        return []
    return [MemoryProbe("flipthread", "idle", "flipthread")]


def targets(config, host):
    """The toggle targets come from the long connections, so the floor and
    the servers are measured under the same load and placement."""
    out = [TargetDecl("versus", "toggle-long", name, 1, "floor", 0.9, "msg/s") for name, _, _ in TOGGLE_MODELS]
    p = host.placement
    cores = min(len(p.server_cpus) if p.server_cpus else len(p.allowed_cpus), 64)
    # Four workers each at the floor's 1-client pace need a server CPU each.
    for name, times, why, needs in (("flipthread", cores, "cores in use", 0), ("flipfork", cores, "cores in use", 0),
                                    ("flipcrew", 4, "workers", 4), ("flipfleet", 4, "workers", 4)):
        out.append(TargetDecl("floor_times", "toggle-long", name, 64, "floor", 0.9, "msg/s", FloorTimes(times, why),
                              server_cpus=needs or 0))
    out.append(TargetDecl("idle_memory", ("toggle", "toggle-long"), "flipthread", params=IDLE_LIMIT))
    out.append(TargetDecl("cpu_versus", "toggle", "flipthread", 64, "flipiter", 1.5))
    return out


def absent(model, host):
    """Why the floor has no row: its program, the tool's own echo, is not
    built."""
    return "echofloor not built" if model == "floor" and not host.built("echofloor") else None


FAMILIES = [
    Family("toggle", "toggle service, short sessions (connect, {msgs} messages of {size} bytes in lock-step, close)",
           unit="msg/s", models=MODELS, programs=PROGRAMS, rows=lambda c, h: rows(c, h, "toggle"), memory=memory,
           absent=absent),
    Family("toggle-long", "toggle service, long connections (each client keeps one connection for the whole run)",
           unit="msg/s", models=MODELS, programs=PROGRAMS, rows=lambda c, h: rows(c, h, "toggle-long"),
           targets=targets),
]
