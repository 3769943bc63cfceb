"""The progress line of a run, and the time it may spend on repeats of
flagged visits."""

import sys
import time


class Progress:
    """Counts the steps of a run and prints one line per step (rewritten
    in place on a terminal) with the time left.

    Steps differ in length from one family to the next (a visit takes its
    load's duration, a tallyfan step two programs' runs), so each family's
    steps have a planned length, and the time left is the planned time of
    the steps still to come times how much longer than planned the last
    steps took: on a busy machine a run of the same work is slower, and
    that shows before the longer steps come."""

    def __init__(self, default_step):
        self.done = 0
        self.total = 0
        self.default_step = default_step
        self.per_step = {}      # family -> planned seconds of one of its steps
        self.left = {}          # family -> steps of it still to come
        self.recent = []        # (seconds taken, seconds planned) of the last steps
        self.started = None     # (monotonic time, seconds planned) of the step under way
        self.repeated = 0       # steps added for repeats of flagged rows

    def plan(self, family, steps, seconds):
        """Plans steps more (fewer, when negative) of family, seconds each."""
        self.per_step[family] = seconds
        self.add(family, steps)

    def add(self, family, steps, repeat=False):
        """Counts steps more (fewer, when negative) of family; repeat: they
        are repeats of flagged rows, which the line then says."""
        self.total += steps
        self.left[family] = self.left.get(family, 0) + steps
        if repeat:
            self.repeated += steps

    def drop_left(self, families):
        """Takes the steps still planned for these families off the count
        (visits not made to a server that ended early)."""
        for f in families:
            self.total -= self.left.get(f, 0)
            self.left[f] = 0

    def slowness(self):
        """The time the last ten steps took over the time planned for them;
        1 until five steps are done, since one step alone can be far off
        its family's mean (the first, a round of modelcost's limits, takes
        a fraction of the time planned for it)."""
        recent = self.recent[-10:]
        planned = sum(p for _, p in recent)
        return sum(t for t, _ in recent) / planned if len(recent) >= 5 and planned > 0 else 1.0

    def time_left(self, now=None):
        """Seconds the rest of the run takes at the current slowness: the
        steps to come and what is left of the one under way."""
        now = time.monotonic() if now is None else now
        slow = self.slowness()
        planned = sum(n * self.per_step.get(f, self.default_step) for f, n in self.left.items() if n > 0)
        current = max(0.0, self.started[1] * slow - (now - self.started[0])) if self.started else 0.0
        return planned * slow + current

    def text(self, family, model, level, left, at=None):
        """The line of a step: the count, where in the schedule it is (at:
        "round 2/6", "repeat 1"), what is measured and the time left; once
        flagged rows are visited again, how many steps that added."""
        where = "%-11s " % at if at else ""
        more = " (%d repeats of flagged rows added)" % self.repeated if self.repeated else ""
        return "[%3d/%d] %s%-11s %-13s %5s  about %d:%02d left%s" % (
            self.done, self.total, where, family, model, level, left // 60, left % 60, more)

    def step(self, family, model, level, at=None):
        """Counts one step of family begun, and shows it; at says where in
        the rounds it is, for a load visit."""
        now = time.monotonic()
        if self.started is not None:
            self.recent.append((now - self.started[0], self.started[1]))
            del self.recent[:-10]
        self.started = (now, self.per_step.get(family, self.default_step))
        if self.left.get(family, 0) > 0:
            self.left[family] -= 1
        self.done += 1
        text = self.text(family, model, level, int(self.time_left(now) + 0.5), at)
        if sys.stderr.isatty():
            sys.stderr.write("\r\033[K" + text)
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()

    @staticmethod
    def clear():
        if sys.stderr.isatty():
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


class Budget:
    """The run's time for repeats of flagged visits: seconds in all, and a
    deadline (monotonic) that no repeat may push the run past."""

    def __init__(self, seconds, deadline, line):
        self.seconds = seconds
        self.deadline = deadline
        self.line = line

    def spend(self, seconds):
        """Takes seconds for repeats; False when too little is left. On a
        busy machine every step takes longer than planned, so a repeat is
        also refused once the steps still to come and the repeat itself,
        both as much slower than planned as the last steps were, would end
        past the run's deadline (a quarter over its expected time)."""
        if self.seconds < seconds:
            return False
        line = self.line
        if self.deadline is not None and time.monotonic() + line.time_left() + seconds * line.slowness() > \
                self.deadline:
            return False
        self.seconds -= seconds
        return True

    def repeat(self, seconds, family, steps):
        """spend(seconds) for steps more of family, which the progress line
        then counts."""
        if not self.spend(seconds):
            return False
        self.line.add(family, steps, repeat=True)
        return True
