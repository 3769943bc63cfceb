"""tallyfan's runner: the parallel sum at each thread count and its OpenMP
reference when it is built, in rounds, with the limit of one thread that
tallyprobe times at the start of every round. No server: it measures itself
on every CPU.

The problem is sized for the machine: with t threads tallyfan sums t blocks
of 2^log values (t up to the CPU count rounded up to a power of two; more
threads share that many blocks' values), so every run lasts about as long as
the one-thread run, and log is chosen so that this is at least RUN_SECONDS
at the probe's limit. Thread start-up then weighs nothing, and the family
costs the same few seconds per thread count on any machine."""

import json
import math
import os
import re
import subprocess

from . import interference
from ..env import counters
from ..env.procs import finish, spawn

# The shortest run, in seconds at the limit rate, that a thread count gets:
# long enough that thread start-up weighs nothing and /proc/stat's ticks
# can tell interference, short enough for five rounds in half a minute.
RUN_SECONDS = 0.3
# Sizes the sizing may choose (2^20 takes a millisecond or two, 2^40 over a
# minute at 16 G additions per second).
MIN_LOG, MAX_LOG = 20, 40
# The probe's size and its rounds of every variant, at the start of each of
# the family's rounds: about 0.6 s with AVX-512.
PROBE_LOG, PROBE_ROUNDS = 29, 1
# What one round of the probe takes, with its start.
PROBE_SECONDS = 0.7
# The reference's OpenMP loop takes about 4 times tallyfan's time per value
# on this project's AMD EPYC machine, whose AVX-512 loop tallyfan runs
# (the scalar loop of before took about 1.6 times): summing as many values,
# its runs took 1.9-2.9 s against tallyfan's 0.48-0.73 s, most of the
# family's time. So it is sized like tallyfan, from one short run of its
# own with one thread, and its runs last as long as tallyfan's; the two
# are compared by their time per value.
# What a run takes beyond its planned time: its start, the snapshots around
# it, and at four threads or more on fewer CPUs the blocks that share one.
RUN_OVERHEAD = 1.3
# A run of tallyfan with one thread that times the machine when the probe
# is not built, and the runs of the reference that size its problem.
CALIBRATION_LOG = 28
SIZING_RUNS = 3
PROGRAM, REFERENCE = "tallyfan", "tallyfan_omp"


def present(config):
    return config.wanted("tallyfan") and os.path.exists(os.path.join(config.bin, PROGRAM))


def steps(config, plans, params):
    if not present(config):
        return 0
    # Per round, the probe, then one step per thread count.
    return (1 + len(config.tallyfan_threads)) * config.tallyfan_repeats


def estimate(config, plans, params):
    """Seconds of the family, before it is sized: per round, about 0.7
    for the probe and one run of each program per thread count. Sized, a run
    of either program lasts RUN_SECONDS to twice that (the size is a power
    of two), 1.5 times on average, and each run RUN_OVERHEAD more; the
    reference's sizing runs take a few hundredths of a second. A size given
    on the command line is the reference's too, which then takes about 4
    times as long as tallyfan at 20 G additions a second."""
    if not steps(config, plans, params):
        return 0
    per_run = 1.5 * RUN_SECONDS if config.tallyfan_log is None else 2 ** config.tallyfan_log / 2e10
    runs = 1.0
    if os.path.exists(os.path.join(config.bin, REFERENCE)):
        runs += 1.0 if config.tallyfan_log is None else 4.0
    return config.tallyfan_repeats * (PROBE_SECONDS + len(config.tallyfan_threads) * runs * RUN_OVERHEAD * per_run)


def blocks(cpus, n):
    """How many blocks of 2^log values n threads sum on cpus CPUs: n
    itself, but no more than the CPU count rounded up to a power of two."""
    return min(n, 1 << max(0, cpus - 1).bit_length())


def values_log(log, cpus, n):
    """The base-2 log of the number of values that n threads sum."""
    return log + max(0, blocks(cpus, n) - 1).bit_length()


