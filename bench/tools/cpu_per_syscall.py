#!/usr/bin/env python3
"""Where a web server's CPU time per answer goes: user and kernel time,
and the kernel's share by system call, for servers side by side under
the same load.

    python3 bench/tools/cpu_per_syscall.py --bin build/release/bin --servers brisko,lighttpd \\
        --conns 64 --count 100000 --rounds 5 --server-cpus 2-7 --load-cpus 8-14

Each server serves the comparison's 1 KiB page as the comparison's web
rows start and ask it (webrows.py: the peers with its configurations). In each round every server, in a
new order, serves --count requests of `loadgen --conns N`, every answer
verified; the user and system time of its processes over those requests
(/proc/PID/stat, children included) give its CPU time per answer. After
the rounds each server runs once more under `perf trace -s`, which
gives each system call's calls per answer and the time spent in it (on
loopback that time includes the receiving side's protocol work, which
the sender's call does in its own context)."""

import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

from webrows import WebRows, process_cpu, stop, wait_listening
from flipbench.env.procs import free_port


class Server:
    """One server of the web rows, started as the comparison starts it on
    the server CPUs, for the rounds of one visit each."""

    def __init__(self, name, a, web):
        self.name, self.a, self.web = name, a, web

    def __enter__(self):
        self.port = free_port()
        argv = self.web.argv(self.name, self.port)
        plan = self.web.rows[self.name]
        self.log = open(os.path.join(self.web.work, self.name + ".log"), "ab")
        self.proc = subprocess.Popen(["taskset", "-c", self.a.server_cpus] + argv, cwd=plan.cwd,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True, env=dict(os.environ, **plan.env) if plan.env else None)
        wait_listening(self.port, self.proc, self.name)
        return self

    def load(self):
        """Serves --count requests; returns the server's user and system
        seconds over them."""
        before = process_cpu(self.proc.pid)
        lg = subprocess.run(self.web.loadgen(self.name, self.port, self.a.conns, self.a.count, self.a.load_cpus),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        result = json.loads(lg.stdout.decode().strip().splitlines()[-1])
        after = process_cpu(self.proc.pid)
        if result["requests"] != self.a.count or result["errors_total"] != 0:
            raise RuntimeError("%s: %d of %d answers verified, %d errors" % (
                self.name, result["requests"], self.a.count, result["errors_total"]))
        return after[0] - before[0], after[1] - before[1]

    def __exit__(self, *exc):
        stop(self.proc)
        self.log.close()


ROW = re.compile(r"^\s*(\w+)\s+(\d+)\s+(\d+)\s+([\d.]+)\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+[\d.]+%\s*$")


def parse_trace(text):
    """{call: (calls, errors, milliseconds in the call)} summed over the
    threads of a `perf trace -s` summary."""
    calls = {}
    for line in text.splitlines():
        m = ROW.match(line)
        if m:
            n, e, ms = calls.get(m.group(1), (0, 0, 0.0))
            calls[m.group(1)] = (n + int(m.group(2)), e + int(m.group(3)), ms + float(m.group(4)))
    return calls


def trace(server, work):
    """{call: (calls, errors, ms)} of one loaded run under perf trace."""
    out = os.path.join(work, server.name + ".trace")
    perf = subprocess.Popen(["perf", "trace", "-s", "-o", out, "-p", str(server.proc.pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    server.load()
    perf.send_signal(signal.SIGINT)
    perf.wait(timeout=60)
    with open(out, encoding="utf-8", errors="replace") as f:
        return parse_trace(f.read())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", default="build/release/bin", help="directory of the built programs")
    p.add_argument("--servers", default="brisko,lighttpd")
    p.add_argument("--conns", type=int, default=64)
    p.add_argument("--count", type=int, default=100000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--server-cpus", default="2-7")
    p.add_argument("--load-cpus", default="8-14")
    p.add_argument("--file-size", type=int, default=1024)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--no-trace", action="store_true", help="leave out the run under perf trace")
    a = p.parse_args()
    names = a.servers.split(",")
    rng = random.Random(a.seed)
    per = {n: [] for n in names}     # (user, system) µs per answer, one a round
    with WebRows(a.bin, names, a.file_size) as web:
        if web.missing:
            sys.exit("cpu_per_syscall: " + "; ".join("%s: %s" % m for m in web.missing))
        for _ in range(a.rounds):
            order = names[:]
            rng.shuffle(order)
            for n in order:
                with Server(n, a, web) as s:
                    s.load()   # warm-up: the page in the cache, the server's first allocations
                    user, system = s.load()
                per[n].append((user * 1e6 / a.count, system * 1e6 / a.count))
        print("CPU time per answer, %d clients, median of %d rounds (lowest-highest)" % (a.conns, a.rounds))
        medians = {}
        for n in names:
            total = [u + s for u, s in per[n]]
            medians[n] = statistics.median(total)
            print("  %-10s %6.1f µs (%.1f-%.1f): user %.1f, kernel %.1f" % (
                n, medians[n], min(total), max(total), statistics.median(u for u, _ in per[n]),
                statistics.median(s for _, s in per[n])))
        for n in names:
            if n != names[-1]:
                ratios = sorted(x / y for x, y in zip((u + s for u, s in per[n]),
                                                      (u + s for u, s in per[names[-1]])))
                print("  %s over %s: %.2f (%.2f-%.2f, each round's pair)" % (
                    n, names[-1], statistics.median(ratios), ratios[0], ratios[-1]))
        if shutil.which("perf") and not a.no_trace:
            print("by system call (perf trace -s, one more run each): calls and µs in the call per answer; "
                  "the tracing adds its own cost to each call, and a call that waits counts its wait")
            for n in names:
                with Server(n, a, web) as s:
                    s.load()
                    calls = trace(s, web.work)
                total = sum(ms for _, _, ms in calls.values()) * 1000 / a.count
                parts = ", ".join("%s %.2g× %.1f%s" % (c, k / a.count, ms * 1000 / a.count,
                                                       " (%.2g× failed)" % (e / a.count) if e >= 0.05 * a.count
                                                       else "")
                                  for c, (k, e, ms) in sorted(calls.items(), key=lambda kv: -kv[1][2])
                                  if k >= 0.05 * a.count)
                print("  %-10s %.1f µs in calls: %s" % (n, total, parts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
