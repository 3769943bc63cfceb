"""Interference and bottlenecks of one visit: what else ran on the server's
and on the load generator's CPUs, how much the hypervisor took (steal),
how long the generator's threads waited for a CPU, and how busy it was.

A snapshot is read from /proc at the start of the measured window and then
every sampling period while the load generator runs; the last one taken
while it was alive closes the window, so every figure covers the same
interval."""

import resource
import time

from ..base import rules
from ..env.procfs import cpu_seconds, cpu_times, read_stat, thread_waits
from ..env.procs import session_cpu


# A visit is client-bound when the generator's threads were this busy, or
# one of them waited this share of the window for a CPU. A generator thread
# that is busy 85 % of its time has stopped keeping up: what is left is its
# own wake-ups between answers, not room for more load.
CLIENT_BUSY = 0.85
CLIENT_WAIT = 0.10
# When every client keeps a pace (slow readers, slow senders), a thread's
# wait for a CPU holds nobody unless it makes the clients late for good:
# the generator makes up a late timer at the next one, so a few ms late
# at the 99th percentile is its ordinary wake-up (2-7 ms on 3 CPUs, with
# 16 readers as with 256, every row at its bound). Such a visit is
# client-bound when that percentile reaches this, in µs: more than two of
# a slow reader's reads (one 16 KiB buffer every 8 ms at 2 MiB/s).
PACE_LAG_US = 20000.0
# A visit is disturbed when other work used this many CPUs on the server's
# or the generator's set, or the hypervisor stole this many.
FOREIGN_CPUS = 0.25
STEAL_CPUS = 0.25
# Steal takes time only from CPUs that have work to do, so the same steal
# costs a visit that keeps few CPUs busy a larger share of its time (one
# client: a 1-client rate is about 15 % low once 0.1 CPUs are stolen). A
# visit is also disturbed when the hypervisor took this share of the CPU
# time the visit used, once it took at least STEAL_MIN CPUs (less is a few
# ticks of /proc/stat over a short visit).
STEAL_SHARE = 0.10
STEAL_MIN = 0.10
# /proc/stat counts in ticks of every CPU: over a shorter run of a program
# alone, a tick of work here or there would read as a share of a CPU.
ALONE_WINDOW = 0.25


def stolen_too_much(steal, used):
    """Whether steal CPUs taken from a visit or program that used used CPUs
    disturbed it."""
    return steal >= STEAL_CPUS or (steal >= STEAL_MIN and steal >= STEAL_SHARE * used)


def set_busy_steal(first, last, cpus):
    """Busy and stolen seconds of a CPU set between two cpu_times()."""
    busy = steal = 0.0
    for c in cpus:
        if c in first and c in last:
            busy += last[c][0] - first[c][0]
            steal += last[c][1] - first[c][1]
    return busy, steal


def snapshot(server_sid, loadgen_pid, ended=False):
    """Everything the window needs, read at one moment; None once the load
    generator has gone. ended: the generator has exited and is not reaped
    yet, so its CPU time is whole but its threads' waits are gone."""
    lg = read_stat(loadgen_pid)
    if lg is None or (lg.state == "Z" and not ended):
        return None
    server = session_cpu(server_sid)
    own = resource.getrusage(resource.RUSAGE_SELF)
    return {"t": time.monotonic(), "cpus": cpu_times(), "server": server,
            "loadgen": cpu_seconds(lg, children=False), "waits": thread_waits(loadgen_pid),
            "self": own.ru_utime + own.ru_stime}


def figures(first, last, server_cpus, loadgen_cpus, loadgen_threads):
    """The figures of a window between two snapshots: CPUs used by the
    server, by others on each set, stolen, and the generator's busy share
    and its threads' longest run-queue wait share."""
    dt = last["t"] - first["t"]
    if dt <= 0:
        return None

    def busy_steal(cpus):
        busy, steal = set_busy_steal(first["cpus"], last["cpus"], cpus)
        return busy / dt, steal / dt

    server_used = (last["server"] - first["server"]) / dt
    loadgen_used = (last["loadgen"] - first["loadgen"]) / dt
    self_used = (last["self"] - first["self"]) / dt
    out = {"window_s": dt, "server_cpu": server_used, "loadgen_cpu": loadgen_used}
    if server_cpus and loadgen_cpus and not (server_cpus & loadgen_cpus):
        busy_s, steal_s = busy_steal(server_cpus)
        busy_g, steal_g = busy_steal(loadgen_cpus)
        out["foreign_server"] = max(0.0, busy_s - server_used)
        # This script and its sampler run on the generator's set.
        out["foreign_loadgen"] = max(0.0, busy_g - loadgen_used - self_used)
        out["steal"] = steal_s + steal_g
    else:
        # Shared or free placement: the sets cannot be told apart, so all
        # that is not ours counts once, against the whole machine.
        cpus = (server_cpus | loadgen_cpus) or set(first["cpus"])
        busy, steal = busy_steal(cpus)
        out["foreign_server"] = max(0.0, busy - server_used - loadgen_used - self_used)
        out["foreign_loadgen"] = 0.0
        out["steal"] = steal
    waits = [last["waits"][t] - first["waits"].get(t, 0.0) for t in last["waits"]]
    # The waits may come from an earlier moment than the rest (see
    # load.Window.close).
    waits_dt = last.get("waits_t", last["t"]) - first["t"]
    out["loadgen_wait"] = max(waits) / waits_dt if waits and waits_dt > 0 else 0.0
    out["loadgen_load"] = loadgen_used / max(1, loadgen_threads)
    return out


