#!/usr/bin/env python3
"""Runs the concurrency models side by side under the same load.

For each model the built server is started on a free loopback port with its
log going to a file, the load generator drives it at each concurrency level
(every answer verified), the server's processes are sampled from /proc while
it runs, and the server is stopped with Ctrl+C (SIGINT to its process group,
as the terminal sends it) and checked to have ended as it should. Reference
rows stand beside the models in the same run: the tool's own echo floor for
the toggle servers, nginx and busybox httpd for the web servers.

Prints one table per family, writes every figure to a CSV file and draws
charts with gnuplot (SVG and PNG). Leaves no server running, also when it is
interrupted. Python 3 standard library only.
"""

import argparse
import csv
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

CTRL_C_TEXT = "您按下了Ctrl+C终止了Web服务器"

# How each server is expected to end on Ctrl+C: "signal" (the default action
# of SIGINT), "message" (prints the Ctrl+C line and exits 0), or "any" (a
# reference server whose own way is not ours to check).
TOGGLE_MODELS = [
    ("flipiter", "iterative", "signal"),
    ("flipfork", "process per client", "signal"),
    ("flipthread", "thread per client", "signal"),
    ("flipcrew", "4 prethreaded workers, 16-slot line", "signal"),
    ("flipfleet", "thread pool of 4", "signal"),
]
BRISKO_MODELS = [
    ("brisko", "iterative", "message"),
    # The parent of briskofork has no handler: it ends by the signal, and
    # only children serving a request at that moment print the message.
    ("briskofork", "process per connection", "signal"),
    ("briskothread", "thread per connection", "message"),
]
ALL_FAMILIES = ["toggle", "toggle-long", "web", "cgi", "tallyfan"]
# The families whose servers fork or start threads per connection: a run of
# any of them shows the limits of those primitives.
SERVER_FAMILIES = ["toggle", "toggle-long", "web", "cgi"]

FAMILY_TITLES = {
    "toggle": "toggle service, short sessions (connect, {msgs} messages of {size} bytes in lock-step, close)",
    "toggle-long": "toggle service, long connections (each client keeps one connection for the whole run)",
    "web": "web servers, one request per connection for the same {file_size}-byte file",
    "cgi": "brisko CGI, one request per connection starting a small CGI program",
    "tallyfan": "tallyfan, parallel sum of 2^{log} integers",
}

CGI_ARGS = "bench=1&n=42"

# Rounds of each primitive that modelcost times (about half a second).
LIMIT_ROUNDS = 2000
# Idle connections held open to measure the memory each one costs.
IDLE_CONNS = 200
# filehaven's memory is read after this many requests and after this many
# more.
FILEHAVEN_FIRST = 10000
FILEHAVEN_THEN = 100000
# modelcost's figures and how the tables name them.
LIMIT_ROWS = [("fork_us", "fork() in the parent"), ("fork_exit_wait_us", "fork + exit + wait"),
              ("thread_create_join_us", "thread create + join")]

NGINX_CONF = """# Written by the comparison: loopback only, keep-alive off.
worker_processes {workers};
daemon off;
master_process on;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/tmp/body;
    proxy_temp_path {d}/tmp/proxy;
    fastcgi_temp_path {d}/tmp/fastcgi;
    uwsgi_temp_path {d}/tmp/uwsgi;
    scgi_temp_path {d}/tmp/scgi;
    types {{ text/html html; }}
    default_type text/html;
    keepalive_timeout 0;
    sendfile on;
    server_tokens off;
    server {{
        listen 127.0.0.1:{port};
        root {site};
    }}
}}
"""

# ---------------------------------------------------------------- processes

# Process groups of everything started and not yet known to be gone. Kept
# so that an interrupted run can end them all.
LIVE_GROUPS = set()
LIVE_LOCK = threading.Lock()
# The signals that end a run early (see main).
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def cpu_list(cpus):
    cpus = sorted(cpus)
    parts = []
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else "%d-%d" % (cpus[i], cpus[j]))
        i = j + 1
    return ",".join(parts)


def parse_cpu_list(text):
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            a, b = part.split("-", 1)
            cpus.update(range(int(a), int(b) + 1))
        else:
            cpus.add(int(part))
    return cpus


def spawn(argv, cpus, cwd=None, stdout=None, stderr=None):
    """Starts argv in a session of its own (so the terminal's Ctrl+C reaches
    only this script, which then stops everything itself), on the given
    CPUs."""

    def place():
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
        if cpus:
            os.sched_setaffinity(0, cpus)

    # An interrupt between the start of the program and its registration
    # would leave it running unseen by the clean-up, so the stop signals wait
    # until it is registered; the program itself starts with the mask as it
    # was.
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=stdout if stdout is not None else subprocess.DEVNULL,
                             stderr=stderr if stderr is not None else subprocess.DEVNULL,
                             start_new_session=True, preexec_fn=place)
        with LIVE_LOCK:
            LIVE_GROUPS.add(p.pid)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
    return p


def group_members(sid):
    """Processes of the session that spawn() made, leader included."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read().decode("latin-1")
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        # After the command: state, ppid, pgrp, session, ...
        if len(fields) > 3 and int(fields[3]) == sid:
            members.append((int(name), fields))
    return members


def group_alive(sid):
    return any(f[0] != "Z" for _, f in group_members(sid))


def kill_group(sid, sig=signal.SIGKILL):
    try:
        os.killpg(sid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def end_all_groups():
    with LIVE_LOCK:
        groups = list(LIVE_GROUPS)
    for sid in groups:
        kill_group(sid, signal.SIGINT)
    deadline = time.monotonic() + 2
    while groups and time.monotonic() < deadline:
        groups = [g for g in groups if group_alive(g)]
        time.sleep(0.05)
    for sid in groups:
        kill_group(sid, signal.SIGKILL)
    with LIVE_LOCK:
        LIVE_GROUPS.clear()


def finish(p, seconds):
    """Waits for a helper program started by spawn() and returns its
    output. One that overruns is killed; on an interrupt it stays registered,
    so the clean-up ends it."""
    try:
        out, err = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        kill_group(p.pid)
        p.communicate()
        with LIVE_LOCK:
            LIVE_GROUPS.discard(p.pid)
        raise RuntimeError("%s did not finish within %d s" % (os.path.basename(p.args[0]), seconds))
    with LIVE_LOCK:
        LIVE_GROUPS.discard(p.pid)
    return out, err


def free_port():
    """A free port below the ephemeral range, where no outgoing connection
    (the load generator makes many) can take it before the server binds it,
    and at most 60000, the highest that filehaven accepts."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    high = min(low, 60001) if low > 11000 else 60001
    for _ in range(1000):
        port = random.randrange(10000, high)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port between 10000 and %d" % (high - 1))


def listening(port):
    """True when some socket listens on port on loopback or every address;
    read from /proc so that no probe connection disturbs the server."""
    want = ":%04X" % port
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                cols = line.split()
                local, state = cols[1], cols[3]
                if state == "0A" and local.endswith(want) and local[:8] in ("0100007F", "00000000"):
                    return True
    except OSError:
        pass
    return False


def status_number(pid, key):
    """A number of /proc/PID/status ("VmRSS" in KiB, "Threads"), or None
    once the process has gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def rss_counted(pid):
    """The resident KiB of a process counted page by page (smaps_rollup),
    or None once it has gone."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Rss:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def read_smaps(pid):
    """The memory areas of a process from /proc/PID/smaps, in address order:
    start, end, permissions, name (the file or "[heap]", empty when
    anonymous) and resident KiB. None once the process has gone."""
    areas = []
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                cols = line.split(None, 5)
                if not cols:
                    continue
                if not cols[0].endswith(":"):
                    start, end = (int(x, 16) for x in cols[0].split("-"))
                    areas.append({"start": start, "end": end, "perms": cols[1],
                                  "name": cols[5].strip() if len(cols) > 5 else "", "rss_kib": 0})
                elif cols[0] == "Rss:" and areas:
                    areas[-1]["rss_kib"] = int(cols[1])
    except OSError:
        return None
    return areas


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


