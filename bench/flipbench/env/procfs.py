"""The /proc readers that look at a running process without disturbing
it, each file parsed in one place: a process's stat line, its status
numbers, its memory areas (smaps) and their sums (smaps_rollup), its
threads' waits for a CPU (schedstat), every CPU's busy and stolen time
(/proc/stat) and the listening sockets of /proc/net/tcp."""

import os
from collections import namedtuple

TICK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024

# A process's /proc/PID/stat, the fields the comparison reads: its state
# ("Z" once it has ended unwaited for), parent, process group and session,
# its own CPU ticks and its reaped children's, threads and resident pages.
Stat = namedtuple("Stat", "pid state ppid pgrp session utime stime cutime cstime threads rss_pages")


def parse_stat(pid, text):
    """A Stat from the text of /proc/PID/stat; the command may hold any
    character, so the fields are those after its closing bracket."""
    f = text[text.rfind(")") + 2:].split()
    return Stat(pid, f[0], int(f[1]), int(f[2]), int(f[3]), int(f[11]), int(f[12]), int(f[13]), int(f[14]),
                int(f[17]), int(f[21]))


def read_stat(pid):
    """pid's Stat, or None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return parse_stat(pid, f.read().decode("latin-1"))
    except (OSError, ValueError, IndexError):
        return None


def session_members(sid):
    """The Stat of every process of session sid, its leader included (and
    those that have ended but were not yet waited for)."""
    members = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        s = read_stat(int(name))
        if s is not None and s.session == sid:
            members.append(s)
    return members


def cpu_seconds(s, children=True):
    """CPU seconds of one process from its Stat: its own and, with
    children, the reaped children's."""
    t = s.utime + s.stime
    if children:
        t += s.cutime + s.cstime
    return t / TICK


def open_fds(pid):
    """How many descriptors pid holds open; 0 once it has gone."""
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def own_cpu(pid):
    """CPU seconds of process pid itself, not of the children it reaped;
    None once it has gone."""
    s = read_stat(pid)
    return cpu_seconds(s, children=False) if s is not None else None


def cpu_times():
    """Per CPU: (busy, steal) in seconds since boot. Busy counts user,
    nice and system time; interrupt time is left out, since the loopback
    traffic of the load itself is handled there and belongs to no process."""
    times = {}
    with open("/proc/stat") as f:
        for line in f:
            if not line.startswith("cpu") or line.startswith("cpu "):
                continue
            cols = line.split()
            v = [int(x) for x in cols[1:]]
            steal = v[7] if len(v) > 7 else 0
            times[int(cols[0][3:])] = ((v[0] + v[1] + v[2]) / TICK, steal / TICK)
    return times


def thread_waits(pid):
    """Run-queue wait of each thread of pid, in seconds (schedstat)."""
    waits = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return waits
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                cols = f.read().split()
            waits[tid] = int(cols[1]) / 1e9
        except (OSError, IndexError, ValueError):
            continue
    return waits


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


def rollup(pid):
    """The sums of a process's memory areas in KiB (/proc/PID/smaps_rollup:
    "Rss", the resident pages counted one by one; "Pss", its share of every
    page it maps, shared pages split among their users; ...), or None once
    it has gone."""
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                cols = line.split()
                if len(cols) >= 2 and cols[0].endswith(":") and cols[1].isdigit():
                    out[cols[0][:-1]] = int(cols[1])
    except OSError:
        return None
    return out


def rss_counted(pid):
    """The resident KiB of a process counted page by page, or None."""
    return (rollup(pid) or {}).get("Rss")


def pss_kib(pid):
    """The proportional set size of a process in KiB, or None."""
    return (rollup(pid) or {}).get("Pss")
