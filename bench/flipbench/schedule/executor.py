"""The executor of the load rows: it takes row plans, starts every server
once, makes the rounds (see rounds.interleave) and stops the servers. It
knows nothing of what a family is: a plan says its levels' passes."""

import time

from .rounds import interleave
from .spent import Spent
from ..env.servers import start_row, stop_row
from ..measure import load
from ..measure.load import VISIT_OVERHEAD, timing

# What starting and stopping one server costs (0.03-0.09 s on average in
# default runs on 4 and 15 CPUs: the wait until it listens, Ctrl+C and the
# wait for its processes to end).
SERVER_SECONDS = 0.06


def visit_seconds(config, plan, level):
    """What one visit costs: the load, the start of the generator and the
    sampling around it."""
    return load_seconds(config, plan, level) + VISIT_OVERHEAD


def visits_of(plan):
    """The visits a row's rounds make, without repeats."""
    return sum(plan.rounds * plan.passes_at(level) for level in plan.levels)


def estimate(config, plans):
    """Seconds the rounds of these rows take, without repeats."""
    return sum(plan.rounds * plan.passes_at(level) * visit_seconds(config, plan, level)
               for plan in plans for level in plan.levels) + SERVER_SECONDS * len(plans)


def step_seconds(config, plans):
    """What one visit of these rows takes on average, for the progress
    line."""
    visits = sum(visits_of(p) for p in plans)
    return (estimate(config, plans) - SERVER_SECONDS * len(plans)) / visits if visits else 0.0


def round_text(plan, level, r):
    """Where visit round r of plan at level stands: "round 2/6", a further
    pass "round 2/6, pass 2", a repeat of a flagged row "repeat 1"."""
    n, passes = plan.rounds, plan.passes_at(level)
    if r >= n * passes:
        return "repeat %d" % (r - n * passes + 1)
    return "round %d/%d" % (r % n + 1, n) + (", pass %d" % (r // n + 1) if r >= n else "")


def load_seconds(config, plan, level):
    """The seconds of load of one visit (its warm-up is part of them)."""
    shape = plan.visit_at(level)
    return timing(config, shape.duration, shape.warmup, shape.timeout)[0]


def settled(v):
    """Whether a visit needs no repeat: it was made and was not disturbed.
    A visit whose generator set the pace is as good as this placement
    gives: the next one would be generator-bound again, and its server's
    CPU per answer holds as it is."""
    return v is not None and v["flag"] != "disturbed"


def reference_finder(groups):
    """ref_of(entry) for the rounds: the entry of the row that entry's
    ratio is taken against, or None. The rounds tell rows apart by
    identity, so it gives the very entry that groups hold."""
    by_model = {(entry[0].family, entry[0].model): entry for rows in groups.values() for entry in rows}
    return lambda entry: by_model.get((entry[0].family, entry[0].ref))


def run_plans(config, host, plans, results, line, budget, rng, each_round=None, spent=None):
    """The load rows of every family: each server started once and kept up
    for the whole run, idle between visits, then the rounds, then every
    server stopped. Visits go to results.visits, each with its round;
    line is the progress line, budget the time for repeats, rng the order's
    source. each_round(round) runs at the start of every round; spent
    takes where the time went."""
    if not plans:
        return
    spent = spent or Spent()
    groups = {}
    try:
        for plan in plans:
            with spent.part("server start and stop"):
                server = start_row(plan, host.placement, host.log_dir, results)
            if server is None:
                line.add(plan.family, -visits_of(plan))
            else:
                groups.setdefault(plan.family, []).append((plan, server))
        ref_of = reference_finder(groups)
        gone = set()

        def alive(entry):
            plan, server = entry
            if (plan.family, plan.model) in gone:
                return False
            if server.proc.poll() is not None:
                # The stop check names how it ended; its visits left would
                # only measure refusals.
                gone.add((plan.family, plan.model))
                results.note(plan.family, "%s ended during the run; its last line: %s"
                             % (plan.model, server.last_log_line()))
                return False
            return True

        def visit(entry, level, r):
            plan, server = entry
            line.step(plan.family, plan.model, level, round_text(plan, level, r))
            began = time.monotonic()
            try:
                row = load.visit(config, host.placement, plan, server, level)
            except RuntimeError as e:
                results.note(plan.family, "%s at %d clients: %s" % (plan.model, level, e))
                results.bad += 1
                row = None
            took = time.monotonic() - began
            if r >= plan.rounds * plan.passes_at(level):
                spent.add("repeats", took)
            else:
                planned = load_seconds(config, plan, level)
                spent.add("load", min(took, planned))
                spent.add("visits", took - planned)
            if row is not None:
                row["round"] = r
                if row["errors_total"]:
                    results.bad += 1
                results.visits.append(row)
            return row

        def may_repeat(again):
            seconds = sum(max(visit_seconds(config, plan, lv) for lv in plan.levels) for plan, _ in again)
            return budget.repeat(seconds, again[0][0].family, len(again))

        def ref_level(entry, level):
            return entry[0].ref_level if entry[0].ref_level is not None else level

        try:
            interleave(list(groups.values()), lambda rows: rows[0][0].levels, lambda rows: rows[0][0].rounds, visit,
                       rng, alive=alive, clean=settled, ref_of=ref_of,
                       extra=config.repeats, may_repeat=may_repeat, each_round=each_round,
                       passes=lambda rows, level: rows[0][0].passes_at(level), ref_level=ref_level)
        finally:
            # Visits not made to a server that ended early leave the count.
            line.drop_left(groups)
    finally:
        with spent.part("server start and stop"):
            for rows in groups.values():
                for plan, server in rows:
                    stop_row(plan, server, results)