class Sampler:
    """Samples a server's session from /proc while the load runs: peak
    resident memory, threads, processes and open descriptors."""

    def __init__(self, sid, period=0.1):
        self.sid = sid
        self.period = period
        self.peak = {"rss_kib": 0, "threads": 0, "procs": 0, "fds": 0}
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.page_kib = os.sysconf("SC_PAGE_SIZE") // 1024

    def sample(self):
        rss = threads = procs = fds = 0
        for pid, fields in group_members(self.sid):
            if fields[0] == "Z":
                continue
            procs += 1
            # Fields after the command: num_threads is the 20th field of the
            # whole line, rss the 24th.
            threads += int(fields[17])
            rss += int(fields[21]) * self.page_kib
            try:
                fds += len(os.listdir("/proc/%d/fd" % pid))
            except OSError:
                pass
        for key, value in (("rss_kib", rss), ("threads", threads), ("procs", procs), ("fds", fds)):
            self.peak[key] = max(self.peak[key], value)

    def run(self):
        # The stop signals go to the main thread alone: a signal mask is a
        # thread's own, so spawn() keeping them waiting would not help while
        # this thread could still take one and interrupt the main thread
        # between starting a program and registering it.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        while not self.stop_flag.is_set():
            self.sample()
            self.stop_flag.wait(self.period)

    def __enter__(self):
        self.sample()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join()
        self.sample()


# ---------------------------------------------------------------- servers

