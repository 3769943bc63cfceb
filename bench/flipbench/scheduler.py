"""The order of a run: which row is measured when, and the progress line
that says how much is left."""

import sys
import time

from .procs import free_port
from .servers import Server
from . import load


class Progress:
    """Counts the steps of a run and prints one line per step (rewritten
    in place on a terminal) with the time left."""

    def __init__(self, default_step):
        self.done = 0
        self.total = 0
        self.seconds = []       # wall time of each finished step
        self.default_step = default_step

    def pace(self):
        """Seconds a step takes now: the mean of the last ten."""
        recent = self.seconds[-10:]
        return sum(recent) / len(recent) if recent else self.default_step

    def step(self, family, model, level):
        self.done += 1
        left = int((self.total - self.done + 1) * self.pace() + 0.5)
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


def interleave(groups, levels, rounds, visit, rng, alive=lambda row: True, clean=None, ref_of=None,
               extra=0, may_repeat=lambda n: False, each_round=None):
    """Visits the rows of every group (a family) once per round at each
    level. A round takes the groups one after another and, within a group,
    its levels one after another, each in a new shuffled order of the rows:
    rows compared within a round are measured close together, and a row's
    rounds are spread over the whole run, so that a slow stretch of the
    machine falls on one of its rounds, not on all of them, and on
    different rows each time. visit(row, level, round) returns the visit's
    result. After the rounds, rows with fewer clean visits (clean(result))
    at a level than half the rounds are visited again in up to extra more
    rounds, each with the rows measured against them or that they are
    measured against, while may_repeat(number of visits) allows.
    each_round(round), when given, runs at the start of every round.
    Returns [(row, level, round, result)]."""
    need = (rounds + 1) // 2
    out = []
    for r in range(rounds):
        if each_round:
            each_round(r)
        for rows in groups:
            for level in levels:
                order = list(rows)
                rng.shuffle(order)
                for x in order:
                    # A server that has ended is not visited again.
                    if alive(x):
                        out.append((x, level, r, visit(x, level, r)))
    if not clean:
        return out
    for rows in groups:
        for level in levels:
            for r in range(rounds, rounds + extra):
                lacking = [x for x in rows if alive(x) and
                           sum(1 for y, lv, _, v in out if y is x and lv == level and clean(v)) < need]
                if not lacking:
                    break
                again = [x for x in rows if alive(x) and (
                    x in lacking or any(ref_of(y) is x for y in lacking) or ref_of(x) in lacking)]
                if not may_repeat(len(again)):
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
    False when too little is left. On a busy machine every visit takes
    longer than planned, so a repeat is also refused once the steps still
    to come and the repeat itself, at the pace of the last steps, would end
    past the run's deadline (a quarter over its expected time)."""
    if run.repeat_budget < seconds:
        return False
    line = run.progress_line
    if run.deadline is not None and line.seconds:
        steps = line.total - line.done + seconds / visit_seconds(run)
        if time.monotonic() + steps * line.pace() > run.deadline:
            return False
    run.repeat_budget -= seconds
    return True


def estimate_plans(run, plans):
    """Seconds the rounds of these rows take, without repeats."""
    return len(plans) * len(run.args.levels) * run.args.rounds * visit_seconds(run) + SERVER_SECONDS * len(plans)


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
                run.progress_line.total -= len(a.levels) * a.rounds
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
            t0 = time.monotonic()
            try:
                row = load.visit(run, plan, server, level)
            except RuntimeError as e:
                run.note(plan.family, "%s at %d clients: %s" % (plan.model, level, e))
                run.bad += 1
                row = None
            run.progress_line.seconds.append(time.monotonic() - t0)
            if row is not None:
                row["round"] = r
                if row["errors_total"]:
                    run.bad += 1
                run.visits.append(row)
            return row

        def ref_of(entry):
            return by_model.get((entry[0].family, entry[0].ref))

        def may_repeat(n):
            if not spend_repeat(run, n * visit_seconds(run)):
                return False
            run.progress_line.total += n
            added[0] += n
            return True

        done0 = run.progress_line.done
        planned = sum(len(rows) for rows in groups.values()) * len(a.levels) * a.rounds
        added = [0]
        try:
            interleave(list(groups.values()), a.levels, a.rounds, visit, run.rng, alive=alive,
                       clean=lambda v: v is not None and not v["flag"], ref_of=ref_of, extra=a.repeats,
                       may_repeat=may_repeat, each_round=each_round)
        finally:
            # Visits not made to a server that ended early leave the count.
            run.progress_line.total -= planned + added[0] - (run.progress_line.done - done0)
    finally:
        for rows in groups.values():
            for plan, server in rows:
                stop_server(run, plan, server)
