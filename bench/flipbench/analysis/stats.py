"""Statistics over the rounds: each row's figures are medians over its
visits, its ratio is the median of the ratios taken within the same round
against its reference row, and the spread is that median's confidence
interval from the order statistics of the ratios (analysis/confidence.py:
their whole range with up to 8 rounds, narrower with more).

Visits flagged client-bound or disturbed are left out of a row's figures
while at least half the rounds are clean; otherwise the row keeps them all
and carries the flag, and no target is judged from it (the clean-rounds
rule, base/rules.py). A ratio needs half the rounds clean in both of its
rows at once."""

from collections import Counter

from ..base.figures import declared
from ..base.rules import clean_or_all, median, needed, together, via_reference
from .confidence import interval

# What a figure no visit has a number for is.
MISSING = None


def numbers(visits, key):
    return [v[key] for v in visits if isinstance(v.get(key), (int, float)) and not isinstance(v.get(key), bool)]


def combine(key, use, mine):
    """One figure of a row from its visits, by the rule its declaration
    names (base/figures.py): use are the visits its medians come from, mine
    every visit of the row at the level. Raises KeyError for a figure that
    is not declared and ValueError for a setting the visits disagree on."""
    rule = declared(key).combine
    if rule == "median":
        vals = numbers(use, key)
        return median(vals) if vals else MISSING
    if rule == "max":
        vals = numbers(mine, key)
        return max(vals) if vals else MISSING
    if rule == "sum":
        return sum(numbers(mine, key))
    values = {repr(v.get(key)) for v in mine}
    if len(values) > 1:
        raise ValueError("the visits of %s at %s disagree on %s: %s" % (
            mine[0]["model"], mine[0]["level"], key, ", ".join(sorted(values))))
    return mine[0].get(key)


def aggregate(visits, plans, stops):
    """One row per plan and level from the visits, in the order of the
    plans and their levels; a level's rounds are the plan's rounds times its
    passes there; stops is how each server ended. Every figure of the
    visits is combined by its declaration; a figure of one visit only
    (round, flag) is replaced by the row's own."""
    rows = []
    by_key = {}
    for v in visits:
        by_key.setdefault((v["family"], v["model"], v["level"]), []).append(v)
    for plan in plans:
        for level in plan.levels:
            mine = by_key.get((plan.family, plan.model, level))
            if not mine:
                continue
            use, flag, why = clean_or_all(mine, plan.rounds * plan.passes_at(level))
            keys = list(dict.fromkeys(k for v in mine for k in v))
            row = {k: combine(k, use, mine) for k in keys if declared(k).combine != "visit"}
            row["rounds"] = len(mine)
            row["clean"] = sum(1 for v in mine if not v["flag"])
            row["flag"], row["flag_why"] = flag, why
            row["rates"] = [v["rate"] for v in use]
            row["stop"] = stops.get((plan.family, plan.model), "")
            rows.append(row)
    return rows


def ratios(rows, visits, rounds_at, ref_levels=None):
    """Each row's ratio to its reference: the median of the ratios of
    visits in the same round, with its confidence interval (ratio_lo,
    ratio_hi; ratio_cover the confidence it reaches). Two rows clean each in
    most rounds may still be clean together in few of them; their ratio
    then carries the flag of the rounds it lacks. rounds_at(family, level)
    is how many rounds the level had; ref_levels, (family, model) -> the
    level of a row's reference where it is not the row's own. Only rows
    made from visits (with "rounds") take part."""
    ref_levels = ref_levels or {}
    by_key = {(r["family"], r["model"], r["level"]): r for r in rows if "rounds" in r}
    by_round = {}
    for v in visits:
        by_round[(v["family"], v["model"], v["level"], v["round"])] = v
    for r in by_key.values():
        # The row's own flag, before its reference's is added: a target
        # that takes the row against another row or a limit goes by it.
        r["own_flag"], r["own_flag_why"] = r["flag"], r["flag_why"]
        # The summary ranks such a row by its server CPU per answer, which
        # holds whether or not the generator kept the server busy.
        r["generator_bound"] = r["flag"] == "client-bound"
    for r in by_key.values():
        ref = r.get("reference")
        r["ratio"], r["ratio_lo"], r["ratio_hi"], r["ratio_to"] = None, None, None, ref
        ref_level = ref_levels.get((r["family"], r["model"]), r["level"])
        base = by_key.get((r["family"], ref, ref_level)) if ref else None
        if base is None or base is r:
            if base is r:
                r["ratio_to"] = None
            continue
        pairs = []
        for v in visits:
            if (v["family"], v["model"], v["level"]) != (r["family"], r["model"], r["level"]):
                continue
            b = by_round.get((v["family"], ref, ref_level, v["round"]))
            if b is None or b["rate"] <= 0:
                continue
            pairs.append((v, b))
        if not r["flag"] and not base["flag"]:
            clean = [(v, b) for v, b in pairs if not v["flag"] and not b["flag"]]
            if len(clean) >= needed(rounds_at(r["family"], r["level"])):
                pairs = clean
            else:
                # Rounds missing (a server that ended) are no flag.
                flags = Counter(x["flag"] for v, b in pairs for x in (v, b) if x["flag"])
                if flags:
                    r["flag"] = flags.most_common(1)[0][0]
                    r["flag_why"] = together(ref, len(clean), len(pairs))
        values = [v["rate"] / b["rate"] for v, b in pairs]
        if values:
            r["ratio"], r["ratio_lo"], r["ratio_hi"], r["ratio_cover"] = interval(values)
            r["ratios"] = values
        if base["flag"] and not r["flag"]:
            r["flag"] = base["flag"]
            r["flag_why"] = via_reference(ref, base["flag_why"])
