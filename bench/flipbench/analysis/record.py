"""The whole run as plain data, for a program to read rather than a
person: every row with all its figures, every visit of every round (the
load generator's, modelcost's, the capacity search's points, and what a
family measured its own way, through its record hook), every target with its verdict and spread, the summary, the
machine, the placement, the command line and the build's revision (and
whether its checkout had changes to tracked files). The JSON export
writes it as it is; SCHEMA_VERSION changes whenever a key changes its
meaning or goes away (new keys may come without it)."""

import dataclasses
import math
import shlex

from ..base.figures import unit_of

SCHEMA_VERSION = 2


def plain(v):
    """v as JSON holds it: tuples and sets as lists (sets sorted), keys as
    strings, a float that is not a number as None."""
    if isinstance(v, dict):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, (set, frozenset)):
        return [plain(x) for x in sorted(v, key=lambda x: (str(type(x)), x))]
    if isinstance(v, float) and not math.isfinite(v):
        return None
    if v is None or isinstance(v, (str, int, float)):
        return v
    return str(v)


def target(t):
    return {"families": list(t.families), "target": t.target, "goal": t.goal, "at_most": t.at_most,
            "figure": t.figure, "figure_text": t.figure_text, "reference": t.reference,
            "reference_text": t.reference_text, "ratio": t.ratio, "ratio_lo": t.ratio_lo, "ratio_hi": t.ratio_hi,
            "flag": t.flag, "verdict": t.verdict.text, "verdict_kind": t.verdict.kind,
            "verdict_reason": t.verdict.reason}


def table(t, families=()):
    """A table as every format shows it: its columns (the header, the figure
    it shows and its unit, as declared), the texts and the figures behind
    them."""
    return {"title": t.title, "name": t.name,
            "columns": [{"head": " ".join(c.head.split()), "key": c.key, "unit": unit_of(c.key, families)}
                        for c in t.columns],
            "rows": t.rows, "values": t.values}


def build(outcome, shown, summary, tables=(), families=()):
    """The record of outcome; shown: the targets of its families, summary:
    what the run shows, tables: every table of the report, families: every
    family declared, whose record hooks add what they measured their own
    way."""
    host, results = outcome.host, outcome.results
    m = host.machine
    p = host.placement
    argv = list(m.get("argv", ()))
    own = {}
    for f in families:
        if f.record:
            own.update(f.record(outcome))
    return plain(dict({
        "schema_version": SCHEMA_VERSION,
        "command": " ".join(shlex.quote(a) for a in ["./compare"] + argv),
        "argv": argv,
        "revision": m.get("revision"),
        "modified": m.get("modified"),
        "machine": {k: m.get(k) for k in ("cpu", "cores", "kernel", "page_kib", "made")},
        "placement": {"text": p.text, "note": p.note, "server_cpus": p.server_cpus, "loadgen_cpus": p.loadgen_cpus,
                      "allowed_cpus": p.allowed_cpus, "judges": p.judges,
                      "calibration": dataclasses.asdict(p.calibration) if p.calibration else None},
        "config": dataclasses.asdict(outcome.config),
        "families": list(results.ran),
        "spent_seconds": results.spent,
        "rows": outcome.rows,
        "visits": results.visits}, **own, **{
        "limit_runs": results.limit_runs,
        "limits": outcome.limits,
        "memory": results.memory,
        "capacity_points": results.points,
        "builds": outcome.builds,
        "targets": [target(t) for t in shown],
        "summary": [{"kind": s.kind, "where": s.where, "text": s.text} for s in summary.lines],
        "notes": outcome.notes,
        "missing": {f: [{"model": model, "why": why} for model, why in v] for f, v in results.missing.items()},
        "tables": [table(t, families) for t in tables],
    }))
