"""Where a run's time went: seconds by part, kept as the run goes, so that
its end can say what took the time and the estimate at its start can be
held against it."""

import time
from contextlib import contextmanager

# The parts, in the order the run's last lines name them. "load" is the
# generator's planned seconds of every visit of the rounds; "visits" what
# those visits took beyond it (the generator's start and exit, the
# snapshots); "repeats" the whole visits of extra rounds.
PARTS = ("calibration", "load", "visits", "server start and stop", "repeats", "limits", "memory")


class Spent:
    """Seconds by part, from the moment it is made; a part not in PARTS
    (a family that measures itself) comes after them."""

    def __init__(self):
        self.began = time.monotonic()
        self.seconds = {}

    def add(self, part, seconds):
        self.seconds[part] = self.seconds.get(part, 0.0) + max(0.0, seconds)

    @contextmanager
    def part(self, name):
        t = time.monotonic()
        try:
            yield
        finally:
            self.add(name, time.monotonic() - t)

    def total(self):
        return time.monotonic() - self.began

    def record(self):
        """The parts as plain data, in order, with the whole run so far
        ("in all") and what no part took ("other": the analysis, start-up)."""
        order = [p for p in PARTS if p in self.seconds] + [p for p in self.seconds if p not in PARTS]
        total = self.total()
        out = {p: self.seconds[p] for p in order}
        out["other"] = max(0.0, total - sum(self.seconds.values()))
        out["in all"] = total
        return out
