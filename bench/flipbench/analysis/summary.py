"""What a run shows, before the tables: for each load family at each level
the models with their rate as a multiple of their reference row's, the
models whose rate falls with more clients, the lines a family adds of its
own rows, and the targets counted by verdict with those not met named.
Every line rests on a reference, a ratio and its spread, or a count of verdicts; a flagged row
is named with its flag instead of being ranked.

The order at a level: the models measured against the same reference
together, by their ratio (the median of ratios taken within a round,
steadier than the rates); the reference whose fastest model has the
highest rate first. A ranking by rate alone would put two models of the
same reference in the order of their medians, which may disagree with
the order of their ratios shown beside them."""

from types import SimpleNamespace

from ..base.records import VERDICTS, Summary, SummaryLine
from ..base.rules import clients, goal_text, range_text

# A model collapses at a level when even its best round there is below
# this share of its worst round at 1 client. More clients should give a
# server at least the rate of one: an iterative server serves them one
# after another at its one-client pace, and every other model adds CPUs
# or overlap. A fifth less in every pairing of rounds is beyond the
# rounds' variation (a few per cent, up to about 15 % on a shared host)
# and says the extra clients cost the model work of its own: a queue, a
# lock, a process or thread per client.
COLLAPSE_SHARE = 0.8

TITLE = "what this run shows"
NOTE = ("each ratio is the median over the rounds of a rate over its reference's in the same round, with the "
        "lowest and highest")


def ratio_text(ratio, lo, hi, to=None):
    """"1.69× nginx-1w (1.57–1.75)": a ratio, what it is taken against
    when given, and its spread when there is one."""
    text = "%.2f×" % ratio + (" " + to if to else "")
    if lo is not None and hi is not None:
        text += " (%s)" % range_text(lo, hi)
    return text


def own_flag(r):
    return r.get("own_flag", r.get("flag"))


def why_unranked(r, by_model):
    """Why a model's ratio is not ranked at its level, or None: errors, its
    flag or its reference's (by_model: the rows of the level by model), or
    no reference row."""
    if r["errors_total"]:
        return "%d error%s" % (r["errors_total"], "s" if r["errors_total"] > 1 else "")
    ref = by_model.get(r.get("ratio_to"))
    if r.get("flag") and not own_flag(r) and ref is not None and own_flag(ref):
        return "reference %s %s" % (ref["model"], own_flag(ref))
    if r.get("flag"):
        return r["flag"]
    if r.get("ratio") is None:
        return "no %s row" % r["ratio_to"] if r.get("ratio_to") else "no reference row"
    return None


def unranked_text(unranked):
    """"not ranked: flipiter, flipfork (reference floor client-bound);
    flipcrew (disturbed)": the models by why, in the order they come."""
    whys = {}
    for model, why in unranked:
        whys.setdefault(why, []).append(model)
    return "not ranked: " + "; ".join("%s (%s)" % (", ".join(models), why) for why, models in whys.items())


def rank_line(name, level, rows, where):
    """The models of a load family at one level, or None without any;
    where names the level."""
    here = [r for r in rows if r["level"] == level]
    by_model = {r["model"]: r for r in here}
    # A row some other row is measured against is a reference here, also a
    # model row (brisko in the CGI family).
    refs = {r.get("ratio_to") or r.get("reference") for r in here} - {"", None}
    models = [r for r in here if r["kind"] != "reference" and r["model"] not in refs]
    if not models:
        return None
    groups, unranked = {}, []
    for r in models:
        why = why_unranked(r, by_model)
        if why:
            unranked.append((r["model"], why))
        else:
            groups.setdefault(r["ratio_to"], []).append(r)
    parts = []
    for group in sorted(groups.values(), key=lambda g: -max(r["rate"] for r in g)):
        for i, r in enumerate(sorted(group, key=lambda r: -r["ratio"])):
            parts.append("%s %s" % (r["model"], ratio_text(r["ratio"], r["ratio_lo"], r["ratio_hi"],
                                                           r["ratio_to"] if i == 0 else None)))
    text = ", ".join(parts)
    if unranked:
        text += ("; " if text else "") + unranked_text(unranked)
    return SummaryLine("rank", "%s, %s" % (name, where), text)


def share_line(kind, name, level, rows, where, key, lo_hi, against):
    """The models at one level by the share they reached of a figure of
    their own (their bound, or their rate without the family's other load),
    the highest first: "briskothread 0.99× its bound (0.98–1.00)". lo_hi(r)
    gives the spread; flagged rows and rows with errors are named apart."""
    here = [r for r in rows if r["level"] == level and r["kind"] != "reference" or
            r["level"] == level and kind == "bound"]
    parts, unranked = [], []
    for r in sorted(here, key=lambda r: -(r.get(key) if isinstance(r.get(key), (int, float)) else -1)):
        if not isinstance(r.get(key), (int, float)):
            continue
        why = why_unranked(r, {}) if r["errors_total"] or r.get("flag") else None
        if why:
            unranked.append((r["model"], why))
            continue
        lo, hi = lo_hi(r)
        parts.append("%s %s" % (r["model"], ratio_text(r[key], lo, hi, against if not parts else None)))
    if not parts and not unranked:
        return None
    text = ", ".join(parts)
    if unranked:
        text += ("; " if text else "") + unranked_text(unranked)
    return SummaryLine(kind, "%s, %s" % (name, where), text)


