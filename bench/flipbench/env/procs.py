"""Processes: every program the comparison starts runs in a session of its
own on a given CPU set, is registered until it is known to be gone, and can
be ended all at once on an interrupt. Also the /proc readers that look at a
running server without disturbing it, and the sampler of its peaks."""

import os
import random
import resource
import signal
import socket
import subprocess
import threading
import time

from . import counters

TICK = os.sysconf("SC_CLK_TCK")

# Process groups of everything started and not yet known to be gone. Kept
# so that an interrupted run can end them all.
LIVE_GROUPS = set()
LIVE_LOCK = threading.Lock()
# The signals that end a run early (see main).
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
# What other modules undo once every program has ended, at the end of a run
# and on an interrupt alike (the memory groups of memgroup.py).
CLEANUPS = []


def spawn(argv, cpus, cwd=None, stdout=None, stderr=None, account=False, env=None, count=False):
    """Starts argv in a session of its own (so the terminal's Ctrl+C reaches
    only this script, which then stops everything itself), on the given
    CPUs. account: also in a control group of its own where the machine
    has one for us, whose CPU time session_cpu() reads. count: the
    processor's counters follow the program and all it starts from its
    exec on (p.counters, for counters.read; None where there are none)."""
    group = new_cpu_group() if account else None
    arm = Arming() if count and counters.available() else None

    def place():
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
        if cpus:
            os.sched_setaffinity(0, cpus)
        if group:
            # Should the move fail, the parent sees it and counts from /proc.
            try:
                with open(os.path.join(group, "cgroup.procs"), "w") as f:
                    f.write(str(os.getpid()))
            except OSError:
                pass
        if arm:
            arm.wait_in_child()

    # An interrupt between the start of the program and its registration
    # would leave it running unseen by the clean-up, so the stop signals wait
    # until it is registered; the program itself starts with the mask as it
    # was.
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=stdout if stdout is not None else subprocess.DEVNULL,
                             stderr=stderr if stderr is not None else subprocess.DEVNULL,
                             start_new_session=True, preexec_fn=place, env=env)
        p.counters = arm.done() if arm else None
        if group and not in_group(group, p.pid):
            remove_cpu_group(group, wait=0)
            group = None
        with LIVE_LOCK:
            LIVE_GROUPS.add(p.pid)
            if group:
                CPU_GROUPS[p.pid] = group
    except BaseException:
        if group:
            remove_cpu_group(group)
        if arm:
            counters.close(arm.done())
        raise
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
    return p


class Arming:
    """Counters attached to a child between its fork and its exec, so that
    they see every thread and child the program starts. The child tells its
    pid and waits; a thread of ours attaches the counters meanwhile (the
    thread that started the child waits for the exec) and lets it go on."""

    def __init__(self):
        self.tell_r, self.tell_w = os.pipe()
        self.hold_r, self.hold_w = os.pipe()
        self.fds = None
        self.thread = threading.Thread(target=self._attach, daemon=True)
        self.thread.start()

    def _attach(self):
        try:
            pid = os.read(self.tell_r, 16)
            if pid:
                self.fds = counters.attach(int(pid))
        finally:
            os.write(self.hold_w, b"1")

    def wait_in_child(self):
        os.write(self.tell_w, b"%d" % os.getpid())
        os.read(self.hold_r, 1)

    def done(self):
        """The counters, once the child has gone on (or failed to start)."""
        if self.thread is not None:
            os.close(self.tell_w)
            self.thread.join()
            self.thread = None
            for fd in (self.tell_r, self.hold_r, self.hold_w):
                os.close(fd)
        return self.fds


