#!/usr/bin/env python3
"""System calls per request of the web models and the peers, counted by
strace over the requests of one sequential client.

    python3 bench/syscalls_per_request.py --bin build/release/bin \\
        --servers brisko,briskofork,briskothread,filehaven,nginx-1w,nginx-4w,lighttpd,busybox \\
        --count 2000 --server-cpus 2,3 --load-cpus 4,5

Each server runs under `strace -c -f` (every thread and child process
counted) on the server CPUs, serving the comparison's 1 KiB page from a
fresh document root, the peers configured as the comparison configures
them (keep-alive off, access log on). It is run twice: once for --count
requests of `loadgen --conns 1 --count N` with the comparison's request
for that server, and once started and stopped with no request at all.
The difference of the two counts over --count is the cost of one request
without start-up and shutdown, per system call and in total. A failed
call (strace's "errors" column) is shown beside its name."""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flipbench.env.peers import LIGHTTPD_CONF, NGINX_CONF  # noqa: E402
from flipbench.env.procfs import listening  # noqa: E402
from flipbench.env.site import page  # noqa: E402

MODELS = ("brisko", "briskofork", "briskothread", "filehaven")
PEERS = ("nginx-1w", "nginx-4w", "lighttpd", "busybox")
PAGE = "/bench.html"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_site(size):
    """The comparison's page: the same bytes, readable by the peers'
    unprivileged workers."""
    site = tempfile.mkdtemp(prefix="spr-site-")
    os.chmod(site, 0o755)
    path = os.path.join(site, "bench.html")
    with open(path, "wb") as f:
        f.write(page(size))
    os.chmod(path, 0o644)
    return site


def server_argv(name, bindir, site, port, work):
    """Command line of one server and the request loadgen sends it, as the
    comparison's web family has them."""
    page = os.path.join(site, "bench.html")
    http10 = ["--proto", "http10", "--path", PAGE, "--body-file", page]
    http11 = ["--proto", "http11", "--path", PAGE, "--body-file", page]
    if name in ("brisko", "briskofork", "briskothread"):
        return [os.path.join(bindir, name), str(port)], http10 + ["--line-ends", "crlf"]
    if name == "filehaven":
        return [os.path.join(bindir, name), str(port), site], http11 + ["--line-ends", "lf"]
    if name.startswith("nginx-"):
        workers = int(name[len("nginx-"):-1])
        d = os.path.join(work, name)
        os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=workers, d=d, site=site, port=port))
        extra = (http10 if workers == 1 else http11) + ["--line-ends", "crlf"]
        return [shutil.which("nginx") or "/usr/sbin/nginx", "-p", d, "-e", os.path.join(d, "error.log"),
                "-c", conf], extra
    if name == "lighttpd":
        d = os.path.join(work, name)
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(LIGHTTPD_CONF.format(d=d, site=site, port=port))
        return [shutil.which("lighttpd") or "/usr/sbin/lighttpd", "-D", "-f", conf], http10 + ["--line-ends", "crlf"]
    if name == "busybox":
        return [shutil.which("busybox"), "httpd", "-f", "-p", "127.0.0.1:%d" % port, "-h", site], http10
    raise SystemExit("unknown server %s (known: %s)" % (name, ", ".join(MODELS + PEERS)))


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


def one_run(name, a, site, work, count):
    port = free_port()
    argv, extra = server_argv(name, a.bin, site, port, work)
    out = os.path.join(work, "%s-%d.strace" % (name, count))
    log = open(os.path.join(work, "%s-%d.log" % (name, count)), "wb")
    tracer = subprocess.Popen(["taskset", "-c", a.server_cpus, "strace", "-c", "-f", "-o", out, "--"] + argv,
                              cwd=site, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                              start_new_session=True)
    result = None
    try:
        pid = traced_child(tracer.pid, argv)
        deadline = time.monotonic() + 20
        while not listening(port):
            if tracer.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("%s does not listen on port %d" % (name, port))
            time.sleep(0.02)
        if count > 0:
            lg = subprocess.run(["taskset", "-c", a.load_cpus, os.path.join(a.bin, "loadgen"), "--port", str(port),
                                 "--conns", "1", "--count", str(count), "--no-pin", "--json"] + extra,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            result = json.loads(lg.stdout.decode().strip().splitlines()[-1])
            if result["requests"] != count or result["errors_total"] != 0:
                raise RuntimeError("%s: %d of %d answers verified, %d errors" % (
                    name, result["requests"], count, result["errors_total"]))
        # briskofork's and busybox's last children end within moments.
        time.sleep(0.3)
        os.kill(pid, signal.SIGINT)
        tracer.wait(timeout=20)
    finally:
        if tracer.poll() is None:
            os.killpg(tracer.pid, signal.SIGKILL)
            tracer.wait()
        log.close()
    return parse_summary(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bin", default="build/release/bin", help="directory of the built programs")
    p.add_argument("--servers", default=",".join(MODELS + PEERS))
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--server-cpus", default="2,3")
    p.add_argument("--load-cpus", default="4,5")
    p.add_argument("--file-size", type=int, default=1024)
    a = p.parse_args()
    a.bin = os.path.abspath(a.bin)
    site = make_site(a.file_size)
    work = tempfile.mkdtemp(prefix="spr-work-")
    try:
        for name in a.servers.split(","):
            busy = one_run(name, a, site, work, a.count)
            idle = one_run(name, a, site, work, 0)
            per = {}
            for call, (n, err) in busy.items():
                per[call] = ((n - idle.get(call, (0, 0))[0]) / a.count, (err - idle.get(call, (0, 0))[1]) / a.count)
            total = sum(d for d, _ in per.values())
            # Calls made a few times a run (start-up work repeated, a timer)
            # are in the total but not listed.
            per = {c: de for c, de in per.items() if de[0] >= 0.05}
            parts = ", ".join("%s %.2g%s" % (c, d, " (%.2g failed)" % e if e >= 0.05 else "")
                              for c, (d, e) in sorted(per.items(), key=lambda kv: -kv[1][0]))
            print("%-13s %5.2f  %s" % (name, total, parts), flush=True)
    finally:
        shutil.rmtree(site, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