def flag(f, loadgen_busy, loadgen_cpus=0, all_cpus=0, pace_lag_us=None):
    """The flag of a visit ("" when clean) and why. Other work and steal
    are named first: a generator that waits for a CPU because something
    else runs there is disturbed, not at its own limit. A client-bound
    visit names its cause, the generator's share of the CPUs (loadgen_cpus
    of them, when known): with no other work seen, more CPUs for the
    generator are what it lacks, not a quieter machine, so it says how many
    CPUs in all (all_cpus, when known) are too few. pace_lag_us, given
    when every client kept a pace, is the 99th percentile of how late the
    pacing timers were served; it takes the place of the threads' waits."""
    if f is None:
        return "", ""
    if f["foreign_server"] >= FOREIGN_CPUS:
        return "disturbed", rules.other_work(f["foreign_server"], "server CPUs")
    if f["foreign_loadgen"] >= FOREIGN_CPUS:
        return "disturbed", rules.other_work(f["foreign_loadgen"], "generator CPUs")
    if stolen_too_much(f["steal"], f["server_cpu"] + f["loadgen_cpu"]):
        return "disturbed", rules.stolen(f["steal"])
    busy = max(loadgen_busy or 0.0, f["loadgen_load"])
    if busy >= CLIENT_BUSY:
        return "client-bound", rules.generator_busy(loadgen_cpus, busy, all_cpus)
    if pace_lag_us is not None:
        if pace_lag_us >= PACE_LAG_US:
            return "client-bound", rules.generator_late(loadgen_cpus, pace_lag_us, all_cpus)
        return "", ""
    if f["loadgen_wait"] >= CLIENT_WAIT:
        return "client-bound", rules.generator_waited(loadgen_cpus, f["loadgen_wait"], all_cpus)
    return "", ""


def steal_alone(f, loadgen_busy):
    """Whether a visit was disturbed by the hypervisor's steal and nothing
    else: no other work on the measured CPUs and a generator that kept up
    (busy below CLIENT_BUSY). Its threads' waits for a CPU do not count
    here, since a stolen CPU makes them wait. Stolen time is no process's
    CPU time, so such a visit's server CPU per answer still holds."""
    if f is None or f["foreign_server"] >= FOREIGN_CPUS or f["foreign_loadgen"] >= FOREIGN_CPUS:
        return False
    if not stolen_too_much(f["steal"], f["server_cpu"] + f["loadgen_cpu"]):
        return False
    return max(loadgen_busy or 0.0, f["loadgen_load"]) < CLIENT_BUSY


def alone_reading():
    """A reading around a program run alone, for flag_alone: the time,
    cpu_times(), the children's and this script's own rusage."""
    return (time.monotonic(), cpu_times(), resource.getrusage(resource.RUSAGE_CHILDREN),
            resource.getrusage(resource.RUSAGE_SELF))


def flag_alone(first, last, cpus):
    """The flag and why of a program that ran by itself on cpus (no
    server, no load generator), from two alone_reading()s around it: other
    work is what the CPUs were busy with beyond the program and this
    script. A parallel program waits for its slowest thread, so a tenth of
    one CPU's time stolen disturbs it too (a CPU accrues steal only while
    it has work)."""
    dt = last[0] - first[0]
    if dt < ALONE_WINDOW:
        return "", rules.WINDOW_SHORT
    busy, steal = set_busy_steal(first[1], last[1], cpus)

    def used(a, b):
        return (b.ru_utime + b.ru_stime) - (a.ru_utime + a.ru_stime)
    mine = used(first[2], last[2]) + used(first[3], last[3])
    foreign = max(0.0, busy - mine) / dt
    if foreign >= FOREIGN_CPUS:
        return "disturbed", rules.other_work(foreign)
    if stolen_too_much(steal / dt, mine / dt):
        return "disturbed", rules.stolen(steal / dt)
    stolen = {c: last[1][c][1] - first[1][c][1] for c in cpus if c in first[1] and c in last[1]}
    worst = max(stolen, key=stolen.get, default=None)
    if worst is not None and stolen[worst] / dt >= STEAL_SHARE:
        return "disturbed", rules.stolen_from_one(stolen[worst] / dt, worst)
    return "", ""