def bound_lo_hi(r):
    """The range of a row's rates over the rounds against its bound; none
    for a row measured once."""
    rates = r.get("rates") or []
    return (min(rates) / r["bound"], max(rates) / r["bound"]) if r.get("bound") and len(rates) > 1 else (None, None)


def own_lo_hi(r):
    return r.get("ratio_lo"), r.get("ratio_hi")


def family_lines(f, config, rows):
    """What the summary says of family f at each of its levels."""
    kind = f.summary_kind()
    mine = [r for r in rows if r["family"] == f.name]
    out = []
    for level in f.levels_of(config):
        where = f.level_text(level) if f.level_text else clients(level)
        if kind == "rank":
            line = rank_line(f.name, level, mine, where)
        elif kind == "bound":
            line = share_line("bound", f.name, level, mine, where, "of_bound", bound_lo_hi, "its bound")
        elif kind == "own":
            own = [r for r in mine if r.get("ratio_to") == r["model"] or
                   r.get("ratio") is not None and r.get("reference") == r["model"]]
            line = share_line("own", f.name, level, own, where, "ratio", own_lo_hi, "without it")
        else:
            line = None
        if line:
            out.append(line)
    return out


def build_lines(builds):
    """A line for each model of a later build against the first at each
    level, with what its spread allows saying."""
    out = []
    for c in builds:
        def part(key):
            if c[key] is None:
                return c[key + "_verdict"]
            return "%s, %s" % (ratio_text(c[key], c[key + "_lo"], c[key + "_hi"]), c[key + "_verdict"])
        out.append(SummaryLine("build", "%s@%s, %s" % (c["model"], c["build"], c["at"]),
                               "rate %s; CPU per answer %s; against %s@%s" % (part("rate"), part("cpu"), c["model"],
                                                                             c["first"])))
    return out


def collapses(name, rows):
    """The models of a family whose rate at a level fell below
    COLLAPSE_SHARE of their own at 1 client whichever of their rounds are
    set against each other: as for any ratio across levels, the spread
    takes the worst and best of both rows' rates, and its top must lie
    below. Flagged rows and rows with errors are left out (the ranking
    names them)."""
    at_one = {r["model"]: r for r in rows if r["level"] == 1}
    out = []
    for r in rows:
        one = at_one.get(r["model"])
        if r["level"] == 1 or r["kind"] == "reference" or one is None:
            continue
        if own_flag(r) or own_flag(one) or r["errors_total"] or one["errors_total"] or one["rate"] <= 0:
            continue
        rates, ones = r.get("rates") or [r["rate"]], one.get("rates") or [one["rate"]]
        lo, hi = min(rates) / max(ones), max(rates) / min(ones)
        if hi < COLLAPSE_SHARE:
            out.append("%s %s at %s %s" % (name, r["model"], clients(r["level"]),
                                           ratio_text(r["rate"] / one["rate"], lo, hi)))
    return out


# The summary's ways of saying things, for the lines a family adds.
SAY = SimpleNamespace(ratio=ratio_text, unranked=unranked_text, own_flag=own_flag, line=SummaryLine)


def verdict_of(t):
    return t.verdict.kind


def target_lines(shown):
    if not shown:
        return []
    counts = {v: 0 for v in VERDICTS}
    for t in shown:
        v = verdict_of(t)
        counts[v] = counts.get(v, 0) + 1
    text = "%s (%d in all)" % (", ".join("%d %s" % (n, v) for v, n in counts.items() if n), len(shown))
    out = [SummaryLine("targets", "targets", text)]
    for t in shown:
        if verdict_of(t) != "not met":
            continue
        ratio = "-" if t.ratio is None else "%.2f" % t.ratio + (
            " (%s)" % range_text(t.ratio_lo, t.ratio_hi) if t.ratio_lo is not None and t.ratio_hi is not None else "")
        text = "%s: %s, goal %s" % (t.target, ratio, goal_text(t.goal, t.at_most))
        reason = "(%s)" % t.verdict.reason if t.verdict.reason else ""
        out.append(SummaryLine("not met", "not met", text + (" " + reason if reason else "")))
    return out


def build(rows, families, config, shown, builds=()):
    """The summary of a run's rows (every family's, with their ratios), of
    its builds side by side and of its targets shown; families: every
    family declared, in order."""
    lines = []
    for f in families:
        if f.name in config.families:
            lines += family_lines(f, config, rows)
    wanted = [f for f in families if f.unit and f.name in config.families]
    if 1 in config.levels and lines:
        found = [c for f in wanted for c in collapses(f.name, [r for r in rows if r["family"] == f.name])]
        lines.append(SummaryLine("collapse", "collapses", "a model's best round at a level under %.1f× its worst "
                                 "at 1 client: %s" % (COLLAPSE_SHARE, "; ".join(found) if found else "none")))
    # What a family says of its own rows.
    for f in families:
        if f.summary_lines:
            lines += f.summary_lines([r for r in rows if r["family"] == f.name], SAY)
    lines += build_lines(builds)
    lines += target_lines(shown)
    return Summary(TITLE, NOTE, lines)
