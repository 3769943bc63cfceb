"""The CPU placement: which CPUs the servers get and which the load
generator gets, from the command line and the CPUs this script may use."""

import os

from ..base.records import Placement
from ..base.units import cpu_list, parse_cpu_list

# The servers' share of the CPUs in the default split, in per cent.
SERVER_SHARE_PERCENT = 47


def split_cpus(allowed):
    """The default split of the CPUs: the load generator gets the larger
    share, since one verified answer costs it more than a small server
    spends on it; below four CPUs the two share them all."""
    allowed = sorted(allowed)
    if len(allowed) < 4:
        return set(allowed), set(allowed)
    n = max(2, (len(allowed) * SERVER_SHARE_PERCENT + 50) // 100)
    return set(allowed[:n]), set(allowed[n:])


def choose(config, allowed):
    """The placement that config asks for on the CPUs allowed."""
    allowed = sorted(allowed)
    note = ""
    if config.server_cpus or config.loadgen_cpus:
        server = parse_cpu_list(config.server_cpus) if config.server_cpus else set(allowed)
        loadgen = parse_cpu_list(config.loadgen_cpus) if config.loadgen_cpus else set(allowed)
        text = "server on CPUs %s, load generator on CPUs %s (as asked)" % (cpu_list(server), cpu_list(loadgen))
    elif config.placement == "split" and len(allowed) >= 4:
        server, loadgen = split_cpus(allowed)
        text = "server on CPUs %s, load generator on CPUs %s (separate sets)" % (cpu_list(server), cpu_list(loadgen))
    elif config.placement in ("shared", "split"):
        server, loadgen = set(allowed), set(allowed)
        text = "server and load generator share CPUs %s" % cpu_list(allowed)
        if config.placement == "split":
            note = ("only %d CPUs: the servers and the load generator share them, so every rate includes the "
                    "generator's own cost and the interference figures cover the whole machine" % len(allowed))
    else:
        server, loadgen = set(), set()
        text = "no placement: the system schedules server and load generator freely"
    return Placement(frozenset(server), frozenset(loadgen), tuple(allowed), text, note)


def place(config):
    """Chooses the placement and moves this script (and the sampler it
    starts) onto the load generator's set, off the server's CPUs."""
    p = choose(config, os.sched_getaffinity(0))
    if p.loadgen_cpus:
        os.sched_setaffinity(0, p.loadgen_cpus)
    return p
