"""Probes: figures that are not a load of a family. The cost of the models'
own primitives (modelcost), and memory: resident pages per idle connection
and where they lie, and filehaven's memory over a long load."""

import json
import os
import socket
import subprocess
import time
from statistics import median

from . import interference, load
from .procs import finish, free_port, read_smaps, rss_counted, spawn, status_number
from .scheduler import needed, spend_repeat
from .servers import Server

# Rounds of each primitive that modelcost times over the whole run (about
# half a second), split over the rounds of the load, and the fewest one run
# times.
LIMIT_ROUNDS = 2000
MIN_LIMIT_ROUNDS = 200
# Idle connections held open to measure the memory each one costs.
IDLE_CONNS = 200
# filehaven's memory is read after this many requests and after this many
# more.
FILEHAVEN_FIRST = 10000
FILEHAVEN_THEN = 100000
# What the limits and one memory step take, for the run's expected time.
LIMITS_SECONDS = 3.0
MEMORY_SECONDS = 1.5
# modelcost's figures and how the tables name them.
LIMIT_ROWS = [("fork_us", "fork() in the parent"), ("fork_exit_wait_us", "fork + exit + wait"),
              ("thread_create_join_us", "thread create + join")]

# The largest inaccessible area taken for a thread stack's guard.
MAX_GUARD = 64 * 4096


def classify_areas(areas):
    """Splits the resident KiB of a process's areas into thread stacks,
    malloc's thread arenas, the main heap and the rest; also counts the
    stacks and arenas and gives the most common stack size.

    The C library gives every thread stack it makes an inaccessible guard
    at the low end, towards which the stack grows: a stack is an anonymous
    read-write area right above an anonymous inaccessible one no larger
    than a guard. A thread arena is the other way round: the part in use at
    the start of a reserved range whose inaccessible rest lies above it.
    The main thread's stack has a name of its own."""
    def anon(m, perms):
        return m is not None and m["name"] == "" and m["perms"] == perms

    kib = {"stacks": 0, "arenas": 0, "heap": 0, "other": 0}
    stacks = arenas = 0
    sizes = {}
    for i, m in enumerate(areas):
        below = areas[i - 1] if i > 0 else None
        above = areas[i + 1] if i + 1 < len(areas) else None
        if anon(m, "rw-p") and anon(below, "---p") and below["end"] == m["start"] and \
                below["end"] - below["start"] <= MAX_GUARD:
            kind = "stacks"
            stacks += 1
            size = m["end"] - below["start"]
            sizes[size] = sizes.get(size, 0) + 1
        elif anon(m, "rw-p") and anon(above, "---p") and above["start"] == m["end"]:
            kind = "arenas"
            arenas += 1
        elif m["name"] == "[heap]":
            kind = "heap"
        else:
            kind = "other"
        kib[kind] += m["rss_kib"]
    stack_size = max(sizes, key=sizes.get) if sizes else 0
    return kib, stacks, arenas, stack_size


