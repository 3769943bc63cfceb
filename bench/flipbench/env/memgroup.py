"""Memory control groups: a server's memory, its page cache included,
capped by a group of its own (cgroup v1's memory controller, or v2's),
and what the group saw: how often it hit its limit and whether the kernel
killed a task of it for memory.

The memory controller charges a page of the cache to the group of the
task that read it first, so a server capped this way caches at most its
limit less its own memory, however much the machine has free, provided the
pages it reads were not cached before (the callers evict them first).

Every group lives under one group of this run, below the run's own place
in the hierarchy, and is removed when its server has gone; remove_all
removes whatever is left, at the end of the run and on an interrupt (it is
one of the clean-ups procs.end_all_sessions runs)."""

import os
import time

from . import procs

# The run's own parent group: (version, directory), a text saying why
# there is none, or ... until it has been looked for.
_base = ...
MADE = []   # the groups made and not yet removed, the run's parent first


def _read(path):
    with open(path) as f:
        return f.read()


def find_hierarchy(mountinfo, cgroup):
    """(version, directory of our own group) of the memory controller, from
    the texts of /proc/self/mountinfo and /proc/self/cgroup: v1's memory
    hierarchy where one is mounted, else the v2 one; or (None, why)."""
    own = {}
    for line in cgroup.splitlines():
        parts = line.split(":", 2)
        if len(parts) == 3:
            own[parts[1]] = parts[2]
    v2 = None
    for line in mountinfo.splitlines():
        cols = line.split()
        if "-" not in cols:
            continue
        dash = cols.index("-")
        if len(cols) < dash + 4:
            continue
        fstype, options, point = cols[dash + 1], cols[dash + 3], cols[4]
        if fstype == "cgroup" and "memory" in options.split(","):
            path = next((p for c, p in own.items() if "memory" in c.split(",")), None)
            if path is not None:
                return 1, point + path.rstrip("/")
        elif fstype == "cgroup2" and "" in own and v2 is None:
            v2 = point + own[""].rstrip("/")
    if v2 is not None:
        return 2, v2
    return None, "no memory control group hierarchy is mounted"


def _v2_subtree(own):
    """The controllers a v2 group hands to the groups below it."""
    try:
        return _read(os.path.join(own, "cgroup.subtree_control")).split()
    except OSError:
        return []


def find_base():
    """The run's parent group, made on first use: (version, directory), or
    (None, why) where no group can be made (not root, no memory
    controller, a read-only hierarchy)."""
    global _base
    if _base is not ...:
        return _base
    if os.geteuid() != 0:
        _base = (None, "not root: making a memory control group needs root")
        return _base
    try:
        version, own = find_hierarchy(_read("/proc/self/mountinfo"), _read("/proc/self/cgroup"))
    except OSError as e:
        _base = (None, "cannot read this process's control groups: %s" % e.strerror)
        return _base
    if version is None:
        _base = (None, own)
        return _base
    if version == 2 and "memory" not in _v2_subtree(own):
        # Handing it on is the business of whoever owns our group: the run
        # changes nothing above the groups it makes.
        _base = (None, "cgroup v2: the memory controller is not handed to the groups below %s" % own)
        return _base
    d = os.path.join(own, "flipbench-mem-%d" % os.getpid())
    try:
        os.mkdir(d)
    except FileExistsError:
        pass
    except OSError as e:
        _base = (None, "cannot make a memory control group in %s: %s" % (own, e.strerror))
        return _base
    if version == 2:
        try:
            with open(os.path.join(d, "cgroup.subtree_control"), "w") as f:
                f.write("+memory")
        except OSError as e:
            _rmdir(d)
            _base = (None, "cgroup v2: cannot hand the memory controller on in %s (%s)" % (d, e.strerror))
            return _base
    MADE.append(d)
    if remove_all not in procs.CLEANUPS:
        procs.CLEANUPS.append(remove_all)
    _base = (version, d)
    return _base


