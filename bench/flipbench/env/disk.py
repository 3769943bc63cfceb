"""The disk under a file set: how long a thread waits for one read at
depth 1, at sizes from one page to beyond the kernel's read-ahead (read
with O_DIRECT from the set's own files, so that the page cache neither
serves nor keeps it), fitted as a latency plus bytes over a bandwidth; the
device's read counters, from /proc/diskstats, of the device that holds
the set; and the reads one process waited for (its major faults) and the
bytes it had read (/proc/PID/io)."""

import mmap
import os
import random
import time
from collections import namedtuple

from ..base.rules import median

BLOCK = 4096
# The sizes of the probe's reads: a page up to whole files of the set's
# largest class, past the 128 KiB read-ahead window of most disks.
SIZES = (4096, 16384, 65536, 131072, 524288)

# A probe of the disk: the median wall time of a 4 KiB read (how the disk
# compares with itself from round to round), and, fitted over SIZES, the
# time the reading thread is blocked, latency_s + bytes × s_per_byte; by
# size, the mean blocked seconds of the reads of that size.
Probe = namedtuple("Probe", "read_4k_s latency_s s_per_byte blocked")
# Reads of each size in a probe taken beside one visit: a tenth of a
# second of the disk's time or less, twice a visit.
VISIT_READS = 40
# The longest spacing of a probe's reads: a second of probing at most.
MAX_EVERY_S = 0.005


def device_of(path):
    """The /proc/diskstats name of the device that holds path, or None
    (a file system on no block device of its own, such as an overlay)."""
    st = os.stat(path)
    want = (os.major(st.st_dev), os.minor(st.st_dev))
    try:
        with open("/proc/diskstats") as f:
            for line in f:
                cols = line.split()
                if (int(cols[0]), int(cols[1])) == want:
                    return cols[2]
    except (OSError, ValueError, IndexError):
        pass
    return None


def counters(device):
    """(reads completed, bytes read, ms spent reading) of device since boot,
    or None."""
    if device is None:
        return None
    try:
        with open("/proc/diskstats") as f:
            for line in f:
                cols = line.split()
                if len(cols) > 6 and cols[2] == device:
                    return int(cols[3]), int(cols[5]) * 512, int(cols[6])
    except (OSError, ValueError):
        pass
    return None


def delta(before, after):
    """What the device read between two counters(): (reads, bytes, ms)."""
    if before is None or after is None:
        return None
    return tuple(a - b for a, b in zip(after, before))


def fit(points):
    """(latency, seconds per byte) of the least-squares line through
    points, (bytes, seconds) pairs of two sizes or more; neither below 0."""
    n = len(points)
    mx = sum(b for b, _ in points) / n
    my = sum(t for _, t in points) / n
    sxx = sum((b - mx) ** 2 for b, _ in points)
    slope = sum((b - mx) * (t - my) for b, t in points) / sxx if sxx else 0.0
    slope = max(slope, 0.0)
    return max(my - slope * mx, 0.0), slope


def probe(paths, reads=200, seed=0, every_s=0.0):
    """A Probe of reads reads at depth 1 of each of SIZES, at random aligned
    offsets of the files of paths large enough, bypassing the page cache;
    None where direct reads are not possible (a file system without
    O_DIRECT). A read's blocked time is its wall time less the thread's
    CPU time in it: the CPU a read costs is counted where the reader's CPU
    time is, and only the rest is waiting. every_s: each read starts that
    long after the one before it (at most MAX_EVERY_S), the thread busy in
    between as a server's is between its reads: this disk takes longer for
    a read after it has been idle a while, so reads spaced as a server's
    are priced as that server's are."""
    rng = random.Random(seed)
    every_s = min(every_s, MAX_EVERY_S)
    sized = [(p, os.stat(p).st_size) for p in paths]
    walls, blocked = {}, {}
    t0 = 0.0
    for size in SIZES:
        big = [(p, s) for p, s in sized if s >= max(16 * BLOCK, size)]
        if not big:
            continue
        buf = mmap.mmap(-1, size)
        walls[size], blocked[size] = [], []
        try:
            for _ in range(reads):
                path, fsize = rng.choice(big)
                offset = rng.randrange((fsize - size) // BLOCK + 1) * BLOCK
                try:
                    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
                except OSError:
                    return None
                start = t0 + every_s
                while time.perf_counter() < start:
                    pass
                try:
                    c0, t0 = time.thread_time(), time.perf_counter()
                    os.preadv(fd, [buf], offset)
                    t1, c1 = time.perf_counter(), time.thread_time()
                except OSError:
                    return None
                finally:
                    os.close(fd)
                walls[size].append(t1 - t0)
                blocked[size].append(max(t1 - t0 - (c1 - c0), 0.0))
        finally:
            buf.close()
    if BLOCK not in walls or len(blocked) < 2:
        return None
    # Mean, not median: a thread that waits out every read waits their sum.
    means = {size: sum(ts) / len(ts) for size, ts in blocked.items()}
    latency, slope = fit(sorted(means.items()))
    return Probe(median(walls[BLOCK]), latency, slope, means)


def blocked_s(p, kib):
    """The seconds probe p says a thread is blocked on one read of kib KiB."""
    return p.latency_s + kib * 1024 * p.s_per_byte


def moved(before, after, kib):
    """How far apart two probes price a read of kib KiB: the slower's
    blocked time over the faster's (1.0 for two that agree); None when
    either is missing or prices it at nothing."""
    if before is None or after is None:
        return None
    a, b = blocked_s(before, kib), blocked_s(after, kib)
    return max(a, b) / min(a, b) if min(a, b) > 0 else None


def iowait(cpus):
    """Seconds the CPUs of cpus have idled with a task of theirs waiting for
    the disk, since boot (the iowait column of /proc/stat)."""
    total = 0
    tick = os.sysconf("SC_CLK_TCK")
    try:
        with open("/proc/stat") as f:
            for line in f:
                cols = line.split()
                if cols[0].startswith("cpu") and cols[0] != "cpu" and int(cols[0][3:]) in cpus:
                    total += int(cols[5])
    except (OSError, ValueError, IndexError):
        return None
    return total / tick


def own_reads(pid):
    """(major faults, bytes read from the disk for it) of process pid since
    it started, or None: a fault that finds no page of a mapped file reads
    it and waits, so a server that maps its files waits for as many reads
    as it has major faults, besides those read ahead while it works."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
        with open("/proc/%d/io" % pid) as f:
            io = dict(line.split(": ", 1) for line in f.read().splitlines() if ": " in line)
        return int(text[text.rfind(")") + 2:].split()[9]), int(io["read_bytes"])
    except (OSError, ValueError, IndexError, KeyError):
        return None
