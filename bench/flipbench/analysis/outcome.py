"""A run's results made into its outcome: the rows of every family with
their statistics, the figures a family derives from its rows, the limits,
and every family's targets judged. The families come in as declarations;
nothing here reads a registry."""

from ..base.records import Outcome
from . import stats, tallyfan, targets
from .limits import combine_limits

KINDS = dict(targets.KINDS, **tallyfan.KINDS)


def passes_of(families):
    """passes(family, level): how often a round visits family at level."""
    twice = {f.name: set(f.twice_at) for f in families}
    return lambda family, level: 2 if level in twice.get(family, ()) else 1


def analyse(config, host, families, plans, results):
    """The outcome of a run of families (every family declared, in order;
    those not in the run judge their targets as not measured)."""
    passes = passes_of(families)
    notes = {k: list(v) for k, v in results.notes.items()}
    rows = stats.aggregate(results.visits, plans, config.levels, config.rounds, results.stops)
    rows += [dict(r) for r in results.rows]
    lim = None
    tally = {}
    if results.tallyfan:
        tf_rows, lim, tf_notes = tallyfan.analyse(results.tallyfan, config)
        rows += tf_rows
        notes.setdefault("tallyfan", []).extend(tf_notes)
        tally = {"limit": lim, "probes": results.tallyfan["probes"], "limit_why": results.tallyfan["limit_why"]}
    for f in families:
        if f.derive and f.name in results.ran:
            mine = [r for r in rows if r["family"] == f.name]
            notes.setdefault(f.name, []).extend(f.derive(mine, config, host))
    order = {f.name: i for i, f in enumerate(families)}
    rows.sort(key=lambda r: order.get(r["family"], len(order)))
    stats.ratios(rows, results.visits, lambda family, level: config.rounds * passes(family, level))
    limits = combine_limits(results.limit_runs, config.rounds) \
        if results.limit_runs and not results.limits_broken else None
    judge = targets.Judge(config, host, rows, results.visits, limits, results.limits_why, results.memory,
                          results.missing, passes, tally)
    for f in families:
        for spec in f.targets(config, host) if f.targets else []:
            KINDS[spec.kind](judge, spec)
    return Outcome(config, host, results, rows, limits, judge.targets, notes, tallyfan_limit=lim)