# CPU time by control group. A session's CPU time read from /proc misses
# every process that ended unwaited for: busybox httpd ignores SIGCHLD, so
# the kernel reaps its per-connection children and their time shows up
# nowhere but as "other work". A control group counts every task that ever
# ran in it. cgroup v1's cpuacct hierarchy counts in nanoseconds, v2's
# cpu.stat in microseconds; without a writable one (not root, a read-only
# mount) the session's /proc figures are used as before.
CPU_GROUPS = {}         # session id -> its group's directory
# The run's parent group: (directory, usage file, scale to seconds), None
# when there is none, or ... until it has been looked for.
_run_group_found = ...
_groups_made = 0


def _cpu_hierarchies():
    """(directory of our own group, usage file, scale to seconds) of each
    mounted hierarchy that counts CPU time, v1's cpuacct first."""
    own = {}
    try:
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                own[controllers] = path
        with open("/proc/self/mountinfo") as f:
            mounts = [line.split() for line in f]
    except (OSError, ValueError):
        return []
    found = []
    for cols in mounts:
        if "-" not in cols:
            continue
        dash = cols.index("-")
        fstype, options = cols[dash + 1], cols[dash + 3] if len(cols) > dash + 3 else ""
        point = cols[4]
        if fstype == "cgroup" and "cpuacct" in options.split(","):
            path = next((p for c, p in own.items() if "cpuacct" in c.split(",")), None)
            if path is not None:
                found.insert(0, (point + path.rstrip("/"), "cpuacct.usage", 1e-9))
        elif fstype == "cgroup2" and "" in own:
            found.append((point + own[""].rstrip("/"), "cpu.stat", 1e-6))
    return found


def _run_group():
    global _run_group_found
    if _run_group_found is ...:
        _run_group_found = None
        for where, usage, scale in _cpu_hierarchies():
            d = os.path.join(where, "flipbench-%d" % os.getpid())
            try:
                os.mkdir(d)
            except FileExistsError:
                pass
            except OSError:
                continue
            if os.path.exists(os.path.join(d, usage)):
                _run_group_found = (d, usage, scale)
                break
            _rmdir(d)
    return _run_group_found


def new_cpu_group_possible():
    """Whether this run can count CPU time by control group."""
    return _run_group() is not None


def run_group_dir():
    return _run_group_found[0] if _run_group_found not in (None, ...) else None


def new_cpu_group():
    """A new, empty group under the run's own, or None."""
    base = _run_group()
    if base is None:
        return None
    global _groups_made
    _groups_made += 1
    d = os.path.join(base[0], "s%d" % _groups_made)
    try:
        os.mkdir(d)
    except OSError:
        return None
    return d


def in_group(d, pid):
    """Whether pid (or, once it has ended, nobody) is in group d; the
    program may have ended already, and then its time is in the group."""
    try:
        with open(os.path.join(d, "cgroup.procs")) as f:
            members = f.read().split()
    except OSError:
        return False
    if str(pid) in members:
        return True
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] == b"Z"
    except (OSError, IndexError):
        return True


def group_cpu(d):
    """CPU seconds every task of group d has used, or None."""
    _, usage, scale = _run_group_found
    try:
        with open(os.path.join(d, usage)) as f:
            text = f.read()
    except OSError:
        return None
    if usage == "cpu.stat":
        for line in text.splitlines():
            if line.startswith("usage_usec "):
                return int(line.split()[1]) * scale
        return None
    return int(text) * scale


def session_cpu(sid):
    """CPU seconds of a session that spawn() made, the children it reaped
    included: from its control group when it has one, otherwise from /proc
    (the live processes' own time and what they have reaped)."""
    group = CPU_GROUPS.get(sid)
    if group:
        t = group_cpu(group)
        if t is not None:
            return t
    return sum(proc_cpu(fields) for _, fields in group_members(sid))


