#!/usr/bin/env python3
"""Server CPU per answer, and answers per second, of chosen servers and
builds, interleaved over rounds so that the ratios of one run can be
compared while the machine drifts.

    python3 bench/cpu_per_answer.py --bin new=build/release/bin \\
        --bin old=/path/to/old/build/release/bin --work web \\
        --models brisko,briskothread --conns 64 --rounds 5

Each row: a server started on the server CPUs with its log going to a
file, loadgen driving it for --duration seconds from the other CPUs, and
the server's CPU time (user + system, from /proc/PID/stat) over the
answers loadgen verified. "own" is the server process itself; "all"
also counts the children it has reaped (briskofork's per-connection
processes, every driver's CGI programs). Medians over the rounds, with
the lowest and highest value."""

import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CGI_ARGS = "bench=1&n=42"
WORKS = ("web", "cgi", "toggle")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    """(own, own + reaped children) CPU ticks of pid."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return utime + stime, utime + stime + cutime + cstime


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_accepting(port, proc, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server ended at start with status %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("server does not accept on port %d" % port)


def make_site(bindir, size):
    site = tempfile.mkdtemp(prefix="cpa-site-")
    body = b"<html><title>compare</title>\n"
    while len(body) < size:
        body += b"<p>the same bytes for every server.</p>\n"
    with open(os.path.join(site, "bench.html"), "wb") as f:
        f.write(body[:size])
    os.mkdir(os.path.join(site, "cgi-bin"))
    cgi = os.path.join(site, "cgi-bin", "benchcgi")
    shutil.copy(os.path.join(bindir, "benchcgi"), cgi)
    os.chmod(cgi, 0o755)
    out = subprocess.run([cgi], input=CGI_ARGS.encode() + b"\0", stdout=subprocess.PIPE, check=True).stdout
    with open(os.path.join(site, "cgi-response.bin"), "wb") as f:
        f.write(b"HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\n" + out)
    return site


def load_args(work, model, site, a):
    if work == "web" and model == "filehaven":
        return ["--proto", "http11", "--path", "/bench.html", "--body-file", os.path.join(site, "bench.html"),
                "--line-ends", "lf"]
    if work == "web":
        return ["--proto", "http10", "--path", "/bench.html", "--body-file", os.path.join(site, "bench.html"),
                "--line-ends", "crlf"]
    if work == "cgi":
        return ["--proto", "http10", "--path", "/cgi-bin/benchcgi?" + CGI_ARGS, "--response-file",
                os.path.join(site, "cgi-response.bin")]
    return ["--proto", "toggle", "--size", str(a.size), "--msgs", str(a.msgs)]


def one_row(bindir, loadgen, model, work, site, a, logdir):
    port = free_port()
    log = open(os.path.join(logdir, "%s.log" % model), "wb")
    argv = [os.path.join(bindir, model), str(port)] + ([site] if model == "filehaven" else [])
    server = subprocess.Popen(["taskset", "-c", a.server_cpus] + argv, cwd=site,
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_accepting(port, server)
        t0 = cpu_ticks(server.pid)
        lg = subprocess.run(["taskset", "-c", a.load_cpus, loadgen, "--port", str(port),
                             "--conns", str(a.conns), "--duration", str(a.duration), "--warmup", "0", "--no-pin",
                             "--json"] + load_args(work, model, site, a),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=a.duration + 60)
        # briskofork's last children are reaped within moments of the load's end.
        time.sleep(0.2)
        t1 = cpu_ticks(server.pid)
    finally:
        try:
            os.killpg(server.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        server.wait()
        log.close()
    r = json.loads(lg.stdout.decode().strip().splitlines()[-1])
    n = max(r["requests"], 1)
    own = (t1[0] - t0[0]) / TICK / n * 1e6
    every = (t1[1] - t0[1]) / TICK / n * 1e6
    return {"rate": r["req_per_s"], "own_us": own, "all_us": every, "errors": r["errors_total"]}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", action="append", required=True, help="LABEL=DIR of built programs (repeatable)")
    p.add_argument("--work", choices=WORKS, default="web")
    p.add_argument("--models", default="brisko,briskothread")
    p.add_argument("--conns", type=int, default=64)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--duration", type=float, default=2)
    p.add_argument("--server-cpus", default="0-3")
    p.add_argument("--load-cpus", default="8-14")
    p.add_argument("--file-size", type=int, default=1024)
    p.add_argument("--size", type=int, default=64)
    p.add_argument("--msgs", type=int, default=8)
    a = p.parse_args()
    bins = [(label, os.path.abspath(d)) for label, d in (b.split("=", 1) for b in a.bin)]
    rows = [(label, d, m) for label, d in bins for m in a.models.split(",")]
    site = make_site(bins[0][1], a.file_size)
    logdir = tempfile.mkdtemp(prefix="cpa-logs-")
    # One load generator for every build, so only the servers differ.
    loadgen = os.path.join(bins[0][1], "loadgen")
    got = {(label, m): [] for label, _, m in rows}
    try:
        for rnd in range(a.rounds):
            for label, d, m in rows if rnd % 2 == 0 else reversed(rows):
                got[(label, m)].append(one_row(d, loadgen, m, a.work, site, a, logdir))
    finally:
        shutil.rmtree(site, ignore_errors=True)
        shutil.rmtree(logdir, ignore_errors=True)

    def med(vals):
        return "%9.1f (%.1f-%.1f)" % (statistics.median(vals), min(vals), max(vals))

    print("%s, %d connections, %d rounds of %.1f s, server CPUs %s; median (lowest-highest)" % (
        a.work, a.conns, a.rounds, a.duration, a.server_cpus))
    print("%-8s %-13s %-28s %-28s %-28s %s" % ("build", "model", "answers/s", "own CPU us/answer",
                                                 "with children us/answer", "errors"))
    for label, _, m in rows:
        rs = got[(label, m)]
        print("%-8s %-13s %-28s %-28s %-28s %d" % (label, m, med([r["rate"] for r in rs]),
                                                     med([r["own_us"] for r in rs]), med([r["all_us"] for r in rs]),
                                                     sum(r["errors"] for r in rs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
