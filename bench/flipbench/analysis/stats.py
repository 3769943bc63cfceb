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

from ..base.rules import clean_or_all, median, needed
from .confidence import interval

# Figures of a row that are the median of its visits, the highest of them,
# or their sum.
MEDIAN_KEYS = ["seconds", "rate", "conn_rate", "mean_us", "p50_us", "p90_us", "p99_us", "p999_us", "max_us",
               "loadgen_busy", "server_cpu", "cpu_us", "foreign_server", "foreign_loadgen", "steal",
               "loadgen_wait", "program_us", "own_cpu_us"]
MAX_KEYS = ["peak_rss_kib", "peak_threads", "peak_procs", "peak_fds", "unserved"]
SUM_KEYS = ["requests", "bytes_out", "bytes_in", "errors_total"]
ERROR_KINDS = ["refused", "reset", "wrong_byte", "short_body", "long_body", "bad_status", "bad_header", "timeout",
               "connect"]


def aggregate(visits, plans, stops):
    """One row per plan and level from the visits, in the order of the
    plans and their levels; a level's rounds are the plan's rounds times its
    passes there; stops is how each server ended."""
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
            row = dict(mine[0])
            for k in MEDIAN_KEYS:
                vals = [v[k] for v in use if isinstance(v.get(k), (int, float))]
                row[k] = median(vals) if vals else ""
            for k in MAX_KEYS:
                row[k] = max(v.get(k, 0) for v in mine)
            for k in SUM_KEYS + ["err_" + e for e in ERROR_KINDS]:
                row[k] = sum(v.get(k, 0) for v in mine)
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
        r["ratio"], r["ratio_lo"], r["ratio_hi"], r["ratio_to"] = "", "", "", ref or ""
        ref_level = ref_levels.get((r["family"], r["model"]), r["level"])
        base = by_key.get((r["family"], ref, ref_level)) if ref else None
        if base is None or base is r:
            if base is r:
                r["ratio_to"] = ""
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
                    r["flag_why"] = "clean in the same round as its reference %s in %d of %d rounds" % (
                        ref, len(clean), len(pairs))
        values = [v["rate"] / b["rate"] for v, b in pairs]
        if values:
            r["ratio"], r["ratio_lo"], r["ratio_hi"], r["ratio_cover"] = interval(values)
            r["ratios"] = values
        if base["flag"] and not r["flag"]:
            r["flag"] = base["flag"]
            r["flag_why"] = "its reference %s: %s" % (ref, base["flag_why"])