def own_cpu(pid):
    """CPU seconds of process pid itself, not of the children it reaped;
    None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read().decode("latin-1")
    except OSError:
        return None
    return proc_cpu(stat[stat.rfind(")") + 2:].split(), children=False)


def proc_cpu(fields, children=True):
    """CPU seconds of one process from the fields of /proc/PID/stat after
    the command (utime, stime and, with children, the reaped children's)."""
    t = int(fields[11]) + int(fields[12])
    if children:
        t += int(fields[13]) + int(fields[14])
    return t / TICK


def _rmdir(d):
    try:
        os.rmdir(d)
        return True
    except OSError:
        return False


def remove_cpu_group(d, wait=1.0):
    """Removes a group once its last task has gone (a task leaves it as it
    exits, so this takes a moment at most)."""
    deadline = time.monotonic() + wait
    while not _rmdir(d) and time.monotonic() < deadline:
        time.sleep(0.02)


def release_cpu_group(sid):
    with LIVE_LOCK:
        group = CPU_GROUPS.pop(sid, None)
    if group:
        remove_cpu_group(group)


def remove_run_group():
    """Removes every group of this run: at its end, and on an interrupt."""
    global _run_group_found
    with LIVE_LOCK:
        groups = list(CPU_GROUPS.values())
        CPU_GROUPS.clear()
    for d in groups:
        remove_cpu_group(d)
    if _run_group_found not in (None, ...):
        _rmdir(_run_group_found[0])
    _run_group_found = ...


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
    """Signals the process group of a session that spawn() made. Once every
    process of that session has gone, its number is free and may since name
    another program's process group (the pid space can be small and wraps
    quickly under a busy test run), so a group without a member of our
    session is left alone."""
    if not any(int(f[2]) == sid for _, f in group_members(sid)):
        return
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
    remove_run_group()
    for undo in list(CLEANUPS):
        undo()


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


def raise_descriptor_limit():
    """Raises this script's limit of open descriptors to its hard limit, so
    that the servers it starts, which inherit it, can hold thousands of
    connections; returns the limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (ValueError, OSError):
            pass
    return soft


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


def pss_kib(pid):
    """The proportional set size of a process in KiB (its share of every
    page it maps, shared pages split among their users), or None."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def send_queues(port):
    """The bytes each TCP socket on local port (a server's connections and
    its listener) holds unsent or unacknowledged, from /proc/net/tcp."""
    want = ":%04X" % port
    out = []
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                cols = line.split(None, 5)
                if cols[1].endswith(want):
                    out.append(int(cols[4].split(":")[0], 16))
    except (OSError, ValueError, IndexError, StopIteration):
        pass
    return out


class Sampler:
    """Samples a server's session from /proc while the load runs: peak
    resident memory, threads, processes and open descriptors; with pss, the
    peak proportional set size (read every PSS_EVERY samples, since it
    walks every mapping); with port, the most any one of its connections
    held in its send queue (sendq_kib)."""

    PSS_EVERY = 3

    def __init__(self, sid, period=0.1, on_sample=None, pss=False, port=None):
        self.sid = sid
        self.period = period
        # Called after each sample, on the sampler's thread.
        self.on_sample = on_sample
        self.pss = pss
        self.port = port
        self.samples = 0
        self.peak = {"rss_kib": 0, "threads": 0, "procs": 0, "fds": 0, "pss_kib": 0, "sendq_kib": 0}
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.page_kib = os.sysconf("SC_PAGE_SIZE") // 1024

    def sample(self):
        self.samples += 1
        if self.port is not None:
            self.peak["sendq_kib"] = max([self.peak["sendq_kib"]] + [q / 1024 for q in send_queues(self.port)])
        members = group_members(self.sid)
        if self.pss and self.samples % self.PSS_EVERY == 1:
            total = sum(pss_kib(pid) or 0 for pid, fields in members if fields[0] != "Z")
            self.peak["pss_kib"] = max(self.peak["pss_kib"], total)
        self.count(members)

    def count(self, members):
        rss = threads = procs = fds = 0
        for pid, fields in members:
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
            if self.on_sample:
                self.on_sample()
            self.stop_flag.wait(self.period)

    def __enter__(self):
        self.sample()
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join()
        self.sample()
