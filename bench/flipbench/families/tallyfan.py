"""tallyfan: the parallel sum at each thread count, beside the OpenMP
reference when it is built and beside the limit of one thread of this
machine, which tallyprobe measures. No server: it measures itself on every
CPU.

The problem is sized for the machine: with t threads tallyfan sums t blocks
of 2^log values (t up to the CPU count rounded up to a power of two; more
threads share that many blocks' values), so every run lasts about as long as
the one-thread run, and log is chosen so that this is at least RUN_SECONDS
at the probe's limit. Thread start-up then weighs nothing, and the family
costs the same few seconds per thread count on any machine. The speed-up is
the rate at t threads over the rate at one."""

import json
import math
import os
import re
import subprocess

from . import Family, wanted
from .. import counters, interference, scheduler
from ..procs import finish, spawn
from ..units import cpu_list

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
# A run of tallyfan with one thread that times the machine when the probe
# is not built.
CALIBRATION_LOG = 28
# Goals of the targets.
LIMIT_GOAL = 0.8
SPEEDUP_GOAL = 0.85
REF_GOAL = 1.0
# A run is disturbed when it took this many times the fewest cycles per
# value that its program took in any run of the family: the same work on
# the same code, so the extra cycles went to whatever shared its cores
# without taking its CPUs, which /proc/stat does not show (the core's other
# hardware thread; on a virtual machine, another guest's work there, which
# slows the reference's loop up to twice). Runs of a program vary by a few
# per cent on a core of its own, and by up to 1.2 times with all CPUs busy,
# where its threads also share cores with each other.
#
# Where the processor's counters are missing, the kernel's CPU time of the
# run stands in for its cycles: a thread whose core is shared keeps its CPU
# and takes longer, and that time is its own (what the hypervisor steals is
# not). CPU time also grows with the machine's clock, which is lower with
# every core busy than with one, and with the run's own threads sharing
# cores, so a run is held to the runs of its program at the same thread
# count.
CORE_SHARED = 1.25
# tallyfan's threads sum equal blocks, so on CPUs of equal speed they end
# together and the run's CPU time is the threads times its time, less
# their start (microseconds). A run with at least two threads, and no more
# than there are CPUs, whose CPU time fell below this share of that waited
# for threads whose CPUs ran slower than the others': on a virtual machine
# the host runs some of the guest's CPUs on cores that are busy with other
# work, and the same sum started on eight CPUs at once, one pinned to each,
# took 0.71 s on three of them, 0.83-0.91 s on three and 1.27 s on two.
# (The OpenMP reference's runtime may keep its threads spinning while they
# wait at the end, which hides some of this in its CPU time.)
EVEN_CORES = 0.9


def steps(run):
    a = run.args
    if not wanted(run, "tallyfan") or not os.path.exists(os.path.join(a.bin, "tallyfan")):
        return 0
    # Per round, the probe, then one step per thread count.
    return (1 + len(a.tallyfan_threads)) * a.tallyfan_repeats


def estimate(run):
    """Seconds of the family, before it is sized: per round, about 0.7
    for the probe and one run of each program per thread count. Sized, a run
    of tallyfan lasts RUN_SECONDS to twice that (the size is a power of
    two), 1.5 times on average; the reference takes about 1.6 times as
    long as tallyfan, and each run's start and the snapshots around it
    add a little, so a program takes 1.5 times that on average."""
    a = run.args
    if not steps(run):
        return 0
    per_run = 1.5 * RUN_SECONDS if a.tallyfan_log is None else 2 ** a.tallyfan_log / 2e10
    progs = 2 if os.path.exists(os.path.join(a.bin, "tallyfan_omp")) else 1
    return a.tallyfan_repeats * (PROBE_SECONDS + len(a.tallyfan_threads) * progs * 1.5 * per_run)


def cpus(run):
    """The CPUs tallyfan and its reference get: every CPU this script was
    given, since tallyfan is no server."""
    return set(run.allowed_cpus) | run.server_cpus


def blocks(run, n):
    """How many blocks of 2^log values n threads sum: n itself, but no more
    than the CPU count rounded up to a power of two."""
    return min(n, 1 << max(0, len(cpus(run)) - 1).bit_length())


def values_log(run, n):
    """The base-2 log of the number of values that n threads sum."""
    return run.args.tallyfan_log + max(0, blocks(run, n) - 1).bit_length()


