"""The order of a run: which row is measured when, and the progress line
that says how much is left."""

import sys
import time

from .procs import free_port
from .servers import Server
from . import load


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

    def plan(self, family, steps, seconds):
        """Plans steps more (fewer, when negative) of family, seconds each."""
        self.per_step[family] = seconds
        self.add(family, steps)

    def add(self, family, steps):
        self.total += steps
        self.left[family] = self.left.get(family, 0) + steps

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

    def step(self, family, model, level):
        now = time.monotonic()
        if self.started is not None:
            self.recent.append((now - self.started[0], self.started[1]))
            del self.recent[:-10]
        self.started = (now, self.per_step.get(family, self.default_step))
        if self.left.get(family, 0) > 0:
            self.left[family] -= 1
        self.done += 1
        left = int(self.time_left(now) + 0.5)
        text = "[%3d/%d] %-11s %-13s %5s  about %d:%02d left" % (
            self.done, self.total, family, model, level, left // 60, left % 60)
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


def start_server(run, plan):
    """Starts the row's server; returns it, or None when it did not start
    (noted, and counted as a bad run)."""
    def make():
        return Server("%s-%s" % (plan.family, plan.model), plan.argv, plan.stop_as, plan.cwd or run.out,
                      run.log_dir, run.server_cpus, plan.prepare, plan.env)
    server = make()
    why = server.start(free_port())
    if why is not None:
        # A port taken between choosing it and binding it: try once more.
        server.stop()
        server = make()
        why = server.start(free_port())
    if why is None:
        return server
    server.stop()
    run.note(plan.family, "%s: %s (log %s)" % (plan.model, why, server.log_path))
    run.missing.setdefault(plan.family, []).append((plan.model, "did not start"))
    run.bad += 1
    return None


def stop_server(run, plan, server):
    notes = server.stop()
    for n in notes:
        run.note(plan.family, "%s: %s (log %s)" % (plan.model, n, server.log_path))
        run.bad += 1
    run.stops[(plan.family, plan.model)] = "; ".join(notes) if notes else "ok"


def needed(rounds):
    """How many clean visits a row needs at a level, and how many rounds in
    which it and its reference were both clean: half the rounds."""
    return (rounds + 1) // 2


def interleave(groups, levels, rounds, visit, rng, alive=lambda row: True, clean=None, ref_of=None,
               extra=0, may_repeat=lambda again: False, each_round=None, passes=lambda rows, level: 1):
    """Visits the rows of every group (a family) once per round at each
    level. A round takes the groups one after another and, within a group,
    its levels one after another, each in a new shuffled order of the rows:
    rows compared within a round are measured close together, and a row's
    rounds are spread over the whole run, so that a slow stretch of the
    machine falls on one of its rounds, not on all of them, and on
    different rows each time. A group visited more than once a round at a
    level (passes(rows, level)) makes its further passes halfway through
    the round, before the middle group, as rounds of their own: pass k of
    round r is round k * rounds + r. visit(row, level, round) returns the
    visit's result. After the rounds, rows with fewer clean visits
    (clean(result)) at a level than half their rounds, or with fewer
    rounds in which they and their reference (ref_of) were both clean,
    are visited again in up to extra more rounds, each with the rows
    measured against them or that they are measured against, while
    may_repeat(those rows) allows. each_round(round), when given, runs at
    the start of every round. Returns [(row, level, round, result)]."""
    out = []

    def visit_all(rows, level, r):
        order = list(rows)
        rng.shuffle(order)
        for x in order:
            # A server that has ended is not visited again.
            if alive(x):
                out.append((x, level, r, visit(x, level, r)))
    for r in range(rounds):
        if each_round:
            each_round(r)
        for i, rows in enumerate(groups):
            if i == len(groups) // 2:
                for more in groups:
                    for level in levels:
                        for k in range(1, passes(more, level)):
                            visit_all(more, level, k * rounds + r)
            for level in levels:
                visit_all(rows, level, r)
    if not clean:
        return out

    def clean_rounds(x, level):
        return {r for y, lv, r, v in out if y is x and lv == level and clean(v)}

    def lacks(x, level, need):
        mine = clean_rounds(x, level)
        ref = ref_of(x) if ref_of else None
        return len(mine) < need or (ref is not None and alive(ref) and len(mine & clean_rounds(ref, level)) < need)
    for rows in groups:
        for level in levels:
            made = rounds * passes(rows, level)
            for r in range(made, made + extra):
                lacking = [x for x in rows if alive(x) and lacks(x, level, needed(made))]
                if not lacking:
                    break
                again = [x for x in rows if alive(x) and (
                    x in lacking or any(ref_of(y) is x for y in lacking) or ref_of(x) in lacking)]
                if not may_repeat(again):
                    break
                rng.shuffle(again)
                for x in again:
                    if alive(x):
                        out.append((x, level, r, visit(x, level, r)))
    return out


# What a visit costs besides its load: the generator's start and exit and
# the snapshots around it (0.02-0.08 s on 15 CPUs, by family).
VISIT_OVERHEAD = 0.06
# What starting and stopping one server costs.
SERVER_SECONDS = 0.05


def visit_seconds(run):
    """What one visit costs: the load, the start of the generator and the
    sampling around it."""
    return run.args.duration + VISIT_OVERHEAD


def spend_repeat(run, seconds):
    """Takes seconds from the run's time for repeats of flagged visits;
    False when too little is left. On a busy machine every step takes
    longer than planned, so a repeat is also refused once the steps still
    to come and the repeat itself, both as much slower than planned as the
    last steps were, would end past the run's deadline (a quarter over its
    expected time)."""
    if run.repeat_budget < seconds:
        return False
    line = run.progress_line
    if run.deadline is not None and time.monotonic() + line.time_left() + seconds * line.slowness() > run.deadline:
        return False
    run.repeat_budget -= seconds
    return True


def visits_of(run, plan):
    """The visits a row's rounds make, without repeats."""
    return sum(rounds_at(run, plan.family, level) for level in run.args.levels)


def estimate_plans(run, plans):
    """Seconds the rounds of these rows take, without repeats."""
    return sum(visits_of(run, p) for p in plans) * visit_seconds(run) + SERVER_SECONDS * len(plans)


def run_plans(run, plans, each_round=None):
    """The load rows of every family: each server started once and kept up
    for the whole run, idle between visits, then the rounds (see
    interleave), then every server stopped. each_round(round) runs at the
    start of every round."""
    if not plans:
        return
    a = run.args
    groups = {}
    try:
        for plan in plans:
            server = start_server(run, plan)
            if server is None:
                run.progress_line.add(plan.family, -visits_of(run, plan))
            else:
                groups.setdefault(plan.family, []).append((plan, server))
        by_model = {(plan.family, plan.model): (plan, server) for rows in groups.values() for plan, server in rows}
        gone = set()

        def alive(entry):
            plan, server = entry
            if (plan.family, plan.model) in gone:
                return False
            if server.proc.poll() is not None:
                # The stop check names how it ended; its visits left would
                # only measure refusals.
                gone.add((plan.family, plan.model))
                run.note(plan.family, "%s ended during the run; its last line: %s"
                         % (plan.model, server.last_log_line()))
                return False
            return True

        def visit(entry, level, r):
            plan, server = entry
            run.progress(plan.family, plan.model, level)
            try:
                row = load.visit(run, plan, server, level)
            except RuntimeError as e:
                run.note(plan.family, "%s at %d clients: %s" % (plan.model, level, e))
                run.bad += 1
                row = None
            if row is not None:
                row["round"] = r
                if row["errors_total"]:
                    run.bad += 1
                run.visits.append(row)
            return row

        def ref_of(entry):
            return by_model.get((entry[0].family, entry[0].ref))

        def may_repeat(again):
            if not spend_repeat(run, len(again) * visit_seconds(run)):
                return False
            run.progress_line.add(again[0][0].family, len(again))
            return True

        try:
            interleave(list(groups.values()), a.levels, a.rounds, visit, run.rng, alive=alive,
                       clean=lambda v: v is not None and not v["flag"], ref_of=ref_of, extra=a.repeats,
                       may_repeat=may_repeat, each_round=each_round,
                       passes=lambda rows, level: passes_at(rows[0][0].family, level))
        finally:
            # Visits not made to a server that ended early leave the count.
            run.progress_line.drop_left(groups)
    finally:
        for rows in groups.values():
            for plan, server in rows:
                stop_server(run, plan, server)


from .families import passes_at, rounds_at  # noqa: E402  (the families use this module's records)
