"""The CPU placement: which CPUs the servers get and which the load
generator gets, from the command line, the CPUs this script may use and
the calibration of the generator's cost (measure/calibration.py)."""

import os
from dataclasses import replace

from ..base.records import Placement
from ..base.units import cpu_list, human_rate, parse_cpu_list

# The servers' share of the CPUs in the default split without a
# calibration, in per cent.
SERVER_SHARE_PERCENT = 47


def calibrated_split(allowed, calibration):
    """The split a calibration asks for: the servers' share of the CPUs is
    their share of the CPU time an answer costs both sides, so that the
    generator has the CPUs the servers need (about twice theirs for short
    connections), at least one CPU each; None below two CPUs."""
    allowed = sorted(allowed)
    if len(allowed) < 2:
        return None
    share = calibration.server_us / (calibration.server_us + calibration.loadgen_us)
    n = min(len(allowed) - 1, max(1, int(len(allowed) * share + 0.5)))
    return set(allowed[:n]), set(allowed[n:])


def judges_text(calibration):
    """The line that says what this machine can judge."""
    c = calibration
    return ("this machine's load generator (%d CPU%s) drives at most about %s short connections a second: %.0f µs of "
            "its CPU per answer against %s's %.0f µs at %d clients; rows faster than that are generator-bound and "
            "ranked by their server CPU per answer" % (c.loadgen_cpus, "s" if c.loadgen_cpus != 1 else "",
                                                      human_rate(c.drive), c.loadgen_us, c.server, c.server_us,
                                                      c.conns))


def split_cpus(allowed):
    """The default split of the CPUs: the load generator gets the larger
    share, since one verified answer costs it more than a small server
    spends on it; below four CPUs the two share them all."""
    allowed = sorted(allowed)
    if len(allowed) < 4:
        return set(allowed), set(allowed)
    n = max(2, (len(allowed) * SERVER_SHARE_PERCENT + 50) // 100)
    return set(allowed[:n]), set(allowed[n:])


def choose(config, allowed, calibration=None):
    """The placement that config asks for on the CPUs allowed; with a
    calibration the default split follows from it, and the placement says
    what the generator can drive there."""
    allowed = sorted(allowed)
    note = ""
    calibrated = calibrated_split(allowed, calibration) if calibration else None
    if config.server_cpus or config.loadgen_cpus:
        server = parse_cpu_list(config.server_cpus) if config.server_cpus else set(allowed)
        loadgen = parse_cpu_list(config.loadgen_cpus) if config.loadgen_cpus else set(allowed)
        text = "server on CPUs %s, load generator on CPUs %s (as asked)" % (cpu_list(server), cpu_list(loadgen))
    elif config.placement == "split" and calibrated:
        server, loadgen = calibrated
        text = ("server on CPUs %s, load generator on CPUs %s (separate sets, split by the calibration: an answer "
                "costs the generator %.1f × what it costs the server)" % (
                    cpu_list(server), cpu_list(loadgen), calibration.loadgen_us / calibration.server_us))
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
    judges = ""
    if calibration is not None:
        n = len(loadgen) or len(allowed)
        # On CPUs shared with the servers an answer costs them both.
        cost = calibration.loadgen_us + (calibration.server_us if not loadgen or server & loadgen else 0.0)
        calibration = replace(calibration, loadgen_cpus=n, drive=n * 1e6 / cost)
        judges = judges_text(calibration)
    return Placement(frozenset(server), frozenset(loadgen), tuple(allowed), text, note, calibration, judges)


def place(config, calibration=None):
    """Chooses the placement and moves this script (and the sampler it
    starts) onto the load generator's set, off the server's CPUs."""
    p = choose(config, os.sched_getaffinity(0), calibration)
    if p.loadgen_cpus:
        os.sched_setaffinity(0, p.loadgen_cpus)
    return p