def speedup(rates, base):
    """The median over the rounds of a rate over the same round's rate at
    the first thread count, or the ratio of the medians where the two have
    no round in common. rates and base: ({round: rate}, median rate)."""
    ups = [rate / base[0][i] for i, rate in rates[0].items() if i in base[0]]
    return median(ups) if ups else rates[1] / base[1]


def giga(rate):
    """Additions per second for people: billions, two decimals."""
    return "%.2fG" % (rate / 1e9)


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def probe(run, i):
    """One round of tallyprobe's figures (the fastest variant's rate on
    one pinned CPU is the limit, with "flag" and "flag_why" as for
    tallyfan's runs) into run.tallyfan_probes[i], or None and why into
    run.tallyfan_limit_why; after a failure, no more rounds are tried."""
    a = run.args
    prog = os.path.join(a.bin, "tallyprobe")
    if not os.path.exists(prog):
        run.tallyfan_limit_why = "tallyprobe is not built"
    if run.tallyfan_limit_why:
        run.tallyfan_probes.append(None)
        return
    run.progress("tallyfan", "tallyprobe", 1)
    # One CPU a round, spread over the set (it pins itself to the one CPU
    # it is given): on a shared host one CPU can run slow for minutes, and
    # the limit, the median over the rounds, would carry that CPU's state
    # where tallyfan's own runs land on any CPU. The first round, which
    # sizes the problem, takes the lowest.
    ordered = sorted(cpus(run))
    where = {ordered[i * len(ordered) // a.tallyfan_repeats % len(ordered)]}
    first = interference.alone_reading()
    p = spawn([prog, str(PROBE_LOG), str(PROBE_ROUNDS)], where, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = finish(p, 120)
        if p.returncode != 0:
            raise ValueError(err.decode("utf-8", "replace").strip())
        figures = json.loads(out.decode().strip().splitlines()[-1])
    except (RuntimeError, ValueError, IndexError) as e:
        run.tallyfan_limit_why = "tallyprobe failed: %s" % (e or "no output")
        run.tallyfan_probes.append(None)
        run.bad += 1
        return
    figures["flag"], figures["flag_why"] = interference.flag_alone(first, interference.alone_reading(), where)
    run.tallyfan_probes.append(figures)


def limit(run):
    """run.tallyfan_limit from the rounds' probes: the figures of the
    round with the median limit among the usable rounds (see
    usable_rounds), with the lowest and highest limit ("lo", "hi"), the
    usable rounds and, when most rounds were flagged, the flag."""
    probes = run.tallyfan_probes
    rounds, flag, why = usable_rounds(probes, len(probes))
    if not rounds:
        run.tallyfan_limit = None
        return
    by_rate = sorted(rounds, key=lambda i: probes[i]["best_rate"])
    rates = [probes[i]["best_rate"] for i in by_rate]
    run.tallyfan_limit = dict(probes[by_rate[len(by_rate) // 2]], best_rate=median(rates), lo=rates[0],
                              hi=rates[-1], rounds=set(rounds), flag=flag, flag_why=why,
                              cpus={probes[i]["cpu"] for i in rounds})


def size(run, prog):
    """Sets --tallyfan-log when it was not given: from the probe's limit,
    or from one short run of tallyfan when there is none."""
    a = run.args
    if a.tallyfan_log is not None:
        run.tallyfan_sized = "given"
        return
    rate = run.tallyfan_limit["best_rate"] if run.tallyfan_limit else None
    how = "the probe's limit"
    if not rate:
        seconds, why = time_one(run, prog, 1, CALIBRATION_LOG)
        rate = 2 ** CALIBRATION_LOG / seconds if seconds else 0
        how = "a calibration run of tallyfan"
        if why:
            run.note("tallyfan", "calibration run: " + why)
    if rate > 0:
        a.tallyfan_log = min(MAX_LOG, max(MIN_LOG, math.ceil(math.log2(RUN_SECONDS * rate))))
    else:
        a.tallyfan_log = 30
        how = "no figure: the calibration run failed"
    run.tallyfan_sized = how


def time_one(run, exe, n, log, seen=None):
    """Seconds of one correct run of exe with n threads and 2^log values,
    and why there is none. seen, a dict, gets the run's flag and why:
    "disturbed" when other work or the hypervisor took CPU time from the
    CPUs it ran on (see interference)."""
    where = cpus(run)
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


def measure(run):
    a = run.args
    if not wanted(run, "tallyfan"):
        return
    prog = os.path.join(a.bin, "tallyfan")
    if not os.path.exists(prog):
        run.missing.setdefault("tallyfan", []).append(("tallyfan", "not built"))
        return
    ref = os.path.join(a.bin, "tallyfan_omp")
    exes = [prog] + ([ref] if os.path.exists(ref) else [])
    run.tallyfan_probes, run.tallyfan_limit, run.tallyfan_limit_why = [], None, ""

    # Rounds over every thread count, the two programs taking turns within
    # each, so that a slow moment of the machine hits all rows alike; the
    # one that goes first changes from round to round, so that neither
    # always starts on CPUs the other has just left busy (and hot).
    # Per program and thread count, one {"s", "flag", "flag_why"} a round
    # (None where it failed).
    runs = {(exe, n): [] for exe in exes for n in a.tallyfan_threads}
    why = {}
    for i in range(a.tallyfan_repeats):
        # The limit of one thread is timed in every round, beside the
        # round's runs, which are held to it; the first round's sizes the
        # problem.
        probe(run, i)
        if i == 0:
            run.tallyfan_limit = run.tallyfan_probes[0]
            size(run, prog)
        for n in a.tallyfan_threads:
            run.progress("tallyfan", "tallyfan", n)
            for exe in exes if i % 2 == 0 else exes[::-1]:
                seen = {}
                seconds, fault = (None, "") if (exe, n) in why else time_one(run, exe, n, values_log(run, n), seen)
                if fault:
                    why[(exe, n)] = fault
                runs[(exe, n)].append(dict(seen, s=seconds) if seconds else None)
    limit(run)
    shared_cores(runs, {n: 2 ** values_log(run, n) for n in a.tallyfan_threads})
    uneven_cores(runs)
    flags = {key: usable_rounds(v, a.tallyfan_repeats) for key, v in runs.items()}
    times = {key: [v["s"] for i, v in enumerate(runs[key]) if i in flags[key][0]] for key in runs}

    base = base_ref = None
    for n in a.tallyfan_threads:
        count = 2 ** values_log(run, n)
        row = {"family": "tallyfan", "model": "tallyfan", "kind": "model", "concurrency": n, "values_log": values_log(run, n),
               "seconds": "", "rate": 0, "speedup": "", "errors_total": 0, "stop": "ok", "server_cpus": "all",
               "loadgen_cpus": "", "ref_seconds": "", "ref_speedup": "", "ratio": "", "ratio_to": ""}
        mine, theirs = times[(prog, n)], times.get((ref, n), [])
        row["runs"] = a.tallyfan_repeats
        row["clean_runs"] = sum(1 for v in runs[(prog, n)] if v and not v.get("flag"))
        row["flag"], row["flag_why"] = flags[(prog, n)][1:]
        # tallyfan's own flag, before its reference's is added: the targets
        # that do not take the reference go by it.
        row["own_flag"], row["own_flag_why"] = row["flag"], row["flag_why"]
        if (ref, n) in flags and flags[(ref, n)][1] and not row["flag"]:
            row["flag"], row["flag_why"] = flags[(ref, n)][1], "tallyfan_omp: " + flags[(ref, n)][2]
        if (prog, n) in why:
            run.note("tallyfan", "%d threads: %s" % (n, why[(prog, n)]))
            run.bad += 1
            row["errors_total"] = 1
        elif mine:
            row["seconds"] = median(mine)
            row["spread"] = (max(mine) - min(mine)) / row["seconds"]
            row["rate"] = count / row["seconds"]
            row["rate_per_thread"] = row["rate"] / n
            row["rates"] = [count / t for t in mine]
            row["round_rates"] = {i: count / runs[(prog, n)][i]["s"] for i in flags[(prog, n)][0]}
            if base is None:
                base = (row["round_rates"], row["rate"])
            row["speedup"] = speedup((row["round_rates"], row["rate"]), base)
        if (ref, n) in why:
            run.note("tallyfan", "tallyfan_omp with %d threads: %s" % (n, why[(ref, n)]))
        elif theirs:
            row["ref_seconds"] = median(theirs)
            mine_ref = ({i: count / runs[(ref, n)][i]["s"] for i in flags[(ref, n)][0]}, count / row["ref_seconds"])
            if base_ref is None:
                base_ref = mine_ref
            row["ref_speedup"] = speedup(mine_ref, base_ref)
            if row["seconds"]:
                # Within each round, the reference's time over tallyfan's,
                # from the rounds both programs' figures come from.
                both = sorted(flags[(prog, n)][0] & flags[(ref, n)][0]) or \
                    sorted(i for i in range(a.tallyfan_repeats) if runs[(prog, n)][i] and runs[(ref, n)][i])
                ratios = [runs[(ref, n)][i]["s"] / runs[(prog, n)][i]["s"] for i in both]
                row["ratio"] = median(ratios)
                row["ratio_spread"] = (min(ratios), max(ratios))
                row["ratio_lo"], row["ratio_hi"] = row["ratio_spread"]
                row["ratios"] = ratios
                row["ratio_to"] = "tallyfan_omp"
        run.rows.append(row)

    run.note("tallyfan", "n threads sum min(n, %d) blocks of 2^%d values on %d CPUs, so that each run lasts about "
             "as long as with 1 thread (2^%d: %s); median of %d rounds, the programs taking turns; spread: "
             "(slowest - fastest) / median; speed-up: the median over the rounds of the rate over the same round's "
             "rate at 1 thread" % (
                 blocks(run, 1 << 30), a.tallyfan_log, len(cpus(run)), a.tallyfan_log,
                 "--tallyfan-log" if run.tallyfan_sized == "given" else
                 "at least %.1f s at %s" % (RUN_SECONDS, run.tallyfan_sized), a.tallyfan_repeats))
    if run.tallyfan_limit:
        lim = run.tallyfan_limit
        run.note("tallyfan", "limit of one thread: %s additions/s, the median of %d rounds (%s-%s; tallyprobe, "
                 "variant %s, on %s)%s; tallyfan runs %s here, %s additions/s in the probe; the 1-thread "
                 "target takes each round's rate against that round's limit" % (
                     giga(lim["best_rate"]), len(lim["rounds"]), giga(lim["lo"]), giga(lim["hi"]), lim["best"],
                     ("CPU %s" if len(lim["cpus"]) == 1 else "CPUs %s, one a round") % cpu_list(lim["cpus"]),
                     ", %s (%s)" % (lim["flag"], lim["flag_why"]) if lim["flag"] else "",
                     lim["picked"], giga(lim["picked_rate"])))
    else:
        run.note("tallyfan", "no limit of one thread: " + run.tallyfan_limit_why)
    if counters.available():
        run.note("tallyfan", "cores: a run that took more than %.2f × its program's fewest cycles per value is "
                 "disturbed (its cores were shared with work that /proc/stat does not show)"
                 % CORE_SHARED)
    else:
        run.note("tallyfan", "cores: no processor counters here (%s); a run that took more than %.2f × the least "
                 "CPU time per value of its program at the same thread count is disturbed (its cores were "
                 "shared with work that /proc/stat does not show)" % (counters.why_missing(), CORE_SHARED))
    run.note("tallyfan", "even cores: a run of 2 to %d threads whose threads were busy less than %.0f %% of its "
             "time on average (CPU time over threads × time) is disturbed: its threads sum equal blocks, so some "
             "of its CPUs ran slower than the others" % (len(cpus(run)), 100 * EVEN_CORES))
    if len(exes) == 1:
        run.note("tallyfan", "the OpenMP reference (tallyfan_omp) is not built: no ratio column")
    else:
        run.note("tallyfan", "ratio: the OpenMP reference's time over tallyfan's (above 1: tallyfan is faster), "
                 "with the lowest and highest ratio of one round")


def shared_cores(runs, values):
    """Marks disturbed the runs that took more than CORE_SHARED times the
    fewest cycles per value of their program's runs or, where no run was
    counted, the least CPU time per value of their program's runs at the
    same thread count. runs: per (program, thread count) one dict a round,
    with "cycles" where they were counted and "cpu_s" (None where the run
    failed); values: the number of values summed at each thread count."""
    counted = any(v and v.get("cycles") for vs in runs.values() for v in vs)
    key = "cycles" if counted else "cpu_s"
    # Per group (a program, or a program at one thread count): per run, its
    # cycles or CPU time per value.
    groups = {}
    for (exe, n), vs in runs.items():
        for i, v in enumerate(vs):
            if v and v.get(key):
                groups.setdefault(exe if counted else (exe, n), {})[(exe, n, i)] = v[key] / values[n]
    for per in groups.values():
        fewest = min(per.values())
        for (exe, n, i), c in per.items():
            v = runs[(exe, n)][i]
            if c > CORE_SHARED * fewest and not v.get("flag"):
                v["flag"] = "disturbed"
                what = "its fewest CPU cycles per value" if counted else \
                    "the least CPU time per value at %d thread%s" % (n, "s" if n != 1 else "")
                v["flag_why"] = "%.2f × %s: its cores were shared" % (c / fewest, what)


def uneven_cores(runs):
    """Marks disturbed the runs whose threads were busy for less than
    EVEN_CORES of the run's time on average ("busy": CPU time over the
    threads times the run's time, where it was worked out): some of their
    CPUs ran slower than the others. runs: as for shared_cores."""
    for vs in runs.values():
        for v in vs:
            if v and v.get("busy") is not None and v["busy"] < EVEN_CORES and not v.get("flag"):
                v["flag"] = "disturbed"
                v["flag_why"] = ("its threads were busy %.0f %% of its time on average: some of its CPUs ran "
                                 "slower than the others" % (100 * v["busy"]))


def usable_rounds(runs, rounds):
    """The rounds whose runs a row's figures come from, its flag and why:
    the clean runs while at least half the rounds are clean, otherwise every
    run and the flag (as for the load rows, see stats)."""
    done = {i for i, v in enumerate(runs) if v}
    clean = {i for i in done if not runs[i].get("flag")}
    if clean and len(clean) >= scheduler.needed(rounds):
        return clean, "", ""
    flagged = [runs[i] for i in sorted(done - clean)]
    if not flagged:
        return done, "", ""
    return done, flagged[0]["flag"], flagged[0]["flag_why"]


def flag_of(r, own=False):
    """Why a row's figures cannot be trusted, for a target, or None. own:
    tallyfan's figures only, not its reference's."""
    flag, why = (r.get("own_flag", r.get("flag")), r.get("own_flag_why", r.get("flag_why"))) if own else \
        (r.get("flag"), r.get("flag_why"))
    if not flag:
        return None
    return "tallyfan with %d thread%s %s: %s" % (r["concurrency"], "s" if r["concurrency"] > 1 else "", flag, why)


def spread(ratios):
    """The range of a target's ratios over the rounds, as add()'s keyword
    arguments; none for a single round."""
    return {"lo": min(ratios), "hi": max(ratios)} if len(ratios) > 1 else {}


def targets(run, judge):
    a = run.args
    measured = {r["concurrency"]: r for r in run.rows if r["family"] == "tallyfan"}
    in_run = "tallyfan" in a.families and wanted(run, "tallyfan") and not run.missing.get("tallyfan")
    n_cpus = len(cpus(run))

    def missing_row(n):
        if not in_run:
            return judge.absent("tallyfan", "tallyfan")
        r = measured.get(n)
        if r is None:
            return "needs %d in --tallyfan-threads" % n
        if not r["seconds"]:
            return "tallyfan failed: see the notes"
        return None

    # One thread against the machine's limit for one thread, within each
    # round: the round's rate over the round's limit.
    what = "tallyfan, 1 thread ≥ %.1f × tallyprobe's limit" % LIMIT_GOAL
    why = missing_row(1)
    lim = getattr(run, "tallyfan_limit", None)
    if why is None and not lim:
        why = getattr(run, "tallyfan_limit_why", "") or "no limit measured"
    if why:
        judge.add("tallyfan", what, LIMIT_GOAL, why=why)
    else:
        row = measured[1]
        probes = run.tallyfan_probes
        ratios = [rate / probes[i]["best_rate"] for i, rate in sorted(row["round_rates"].items())
                  if i in lim["rounds"]]
        flag = flag_of(row, own=True) or (
            "tallyprobe %s: %s" % (lim["flag"], lim["flag_why"]) if lim["flag"] else None)
        judge.add("tallyfan", what, LIMIT_GOAL, row["rate_per_thread"], "%s add/s" % giga(row["rate_per_thread"]),
                  lim["best_rate"], "%s %s add/s" % (lim["best"], giga(lim["best_rate"])), flag=flag,
                  **(dict(ratio=median(ratios), **spread(ratios)) if ratios else {}))

    # The speed-up at every thread count up to the CPU count, against
    # SPEEDUP_GOAL times the thread count.
    for n in sorted(t for t in set(a.tallyfan_threads) | {2, 4, 8, 16} if 1 < t <= n_cpus):
        what = "tallyfan, %d threads: speed-up ≥ %.2f × %d" % (n, SPEEDUP_GOAL, n)
        why = missing_row(n) or missing_row(1)
        if why:
            judge.add("tallyfan", what, 1.0, why=why)
        else:
            # Within each round, the rate at n threads over the rate at 1:
            # the median of those, as for every ratio of rows.
            mine, ones = measured[n]["round_rates"], measured[1]["round_rates"]
            ups = [mine[i] / ones[i] for i in sorted(mine) if i in ones]
            s = median(ups) if ups else measured[n]["speedup"]
            goal = SPEEDUP_GOAL * n
            judge.add("tallyfan", what, 1.0, s, "%.2f×" % s, goal, "%.2f× (%.2f × %d)" % (goal, SPEEDUP_GOAL, n),
                      flag=flag_of(measured[n], own=True) or flag_of(measured[1], own=True),
                      **spread([u / goal for u in ups]))

    # The OpenMP reference at every thread count.
    for n in sorted(set(a.tallyfan_threads) | {1, 2, 4, 8, 16}):
        what = "tallyfan, %d thread%s ≥ %.1f × tallyfan_omp" % (n, "s" if n > 1 else "", REF_GOAL)
        why = missing_row(n)
        r = measured.get(n)
        if why is None and not r.get("ref_seconds"):
            why = "tallyfan_omp is not built" if not os.path.exists(os.path.join(a.bin, "tallyfan_omp")) \
                else "tallyfan_omp failed: see the notes"
        if why:
            judge.add("tallyfan", what, REF_GOAL, why=why)
            continue
        # The ratio of times, the other way round: a faster sum is the
        # higher figure; the median and range of the rounds' ratios.
        judge.add("tallyfan", what, REF_GOAL, 1 / r["seconds"], "%.4f s" % r["seconds"], 1 / r["ref_seconds"],
                  "tallyfan_omp %.4f s" % r["ref_seconds"], ratio=r["ratio"], flag=flag_of(r), **spread(r["ratios"]))


def table(run, rows):
    if not rows:
        return
    lim = getattr(run, "tallyfan_limit", None)
    head = "   %-8s %7s %10s %7s %13s %9s %9s %11s %12s %9s  %s" % (
        "threads", "values", "time", "spread", "add/s/thread", "of limit", "speed-up", "efficiency",
        "OpenMP time", "speed-up", "ratio (rounds)")
    print(head)
    print("   " + "-" * (len(head) - 3))
    for r in rows:
        if not r["seconds"]:
            print("   %-8d %7s %10s" % (r["concurrency"], "2^%d" % r["values_log"], "failed"))
            continue
        share = "%8.2f×" % (r["rate_per_thread"] / lim["best_rate"]) if lim else "%9s" % "-"
        ref = ("%10.4f s %8.2f×" % (r["ref_seconds"], r["ref_speedup"])) if r.get("ref_seconds") else ""
        ratio = ""
        if r.get("ratio"):
            ratio = "%.2f× tallyfan_omp (%.2f-%.2f)" % ((r["ratio"],) + r["ratio_spread"])
        if r.get("flag"):
            ratio += "  %s (%s)" % (r["flag"], r["flag_why"])
        print("   %-8d %7s %8.4f s %6.0f%% %13s %9s %8.2f× %10.0f %% %21s  %s" % (
            r["concurrency"], "2^%d" % r["values_log"], r["seconds"], 100 * r["spread"],
            giga(r["rate_per_thread"]), share, r["speedup"], 100 * r["speedup"] / r["concurrency"], ref,
            ratio))


def charts(run, rows):
    """The speed-up chart: the data file and one chart job (see
    output/charts.py)."""
    tf = [r for r in rows if r.get("seconds")]
    if not tf:
        return []
    dat = os.path.join(run.out, "tallyfan.dat")
    have_ref = any(r.get("ref_speedup") for r in tf)
    with open(dat, "w") as f:
        f.write("# threads speedup ideal omp-speedup\n")
        for r in tf:
            f.write("%d %.4f %d %s\n" % (r["concurrency"], r["speedup"], r["concurrency"],
                                         "%.4f" % r["ref_speedup"] if r.get("ref_speedup") else "NaN"))
    plots = ("'%s' using 1:2 with linespoints lw 2 title 'tallyfan', "
             "'%s' using 1:3 with lines dt 2 title 'ideal'" % (dat, dat))
    if have_ref:
        plots += ", '%s' using 1:4 with linespoints lw 2 dt 3 title 'OpenMP reference'" % dat
    return [(os.path.join(run.out, "tallyfan-speedup"), "tallyfan: speed-up against threads",
             "threads", "speed-up over 1 thread", plots, False)]


FAMILIES = [
    Family("tallyfan", "tallyfan, parallel sum, one block of values a thread", server=False, models=["tallyfan"],
           programs=["tallyfan", "tallyfan_omp", "tallyprobe"],
           measure=measure, steps=steps, estimate=estimate, targets=targets, table=table, charts=charts),
]
