"""The processor's own counts of a program: the cycles and instructions
of a process and of every thread and child it starts, from the kernel's
performance counters (perf_event_open), where the processor's counters
reach this system (many virtual machines have none).

The same work takes the same instructions run after run; the cycles it
takes grow when something else shares its cores without taking its CPUs (a
core's other hardware thread, on a virtual machine another guest's work),
which /proc/stat does not show. Cycles per instruction tell that apart.

Counting costs nothing to a program that computes, and much to one that
switches tasks often: the counters are saved and loaded at every switch,
and on a virtual machine the hypervisor traps those accesses. Counted, the
servers under load kept a quarter to a half of their rate here (4 % to
96 % by row), so only programs alone on their CPUs (tallyfan and its
reference) are counted."""

import ctypes
import errno
import functools
import os
import platform
import struct

# The system call's number, by processor.
SYSCALL = {"x86_64": 298, "aarch64": 241, "riscv64": 241}
PERF_TYPE_HARDWARE = 0
CPU_CYCLES, INSTRUCTIONS = 0, 1
# attr.flags: counting starts at the exec, follows every new thread and
# child, and leaves out the hypervisor; without the right to count the
# kernel's part (perf_event_paranoid 2 and no root), the user's part alone.
DISABLED, INHERIT, EXCLUDE_KERNEL, EXCLUDE_HV, ENABLE_ON_EXEC = 1 << 0, 1 << 1, 1 << 5, 1 << 6, 1 << 12
# Each read gives the count and the times the counter was enabled and
# running: less running than enabled means it shared the hardware with
# other counters, and the count is scaled up.
READ_TIMES = 1 | 2
FD_CLOEXEC = 8


def _attr(config, flags):
    # The first version of struct perf_event_attr, 64 bytes: type, size,
    # config, sample period, sample type, read format, flags, wake-up
    # events, breakpoint type, config1. Newer kernels take it as it is.
    return struct.pack("@IIQQQQQIIQ", PERF_TYPE_HARDWARE, 64, config, 0, 0, READ_TIMES, flags, 0, 0, 0)


def _open(pid, config, flags):
    nr = SYSCALL.get(platform.machine())
    if nr is None:
        raise OSError(0, "no performance counters for %s here" % platform.machine())
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    buf = ctypes.create_string_buffer(_attr(config, flags), 64)
    fd = libc.syscall(ctypes.c_long(nr), buf, ctypes.c_long(pid), ctypes.c_long(-1), ctypes.c_long(-1),
                      ctypes.c_long(FD_CLOEXEC))
    if fd < 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return fd


def attach(pid):
    """Counters of cycles and instructions on pid, started at its next
    exec, and on every thread and child it starts from then on: a pair of
    descriptors, or None where they cannot be had."""
    flags = _flags()
    if flags is None:
        return None
    fds = []
    try:
        for config in (CPU_CYCLES, INSTRUCTIONS):
            fds.append(_open(pid, config, flags))
    except OSError:
        close(fds)
        return None
    return tuple(fds)


@functools.cache
def _probe():
    """The flags that work here (with or without the kernel's part), or
    None and why no counter opens."""
    base = DISABLED | INHERIT | EXCLUDE_HV | ENABLE_ON_EXEC
    why = ""
    for f in (base, base | EXCLUDE_KERNEL):
        try:
            fd = _open(os.getpid(), CPU_CYCLES, f)
        except OSError as e:
            why = why_not(e.errno)
            continue
        os.close(fd)
        return f, ""
    return None, why


def why_not(err):
    """What an error of perf_event_open says about this machine."""
    if err in (errno.ENOENT, errno.ENODEV, errno.EOPNOTSUPP):
        # The kernel found no hardware counters: usually a virtual machine
        # whose hypervisor does not pass them on.
        return "the kernel has no hardware counters"
    if err in (errno.EACCES, errno.EPERM):
        try:
            with open("/proc/sys/kernel/perf_event_paranoid") as f:
                level = f.read().strip()
        except OSError:
            level = "unknown"
        return "not allowed, perf_event_paranoid is %s" % level
    return os.strerror(err)


def _flags():
    return _probe()[0]


def available():
    """Whether counters can be attached to this script's children."""
    return _flags() is not None


def why_missing():
    """For the notes: why there are no counters."""
    return _probe()[1] or "none found"


def read(fds):
    """(cycles, instructions) counted so far, or None."""
    if not fds:
        return None
    out = []
    for fd in fds:
        try:
            value, enabled, running = struct.unpack("@QQQ", os.read(fd, 24))
        except (OSError, struct.error):
            return None
        if running == 0:
            return None
        out.append(value * enabled / running if running < enabled else value)
    return tuple(out)


def close(fds):
    for fd in fds or ():
        try:
            os.close(fd)
        except OSError:
            pass