class Server:
    """One running server (or reference server) with its log file."""

    def __init__(self, name, argv, stop_as, cwd, log_dir, cpus, prepare=None):
        self.name = name
        self.prepare = prepare
        self.argv = argv
        self.stop_as = stop_as
        self.cwd = cwd
        self.cpus = cpus
        self.log_path = os.path.join(log_dir, name + ".log")
        self.proc = None
        self.port = None

    def start(self, port):
        self.port = port
        if self.prepare:
            self.prepare(port)
        argv = [a.replace("{port}", str(port)) for a in self.argv]
        self.log = open(self.log_path, "wb")
        self.proc = spawn(argv, self.cpus, cwd=self.cwd, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return "ended at start with status %s: %s" % (self.proc.returncode, self.last_log_line())
            if listening(port):
                return None
            time.sleep(0.01)
        return "did not listen on port %d within 10 s" % port

    def last_log_line(self):
        try:
            with open(self.log_path, "rb") as f:
                text = f.read()[-400:].decode("utf-8", "replace").strip().splitlines()
            return text[-1] if text else "(no output)"
        except OSError:
            return "(no log)"

    def log_text(self, tail=65536):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(max(0, size - tail))
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        """Ctrl+C as the terminal sends it, to the whole process group;
        returns a note when the server did not end as it should."""
        notes = []
        sid = self.proc.pid
        kill_group(sid, signal.SIGINT)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            notes.append("did not end within 5 s of Ctrl+C (killed)")
            kill_group(sid, signal.SIGKILL)
            self.proc.wait()
        rc = self.proc.returncode
        # Children may take a moment to follow the leader.
        deadline = time.monotonic() + 2
        while group_alive(sid) and time.monotonic() < deadline:
            time.sleep(0.02)
        left = [pid for pid, f in group_members(sid) if f[0] != "Z"]
        if left:
            notes.append("left %d process%s running after Ctrl+C (killed)" % (len(left), "es" if len(left) > 1 else ""))
            kill_group(sid, signal.SIGKILL)
        with LIVE_LOCK:
            LIVE_GROUPS.discard(sid)
        self.log.close()
        if not notes:
            if self.stop_as == "signal" and rc != -signal.SIGINT:
                notes.append("ended with %s, expected the end by SIGINT" % describe_status(rc))
            elif self.stop_as == "message":
                if rc != 0:
                    notes.append("ended with %s, expected exit status 0" % describe_status(rc))
                elif CTRL_C_TEXT not in self.log_text():
                    notes.append("exit status 0 but no Ctrl+C message in its log")
        return notes


def describe_status(rc):
    if rc is None:
        return "no status"
    if rc < 0:
        try:
            return "signal %s" % signal.Signals(-rc).name
        except ValueError:
            return "signal %d" % -rc
    return "exit status %d" % rc


# ---------------------------------------------------------------- the run

class Run:
    def __init__(self, args):
        self.args = args
        self.rows = []          # dicts, one per measured level
        self.notes = {}         # family -> list of notes
        self.missing = {}       # family -> list of (model, why)
        self.done_runs = 0
        self.total_runs = 0
        self.started = time.monotonic()
        self.run_seconds = []   # wall time of each finished level
        self.bad = 0            # runs with errors or wrong stops
        self.limits = None      # modelcost's figures, when measured
        self.limits_why = "the limits need a server family in --families"
        self.limits_wanted = False
        self.memory = {}        # model -> figures of the memory step, or {"why": ...}
        self.targets = []

    # ---- progress

    def progress(self, family, model, level):
        self.done_runs += 1
        left_runs = self.total_runs - self.done_runs + 1
        if self.run_seconds:
            per = sum(self.run_seconds[-10:]) / len(self.run_seconds[-10:])
        else:
            per = self.args.duration + 0.4
        left = int(left_runs * per + 0.5)
        text = "[%3d/%d] %-11s %-13s %5s  about %d:%02d left" % (
            self.done_runs, self.total_runs, family, model, level, left // 60, left % 60)
        if sys.stderr.isatty():
            sys.stderr.write("\r\033[K" + text)
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()

    def clear_progress(self):
        if sys.stderr.isatty():
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()

    def note(self, family, text):
        self.notes.setdefault(family, []).append(text)

    # ---- load

    def loadgen(self, port, conns, extra, count=None):
        """One load generator run of --duration seconds, or of count
        requests in all when count is given; returns its JSON figures."""
        a = self.args
        argv = [os.path.join(a.bin, "loadgen"), "--port", str(port), "--conns", str(conns)]
        argv += ["--count", str(count)] if count else ["--duration", str(a.duration), "--warmup", str(a.warmup)]
        argv += ["--timeout", str(a.timeout), "--json"] + extra
        p = spawn(argv, self.loadgen_cpus, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # A counted run gets a generous bound: even a slow server does
        # thousands of requests per second.
        out, err = finish(p, (count / 500 if count else a.duration) + a.timeout + 30)
        if p.returncode != 0:
            raise RuntimeError("load generator failed: " + err.decode("utf-8", "replace").strip())
        return json.loads(out.decode().strip().splitlines()[-1])

    def measure(self, family, model, ref, server, levels, extra, kind):
        for level in levels:
            self.progress(family, model, level)
            t0 = time.monotonic()
            with Sampler(server.proc.pid) as s:
                r = self.loadgen(server.port, level, extra)
            self.run_seconds.append(time.monotonic() - t0)
            row = {
                "family": family, "model": model, "kind": kind, "reference": ref, "concurrency": level,
                "proto": r["proto"], "mode": r["mode"],
                "server_cpus": cpu_list(self.server_cpus) if self.server_cpus else "any",
                "loadgen_cpus": r["cpus"], "loadgen_threads": r["threads"],
                "seconds": r["seconds"], "requests": r["requests"], "rate": r["req_per_s"],
                "conn_rate": r["conn_per_s"], "bytes_out": r["bytes_out"], "bytes_in": r["bytes_in"],
                "errors_total": r["errors_total"], "unserved": r["unserved"],
                "loadgen_busy": r["loadgen_busy"],
                "peak_rss_kib": s.peak["rss_kib"], "peak_threads": s.peak["threads"],
                "peak_procs": s.peak["procs"], "peak_fds": s.peak["fds"],
            }
            for key, value in r["latency_us"].items():
                row[key + "_us"] = value
            for key, value in r["errors"].items():
                row["err_" + key] = value
            if r["errors_total"]:
                self.bad += 1
            self.rows.append(row)
            if server.proc.poll() is not None:
                # The stop check names how it ended; the levels left would
                # only measure refusals.
                self.note(family, "%s ended during the run; its last line: %s" % (model, server.last_log_line()))
                self.total_runs -= len(levels) - levels.index(level) - 1
                break

    def run_server(self, family, model, ref, argv, stop_as, levels, extra, kind, cwd=None, prepare=None):
        server = Server("%s-%s" % (family, model), argv, stop_as, cwd or self.out, self.log_dir,
                        self.server_cpus, prepare)
        why = server.start(free_port())
        if why is not None:
            # A port taken between choosing it and binding it: try once more.
            server.stop()
            server = Server("%s-%s" % (family, model), argv, stop_as, cwd or self.out, self.log_dir,
                            self.server_cpus, prepare)
            why = server.start(free_port())
        if why is not None:
            server.stop()
            self.note(family, "%s: %s (log %s)" % (model, why, server.log_path))
            self.missing.setdefault(family, []).append((model, "did not start"))
            self.bad += 1
            self.total_runs -= len(levels)
            return
        try:
            self.measure(family, model, ref, server, levels, extra, kind)
        except RuntimeError as e:
            self.note(family, "%s: %s" % (model, e))
            self.bad += 1
        finally:
            notes = server.stop()
        for n in notes:
            self.note(family, "%s: %s (log %s)" % (model, n, server.log_path))
            self.bad += 1
        for row in self.rows:
            if row["family"] == family and row["model"] == model:
                row["stop"] = "; ".join(notes) if notes else "ok"

    # ---- set-up

    def place(self):
        a = self.args
        allowed = sorted(os.sched_getaffinity(0))
        self.allowed_cpus = allowed
        if a.server_cpus or a.loadgen_cpus:
            self.server_cpus = parse_cpu_list(a.server_cpus) if a.server_cpus else set(allowed)
            self.loadgen_cpus = parse_cpu_list(a.loadgen_cpus) if a.loadgen_cpus else set(allowed)
            self.placement = "server on CPUs %s, load generator on CPUs %s (as asked)" % (
                cpu_list(self.server_cpus), cpu_list(self.loadgen_cpus))
        elif a.placement == "split" and len(allowed) >= 2:
            half = len(allowed) // 2
            self.server_cpus = set(allowed[:half])
            self.loadgen_cpus = set(allowed[half:])
            self.placement = "server on CPUs %s, load generator on CPUs %s (separate sets)" % (
                cpu_list(self.server_cpus), cpu_list(self.loadgen_cpus))
        elif a.placement == "shared" or (a.placement == "split" and len(allowed) < 2):
            self.server_cpus = set(allowed)
            self.loadgen_cpus = set(allowed)
            self.placement = "server and load generator share CPUs %s" % cpu_list(allowed)
        else:
            self.server_cpus = set()
            self.loadgen_cpus = set()
            self.placement = "no placement: the system schedules server and load generator freely"
        if self.loadgen_cpus:
            # The sampler and this script stay off the server's CPUs.
            os.sched_setaffinity(0, self.loadgen_cpus)

    def make_site(self):
        """The document root every web server serves: one small file and the
        CGI program, readable by everybody (nginx workers run as nobody)."""
        a = self.args
        self.site = tempfile.mkdtemp(prefix="compare-site-")
        os.chmod(self.site, 0o755)
        line = b"<p>flipworks comparison page: the same bytes for every server.</p>\n"
        body = b"<html><title>compare</title>\n"
        while len(body) < a.file_size:
            body += line
        body = body[:a.file_size]
        self.page_path = os.path.join(self.site, "bench.html")
        with open(self.page_path, "wb") as f:
            f.write(body)
        os.chmod(self.page_path, 0o644)
        self.cgi_response = None
        cgi = os.path.join(a.bin, "benchcgi")
        if os.path.exists(cgi):
            os.mkdir(os.path.join(self.site, "cgi-bin"), 0o755)
            shutil.copy(cgi, os.path.join(self.site, "cgi-bin", "benchcgi"))
            os.chmod(os.path.join(self.site, "cgi-bin", "benchcgi"), 0o755)
            # What the program writes for these arguments is what every
            # answer must carry after the server's two header lines.
            out = subprocess.run([cgi], input=CGI_ARGS.encode() + b"\0", stdout=subprocess.PIPE,
                                 check=True, timeout=10).stdout
            self.cgi_response = os.path.join(self.out, "cgi-response.bin")
            with open(self.cgi_response, "wb") as f:
                f.write(b"HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\n" + out)

    def nginx_server(self, workers):
        """nginx with a configuration of our own: loopback, the given number
        of workers, keep-alive off, the same document root. Returns its
        command line and the hook that writes the configuration once the
        port is known."""
        d = os.path.join(self.out, "nginx-%dw" % workers)
        os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
        conf = os.path.join(d, "nginx.conf")

        def prepare(port):
            with open(conf, "w") as f:
                f.write(NGINX_CONF.format(workers=workers, d=d, site=self.site, port=port))
        return [self.nginx, "-p", d, "-e", os.path.join(d, "error.log"), "-c", conf], prepare

    # ---- families

    def plan(self):
        """The rows to run, as (family, model, thunk) with the number of
        levels each takes, so the progress line can say what is left."""
        a = self.args
        todo = []

        def wanted(name):
            return not a.models or name in a.models

        def built(family, name):
            if os.path.exists(os.path.join(a.bin, name)):
                return True
            if wanted(name):
                self.missing.setdefault(family, []).append((name, "not built"))
            return False

        levels = a.levels
        for family in ("toggle", "toggle-long"):
            if family not in a.families:
                continue
            extra = ["--proto", "toggle", "--size", str(a.size)]
            extra += ["--keep-open"] if family == "toggle-long" else ["--msgs", str(a.msgs)]
            # As many threads as clients at the highest level, all made at
            # start: every client is served at once, at no cost per client.
            floor_threads = max(levels)
            if wanted("floor") and built(family, "echofloor"):
                todo.append((family, "floor", levels, (family, "floor", None,
                             [os.path.join(a.bin, "echofloor"), "{port}", str(floor_threads), "blocking"],
                             "signal", levels, extra, "reference")))
                self.note(family, "floor: the tool's own echo, the round trip's own cost: the same answers, no "
                          "log, a pool of %d thread%s made at start serving one client each on blocking calls"
                          % (floor_threads, "s" if floor_threads > 1 else ""))
            for name, what, stop_as in TOGGLE_MODELS:
                if wanted(name) and built(family, name):
                    todo.append((family, name, levels, (family, name, "floor",
                                 [os.path.join(a.bin, name), "{port}"], stop_as, levels, extra, "model")))

        if "web" in a.families:
            page = "/bench.html"
            http10 = ["--proto", "http10", "--path", page, "--body-file", self.page_path]
            http11 = ["--proto", "http11", "--path", page, "--body-file", self.page_path]
            refs = []
            if self.nginx and wanted("nginx-1w"):
                refs.append(("nginx-1w", self.nginx_server(1), http10 + ["--line-ends", "crlf"], "any"))
            if self.nginx and wanted("nginx-4w"):
                refs.append(("nginx-4w", self.nginx_server(4), http11 + ["--line-ends", "crlf"], "any"))
            if self.busybox and wanted("busybox"):
                refs.append(("busybox", ([self.busybox, "httpd", "-f", "-p", "127.0.0.1:{port}", "-h", self.site],
                                         None), http10, "any"))
            for name, (argv, prepare), extra, stop_as in refs:
                todo.append(("web", name, levels, ("web", name, None, argv, stop_as, levels, extra, "reference",
                                                   None, prepare)))
            fork_ref = "busybox" if self.busybox else "nginx-1w"
            for name, what, stop_as in BRISKO_MODELS:
                if wanted(name) and built("web", name):
                    ref = fork_ref if name == "briskofork" else "nginx-1w"
                    todo.append(("web", name, levels, ("web", name, ref, [os.path.join(a.bin, name), "{port}"],
                                 stop_as, levels, http10 + ["--line-ends", "crlf"], "model", self.site)))
            if wanted("filehaven") and built("web", "filehaven"):
                todo.append(("web", "filehaven", levels, ("web", "filehaven", "nginx-4w",
                             [os.path.join(a.bin, "filehaven"), "{port}", self.site], "message", levels,
                             http11 + ["--line-ends", "lf"], "model")))
            if not self.nginx:
                self.note("web", "nginx is not installed (apt-get install nginx): its reference rows are skipped")
            if not self.busybox:
                self.note("web", "busybox is not installed (apt-get install busybox): the fork model is "
                          "compared with nginx-1w instead")

        if "cgi" in a.families:
            if self.cgi_response is None:
                self.note("cgi", "benchcgi is not built: the CGI rows are skipped")
            else:
                path = "/cgi-bin/benchcgi?" + CGI_ARGS
                extra = ["--proto", "http10", "--path", path, "--response-file", self.cgi_response]
                for name, what, stop_as in BRISKO_MODELS:
                    if wanted(name) and built("cgi", name):
                        todo.append(("cgi", name, levels, ("cgi", name, "brisko" if name != "brisko" else None,
                                     [os.path.join(a.bin, name), "{port}"], stop_as, levels, extra, "model",
                                     self.site)))
        return todo

    def run_tallyfan(self):
        a = self.args
        prog = os.path.join(a.bin, "tallyfan")
        if not os.path.exists(prog):
            self.missing.setdefault("tallyfan", []).append(("tallyfan", "not built"))
            return
        ref = os.path.join(a.bin, "tallyfan_omp")
        have_ref = os.path.exists(ref)
        base = base_ref = None
        for n in a.tallyfan_threads:
            self.progress("tallyfan", "tallyfan", n)
            t0 = time.monotonic()
            best, why, best_ref, why_ref = self.time_sums(prog, ref if have_ref else None, n)
            self.run_seconds.append(time.monotonic() - t0)
            if why:
                self.note("tallyfan", "%d threads: %s" % (n, why))
                self.bad += 1
            if why_ref:
                self.note("tallyfan", "tallyfan_omp with %d threads: %s" % (n, why_ref))
            if base is None and best:
                base = best
            if base_ref is None and best_ref:
                base_ref = best_ref
            row = {"family": "tallyfan", "model": "tallyfan", "kind": "model", "concurrency": n,
                   "seconds": best or "", "rate": (2 ** a.tallyfan_log) / best if best else 0,
                   "speedup": base / best if best and base else "",
                   "errors_total": 1 if why else 0, "stop": "ok",
                   "server_cpus": "all", "loadgen_cpus": "",
                   "ref_seconds": best_ref or "",
                   "ref_speedup": base_ref / best_ref if best_ref and base_ref else "",
                   "ratio": best_ref / best if best_ref and best else "",
                   "ratio_to": "tallyfan_omp" if best_ref and best else ""}
            self.rows.append(row)
        self.note("tallyfan", "best of %d runs per thread count, on all CPUs; speed-up against 1 thread"
                  % a.tallyfan_repeats + ("; ratio: the OpenMP reference's time over tallyfan's (above 1: "
                                          "tallyfan is faster)" if have_ref else ""))
        if not have_ref:
            self.note("tallyfan", "the OpenMP reference (tallyfan_omp) is not built: no ratio column")

    def time_sums(self, prog, ref, n):
        """Best times of prog and ref (when given) with n threads; the two
        take turns, so a slow moment of the machine hits both alike."""
        a = self.args
        best = {prog: None, ref: None}
        why = {prog: "", ref: ""}
        for _ in range(a.tallyfan_repeats):
            for exe in (prog, ref):
                if exe is None or why[exe]:
                    continue
                # tallyfan is no server: it gets every CPU this script may use.
                p = spawn([exe, str(n), str(a.tallyfan_log)], set(os.sched_getaffinity(0)) | self.server_cpus,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                out, _ = finish(p, 300)
                text = out.decode("utf-8", "replace")
                m = re.search(r"Time taken: ([0-9.]+) seconds", text)
                if p.returncode != 0 or "Correct result" not in text or not m:
                    why[exe] = "unexpected output (status %s): %s" % (p.returncode, text.strip()[:200])
                    best[exe] = None
                    continue
                t = float(m.group(1))
                best[exe] = t if best[exe] is None else min(best[exe], t)
        return best[prog], why[prog], best[ref], why[ref]

    # ---- limits and memory

    def run_limits(self):
        """The cost of fork, fork + exit + wait and thread create + join on
        the server CPUs, measured by modelcost: the rates the models' own
        primitives allow."""
        a = self.args
        prog = os.path.join(a.bin, "modelcost")
        self.limits = None
        if not os.path.exists(prog):
            self.limits_why = "modelcost is not built"
            return
        self.progress("limits", "modelcost", LIMIT_ROUNDS)
        t0 = time.monotonic()
        p = spawn([prog, str(LIMIT_ROUNDS)], self.server_cpus, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            out, err = finish(p, 120)
        except RuntimeError as e:
            self.limits_why = str(e)
            self.bad += 1
            return
        self.run_seconds.append(time.monotonic() - t0)
        try:
            if p.returncode != 0:
                raise ValueError(err.decode("utf-8", "replace").strip())
            self.limits = json.loads(out.decode().strip().splitlines()[-1])
        except (ValueError, IndexError) as e:
            self.limits_why = "modelcost failed: %s" % (e or "no output")
            self.bad += 1

    def memory_plan(self):
        """The memory measurements of this run, as (model, family, thunk)."""
        a = self.args
        jobs = []

        def ready(name):
            return (not a.models or name in a.models) and os.path.exists(os.path.join(a.bin, name))
        if "web" in a.families and ready("briskothread"):
            jobs.append(("briskothread", "web", lambda: self.idle_memory(
                "briskothread", [os.path.join(a.bin, "briskothread"), "{port}"], "message", self.site)))
        if ("toggle" in a.families or "toggle-long" in a.families) and ready("flipthread"):
            jobs.append(("flipthread", "toggle", lambda: self.idle_memory(
                "flipthread", [os.path.join(a.bin, "flipthread"), "{port}"], "signal", self.out)))
        if "web" in a.families and ready("filehaven"):
            jobs.append(("filehaven", "web", self.filehaven_memory))
        return jobs

    def memory_server(self, model, argv, stop_as, cwd):
        server = Server("memory-" + model, argv, stop_as, cwd, self.log_dir, self.server_cpus)
        why = server.start(free_port())
        if why is not None:
            server.stop()
            raise RuntimeError(why)
        return server

    @staticmethod
    def wait_threads(pid, done, seconds=10):
        """Waits, at most seconds, until done(number of threads of pid)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            n = status_number(pid, "Threads")
            if n is None or done(n):
                return
            time.sleep(0.01)

    def idle_memory(self, model, argv, stop_as, cwd):
        """Resident memory per idle connection, and where it lies: one
        connection made and closed first (so one-off costs are paid), then
        IDLE_CONNS connections that send nothing."""
        server = self.memory_server(model, argv, stop_as, cwd)
        pid = server.proc.pid
        socks = []
        try:
            threads0 = status_number(pid, "Threads")
            if threads0 is None:
                raise RuntimeError("ended at start; its last line: %s" % server.last_log_line())
            # The first connection stays open until its thread is there, so
            # the thread has run when the count is back after the close.
            first = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            self.wait_threads(pid, lambda n: n > threads0)
            first.close()
            self.wait_threads(pid, lambda n: n == threads0)
            rss0 = status_number(pid, "VmRSS")
            areas0 = read_smaps(pid)
            for _ in range(IDLE_CONNS):
                socks.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
            self.wait_threads(pid, lambda n: n >= threads0 + IDLE_CONNS)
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

    def filehaven_memory(self):
        """filehaven's resident memory after a first and after a hundred
        thousand further requests of the web load."""
        a = self.args
        server = self.memory_server("filehaven", [os.path.join(a.bin, "filehaven"), "{port}", self.site],
                                    "message", self.out)
        extra = ["--proto", "http11", "--path", "/bench.html", "--body-file", self.page_path, "--line-ends", "lf"]
        figures = {}
        errors = 0
        try:
            for label, count in (("first", FILEHAVEN_FIRST), ("then", FILEHAVEN_THEN)):
                r = self.loadgen(server.port, 64, extra, count=count)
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

    def run_memory(self, jobs):
        self.memory = {}
        for model, family, job in jobs:
            self.progress("memory", model, IDLE_CONNS if model != "filehaven" else "110k")
            t0 = time.monotonic()
            try:
                m = job()
            except (RuntimeError, OSError) as e:
                self.memory[model] = {"why": "%s" % e}
                self.bad += 1
                continue
            finally:
                self.run_seconds.append(time.monotonic() - t0)
            for n in m["stop"]:
                self.note("memory", "%s: %s" % (model, n))
                self.bad += 1
            if m.get("errors"):
                self.note("memory", "%s: %d errors in the load" % (model, m["errors"]))
                self.bad += 1
            self.memory[model] = m

    def go(self):
        a = self.args
        self.out = os.path.abspath(a.out)
        os.makedirs(self.out, exist_ok=True)
        self.log_dir = os.path.join(self.out, "logs")
        os.makedirs(self.log_dir, exist_ok=True)
        self.place()
        self.nginx = shutil.which("nginx") or (os.path.exists("/usr/sbin/nginx") and "/usr/sbin/nginx") or None
        self.busybox = shutil.which("busybox")
        if self.busybox:
            probe = subprocess.run([self.busybox, "httpd", "--help"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
            if b"applet not found" in probe.stderr:
                self.busybox = None
        if not os.path.exists(os.path.join(a.bin, "loadgen")):
            sys.exit("compare: %s has no loadgen; build the release preset first" % a.bin)
        self.make_site()
        todo = self.plan()
        memory_jobs = self.memory_plan()
        self.limits_wanted = any(f in a.families for f in SERVER_FAMILIES)
        self.total_runs = sum(len(levels) for _, _, levels, _ in todo) + len(memory_jobs) + self.limits_wanted
        self.tallyfan_wanted = "tallyfan" in a.families and (not a.models or "tallyfan" in a.models)
        if self.tallyfan_wanted and os.path.exists(os.path.join(a.bin, "tallyfan")):
            self.total_runs += len(a.tallyfan_threads)
        print("placement: " + self.placement, flush=True)
        # The primitives are timed first, on CPUs no load has warmed or
        # disturbed yet.
        if self.limits_wanted:
            self.run_limits()
        for family, model, levels, job in todo:
            self.run_server(*job)
        self.run_memory(memory_jobs)
        if self.tallyfan_wanted:
            self.run_tallyfan()
        self.clear_progress()
        self.ratios()
        self.targets = self.check_targets()

    def ratios(self):
        by_key = {}
        for r in self.rows:
            if r["family"] != "tallyfan":
                by_key[(r["family"], r["model"], r["concurrency"])] = r
        for r in self.rows:
            if r["family"] == "tallyfan":
                continue
            ref = r.get("reference")
            base = by_key.get((r["family"], ref, r["concurrency"])) if ref else None
            if base and base["rate"] > 0:
                r["ratio"] = r["rate"] / base["rate"]
                r["ratio_to"] = ref
            else:
                r["ratio"] = ""
                r["ratio_to"] = ref or ""

    # ---- targets

    def absent(self, family, model, level=None):
        """Why this run has no row of model (at level clients) in family."""
        a = self.args
        if family not in a.families:
            return "needs the %s family in --families" % family
        if a.models and model not in a.models:
            return "needs %s in --models" % model
        if model.startswith("nginx") and not self.nginx:
            return "nginx is not installed"
        if model == "busybox" and not self.busybox:
            return "busybox httpd is not installed"
        prog = "echofloor" if model == "floor" else model
        for m, why in self.missing.get(family, []):
            if m == prog:
                return "%s %s" % (prog, why)
        if level is not None and level not in a.levels:
            return "needs level %d in --levels" % level
        return "no %s row%s: see the notes" % (model, " at %d clients" % level if level else "")

    def rate_row(self, family, model, level):
        """The row of model at level and None, or None and why it is
        missing."""
        for r in self.rows:
            if r["family"] == family and r["model"] == model and r["concurrency"] == level:
                if r["rate"] <= 0:
                    return None, "%s at %d clients had no right answer" % (model, level)
                return r, None
        return None, self.absent(family, model, level)

    def check_targets(self):
        """Every performance target with this run's figures, its reference
        or limit from the same run, the ratio and the verdict."""
        a = self.args
        targets = []

        def add(family, text, goal, figure=None, figure_text="", ref=None, ref_text="", why=None, fault=None,
                at_most=False):
            t = {"families": (family,) if isinstance(family, str) else family, "target": text, "goal": goal,
                 "at_most": at_most, "figure": figure, "figure_text": figure_text, "reference": ref,
                 "reference_text": ref_text, "ratio": None}
            if why is None and figure is not None and ref:
                t["ratio"] = figure / ref
                # Judged on the ratio as printed, so the verdict never
                # contradicts the figures beside it.
                shown = round(t["ratio"], 2)
                met = shown <= goal if at_most else shown >= goal
                t["verdict"] = "not met (%s)" % fault if fault else ("met" if met else "not met")
            else:
                t["verdict"] = "not measured (%s)" % (why or "no figure")
            targets.append(t)

        def errors(r):
            return "%d errors" % r["errors_total"] if r["errors_total"] else None

        def versus(family, model, level, ref_model, goal, unit):
            what = "%s, %d client%s ≥ %.1f × %s" % (model, level, "s" if level > 1 else "", goal, ref_model)
            r, why = self.rate_row(family, model, level)
            base, why_ref = self.rate_row(family, ref_model, level)
            if why or why_ref:
                return add(family, what, goal, why=why or why_ref)
            if base["errors_total"]:
                return add(family, what, goal, why="errors in the %s row" % ref_model)
            add(family, what, goal, r["rate"], "%s %s" % (human_rate(r["rate"]), unit), base["rate"],
                "%s %s" % (ref_model, human_rate(base["rate"])), fault=errors(r))

        versus("web", "briskothread", 64, "nginx-1w", 1.0, "req/s")
        versus("web", "filehaven", 64, "nginx-4w", 1.0, "req/s")
        versus("web", "brisko", 1, "nginx-1w", 1.0, "req/s")
        versus("web", "briskofork", 64, "busybox", 1.0, "req/s")
        for key, name in (("fork_us", "fork() alone"), ("fork_exit_wait_us", "fork+exit+wait")):
            what = "briskofork, 64 clients ≥ 0.8 × what %s allows" % name
            r, why = self.rate_row("web", "briskofork", 64)
            if why is None and self.limits is None:
                why = self.limits_why
            if why:
                add("web", what, 0.8, why=why)
                continue
            us = self.limits[key]["mean"]
            add("web", what, 0.8, r["rate"], "%s req/s" % human_rate(r["rate"]), 1e6 / us,
                "1/%.1f µs = %s/s" % (us, human_rate(1e6 / us)), fault=errors(r))

        cores = min(len(self.server_cpus) if self.server_cpus else len(self.allowed_cpus), 64)
        for name, _, _ in TOGGLE_MODELS:
            versus("toggle-long", name, 1, "floor", 0.9, "msg/s")
        floor, why_floor = self.rate_row("toggle-long", "floor", 1)
        for name, times, why_times in (("flipthread", cores, "cores in use"), ("flipfork", cores, "cores in use"),
                                       ("flipcrew", 4, "workers"), ("flipfleet", 4, "workers")):
            what = "%s, 64 clients ≥ 0.9 × floor(1) × %d (%s)" % (name, times, why_times)
            r, why = self.rate_row("toggle-long", name, 64)
            why = why or (None if floor else "the floor at 1 client: " + why_floor)
            if why is None and floor["errors_total"]:
                why = "errors in the floor row"
            if why:
                add("toggle-long", what, 0.9, why=why)
                continue
            add("toggle-long", what, 0.9, r["rate"], "%s msg/s" % human_rate(r["rate"]), floor["rate"] * times,
                "floor %s × %d = %s" % (human_rate(floor["rate"]), times, human_rate(floor["rate"] * times)),
                fault=errors(r))

        measured = {}
        for r in self.rows:
            if r["family"] == "tallyfan":
                measured[r["concurrency"]] = r
        for n in sorted(set(a.tallyfan_threads) | {1, 2, 4, 8, 16}):
            what = "tallyfan, %d thread%s ≥ 1.0 × tallyfan_omp" % (n, "s" if n > 1 else "")
            r = measured.get(n)
            if r is None:
                why = self.absent("tallyfan", "tallyfan")
                if "tallyfan" in a.families and (not a.models or "tallyfan" in a.models) and \
                        not self.missing.get("tallyfan"):
                    why = "needs %d in --tallyfan-threads" % n
                add("tallyfan", what, 1.0, why=why)
            elif not r["seconds"]:
                add("tallyfan", what, 1.0, why="tallyfan failed: see the notes")
            elif not r.get("ref_seconds"):
                why = "tallyfan_omp is not built" if not os.path.exists(os.path.join(a.bin, "tallyfan_omp")) \
                    else "tallyfan_omp failed: see the notes"
                add("tallyfan", what, 1.0, why=why)
            else:
                # The ratio of times, the other way round: a faster sum is
                # the higher figure.
                add("tallyfan", what, 1.0, 1 / r["seconds"], "%.4f s" % r["seconds"], 1 / r["ref_seconds"],
                    "tallyfan_omp %.4f s" % r["ref_seconds"])

        for model, family in (("briskothread", "web"), ("flipthread", ("toggle", "toggle-long"))):
            what = "%s, RSS per idle conn ≤ its stack's pages" % model
            m = self.memory.get(model)
            if m is None:
                families = (family,) if isinstance(family, str) else family
                fam = next((f for f in families if f in a.families), families[0])
                add(family, what, 1.0, why=self.absent(fam, model), at_most=True)
            elif "why" in m:
                add(family, what, 1.0, why=m["why"], at_most=True)
            elif m["stacks_kib"] <= 0:
                add(family, what, 1.0, why="no growth of the thread stacks was seen", at_most=True)
            else:
                fault = None
                if m["threads_added"] < m["conns"]:
                    fault = "only %d of %d connections got a thread" % (m["threads_added"], m["conns"])
                growth = m["rss_after_kib"] - m["rss_before_kib"]
                per, stacks = growth / m["conns"], m["stacks_kib"] / m["conns"]
                add(family, what, 1.0, per, "%.1f KiB/conn" % per, stacks, "stacks %.1f KiB/conn" % stacks,
                    fault=fault, at_most=True)
        what = "filehaven, RSS flat over 100,000 requests"
        m = self.memory.get("filehaven")
        if m is None:
            add("web", what, 1.0, why=self.absent("web", "filehaven"), at_most=True)
        elif "why" in m:
            add("web", what, 1.0, why=m["why"], at_most=True)
        else:
            add("web", what, 1.0, m["rss_then_kib"],
                "%d KiB at %dk" % (m["rss_then_kib"], m["requests_then"] // 1000), m["rss_first_kib"],
                "%d KiB at %dk" % (m["rss_first_kib"], m["requests_first"] // 1000),
                fault="%d errors" % m["errors"] if m["errors"] else None, at_most=True)
        return targets

    # ---- output

    def print_tables(self):
        a = self.args
        fmt = dict(msgs=a.msgs, size=a.size, file_size=a.file_size, log=a.tallyfan_log)
        for family in ALL_FAMILIES:
            rows = [r for r in self.rows if r["family"] == family]
            missing = self.missing.get(family, [])
            notes = self.notes.get(family, [])
            if family not in a.families or (not rows and not missing and not notes):
                continue
            print()
            print("== " + FAMILY_TITLES[family].format(**fmt))
            if family == "tallyfan":
                self.print_tallyfan(rows)
            else:
                self.print_family(family, rows)
            for model, why in missing:
                print("   %-13s %s" % (model, why))
            for n in notes:
                print("   note: " + n)

    def print_family(self, family, rows):
        unit = "msg/s" if family.startswith("toggle") else "req/s"
        head = "   %-13s %5s %10s %9s %9s  %-18s %9s %9s %5s  %s" % (
            "model", "conc", unit, "p50", "p99", "errors", "peak RSS", "thr/proc", "fds", "ratio")
        print(head)
        print("   " + "-" * (len(head) - 3))
        models = []
        for r in rows:
            if r["model"] not in models:
                models.append(r["model"])
        for m in models:
            for r in (x for x in rows if x["model"] == m):
                errors = str(r["errors_total"])
                if r["errors_total"]:
                    kinds = [(k[4:], v) for k, v in r.items() if k.startswith("err_") and v]
                    errors = "%d: %s" % (r["errors_total"], ", ".join("%s %d" % kv for kv in kinds))
                if r.get("unserved"):
                    errors += " (%d waiting)" % r["unserved"]
                ratio = "%.2f× %s" % (r["ratio"], r["ratio_to"]) if r.get("ratio") != "" else ""
                if r["kind"] == "reference":
                    ratio = "reference"
                busy = " gen busy" if r.get("loadgen_busy", 0) > 0.9 else ""
                print("   %-13s %5d %10s %9s %9s  %-18s %9s %9s %5d  %s%s" % (
                    m, r["concurrency"], human_rate(r["rate"]), human_us(r["p50_us"]), human_us(r["p99_us"]),
                    errors, human_kib(r["peak_rss_kib"]), "%d/%d" % (r["peak_threads"], r["peak_procs"]),
                    r["peak_fds"], ratio, busy))

    def print_tallyfan(self, rows):
        if not rows:
            return
        head = "   %-8s %12s %9s %11s %14s %9s  %s" % ("threads", "time", "speed-up", "efficiency", "OpenMP time",
                                                    "speed-up", "ratio")
        print(head)
        print("   " + "-" * (len(head) - 3))
        for r in rows:
            if not r["seconds"]:
                print("   %-8d %12s" % (r["concurrency"], "failed"))
                continue
            ref = ("%12.4f s %8.2f×" % (r["ref_seconds"], r["ref_speedup"])) if r.get("ref_seconds") else ""
            ratio = "%.2f× tallyfan_omp" % r["ratio"] if r.get("ratio") else ""
            print("   %-8d %10.4f s %8.2f× %10.0f %% %24s  %s" % (
                r["concurrency"], r["seconds"], r["speedup"], 100 * r["speedup"] / r["concurrency"], ref, ratio))

    def print_limits(self):
        if not self.limits_wanted:
            return
        print()
        where = "the server CPUs %s" % cpu_list(self.server_cpus) if self.server_cpus else "any CPU"
        if self.limits is None:
            print("== limits of the models' own primitives: not measured (%s)" % self.limits_why)
            return
        m = self.limits
        print("== limits of the models' own primitives, %d rounds each one after another on %s (modelcost)"
              % (m["rounds"], where))
        head = "   %-22s %10s %10s  %s" % ("primitive", "mean", "median", "rate it allows")
        print(head)
        print("   " + "-" * (len(head) - 3))
        for key, name in LIMIT_ROWS:
            print("   %-22s %10s %10s  %s/s" % (name, "%.1f µs" % m[key]["mean"], "%.1f µs" % m[key]["median"],
                                              human_rate(1e6 / m[key]["mean"])))
        print_note("the rate is 1/mean, what a stream of them one after another reaches; the forking process "
                   "was %d KiB resident with %d memory areas (fork copies the areas and their page tables)"
                   % (m["vm_rss_kib"], m["memory_areas"]))

    def print_memory(self):
        if not self.memory:
            return
        page = os.sysconf("SC_PAGE_SIZE") / 1024
        print()
        idle = [(k, m) for k, m in self.memory.items() if k != "filehaven"]
        if idle:
            print("== memory per idle connection (%d connections that send nothing, VmRSS and smaps before and "
                  "after)" % IDLE_CONNS)
            head = "   %-13s %9s %9s  %-21s %-21s %9s %9s %9s  %s" % (
                "server", "VmRSS", "after", "per connection", "in thread stacks", "arenas", "heap", "other",
                "stacks")
            print(head)
            print("   " + "-" * (len(head) - 3))
        for model, m in idle:
            if "why" in m:
                print("   %-13s not measured (%s)" % (model, m["why"]))
                continue
            n = m["conns"]
            per = (m["rss_after_kib"] - m["rss_before_kib"]) / n
            print("   %-13s %9s %9s  %-21s %-21s %9s %9s %9s  %d of %d KiB, %d arenas" % (
                model, human_kib(m["vmrss_before_kib"]), human_kib(m["vmrss_after_kib"]),
                "%.1f KiB (%.1f pages)" % (per, per / page),
                "%.1f KiB (%.1f pages)" % (m["stacks_kib"] / n, m["stacks_kib"] / n / page),
                "%.1f KiB" % (m["arenas_kib"] / n), "%.1f KiB" % (m["heap_kib"] / n),
                "%.1f KiB" % (m["other_kib"] / n), m["stacks"], m["stack_size_kib"], m["arenas"]))
        if idle:
            print_note("VmRSS before the idle connections and with them; per connection: the growth of the "
                       "resident pages counted in smaps (VmRSS is kept in per-CPU batches and may lag), split into "
                       "thread stacks, malloc's thread arenas, the main heap and the rest; stacks: their number and "
                       "size with the guard")
        m = self.memory.get("filehaven")
        if m is not None:
            print()
            print("== filehaven's memory over the web load (64 clients)")
            if "why" in m:
                print("   not measured (%s)" % m["why"])
            else:
                print("   VmRSS after %d requests: %d KiB; after %d: %d KiB; difference %+d KiB" % (
                    m["requests_first"], m["vmrss_first_kib"], m["requests_then"], m["vmrss_then_kib"],
                    m["vmrss_then_kib"] - m["vmrss_first_kib"]))
                print("   resident pages counted (smaps): %d KiB and %d KiB; difference %+d KiB" % (
                    m["rss_first_kib"], m["rss_then_kib"], m["growth_kib"]))
        for n in self.notes.get("memory", []):
            print("   note: " + n)

    def print_targets(self):
        a = self.args
        shown = [t for t in self.targets if any(f in a.families for f in t["families"])]
        # A target that more than one family can measure is named by its
        # last one.
        left = sorted({t["families"][-1] for t in self.targets if t not in shown})
        if not shown:
            return
        print()
        print("== targets: each figure of this run against its reference or limit in the same run")
        cells = [("target", "measured", "reference / limit", "ratio", "goal", "verdict")]
        for t in shown:
            cells.append((t["target"], t["figure_text"] or "-", t["reference_text"] or "-",
                          "%.2f" % t["ratio"] if t["ratio"] is not None else "-",
                          ("≤ %.2f" if t["at_most"] else "≥ %.1f") % t["goal"], t["verdict"]))
        widths = [max(len(c[i]) for c in cells) for i in range(5)]
        fmt = "   %%-%ds  %%-%ds  %%-%ds  %%%ds  %%%ds  %%s" % tuple(widths)
        print(fmt % cells[0])
        print("   " + "-" * (sum(widths) + 10 + len("verdict")))
        for c in cells[1:]:
            print(fmt % c)
        print_note("ratio: the measured figure over the reference or limit (tallyfan: tallyfan_omp's time over "
                   "tallyfan's; per idle connection: the RSS growth over the stacks' growth; filehaven: RSS at the "
                   "end over RSS after the first requests), judged as printed against the goal")
        if left:
            print_note("left out: the targets of %s, not in this run's --families" % ", ".join(left))

    def write_csv(self):
        path = os.path.join(self.out, "results.csv")
        keys = ["family", "model", "kind", "reference", "concurrency", "proto", "mode", "server_cpus",
                "loadgen_cpus", "loadgen_threads", "seconds", "requests", "rate", "conn_rate", "mean_us", "p50_us",
                "p90_us", "p99_us", "p999_us", "max_us", "errors_total"]
        keys += ["err_" + k for k in ("refused", "reset", "wrong_byte", "short_body", "long_body", "bad_status",
                                       "bad_header", "timeout", "connect")]
        keys += ["unserved", "bytes_out", "bytes_in", "peak_rss_kib", "peak_threads", "peak_procs", "peak_fds",
                 "loadgen_busy", "ratio", "ratio_to", "speedup", "ref_seconds", "ref_speedup", "stop"]
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
            w.writeheader()
            for r in self.rows:
                w.writerow({k: fmt_csv(r.get(k, "")) for k in keys})
        return path

    def write_targets_csv(self):
        """targets.csv: every target of the families in this run; limits.csv
        when the primitives were timed."""
        a = self.args
        path = os.path.join(self.out, "targets.csv")
        keys = ["target", "figure", "figure_text", "reference", "reference_text", "ratio", "goal", "verdict"]
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
            w.writeheader()
            for t in self.targets:
                if any(fam in a.families for fam in t["families"]):
                    row = {k: fmt_csv(t[k]) if t[k] is not None else "" for k in keys}
                    row["goal"] = ("<= %.2f" if t["at_most"] else ">= %.1f") % t["goal"]
                    w.writerow(row)
        paths = [path]
        if self.limits:
            path = os.path.join(self.out, "limits.csv")
            with open(path, "w", newline="") as f:
                w = csv.writer(f)
                w.writerow(["primitive", "mean_us", "median_us", "rate_per_s", "rounds", "server_cpus",
                            "vm_rss_kib", "memory_areas"])
                for key, name in LIMIT_ROWS:
                    m = self.limits
                    w.writerow([name, m[key]["mean"], m[key]["median"], fmt_csv(1e6 / m[key]["mean"]),
                                m["rounds"], cpu_list(self.server_cpus) if self.server_cpus else "any",
                                m["vm_rss_kib"], m["memory_areas"]])
            paths.append(path)
        return paths

    def charts(self):
        """Writes the gnuplot data and scripts and renders SVG and PNG."""
        gnuplot = shutil.which("gnuplot")
        if not gnuplot or self.args.no_charts:
            return [], ("gnuplot is not installed (apt-get install gnuplot): no charts drawn"
                        if not gnuplot else None)
        out = []
        png_term = "pngcairo" if self.has_terminal(gnuplot, "pngcairo") else "png"
        jobs = []
        for family in ("toggle", "toggle-long", "web", "cgi"):
            rows = [r for r in self.rows if r["family"] == family]
            if not rows:
                continue
            models = []
            for r in rows:
                if r["model"] not in models:
                    models.append(r["model"])
            levels = sorted({r["concurrency"] for r in rows})
            dat = os.path.join(self.out, "%s.dat" % family)
            with open(dat, "w") as f:
                f.write("# concurrency " + " ".join(models) + " (rate, then p99 in us, per model)\n")
                for lv in levels:
                    cells = [str(lv)]
                    for key in ("rate", "p99_us"):
                        for m in models:
                            hit = [r for r in rows if r["model"] == m and r["concurrency"] == lv]
                            cells.append("%.3f" % hit[0][key] if hit and not hit[0]["errors_total"] else "NaN")
                    f.write(" ".join(cells) + "\n")
            unit = "messages/s" if family.startswith("toggle") else "requests/s"
            for what, col0, ylabel in (("throughput", 2, unit), ("p99", 2 + len(models), "p99 latency (µs)")):
                refs = {r["model"] for r in rows if r["kind"] == "reference"}
                # Reference rows are drawn dashed, so the models stand out.
                plots = ", ".join("'%s' using 1:%d with linespoints lw 2%s title '%s'" % (
                    dat, col0 + i, " dt 2" if m in refs else "", m) for i, m in enumerate(models))
                base = os.path.join(self.out, "%s-%s" % (family, what))
                title = "%s: %s against concurrency" % (family, what)
                jobs.append((base, title, "concurrent clients", ylabel, plots, True))
        tf = [r for r in self.rows if r["family"] == "tallyfan" and r.get("seconds")]
        if tf:
            dat = os.path.join(self.out, "tallyfan.dat")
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
            jobs.append((os.path.join(self.out, "tallyfan-speedup"), "tallyfan: speed-up against threads",
                         "threads", "speed-up over 1 thread", plots, False))
        for base, title, xlabel, ylabel, plots, logx in jobs:
            script = base + ".gp"
            with open(script, "w") as f:
                f.write("set title '%s'\nset xlabel '%s'\nset ylabel '%s'\nset grid\nset key outside right\n"
                        "set datafile missing 'NaN'\nset yrange [0:*]\n" % (title, xlabel, ylabel))
                f.write("set logscale x 2\n" if logx else "set logscale x 2\nset logscale y 2\nset yrange [*:*]\n")
                f.write("set terminal svg size 960,540 dynamic font 'sans,11'\nset output '%s.svg'\nplot %s\n"
                        % (base, plots))
                f.write("set terminal %s size 960,540\nset output '%s.png'\nreplot\n" % (png_term, base))
            r = subprocess.run([gnuplot, script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                return out, "gnuplot failed on %s: %s" % (script, r.stdout.decode("utf-8", "replace")[:300])
            out += [base + ".svg", base + ".png"]
        return out, None

    @staticmethod
    def has_terminal(gnuplot, name):
        r = subprocess.run([gnuplot, "-e", "set terminal %s" % name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        return r.returncode == 0


def print_note(text):
    print(textwrap.fill(text, 110, initial_indent="   note: ", subsequent_indent="         "))


def human_rate(v):
    if v >= 1e6:
        return "%.2fM" % (v / 1e6)
    if v >= 1e4:
        return "%.1fk" % (v / 1e3)
    return "%.0f" % v


def human_us(v):
    if v >= 1e6:
        return "%.2f s" % (v / 1e6)
    if v >= 1e3:
        return "%.2f ms" % (v / 1e3)
    return "%.0f µs" % v


def human_kib(v):
    if v >= 1024 * 1024:
        return "%.1f GiB" % (v / 1024 / 1024)
    if v >= 1024:
        return "%.1f MiB" % (v / 1024)
    return "%d KiB" % v


def fmt_csv(v):
    if isinstance(v, float):
        return "%.6g" % v
    return v


def int_list(text):
    try:
        values = [int(x) for x in text.split(",") if x.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError("expected numbers separated by commas: %r" % text)
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError("expected positive numbers: %r" % text)
    return values


def name_list(text):
    return [x.strip() for x in text.split(",") if x.strip()]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    p = argparse.ArgumentParser(
        prog="compare",
        description="Runs the concurrency models side by side under the same load and shows the difference.")
    p.add_argument("--bin", default=os.path.join(root, "build", "release", "bin"),
                   help="directory of the built programs (default: the release build's)")
    p.add_argument("--out", default=os.path.join(root, "build", "release", "compare"),
                   help="where the CSV, charts and server logs go")
    p.add_argument("--families", type=name_list, default=None,
                   help="families to run, of: " + ",".join(ALL_FAMILIES) + " (default: all)")
    p.add_argument("--models", type=name_list, default=None,
                   help="only these models and reference rows (floor, nginx-1w, nginx-4w, busybox ...)")
    p.add_argument("--levels", type=int_list, default=None, help="concurrency levels (default 1,16,64)")
    p.add_argument("--duration", type=float, default=None, help="seconds of load per level (default 1)")
    p.add_argument("--warmup", type=float, default=None, help="seconds of each level not counted (default 1/5)")
    p.add_argument("--size", type=int, default=64, help="toggle message size in bytes (default 64)")
    p.add_argument("--msgs", type=int, default=8, help="toggle messages per short session (default 8)")
    p.add_argument("--file-size", type=int, default=1024, help="size of the served file (default 1024)")
    p.add_argument("--timeout", type=float, default=5.0, help="seconds one request may take (default 5)")
    p.add_argument("--tallyfan-threads", type=int_list, default=[1, 2, 4, 8, 16])
    p.add_argument("--tallyfan-log", type=int, default=None, help="base-2 log of the values summed (default 30)")
    p.add_argument("--tallyfan-repeats", type=int, default=None, help="runs per thread count, best kept (default 3)")
    p.add_argument("--placement", choices=["split", "shared", "free"], default="split",
                   help="split: server and load generator on separate CPU sets (default); shared: both on "
                        "all CPUs, pinned; free: no pinning")
    p.add_argument("--server-cpus", help="CPU list for the servers, such as 0-3")
    p.add_argument("--loadgen-cpus", help="CPU list for the load generator, such as 4-7")
    p.add_argument("--full", action="store_true",
                   help="the longer run: 5 s per level, levels 1,4,16,64,256, more tallyfan repeats")
    p.add_argument("--no-charts", action="store_true", help="skip the gnuplot charts")
    p.add_argument("--strict", action="store_true",
                   help="exit with status 1 when a run had errors or a server did not stop as it should")
    a = p.parse_args()

    a.levels = a.levels or ([1, 4, 16, 64, 256] if a.full else [1, 16, 64])
    a.duration = a.duration or (5.0 if a.full else 1.0)
    a.warmup = a.warmup if a.warmup is not None else a.duration / 5
    a.tallyfan_log = a.tallyfan_log if a.tallyfan_log is not None else (32 if a.full else 30)
    a.tallyfan_repeats = a.tallyfan_repeats or (5 if a.full else 3)
    a.families = a.families or list(ALL_FAMILIES)
    for f in a.families:
        if f not in ALL_FAMILIES:
            p.error("unknown family %r (families: %s)" % (f, ", ".join(ALL_FAMILIES)))
    known = {n for n, _, _ in TOGGLE_MODELS + BRISKO_MODELS} | {"floor", "filehaven", "nginx-1w", "nginx-4w",
                                                                "busybox", "tallyfan"}
    for m in a.models or []:
        if m not in known:
            p.error("unknown model %r (models: %s)" % (m, ", ".join(sorted(known))))
    if a.warmup >= a.duration:
        p.error("--warmup must be shorter than --duration")
    if a.size < 1 or a.msgs < 1 or a.file_size < 1:
        p.error("--size, --msgs and --file-size must be positive")
    a.bin = os.path.abspath(a.bin)

    # Ctrl+C arrives here as KeyboardInterrupt; a polite kill does the same.
    def as_interrupt(sig, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, as_interrupt)
    signal.signal(signal.SIGHUP, as_interrupt)

    run = Run(a)
    try:
        run.go()
    except KeyboardInterrupt:
        run.clear_progress()
        end_all_groups()
        print("\ncompare: interrupted; every server it started has been stopped", file=sys.stderr)
        return 130
    finally:
        end_all_groups()
        if getattr(run, "site", None):
            shutil.rmtree(run.site, ignore_errors=True)

    run.print_tables()
    if any(r["family"] != "tallyfan" for r in run.rows):
        print()
        print("Rates count verified answers only; p50/p99 are per message (toggle) or per request from connect to")
        print("the end of the answer; peak RSS, threads/processes and fds are the highest sums over the server's")
        print("processes sampled while the load ran; ratio is the rate over the reference row's at the same")
        print("concurrency; 'waiting' counts clients that got no answer in the whole run.")
    run.print_limits()
    run.print_memory()
    run.print_targets()
    csv_path = run.write_csv()
    more_csv = run.write_targets_csv()
    charts, chart_note = run.charts()
    print()
    print("placement: " + run.placement)
    print("figures:   " + csv_path)
    for path in more_csv:
        print("figures:   " + path)
    for c in charts:
        print("chart:     " + c)
    if chart_note:
        print("note: " + chart_note)
    print("logs:      " + run.log_dir)
    if run.bad:
        print("%d run%s had errors or a server that did not stop as it should: see the tables" % (
            run.bad, "s" if run.bad > 1 else ""))
        if a.strict:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