def why_not():
    """Why no memory group can be made, or None when one can."""
    version, text = find_base()
    return text if version is None else None


class Group:
    """One memory group under the run's parent, with its limit."""

    def __init__(self, version, path):
        self.version = version
        self.path = path

    def _file(self, v1, v2):
        return os.path.join(self.path, v1 if self.version == 1 else v2)

    def set_limit(self, nbytes):
        with open(self._file("memory.limit_in_bytes", "memory.max"), "w") as f:
            f.write(str(int(nbytes)))

    def add(self, pid):
        """Moves a process (all its threads) into the group: None, or why
        it could not be moved (it may have gone meanwhile)."""
        try:
            with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
                f.write(str(pid))
            return None
        except OSError as e:
            return "cannot move process %d into %s: %s" % (pid, self.path, e.strerror)

    def members(self):
        try:
            return [int(x) for x in _read(os.path.join(self.path, "cgroup.procs")).split()]
        except OSError:
            return []

    def events(self):
        """{"limit_hits": times the group's charges met its limit, "oom_kills":
        tasks the kernel killed for the group's memory, "usage": bytes
        charged now, "cache": of them, page cache}; a figure it cannot
        read is None."""
        out = {"limit_hits": None, "oom_kills": None, "usage": None, "cache": None}
        try:
            if self.version == 1:
                out["limit_hits"] = int(_read(os.path.join(self.path, "memory.failcnt")))
                out["usage"] = int(_read(os.path.join(self.path, "memory.usage_in_bytes")))
                for line in _read(os.path.join(self.path, "memory.oom_control")).splitlines():
                    if line.startswith("oom_kill "):
                        out["oom_kills"] = int(line.split()[1])
                stat_key = "cache"
            else:
                for line in _read(os.path.join(self.path, "memory.events")).splitlines():
                    key, value = line.split()
                    if key == "max":
                        out["limit_hits"] = int(value)
                    elif key == "oom_kill":
                        out["oom_kills"] = int(value)
                out["usage"] = int(_read(os.path.join(self.path, "memory.current")))
                stat_key = "file"
            for line in _read(os.path.join(self.path, "memory.stat")).splitlines():
                key, value = line.split()
                if key == stat_key:
                    out["cache"] = int(value)
        except (OSError, ValueError):
            pass
        return out

    def remove(self, wait=2.0):
        """Removes the group once its tasks have gone; its cached pages
        pass to the parent. True when it is gone."""
        deadline = time.monotonic() + wait
        while True:
            if _rmdir(self.path):
                if self.path in MADE:
                    MADE.remove(self.path)
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)


_made = 0


def make(name, limit):
    """A new group named after name under the run's parent, limited to
    limit bytes: (Group, None), or (None, why)."""
    version, base = find_base()
    if version is None:
        return None, base
    global _made
    _made += 1
    d = os.path.join(base, "%s-%d" % ("".join(c if c.isalnum() or c in "-_" else "_" for c in name), _made))
    try:
        os.mkdir(d)
    except OSError as e:
        return None, "cannot make a memory control group in %s: %s" % (base, e.strerror)
    MADE.append(d)
    g = Group(version, d)
    try:
        g.set_limit(limit)
    except OSError as e:
        g.remove(wait=0)
        return None, "cannot set the limit of %s: %s" % (d, e.strerror)
    return g, None


def _rmdir(d):
    try:
        os.rmdir(d)
        return True
    except FileNotFoundError:
        return True
    except OSError:
        return False


def remove_all():
    """Removes every group this run made, children before the parent. A
    group whose tasks have not gone yet is given a moment."""
    global _base
    for d in sorted(MADE, key=len, reverse=True):
        deadline = time.monotonic() + 2.0
        while not _rmdir(d) and time.monotonic() < deadline:
            time.sleep(0.02)
        if d in MADE:
            MADE.remove(d)
    if _base is not ... and _base[0] is not None:
        _base = ...
