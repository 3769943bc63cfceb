"""A run's results made into its outcome: the rows of every family with
their statistics, the figures a family derives from its rows, the limits,
and every family's targets judged. The families come in as declarations;
nothing here reads a registry."""

from ..base.records import Outcome, Verdict
from ..base.rules import clients
from . import builds, stats, tallyfan, targets
from .limits import combine_limits

KINDS = dict(targets.KINDS, **tallyfan.KINDS)
PARAMS = dict(targets.PARAMS, **tallyfan.PARAMS)


def judge_target(judge, decl):
    """Judges one declared target by its kind's rule, once its parameters
    are of the type the kind takes."""
    if decl.kind not in KINDS:
        raise ValueError("%s: no such kind of target: %s" % (decl.model, decl.kind))
    if not isinstance(decl.params, PARAMS[decl.kind]):
        raise TypeError("a %s target takes %s, not %r" % (decl.kind, PARAMS[decl.kind].__name__, decl.params))
    KINDS[decl.kind](judge, decl)


def rounds_of(families, config):
    """rounds_at(family, level): how many rounds family had at level, its
    passes a round included."""
    twice = {f.name: set(f.twice_at) for f in families}
    rounds = {f.name: f.rounds_of(config) for f in families}
    return lambda family, level: rounds.get(family, config.rounds) * (2 if level in twice.get(family, ()) else 1)


def assume_server_cpus(t, needs, given):
    """A target whose goal holds only with needs server CPUs or more (CGI
    programs or workers run side by side on them) says so in its name, and
    below them is not judged: "not met" or "unsure" would be the
    placement's verdict, not the model's, and a verdict that only "met"
    could reach would change with the rounds from one run to the next. A
    row's errors are still its own fault."""
    t.target += " (assumes ≥ %d server CPUs)" % needs
    fault = t.verdict.kind == "not met" and t.verdict.reason
    if given < needs and t.verdict.kind != "not measured" and not fault:
        t.verdict = Verdict("not judged", "needs at least %d server CPUs: this placement gave %d" % (needs, given))


def absent_of(families):
    """Why a model has no row, as the families that know it tell (a peer
    not installed, a program not built), or None."""
    hooks = [f.absent for f in families if f.absent]

    def why(model, host):
        return next((w for w in (hook(model, host) for hook in hooks) if w), None)
    return why


def analyse(config, host, families, plans, results):
    """The outcome of a run of families (every family declared, in order;
    those not in the run judge their targets as not measured)."""
    rounds_at = rounds_of(families, config)
    levels = {f.name: f.levels_of(config) for f in families}
    notes = {k: list(v) for k, v in results.notes.items()}
    rows = stats.aggregate(results.visits, plans, results.stops)
    rows += [dict(r) for r in results.rows]
    lim = None
    tally = {}
    tf_runs = None
    if results.tallyfan:
        tf_rows, lim, tf_notes, tf_runs = tallyfan.analyse(results.tallyfan, config)
        rows += tf_rows
        notes.setdefault("tallyfan", []).extend(tf_notes)
        tally = {"limit": lim, "probes": results.tallyfan["probes"], "limit_why": results.tallyfan["limit_why"]}
    for f in families:
        if f.derive and f.name in results.ran:
            mine = [r for r in rows if r["family"] == f.name]
            notes.setdefault(f.name, []).extend(f.derive(mine, config, host))
    order = {f.name: i for i, f in enumerate(families)}
    rows.sort(key=lambda r: order.get(r["family"], len(order)))
    stats.ratios(rows, results.visits, rounds_at,
                 {(p.family, p.model): p.ref_level for p in plans if p.ref_level is not None})
    limits = combine_limits(results.limit_runs, config.rounds) \
        if results.limit_runs and not results.limits_broken else None
    texts = {f.name: f.level_text for f in families if f.level_text}

    def level_text(family, level):
        return texts[family](level) if family in texts else clients(level)

    compared = builds.compare(rows, results.visits, config.builds, level_text)
    # With builds side by side, the targets take the last build's rows.
    last = "@" + config.builds[-1][0] if config.builds else ""
    alias = {r["model"][:-len(last)]: r["model"] for r in rows if last and r["model"].endswith(last)}
    judge = targets.Judge(config, host, rows, results.visits, limits, results.limits_why, results.memory,
                          results.missing, rounds_at, tally, lambda family: levels.get(family, config.levels), alias,
                          absent_of(families), level_text)
    server_cpus = len(host.placement.server_cpus or host.placement.allowed_cpus)
    for f in families:
        for decl in f.targets(config, host) if f.targets else []:
            made = len(judge.targets)
            judge_target(judge, decl)
            if decl.server_cpus:
                for t in judge.targets[made:]:
                    assume_server_cpus(t, decl.server_cpus, server_cpus)
    return Outcome(config, host, results, rows, limits, judge.targets, notes, tallyfan_limit=lim, builds=compared,
                   tallyfan_runs=tf_runs)