def limits_round(run, r):
    """One run of modelcost, timing fork, fork + exit + wait and thread
    create + join on the server CPUs: the rates the models' own primitives
    allow. One run in each round of the load, so that the limits see the
    same moments of the machine as the rows measured against them, and a
    target can take a row's visit against the limits of its own round (r:
    the round, None for a run made again after the rounds). Each run is
    checked for interference like a program alone."""
    a = run.args
    prog = os.path.join(a.bin, "modelcost")
    if not os.path.exists(prog):
        run.limits_why = "modelcost is not built"
        return
    if run.limits_broken:
        return
    run.progress("limits", "modelcost", 0 if r is None else r + 1)
    where = run.server_cpus or set(os.sched_getaffinity(0))
    first = interference.alone_reading()
    p = spawn([prog, str(max(MIN_LIMIT_ROUNDS, LIMIT_ROUNDS // a.rounds))], run.server_cpus, stdout=subprocess.PIPE,
              stderr=subprocess.PIPE)
    try:
        out, err = finish(p, 120)
    except RuntimeError as e:
        run.limits_why, run.limits_broken = str(e), True
        run.bad += 1
        return
    last = interference.alone_reading()
    try:
        if p.returncode != 0:
            raise ValueError(err.decode("utf-8", "replace").strip())
        figures = json.loads(out.decode().strip().splitlines()[-1])
    except (ValueError, IndexError) as e:
        run.limits_why, run.limits_broken = "modelcost failed: %s" % (e or "no output"), True
        run.bad += 1
        return
    figures["round"] = r
    figures["flag"], figures["flag_why"] = interference.flag_alone(first, last, where)
    run.limit_runs.append(figures)


def finish_limits(run):
    """run.limits from the rounds' runs (see combine_limits). Rounds whose
    runs were mostly disturbed get more runs while the run's time for
    repeats allows; a run with no rounds of load times the limits once."""
    a = run.args
    if not run.limit_runs:
        limits_round(run, None)
    need = needed(a.rounds)
    for _ in range(a.repeats):
        if not run.limit_runs or run.limits_broken or sum(1 for x in run.limit_runs if not x["flag"]) >= need or \
                not spend_repeat(run, LIMITS_SECONDS / a.rounds):
            break
        run.progress_line.add("limits", 1)
        limits_round(run, None)
    run.limits = combine_limits(run.limit_runs, a.rounds) if run.limit_runs and not run.limits_broken else None


def combine_limits(runs, rounds):
    """The limits over modelcost's runs: per primitive the median of the
    runs' means and of their medians, and each round's mean (by_round), from
    the clean runs while at least half the rounds are clean; otherwise from
    every run, with the flag of the first disturbed one."""
    clean = [x for x in runs if not x["flag"]]
    use = clean if clean and len(clean) >= needed(rounds) else runs
    out = {"rounds": sum(x["rounds"] for x in use), "runs": len(use), "vm_rss_kib": use[0]["vm_rss_kib"],
           "memory_areas": use[0]["memory_areas"], "flag": "", "flag_why": ""}
    if use is not clean:
        bad = next(x for x in runs if x["flag"])
        out["flag"], out["flag_why"] = bad["flag"], bad["flag_why"]
    for key, _ in LIMIT_ROWS:
        out[key] = {"mean": median([x[key]["mean"] for x in use]), "median": median([x[key]["median"] for x in use]),
                    "by_round": {x["round"]: x[key]["mean"] for x in use if x["round"] is not None}}
    return out


def memory_server(run, model, argv, stop_as, cwd):
    server = Server("memory-" + model, argv, stop_as, cwd, run.log_dir, run.server_cpus)
    why = server.start(free_port())
    if why is not None:
        server.stop()
        raise RuntimeError(why)
    return server


def wait_threads(pid, done, seconds=10):
    """Waits, at most seconds, until done(number of threads of pid)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        n = status_number(pid, "Threads")
        if n is None or done(n):
            return
        time.sleep(0.01)


def idle_memory(run, model, argv, stop_as, cwd):
    """Resident memory per idle connection, and where it lies: one
    connection made and closed first (so one-off costs are paid), then
    IDLE_CONNS connections that send nothing."""
    server = memory_server(run, model, argv, stop_as, cwd)
    pid = server.proc.pid
    socks = []
    try:
        threads0 = status_number(pid, "Threads")
        if threads0 is None:
            raise RuntimeError("ended at start; its last line: %s" % server.last_log_line())
        # The first connection stays open until its thread is there, so
        # the thread has run when the count is back after the close.
        first = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        wait_threads(pid, lambda n: n > threads0)
        first.close()
        wait_threads(pid, lambda n: n == threads0)
        rss0 = status_number(pid, "VmRSS")
        areas0 = read_smaps(pid)
        for _ in range(IDLE_CONNS):
            socks.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
        wait_threads(pid, lambda n: n >= threads0 + IDLE_CONNS)
        time.sleep(0.5)
        threads1 = status_number(pid, "Threads")
        rss1 = status_number(pid, "VmRSS")
        areas1 = read_smaps(pid)
    finally:
        for s in socks:
            s.close()
        notes = server.stop()
    if None in (threads0, threads1, rss0, rss1, areas0, areas1):
        raise RuntimeError("ended while it was measured; its last line: %s" % server.last_log_line())
    kib0 = classify_areas(areas0)[0]
    kib1, stacks1, arenas1, stack_size = classify_areas(areas1)
    growth = {k: kib1[k] - kib0[k] for k in kib1}
    # VmRSS is a sum the kernel keeps in per-CPU batches and may lag by
    # many pages; smaps counts the pages themselves, so the figures per
    # connection come from it.
    return {"conns": IDLE_CONNS, "vmrss_before_kib": rss0, "vmrss_after_kib": rss1,
            "rss_before_kib": sum(kib0.values()), "rss_after_kib": sum(kib1.values()),
            "threads_added": threads1 - threads0,
            "stacks": stacks1, "stack_size_kib": stack_size // 1024, "arenas": arenas1,
            "stacks_kib": growth["stacks"], "arenas_kib": growth["arenas"], "heap_kib": growth["heap"],
            "other_kib": growth["other"], "stop": notes}


def filehaven_memory(run):
    """filehaven's resident memory after a first and after a hundred
    thousand further requests of the web load."""
    a = run.args
    server = memory_server(run, "filehaven", [os.path.join(a.bin, "filehaven"), "{port}", run.site],
                                "message", run.out)
    extra = ["--proto", "http11", "--path", "/bench.html", "--body-file", run.page_path, "--line-ends", "lf"]
    figures = {}
    errors = 0
    try:
        for label, count in (("first", FILEHAVEN_FIRST), ("then", FILEHAVEN_THEN)):
            r = load.loadgen(run, server.port, 64, extra, count=count)
            errors += r["errors_total"]
            figures["vmrss_%s_kib" % label] = status_number(server.proc.pid, "VmRSS")
            figures["rss_%s_kib" % label] = rss_counted(server.proc.pid)
    finally:
        notes = server.stop()
    if None in figures.values():
        raise RuntimeError("ended while it was measured; its last line: %s" % server.last_log_line())
    figures.update({"requests_first": FILEHAVEN_FIRST, "requests_then": FILEHAVEN_FIRST + FILEHAVEN_THEN,
                    "growth_kib": figures["rss_then_kib"] - figures["rss_first_kib"], "errors": errors,
                    "stop": notes})
    return figures


def run_memory(run, jobs):
    run.memory = {}
    for model, job in jobs:
        run.progress("memory", model, IDLE_CONNS if model != "filehaven" else "110k")
        try:
            m = job()
        except (RuntimeError, OSError) as e:
            run.memory[model] = {"why": "%s" % e}
            run.bad += 1
            continue
        for n in m["stop"]:
            run.note("memory", "%s: %s" % (model, n))
            run.bad += 1
        if m.get("errors"):
            run.note("memory", "%s: %d errors in the load" % (model, m["errors"]))
            run.bad += 1
        run.memory[model] = m
