"""Probes: figures that are not a load of a family. The cost of the models'
own primitives (modelcost), and memory: resident pages per idle connection
and where they lie, and filehaven's memory over a long load."""

import json
import os
import socket
import subprocess
import time

from . import interference, load
from .procs import finish, free_port, read_smaps, rss_counted, spawn, status_number
from .scheduler import spend_repeat
from .servers import Server

# Rounds of each primitive that modelcost times (about half a second).
LIMIT_ROUNDS = 2000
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


def run_limits(run):
    """The cost of fork, fork + exit + wait and thread create + join on
    the server CPUs, measured by modelcost: the rates the models' own
    primitives allow. A run that other work or the hypervisor disturbed is
    made again while the run's time for repeats allows; the figures keep
    the last run's flag."""
    a = run.args
    prog = os.path.join(a.bin, "modelcost")
    run.limits = None
    if not os.path.exists(prog):
        run.limits_why = "modelcost is not built"
        return
    run.progress("limits", "modelcost", LIMIT_ROUNDS)
    t0 = time.monotonic()
    where = run.server_cpus or set(os.sched_getaffinity(0))
    for attempt in range(1 + a.repeats):
        if attempt and not spend_repeat(run, LIMITS_SECONDS):
            break
        first = interference.alone_reading()
        p = spawn([prog, str(LIMIT_ROUNDS)], run.server_cpus, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = finish(p, 120)
        except RuntimeError as e:
            run.limits_why = str(e)
            run.bad += 1
            return
        last = interference.alone_reading()
        try:
            if p.returncode != 0:
                raise ValueError(err.decode("utf-8", "replace").strip())
            run.limits = json.loads(out.decode().strip().splitlines()[-1])
        except (ValueError, IndexError) as e:
            run.limits_why = "modelcost failed: %s" % (e or "no output")
            run.bad += 1
            return
        run.limits["flag"], run.limits["flag_why"] = interference.flag_alone(first, last, where)
        if not run.limits["flag"]:
            break
    run.run_seconds.append(time.monotonic() - t0)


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
        t0 = time.monotonic()
        try:
            m = job()
        except (RuntimeError, OSError) as e:
            run.memory[model] = {"why": "%s" % e}
            run.bad += 1
            continue
        finally:
            run.run_seconds.append(time.monotonic() - t0)
        for n in m["stop"]:
            run.note("memory", "%s: %s" % (model, n))
            run.bad += 1
        if m.get("errors"):
            run.note("memory", "%s: %d errors in the load" % (model, m["errors"]))
            run.bad += 1
        run.memory[model] = m
