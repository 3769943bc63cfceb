#!/usr/bin/env python3
"""System calls per request of the web models and the peers, counted by
strace over the requests of one sequential client.

    python3 bench/tools/syscalls_per_request.py --bin build/release/bin \\
        --servers brisko,briskofork,briskothread,filehaven,nginx-1w,nginx-4w,lighttpd,busybox \\
        --count 2000 --server-cpus 2,3 --load-cpus 4,5

Each server runs under `strace -c -f` (every thread and child process
counted) on the server CPUs, serving the comparison's 1 KiB page from a
fresh document root, each server started and asked as the comparison's
web rows start and ask it (webrows.py: the peers configured as the
comparison configures them, keep-alive off, access log on). It is run twice: once for --count
requests of `loadgen --conns 1 --count N` with the comparison's request
for that server, and once started and stopped with no request at all.
The difference of the two counts over --count is the cost of one request
without start-up and shutdown, per system call and in total. A failed
call (strace's "errors" column) is shown beside its name."""

import argparse
import json
import os
import re
import subprocess
import sys
import time

from webrows import MODELS, PEERS, WebRows, stop, wait_listening
from flipbench.env.procs import free_port


def traced_child(strace_pid, argv, seconds=10):
    """The server strace started: its child that runs argv (strace makes
    short-lived children of its own first, to probe the kernel)."""
    want = "\0".join(argv) + "\0"
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/task/%d/children" % (strace_pid, strace_pid)) as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            kids = []
        for kid in kids:
            try:
                with open("/proc/%d/cmdline" % kid) as f:
                    if f.read() == want:
                        return kid
            except OSError:
                pass
        time.sleep(0.01)
    raise RuntimeError("strace started no %s" % argv[0])


ROW = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(\d+\s+)?(\w+)\s*$")


def parse_summary(path):
    """{name: (calls, errors)} from strace -c output."""
    calls = {}
    with open(path) as f:
        for line in f:
            m = ROW.match(line)
            if m and m.group(3) != "total":
                calls[m.group(3)] = (int(m.group(1)), int(m.group(2) or 0))
    return calls


def one_run(name, a, web, count):
    port = free_port()
    argv = web.argv(name, port)
    plan = web.rows[name]
    out = os.path.join(web.work, "%s-%d.strace" % (name, count))
    log = open(os.path.join(web.work, "%s-%d.log" % (name, count)), "wb")
    tracer = subprocess.Popen(["taskset", "-c", a.server_cpus, "strace", "-c", "-f", "-o", out, "--"] + argv,
                              cwd=plan.cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                              start_new_session=True, env=dict(os.environ, **plan.env) if plan.env else None)
    try:
        pid = traced_child(tracer.pid, argv)
        wait_listening(port, tracer, name)
        if count > 0:
            lg = subprocess.run(web.loadgen(name, port, 1, count, a.load_cpus), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=600)
            result = json.loads(lg.stdout.decode().strip().splitlines()[-1])
            if result["requests"] != count or result["errors_total"] != 0:
                raise RuntimeError("%s: %d of %d answers verified, %d errors" % (
                    name, result["requests"], count, result["errors_total"]))
        # briskofork's and busybox's last children end within moments.
        time.sleep(0.3)
        stop(tracer, pid)
    finally:
        if tracer.poll() is None:
            stop(tracer)
        log.close()
    return parse_summary(out)


def per_request(busy, idle, count):
    """{call: (calls, failed calls) per request}: the loaded run's counts
    less the idle run's, over the requests."""
    return {call: ((n - idle.get(call, (0, 0))[0]) / count, (err - idle.get(call, (0, 0))[1]) / count)
            for call, (n, err) in busy.items()}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", default="build/release/bin", help="directory of the built programs")
    p.add_argument("--servers", default=",".join(MODELS + PEERS))
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--server-cpus", default="2,3")
    p.add_argument("--load-cpus", default="4,5")
    p.add_argument("--file-size", type=int, default=1024)
    a = p.parse_args()
    names = a.servers.split(",")
    with WebRows(a.bin, names, a.file_size) as web:
        for name, why in web.missing:
            print("%-13s not measured: %s" % (name, why), flush=True)
        for name in names:
            if name not in web.rows:
                continue
            per = per_request(one_run(name, a, web, a.count), one_run(name, a, web, 0), a.count)
            total = sum(d for d, _ in per.values())
            # Calls made a few times a run (start-up work repeated, a timer)
            # are in the total but not listed.
            per = {c: de for c, de in per.items() if de[0] >= 0.05}
            parts = ", ".join("%s %.2g%s" % (c, d, " (%.2g failed)" % e if e >= 0.05 else "")
                              for c, (d, e) in sorted(per.items(), key=lambda kv: -kv[1][0]))
            print("%-13s %5.2f  %s" % (name, total, parts), flush=True)
    return 0

if __name__ == "__main__":
    sys.exit(main())
