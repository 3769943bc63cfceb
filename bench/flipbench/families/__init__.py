"""The registry of families. A family is a set of rows measured under one
load: the models, their reference rows and the load generator's arguments.

To add a family, write a module in this folder that defines FAMILIES, a list
of Family records, and add the module to MODULES below. Tables, CSV rows,
charts, the progress line and the targets table pick it up from there.
"""

import os
from dataclasses import dataclass, field, replace
from typing import Callable, List, Optional, Tuple


@dataclass
class RowPlan:
    """One row of a family as the scheduler runs it: a server (or reference
    server) started once, then driven by the load generator at each
    level."""
    family: str
    model: str
    ref: Optional[str]          # the row its ratio is taken against
    argv: List[str]             # "{port}" is replaced by the port
    stop_as: str                # "signal", "message" or "any" (see servers.Server)
    extra: List[str]            # the load generator's arguments
    kind: str                   # "model" or "reference"
    cwd: Optional[str] = None
    prepare: Optional[Callable] = None   # called with the port before the start
    env: Optional[dict] = None           # added to the server's environment
    # before_visit() -> a mark, and after_visit(mark, row) -> {figure:
    # value}: figures of the visit that the server's side gives, kept with
    # the visit's own (row: those, so far).
    before_visit: Optional[Callable] = None
    after_visit: Optional[Callable] = None


@dataclass
class Family:
    name: str
    # Formatted with msgs, size, file_size and log of the command line.
    title: str
    # Rate unit of the tables; None for a family with its own table.
    unit: Optional[str] = None
    # Whether its servers fork or start threads per connection, so that the
    # limits of those primitives belong beside it.
    server: bool = True
    # Every name --models accepts for this family.
    models: List[str] = field(default_factory=list)
    # The programs of this project's build that it runs.
    programs: List[str] = field(default_factory=list)
    # plan(run) -> [RowPlan]: the load rows, run by the scheduler.
    plan: Optional[Callable] = None
    # measure(run): a family that is no load of servers measures itself;
    # steps(run) says how many progress steps that takes.
    measure: Optional[Callable] = None
    steps: Optional[Callable] = None
    # estimate(run) -> seconds this family takes; without it, the
    # scheduler's estimate of its rows' rounds.
    estimate: Optional[Callable] = None
    # memory(run) -> [(model, job)]: memory steps, run after the loads.
    memory: Optional[Callable] = None
    # targets(run, judge): adds this family's targets (see targets.py).
    targets: Optional[Callable] = None
    # table(run, rows) and charts(run, rows) -> [chart job] replace the
    # usual table and charts of a load family.
    table: Optional[Callable] = None
    charts: Optional[Callable] = None
    # Whether a run without --families includes it.
    by_default: bool = True
    # The row keys the HTML report shows for a family with its own table.
    html_keys: Optional[List[str]] = None
    # Levels visited twice a round: where a target rests on a server that
    # runs on one CPU at a time, each visit samples that one CPU's speed.
    twice_at: Tuple[int, ...] = ()


def wanted(run, name):
    """Whether --models leaves this row in."""
    return not run.args.models or name in run.args.models


def built(run, family, name):
    """Whether the program is built; a wanted one that is not is listed as
    missing in its family's table."""
    if os.path.exists(os.path.join(run.args.bin, name)):
        return True
    if wanted(run, name):
        run.missing.setdefault(family, []).append((name, "not built"))
    return False


def passes_at(family, level):
    """How often a round visits family at level: twice at its twice_at
    levels, once elsewhere."""
    f = BY_NAME.get(family)
    return 2 if f is not None and level in f.twice_at else 1


def rounds_at(run, family, level):
    """The rounds family is measured in at level: --rounds, once for each
    of a round's passes."""
    return run.args.rounds * passes_at(family, level)


def twice_text(run):
    """Where a run's families take twice the rounds, as in "12 for cgi at
    64 clients"; "" where none do."""
    parts = []
    for f in FAMILIES:
        levels = [lv for lv in f.twice_at if lv in run.args.levels]
        if f.name in run.args.families and levels:
            parts.append("%d for %s at %s client%s" % (2 * run.args.rounds, f.name, "/".join(map(str, levels)),
                                                      "" if levels == [1] else "s"))
    return "; ".join(parts)


def borrowed(run, make_plans, family):
    """The rows that another family's plan makes, relabelled as family's:
    the same servers under another load. The notes and missing programs it
    reports stay with the family that owns them."""
    notes = {k: list(v) for k, v in run.notes.items()}
    missing = {k: list(v) for k, v in run.missing.items()}
    plans = make_plans(run)
    run.notes, run.missing = notes, missing
    return [replace(p, family=family) for p in plans]


def planned(run, name, make_plans):
    """The rows of family name, planned once per run: the progress count
    and the time estimate read them before the family is measured."""
    cache = run.__dict__.setdefault("planned_rows", {})
    if name not in cache:
        cache[name] = make_plans(run)
    return cache[name]


def each_server(run, name, plans, level, serve):
    """For a family that measures itself: starts the servers of plans one
    after another and calls serve(plan, server) while each one runs, one
    progress step a server. serve adds its rows to run.rows; they get the
    server's stop. A server that does not start is noted by the scheduler
    and skipped; a failed load generator run is noted."""
    for plan in plans:
        run.progress(name, plan.model, level)
        server = scheduler.start_server(run, plan)
        if server is None:
            continue
        try:
            serve(plan, server)
        except RuntimeError as e:
            run.note(name, "%s: %s" % (plan.model, e))
            run.bad += 1
        finally:
            scheduler.stop_server(run, plan, server)
            for r in run.rows:
                if r["family"] == name and r["model"] == plan.model:
                    r["stop"] = run.stops.get((name, plan.model), "")


from .. import scheduler  # noqa: E402  (it takes only passes_at and rounds_at, defined above)
from . import toggle, web, cgi, tallyfan, distant, capacity  # noqa: E402  (they use the records above)

MODULES = [toggle, web, cgi, tallyfan, distant, capacity]

FAMILIES = [f for m in MODULES for f in m.FAMILIES]
BY_NAME = {f.name: f for f in FAMILIES}
ALL_FAMILIES = [f.name for f in FAMILIES]
DEFAULT_FAMILIES = [f.name for f in FAMILIES if f.by_default]
# The families whose servers fork or start threads per connection: a run of
# any of them shows the limits of those primitives.
SERVER_FAMILIES = [f.name for f in FAMILIES if f.server]


def known_models():
    return {m for f in FAMILIES for m in f.models}


# The programs every run needs, whichever families it takes: the load
# generator, and the timer of the models' own primitives.
MACHINERY = ["loadgen", "modelcost"]


def programs():
    """Every program of this project's build that the comparison runs, the
    one list its build step builds."""
    return sorted(set(MACHINERY) | {p for f in FAMILIES for p in f.programs})
