#!/usr/bin/env python3
"""Instructions a web server executes per request, counted by callgrind,
for the servers of one or more builds: a figure that a busy machine does
not move, unlike times.

    python3 bench/tools/instr_per_request.py build/nohard/bin build/release/bin
    python3 bench/tools/instr_per_request.py --meter perf build/release/bin

Each server is started as the comparison's web rows start it
(webrows.py) under the meter and serves the comparison's page to one
sequential client (the load generator, every answer verified) twice, for
--short and --long requests; the difference of the two totals over the
difference of the request counts is the cost of one request without
start-up and exit. --meter perf counts with perf stat instead, in user
space and in the kernel (the system calls a request makes): a figure of
the whole request. Each server ends through its Ctrl+C handler, sent to
its own process id, so that the meter writes its counts."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

from webrows import WebRows, stop, wait_listening
from flipbench.env.procs import free_port


def meter_argv(meter, out):
    if meter == "perf":
        return ["perf", "stat", "-x,", "-o", out, "-e", "instructions:u,instructions:k", "--"]
    return ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--trace-children=no"]


def counted(meter, text):
    """The instructions of one whole run from the meter's output."""
    if meter == "perf":
        return sum(int(line.split(",")[0]) for line in text.splitlines()
                   if "instructions" in line and line.split(",")[0].isdigit())
    m = re.search(r"^(?:summary|totals): *(\d+)", text, re.M)
    if m is None:
        raise RuntimeError("no totals in callgrind's output")
    return int(m.group(1))


def server_pid(meter, parent, seconds=10):
    """The server under the meter: valgrind runs it in its own process,
    perf as its child."""
    if meter == "callgrind":
        return parent.pid
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (parent.pid, parent.pid)) as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except OSError:
            pass
        time.sleep(0.01)
    raise RuntimeError("perf started no server")


def total(web, name, count, a):
    """The instructions of one run of count requests."""
    port = free_port()
    out = os.path.join(web.work, "%s-%d.count" % (name, count))
    argv = meter_argv(a.meter, out) + web.argv(name, port)
    plan = web.rows[name]
    with open(os.path.join(web.work, "%s.log" % name), "ab") as log:
        proc = subprocess.Popen(argv, cwd=plan.cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True, env=dict(os.environ, **plan.env) if plan.env else None)
        try:
            pid = server_pid(a.meter, proc)
            wait_listening(port, proc, name, seconds=60)
            lg = subprocess.run(web.loadgen(name, port, 1, count, a.load_cpus), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=600)
            result = json.loads(lg.stdout.decode().strip().splitlines()[-1])
            if result["requests"] != count or result["errors_total"] != 0:
                raise RuntimeError("%s: %d of %d answers verified, %d errors" % (
                    name, result["requests"], count, result["errors_total"]))
            stop(proc, pid, seconds=60)
        finally:
            if proc.poll() is None:
                stop(proc)
    with open(out, encoding="utf-8", errors="replace") as f:
        return counted(a.meter, f.read())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("bins", nargs="*", default=["build/release/bin"], metavar="BIN_DIR",
                   help="directories of built programs (default: build/release/bin)")
    p.add_argument("--servers", default="brisko,briskothread,filehaven")
    p.add_argument("--short", type=int, default=200)
    p.add_argument("--long", type=int, default=1200)
    p.add_argument("--meter", choices=("callgrind", "perf"), default="callgrind")
    p.add_argument("--load-cpus", default=",".join(map(str, sorted(os.sched_getaffinity(0)))))
    a = p.parse_args()
    if a.long <= a.short:
        p.error("--long must be more than --short")
    tool = "valgrind" if a.meter == "callgrind" else "perf"
    if not shutil.which(tool):
        sys.exit("instr_per_request: %s is not installed" % tool)
    names = a.servers.split(",")
    print("%-40s %-13s %s" % ("build", "server", "instructions/request (%s)" % a.meter))
    for bindir in a.bins:
        with WebRows(bindir, names, 2000) as web:
            for name, why in web.missing:
                print("%-40s %-13s not measured: %s" % (bindir, name, why))
            for name in names:
                if name in web.rows:
                    short, long = total(web, name, a.short, a), total(web, name, a.long, a)
                    print("%-40s %-13s %d" % (bindir, name, (long - short) // (a.long - a.short)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
