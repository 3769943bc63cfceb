"""The disk under a file set: how long one 4 KiB read takes at depth 1
(read with O_DIRECT from the set's own files, so that the page cache
neither serves nor keeps it), and the device's read counters, from
/proc/diskstats, of the device that holds the set."""

import mmap
import os
import random
import time

from ..base.rules import median

BLOCK = 4096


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


def probe(paths, reads=200, seed=0):
    """The median seconds of one 4 KiB read at depth 1, at random aligned
    offsets of the larger files of paths, bypassing the page cache; None
    where direct reads are not possible (a file system without O_DIRECT)."""
    rng = random.Random(seed)
    big = [(p, os.stat(p).st_size) for p in paths]
    big = [(p, s) for p, s in big if s >= 16 * BLOCK]
    if not big:
        return None
    buf = mmap.mmap(-1, BLOCK)
    times = []
    try:
        for _ in range(reads):
            path, size = rng.choice(big)
            offset = rng.randrange(size // BLOCK) * BLOCK
            try:
                fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
            except OSError:
                return None
            try:
                t0 = time.perf_counter()
                os.preadv(fd, [buf], offset)
                times.append(time.perf_counter() - t0)
            except OSError:
                return None
            finally:
                os.close(fd)
    finally:
        buf.close()
    return median(times)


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