def probe(config, cpus, raw, i, progress):
    """One round of tallyprobe's figures (the fastest variant's rate on
    one pinned CPU is the limit, with "flag" and "flag_why" as for
    tallyfan's runs) into raw["probes"][i], or None and why into
    raw["limit_why"]; after a failure, no more rounds are tried. Returns
    whether the probe failed, which counts as a bad run."""
    prog = os.path.join(config.bin, "tallyprobe")
    if not os.path.exists(prog):
        raw["limit_why"] = "tallyprobe is not built"
    if raw["limit_why"]:
        raw["probes"].append(None)
        return False
    progress("tallyfan", "tallyprobe", 1)
    # One CPU a round, spread over the set (it pins itself to the one CPU
    # it is given): on a shared host one CPU can run slow for minutes, and
    # the limit, the median over the rounds, would carry that CPU's state
    # where tallyfan's own runs land on any CPU. The first round, which
    # sizes the problem, takes the lowest.
    ordered = sorted(cpus)
    where = {ordered[i * len(ordered) // config.tallyfan_repeats % len(ordered)]}
    first = interference.alone_reading()
    p = spawn([prog, str(PROBE_LOG), str(PROBE_ROUNDS)], where, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = finish(p, 120)
        if p.returncode != 0:
            raise ValueError(err.decode("utf-8", "replace").strip())
        figures = json.loads(out.decode().strip().splitlines()[-1])
    except (RuntimeError, ValueError, IndexError) as e:
        raw["limit_why"] = "tallyprobe failed: %s" % (e or "no output")
        raw["probes"].append(None)
        return True
    figures["flag"], figures["flag_why"] = interference.flag_alone(first, interference.alone_reading(), where)
    raw["probes"].append(figures)
    return False


def size(config, cpus, raw, first_probe, results):
    """The size of the problem, 2^log values a block, into raw["log"] and
    how it was chosen into raw["sized"]: as given, from the first probe's
    limit, or from one short run of tallyfan when there is none."""
    if config.tallyfan_log is not None:
        raw["log"], raw["sized"] = config.tallyfan_log, "given"
        return
    rate = first_probe["best_rate"] if first_probe else None
    how = "the probe's limit"
    if not rate:
        seconds, why = time_one(config, cpus, os.path.join(config.bin, PROGRAM), 1, CALIBRATION_LOG)
        rate = 2 ** CALIBRATION_LOG / seconds if seconds else 0
        how = "a calibration run of tallyfan"
        if why:
            results.note("tallyfan", "calibration run: " + why)
    if rate > 0:
        raw["log"] = min(MAX_LOG, max(MIN_LOG, math.ceil(math.log2(RUN_SECONDS * rate))))
    else:
        raw["log"] = 30
        how = "no figure: the calibration run failed"
    raw["sized"] = how


def size_reference(config, cpus, exe, raw, results):
    """The size of the reference's problem, 2^log values a block, into
    raw["ref_log"] and how it was chosen into raw["ref_sized"] ("given",
    "failed" or the runs it was timed by): the size given on the command
    line, else from the fastest of SIZING_RUNS short runs of the reference
    with one thread (a run of a few milliseconds that another program
    interrupted would size it too small), so that its runs last as long as
    tallyfan's, at least RUN_SECONDS at its own rate; tallyfan's size where
    those runs fail."""
    if config.tallyfan_log is not None:
        raw["ref_log"], raw["ref_sized"] = raw["log"], "given"
        return
    times = []
    for _ in range(SIZING_RUNS):
        seconds, why = time_one(config, cpus, exe, 1, CALIBRATION_LOG)
        if not seconds:
            raw["ref_log"], raw["ref_sized"] = raw["log"], "failed"
            results.note("tallyfan", "tallyfan_omp's sizing run: " + why)
            return
        times.append(seconds)
    rate = 2 ** CALIBRATION_LOG / min(times)
    raw["ref_log"] = min(MAX_LOG, max(MIN_LOG, math.ceil(math.log2(RUN_SECONDS * rate))))
    raw["ref_sized"] = "the fastest of %d runs of 2^%d values" % (SIZING_RUNS, CALIBRATION_LOG)


def time_one(config, cpus, exe, n, log, seen=None):
    """Seconds of one correct run of exe with n threads and 2^log values,
    and why there is none. seen, a dict, gets the run's flag and why:
    "disturbed" when other work or the hypervisor took CPU time from the
    CPUs it ran on (see interference)."""
    where = cpus
    first = interference.alone_reading()
    p = spawn([exe, str(n), str(log)], where, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, count=True)
    try:
        out, _ = finish(p, 600)
    except RuntimeError as e:
        return None, str(e)
    finally:
        counted = counters.read(p.counters)
        counters.close(p.counters)
    last = interference.alone_reading()
    cycles = counted[0] if counted else None
    if seen is not None:
        seen.update(zip(("flag", "flag_why"), interference.flag_alone(first, last, where)))
        # Over a run shorter than the window of the other checks, start-up
        # weighs too much for cycles per value to mean anything.
        if last[0] - first[0] >= interference.ALONE_WINDOW:
            if cycles:
                seen["cycles"] = cycles
            seen["cpu_s"] = (last[2].ru_utime + last[2].ru_stime) - (first[2].ru_utime + first[2].ru_stime)
    text = out.decode("utf-8", "replace")
    m = re.search(r"Time taken: ([0-9.]+) seconds", text)
    if p.returncode != 0 or "Correct result" not in text or not m or float(m.group(1)) <= 0:
        return None, "unexpected output (status %s): %s" % (p.returncode, text.strip()[:200])
    seconds = float(m.group(1))
    if seen is not None and "cpu_s" in seen and 2 <= n <= len(where):
        seen["busy"] = seen["cpu_s"] / (n * seconds)
    return seconds, ""


def measure(family, config, host, plans, params, results, progress, budget):
    """The raw results into results.tallyfan: the probes of each round, the
    runs of each program at each thread count in each round ({"s", "flag",
    "flag_why"} and what was counted, None where a run failed), why a
    program failed at a thread count, and the sizes chosen (values_log and,
    with the reference, ref_values_log: the base-2 log of the values each
    sums at each thread count)."""
    if not config.wanted("tallyfan"):
        return
    prog = os.path.join(config.bin, PROGRAM)
    if not os.path.exists(prog):
        results.lack("tallyfan", "tallyfan", "not built")
        return
    ref = os.path.join(config.bin, REFERENCE)
    exes = {PROGRAM: prog}
    if os.path.exists(ref):
        exes[REFERENCE] = ref
    cpus = host.all_cpus()
    raw = {"probes": [], "limit_why": "", "runs": {(name, n): [] for name in exes for n in config.tallyfan_threads},
           "why": {}, "programs": list(exes), "cpus": sorted(cpus), "counters": counters.available(),
           "counters_why": "" if counters.available() else counters.why_missing(),
           "run_seconds": RUN_SECONDS}
    results.tallyfan = raw
    # Rounds over every thread count, the two programs taking turns within
    # each, so that a slow moment of the machine hits all rows alike; the
    # one that goes first changes from round to round, so that neither
    # always starts on CPUs the other has just left busy (and hot).
    for i in range(config.tallyfan_repeats):
        # The limit of one thread is timed in every round, beside the
        # round's runs, which are held to it; the first round's sizes the
        # problem.
        if probe(config, cpus, raw, i, progress):
            results.bad += 1
        if i == 0:
            size(config, cpus, raw, raw["probes"][0], results)
            raw["values_log"] = {n: values_log(raw["log"], len(cpus), n) for n in config.tallyfan_threads}
            raw["blocks_cap"] = blocks(len(cpus), 1 << 30)
            logs = {PROGRAM: raw["values_log"]}
            if REFERENCE in exes:
                size_reference(config, cpus, exes[REFERENCE], raw, results)
                raw["ref_values_log"] = {n: values_log(raw["ref_log"], len(cpus), n) for n in config.tallyfan_threads}
                logs[REFERENCE] = raw["ref_values_log"]
        for n in config.tallyfan_threads:
            progress("tallyfan", "tallyfan", n)
            names = list(exes) if i % 2 == 0 else list(exes)[::-1]
            for name in names:
                seen = {}
                seconds, fault = (None, "") if (name, n) in raw["why"] else \
                    time_one(config, cpus, exes[name], n, logs[name][n], seen)
                if fault:
                    raw["why"][(name, n)] = fault
                    if name == PROGRAM:
                        results.bad += 1
                raw["runs"][(name, n)].append(dict(seen, s=seconds) if seconds else None)
