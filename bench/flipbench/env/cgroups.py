"""CPU time by control group. A session's CPU time read from /proc misses
every process that ended unwaited for: busybox httpd ignores SIGCHLD, so
the kernel reaps its per-connection children and their time shows up
nowhere but as "other work". A control group counts every task that ever
ran in it. cgroup v1's cpuacct hierarchy counts in nanoseconds, v2's
cpu.stat in microseconds; without a writable one (not root, a read-only
mount) the session's /proc figures are used as before.

The run makes one control group of its own and, under it, one for each
program started with accounting; CGROUP_OF_SESSION says which session
runs in which."""

import os
import threading
import time

from .procfs import read_stat

CGROUP_OF_SESSION = {}      # session id -> its control group's directory
CGROUP_LOCK = threading.Lock()
# The run's own control group: (directory, usage file, scale to seconds), None
# when there is none, or ... until it has been looked for.
_run_cgroup_found = ...
_cgroups_made = 0


def _cpu_hierarchies():
    """(directory of this script's own control group, usage file, scale to seconds) of each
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


def _run_cgroup():
    global _run_cgroup_found
    if _run_cgroup_found is ...:
        _run_cgroup_found = None
        for where, usage, scale in _cpu_hierarchies():
            d = os.path.join(where, "flipbench-%d" % os.getpid())
            try:
                os.mkdir(d)
            except FileExistsError:
                pass
            except OSError:
                continue
            if os.path.exists(os.path.join(d, usage)):
                _run_cgroup_found = (d, usage, scale)
                break
            _rmdir(d)
    return _run_cgroup_found


def cgroups_possible():
    """Whether this run can count CPU time by control group."""
    return _run_cgroup() is not None


def run_cgroup_dir():
    return _run_cgroup_found[0] if _run_cgroup_found not in (None, ...) else None


def new_cgroup():
    """A new, empty control group under the run's own, or None."""
    base = _run_cgroup()
    if base is None:
        return None
    global _cgroups_made
    _cgroups_made += 1
    d = os.path.join(base[0], "s%d" % _cgroups_made)
    try:
        os.mkdir(d)
    except OSError:
        return None
    return d


def in_cgroup(d, pid):
    """Whether pid (or, once it has ended, nobody) is in control group d;
    the program may have ended already, and then its time is in the group."""
    try:
        with open(os.path.join(d, "cgroup.procs")) as f:
            members = f.read().split()
    except OSError:
        return False
    if str(pid) in members:
        return True
    s = read_stat(pid)
    return s is None or s.state == "Z"


def cgroup_cpu(d):
    """CPU seconds every task of control group d has used, or None."""
    _, usage, scale = _run_cgroup_found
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


def session_cgroup_cpu(sid):
    """CPU seconds of the control group session sid runs in, or None when
    it has none (or it cannot be read)."""
    d = CGROUP_OF_SESSION.get(sid)
    return cgroup_cpu(d) if d else None


def _rmdir(d):
    try:
        os.rmdir(d)
        return True
    except OSError:
        return False


def remove_cgroup(d, wait=1.0):
    """Removes a control group once its last task has gone (a task leaves
    it as it exits, so this takes a moment at most)."""
    deadline = time.monotonic() + wait
    while not _rmdir(d) and time.monotonic() < deadline:
        time.sleep(0.02)


def release_cgroup(sid):
    """Removes the control group of session sid, once it has ended."""
    with CGROUP_LOCK:
        d = CGROUP_OF_SESSION.pop(sid, None)
    if d:
        remove_cgroup(d)


def remove_run_cgroup():
    """Removes every control group of this run: at its end, and on an
    interrupt."""
    global _run_cgroup_found
    with CGROUP_LOCK:
        dirs = list(CGROUP_OF_SESSION.values())
        CGROUP_OF_SESSION.clear()
    for d in dirs:
        remove_cgroup(d)
    if _run_cgroup_found not in (None, ...):
        _rmdir(_run_cgroup_found[0])
    _run_cgroup_found = ...
