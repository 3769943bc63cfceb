"""The sampler of a running server's peaks: its session's resident memory,
threads, processes and open descriptors (and, when asked, the proportional
set size) read from /proc while the load runs."""

import signal
import threading

from .procfs import PAGE_KIB, open_fds, pss_kib, session_members
from .procs import STOP_SIGNALS


class Sampler:
    """Samples a server's session from /proc while the load runs: peak
    resident memory, threads, processes and open descriptors; with pss, the
    peak proportional set size (read every PSS_EVERY samples, since it
    walks every mapping)."""

    PSS_EVERY = 3

    def __init__(self, sid, period=0.1, on_sample=None, pss=False):
        self.sid = sid
        self.period = period
        # Called after each sample, on the sampler's thread.
        self.on_sample = on_sample
        self.pss = pss
        self.samples = 0
        self.peak = {"rss_kib": 0, "threads": 0, "procs": 0, "fds": 0, "pss_kib": 0}
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def sample(self):
        self.samples += 1
        members = [m for m in session_members(self.sid) if m.state != "Z"]
        if self.pss and self.samples % self.PSS_EVERY == 1:
            total = sum(pss_kib(m.pid) or 0 for m in members)
            self.peak["pss_kib"] = max(self.peak["pss_kib"], total)
        self.count(members)

    def count(self, members):
        rss = threads = fds = 0
        for m in members:
            threads += m.threads
            rss += m.rss_pages * PAGE_KIB
            fds += open_fds(m.pid)
        procs = len(members)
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
