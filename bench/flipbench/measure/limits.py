"""The limits of the models' own primitives: one run of modelcost in every
round of the load, timing fork, fork + exit + wait and thread create + join
on the server CPUs, each run checked for interference like a program
alone."""

import json
import os
import subprocess

from . import interference
from ..base.rules import needed
from ..env.procs import finish, spawn

# Rounds of each primitive that modelcost times over the whole run (about
# half a second), split over the rounds of the load, and the fewest one run
# times.
LIMIT_ROUNDS = 2000
MIN_LIMIT_ROUNDS = 200
# What the limits take, for the run's expected time.
LIMITS_SECONDS = 3.0


def limits_round(config, placement, results, r, progress):
    """One run of modelcost into results.limit_runs: the rates the models'
    own primitives allow, in round r (None for a run made again after the
    rounds), so that a target can take a row's visit against the limits of
    its own round."""
    prog = os.path.join(config.bin, "modelcost")
    if not os.path.exists(prog):
        results.limits_why = "modelcost is not built"
        return
    if results.limits_broken:
        return
    progress("limits", "modelcost", 0 if r is None else r + 1)
    where = set(placement.server_cpus) or set(os.sched_getaffinity(0))
    first = interference.alone_reading()
    p = spawn([prog, str(max(MIN_LIMIT_ROUNDS, LIMIT_ROUNDS // config.rounds))], set(placement.server_cpus),
              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = finish(p, 120)
    except RuntimeError as e:
        results.limits_why, results.limits_broken = str(e), True
        results.bad += 1
        return
    last = interference.alone_reading()
    try:
        if p.returncode != 0:
            raise ValueError(err.decode("utf-8", "replace").strip())
        figures = json.loads(out.decode().strip().splitlines()[-1])
    except (ValueError, IndexError) as e:
        results.limits_why, results.limits_broken = "modelcost failed: %s" % (e or "no output"), True
        results.bad += 1
        return
    figures["round"] = r
    figures["flag"], figures["flag_why"] = interference.flag_alone(first, last, where)
    results.limit_runs.append(figures)


def finish_limits(config, placement, results, may_repeat, progress):
    """Rounds whose runs were mostly disturbed get more runs while the
    run's time for repeats allows (may_repeat(seconds)); a run with no
    rounds of load times the limits once."""
    if not results.limit_runs:
        limits_round(config, placement, results, None, progress)
    need = needed(config.rounds)
    for _ in range(config.repeats):
        runs = results.limit_runs
        if not runs or results.limits_broken or sum(1 for x in runs if not x["flag"]) >= need or \
                not may_repeat(LIMITS_SECONDS / config.rounds, "limits", 1):
            break
        limits_round(config, placement, results, None, progress)
