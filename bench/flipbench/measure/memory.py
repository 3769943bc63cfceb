"""The memory steps: the resident pages per idle connection and where they
lie, and a server's resident pages over a long load."""

import os
import socket
import time

from . import load
from ..base.records import IDLE_CONNS
from ..env.procfs import read_smaps, rss_counted, status_number
from ..env.procs import free_port
from ..env.rows import fill, filler
from ..env.servers import Server

# A long load's memory is read after this many requests and after this
# many more.
LONG_FIRST = 10000
LONG_THEN = 100000
# What one memory step takes, for the run's expected time.
MEMORY_SECONDS = 1.5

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


def memory_server(config, host, probe):
    values = filler(host, probe.model)
    argv = [os.path.join(config.bin, probe.program)] + [fill(a, values) for a in probe.args]
    server = Server("memory-" + probe.model, argv, probe.stop_as, host.site.root if probe.cwd == "site" else host.out,
                    host.log_dir, set(host.placement.server_cpus))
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


def idle_memory(config, host, probe):
    """Resident memory per idle connection, and where it lies: one
    connection made and closed first (so one-off costs are paid), then
    IDLE_CONNS connections that send nothing."""
    server = memory_server(config, host, probe)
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


def long_load_memory(config, host, probe):
    """A server's resident memory after a first and after a hundred
    thousand further requests of its load at 64 clients."""
    server = memory_server(config, host, probe)
    extra = [fill(a, filler(host, probe.model)) for a in probe.load]
    figures = {}
    errors = 0
    try:
        for label, count in (("first", LONG_FIRST), ("then", LONG_THEN)):
            r = load.loadgen(config, host.placement, server.port, 64, extra, count=count)
            errors += r["errors_total"]
            figures["vmrss_%s_kib" % label] = status_number(server.proc.pid, "VmRSS")
            figures["rss_%s_kib" % label] = rss_counted(server.proc.pid)
    finally:
        notes = server.stop()
    if None in figures.values():
        raise RuntimeError("ended while it was measured; its last line: %s" % server.last_log_line())
    figures.update({"requests_first": LONG_FIRST, "requests_then": LONG_FIRST + LONG_THEN,
                    "growth_kib": figures["rss_then_kib"] - figures["rss_first_kib"], "errors": errors,
                    "stop": notes})
    return figures


STEPS = {"idle": idle_memory, "long-load": long_load_memory}


def run_memory(config, host, probes, results, progress):
    """Every memory step, one after another, into results.memory."""
    results.memory = {}
    for probe in probes:
        progress("memory", probe.model, IDLE_CONNS if probe.kind == "idle" else "110k")
        try:
            m = STEPS[probe.kind](config, host, probe)
        except (RuntimeError, OSError) as e:
            results.memory[probe.model] = {"why": "%s" % e, "kind": probe.kind}
            results.bad += 1
            continue
        for n in m["stop"]:
            results.note("memory", "%s: %s" % (probe.model, n))
            results.bad += 1
        if m.get("errors"):
            results.note("memory", "%s: %d errors in the load" % (probe.model, m["errors"]))
            results.bad += 1
        m["kind"] = probe.kind
        results.memory[probe.model] = m
