"""Starting programs and the registry of what was started: every program
the comparison starts runs in a session of its own on a given CPU set
(and, when its CPU time is to be counted, in a control group of its own:
cgroups.py), is registered until it is known to be gone, and can be ended
all at once on an interrupt. The /proc readers are procfs.py's, the
sampler of a server's peaks sampler.py's."""

import contextlib
import os
import random
import resource
import select
import signal
import socket
import subprocess
import threading
import time

from . import cgroups, counters
from .procfs import cpu_seconds, session_members

# The sessions (each its leader's pid, also its process group's number) of
# everything started and not yet known to be gone. Kept so that an
# interrupted run can end them all.
LIVE_SESSIONS = set()
LIVE_LOCK = threading.Lock()
# The signals that end a run early (see main).
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
# What other modules undo once every program has ended, at the end of a run
# and on an interrupt alike (the memory groups of memgroup.py).
CLEANUPS = []


@contextlib.contextmanager
def on_cpus(cpus):
    """The calling thread runs on cpus inside the block (where it already
    ran with none given), and where it ran before after it."""
    mine = os.sched_getaffinity(0)
    if cpus:
        os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, mine)


def spawn(argv, cpus, cwd=None, stdout=None, stderr=None, account=False, env=None, count=False):
    """Starts argv in a session of its own (so the terminal's Ctrl+C reaches
    only this script, which then stops everything itself), on the given
    CPUs. account: also in a control group of its own where the machine
    has one for us, whose CPU time session_cpu() reads. count: the
    processor's counters follow the program and all it starts from its
    exec on (p.counters, for counters.read; None where there are none)."""
    cgroup = cgroups.new_cgroup() if account else None
    arm = Arming() if count and counters.available() else None

    def place():
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
        if cpus:
            os.sched_setaffinity(0, cpus)
        if cgroup:
            # Should the move fail, the parent sees it and counts from /proc.
            try:
                with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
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
        if cgroup and not cgroups.in_cgroup(cgroup, p.pid):
            cgroups.remove_cgroup(cgroup, wait=0)
            cgroup = None
        with LIVE_LOCK:
            LIVE_SESSIONS.add(p.pid)
        if cgroup:
            with cgroups.CGROUP_LOCK:
                cgroups.CGROUP_OF_SESSION[p.pid] = cgroup
    except BaseException:
        if cgroup:
            cgroups.remove_cgroup(cgroup)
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


def session_cpu(sid):
    """CPU seconds of a session that spawn() made, the children it reaped
    included: from its control group when it has one, otherwise from /proc
    (the live processes' own time and what they have reaped)."""
    t = cgroups.session_cgroup_cpu(sid)
    if t is not None:
        return t
    return sum(cpu_seconds(m) for m in session_members(sid))


def session_alive(sid):
    return any(m.state != "Z" for m in session_members(sid))


def kill_session(sid, sig=signal.SIGKILL):
    """Signals the process group of a session that spawn() made. Once every
    process of that session has gone, its number is free and may since name
    another program's process group (the pid space can be small and wraps
    quickly under a busy test run), so a group without a member of our
    session is left alone."""
    if not any(m.pgrp == sid for m in session_members(sid)):
        return
    try:
        os.killpg(sid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def forget(sid):
    """Takes a session that has ended off the registry."""
    with LIVE_LOCK:
        LIVE_SESSIONS.discard(sid)


def end_all_sessions():
    """Ends every session still registered (Ctrl+C first, then SIGKILL) and
    removes the run's control groups: on an interrupt."""
    with LIVE_LOCK:
        sessions = list(LIVE_SESSIONS)
    for sid in sessions:
        kill_session(sid, signal.SIGINT)
    deadline = time.monotonic() + 2
    while sessions and time.monotonic() < deadline:
        sessions = [s for s in sessions if session_alive(s)]
        time.sleep(0.05)
    for sid in sessions:
        kill_session(sid, signal.SIGKILL)
    with LIVE_LOCK:
        LIVE_SESSIONS.clear()
    cgroups.remove_run_cgroup()
    for undo in list(CLEANUPS):
        undo()


def exited(p, seconds):
    """Waits up to seconds for p to exit, without reaping it; whether it
    did. A descriptor of the process wakes the wait the moment it exits
    (every visit waits for one, so a poll's granularity would add to each);
    where the kernel gives none, the exit is polled every 10 ms."""
    deadline = time.monotonic() + seconds
    try:
        fd = os.pidfd_open(p.pid)
    except (AttributeError, OSError):
        fd = None
    try:
        while True:
            try:
                if os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is not None:
                    return True
            except ChildProcessError:
                return False
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if fd is None:
                time.sleep(min(0.01, left))
            else:
                select.select([fd], [], [], left)
    finally:
        if fd is not None:
            os.close(fd)


def finish(p, seconds):
    """Waits for a helper program started by spawn() and returns its
    output. One that overruns is killed; on an interrupt it stays registered,
    so the clean-up ends it."""
    try:
        out, err = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        kill_session(p.pid)
        p.communicate()
        forget(p.pid)
        raise RuntimeError("%s did not finish within %d s" % (os.path.basename(p.args[0]), seconds))
    forget(p.pid)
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
