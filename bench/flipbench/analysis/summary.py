"""What a run shows, before the tables, in words a person reads in a
minute: one line for each family and level that says who leads and by how
much against one named row, with the interval; the capacity found, the
share of their bound the slow clients' models reached, tallyfan's
speed-ups, the builds' verdicts, the models whose rate falls with more
clients, and the targets counted by verdict with those not met named;
under it a legend of the words that are not verdicts.

The measure of a line, which it names: where no row of the level was
generator-bound (client-bound: the load generator set the pace), the
rate, higher is better, each model's median over the rounds of its rate
over the named row's in the same round; where one was, the rates show the
generator's limit, not the servers', and the line ranks by the server's
own CPU time per answer instead, lower is better, which holds whether or
not the generator saturated the server (the legend says why). A model is
"not ranked" only where neither can be measured, with the reason.

The named row of a level is the reference most of its models are
measured against (nginx-1w in the web family, the floor in the toggle
families), so that every figure of a line is a multiple of the same
row's."""

from types import SimpleNamespace

from ..base.records import VERDICTS, Summary, SummaryLine
from ..base.rules import clients, flag_label, goal_text, needed, range_text
from ..base.units import human_rate
from . import confidence

# A model collapses at a level when even its best round there is below
# this share of its worst round at 1 client. More clients should give a
# server at least the rate of one: an iterative server serves them one
# after another at its one-client pace, and every other model adds CPUs
# or overlap. A fifth less in every pairing of rounds is beyond the
# rounds' variation (a few per cent, up to about 15 % on a shared host)
# and says the extra clients cost the model work of its own: a queue, a
# lock, a process or thread per client.
COLLAPSE_SHARE = 0.8
# A ratio below this prints as 0.0x and hides the figures it came from
# (8 answers a second against 41.6k): the line gives the two figures.
SMALL_RATIO = 0.05
# A share of a bound above this is beyond what the bound allows: the bound
# was estimated too low (a held model's buffers absorbed more than seen).
ABOVE_BOUND = 1.05
# The share of its bound, or of its rate without the slow client, that the
# slow clients' targets ask for: the models that reach it are named
# together, those below it each with its share.
KEEP_SHARE = 0.9

TITLE = "what this run shows"
NOTE = ("rates: higher is better, CPU per answer: lower; (a–b): the %.0f %% confidence interval"
        % (100 * confidence.LEVEL))

# The words of the summary and the targets that are not verdicts, as the
# legend under the summary explains them, in this order: the word, what it
# means, and the text that shows the summary uses it.
LEGEND = (
    ("CPU per answer", "the measure where the generator set the pace (generator-bound), least first", " CPU per "),
    ("not ranked", "neither measure compares (why given)", "not ranked"),
    ("unsure", "the interval straddles the goal", "unsure"),
    ("not judged", "a row was client-bound or disturbed", "not judged"),
    ("not measured", "no figure (not built or installed)", "not measured"),
)


def interval_of(values):
    """(median, lowest, highest) of ratios over the rounds: their median
    and its confidence interval, as every ratio of the run has."""
    med, lo, hi, _ = confidence.interval(values)
    return med, lo, hi


def interval(lo, hi):
    """" (1.57–1.75)", or "" without a spread."""
    return " (%s)" % range_text(lo, hi) if lo is not None and hi is not None else ""


def ratio_text(ratio, lo, hi, to=None):
    """"1.69× nginx-1w (1.57–1.75)": a ratio, what it is taken against
    when given, and its spread when there is one."""
    return "%.2f×" % ratio + (" " + to if to else "") + interval(lo, hi)


def share_text(share, lo, hi):
    """A share of a model's own figure, without "×" (0.99, not 0.99×, so
    that it does not read as a multiple of it)."""
    return "%.2f" % share + interval(lo, hi)


def own_flag(r):
    return r.get("own_flag", r.get("flag"))


def number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def errors_text(r):
    return "%d error%s" % (r["errors_total"], "s" if r["errors_total"] > 1 else "")


def unranked_text(unranked):
    """"not ranked: flipiter, flipfork (reference floor client-bound);
    flipcrew (disturbed)": the models by why, in the order they come."""
    whys = {}
    for model, why in unranked:
        whys.setdefault(why, []).append(model)
    return "not ranked: " + "; ".join("%s (%s)" % (", ".join(models), why) for why, models in whys.items())


def joined(parts, unranked):
    text = ", ".join(parts)
    if unranked:
        text += ("; " if text else "") + unranked_text(unranked)
    return text


def named_row(models, by_model):
    """The row a level's line names: the reference most of its models
    are measured against, the first of them on a tie; None when none is
    in the run."""
    counts = {}
    for r in models:
        ref = r.get("reference") or r.get("ratio_to")
        if ref:
            counts[ref] = counts.get(ref, 0) + 1
    present = [ref for ref in counts if ref in by_model]
    return max(present, key=lambda ref: counts[ref]) if present else None


def generator_bound(rows):
    """Whether the generator set the pace of a level: a row client-bound
    in most of its rounds, or in most of those it shares with the row it
    is measured against."""
    return any(own_flag(r) == "client-bound" or r.get("flag") == "client-bound" for r in rows)


def then_names(parts):
    """The leader's part, then the others by name in their order: the
    tables hold each one's figure, and the line stays one a person reads."""
    return parts[0] + ("; then " + ", ".join(parts[1:]) if len(parts) > 1 else "")


class Rounds:
    """The visits of one family at one level, by model and round."""

    def __init__(self, visits, family, level):
        self.by = {}
        for v in visits:
            if v["family"] == family and v["level"] == level:
                self.by.setdefault(v["model"], {})[v["round"]] = v

    def rounds(self, model):
        return len(self.by.get(model, {}))

    def ratios(self, model, ref, key, usable):
        """The ratios of model's figure key over ref's in the rounds in
        which both visits were usable, and the rounds both had."""
        mine, theirs = self.by.get(model, {}), self.by.get(ref, {})
        both = [k for k in mine if k in theirs]
        out = [mine[k][key] / theirs[k][key] for k in both
               if usable(mine[k]) and usable(theirs[k]) and number(mine[k].get(key)) and number(theirs[k].get(key))
               and theirs[k][key] > 0]
        return out, len(both)


def clean(v):
    return not v["flag"]


def cost_usable(v):
    """A visit whose server CPU per answer holds: clean, generator-bound
    (the server's own CPU time does not depend on who set the pace), or
    disturbed by the hypervisor's steal alone (stolen time is no process's
    CPU time)."""
    return not v["flag"] or v["flag"] == "client-bound" or bool(v.get("steal_only"))


def pairs_why(values, both, ref, need):
    """Why the ratios of a model to ref are too few to rank it, or None."""
    if len(values) >= need:
        return None
    return "with %s in %d of %d rounds" % (ref, len(values), both) if both else "no round beside %s" % ref


def rate_line(models, ref, by_model, rounds, unit):
    """The models by their rate over ref's, the highest first."""
    base = by_model[ref]
    ranked, unranked = [], []
    for r in models:
        if r["errors_total"]:
            unranked.append((r["model"], errors_text(r)))
            continue
        if own_flag(r):
            unranked.append((r["model"], flag_label(own_flag(r), r.get("own_flag_why", r.get("flag_why")))))
            continue
        if r.get("ratio_to") == ref and r.get("ratio") is not None:
            if r.get("flag"):
                unranked.append((r["model"], flag_label(r["flag"], r.get("flag_why"))))
                continue
            ranked.append((r, r["ratio"], r["ratio_lo"], r["ratio_hi"]))
            continue
        values, both = rounds.ratios(r["model"], ref, "rate", clean)
        why = pairs_why(values, both, ref, needed(max(rounds.rounds(r["model"]), 1)))
        if why:
            unranked.append((r["model"], "clean " + why))
            continue
        ranked.append((r,) + interval_of(values))
    if base["errors_total"] or own_flag(base):
        return joined([], [(r["model"], "reference %s %s" % (ref, errors_text(base) if base["errors_total"]
                                                             else own_flag(base))) for r in models])
    ranked.sort(key=lambda x: -x[1])
    parts = []
    for i, (r, ratio, lo, hi) in enumerate(ranked):
        if ratio < SMALL_RATIO:
            parts.append("%s %s against %s's %s%s" % (r["model"], human_rate(r["rate"]), ref,
                                                      human_rate(base["rate"]), " " + unit if unit else ""))
        elif i == 0:
            parts.append("%s %.2f× %s's rate%s" % (r["model"], ratio, ref, interval(lo, hi)))
        else:
            parts.append(r["model"])
    return joined([then_names(parts)] if parts else [], unranked)


def cost_line(models, ref, by_model, rounds):
    """The models by their server CPU per answer over ref's, the lowest
    first: the measure of a level whose rates the generator set."""
    base = by_model[ref]
    ranked, unranked = [], []
    for r in models:
        if r["errors_total"]:
            unranked.append((r["model"], errors_text(r)))
            continue
        values, both = rounds.ratios(r["model"], ref, "cpu_us", cost_usable)
        why = pairs_why(values, both, ref, needed(max(rounds.rounds(r["model"]), 1)))
        if why:
            unranked.append((r["model"], "CPU per answer measured " + why))
            continue
        ranked.append((r,) + interval_of(values))
    if base["errors_total"]:
        return joined([], [(r["model"], "reference %s %s" % (ref, errors_text(base))) for r in models])
    ranked.sort(key=lambda x: x[1])
    parts = [r["model"] if i else "%s %.2f× %s's CPU per answer%s" % (r["model"], ratio, ref, interval(lo, hi))
             for i, (r, ratio, lo, hi) in enumerate(ranked)]
    return joined([then_names(parts)] if parts else [], unranked)


def alone_line(models, unit):
    """The models by rate where the run has no row to name: the figures
    themselves, the highest first."""
    ranked = sorted((r for r in models if not r["errors_total"]), key=lambda r: -r["rate"])
    parts = ["%s %s%s" % (r["model"], human_rate(r["rate"]), " " + unit if unit and i == 0 else "")
             for i, r in enumerate(ranked)]
    return joined(parts, [(r["model"], errors_text(r)) for r in models if r["errors_total"]]) + \
        " (no reference row in this run)"


def rank_line(name, level, rows, visits, where, unit=None):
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
    ref = named_row(models, by_model)
    rounds = Rounds(visits, name, level)
    if ref is None:
        text = alone_line(models, unit)
    elif generator_bound(models + [by_model[ref]]):
        text = cost_line(models, ref, by_model, rounds)
    else:
        text = rate_line(models, ref, by_model, rounds, unit)
    return SummaryLine("rank", "%s, %s" % (name, where), text)


def absolute_cost(rows, per):
    """Rows ranked by their own server CPU per answer, the lowest first:
    a generator-bound level of a family whose rows have no reference."""
    ranked = sorted((r for r in rows if number(r.get("cpu_us")) and not r["errors_total"]), key=lambda r: r["cpu_us"])
    parts = ["%s %.0f" % (r["model"], r["cpu_us"]) for r in ranked]
    unranked = [(r["model"], errors_text(r) if r["errors_total"] else "no CPU figure")
                for r in rows if r not in ranked]
    return "CPU per %s (µs): " % per + joined(parts, unranked)


def share_line(kind, name, level, rows, where, key, lo_hi, what, unit=None):
    """The models at one level by the share they reached of a figure of
    their own (their bound, or their rate without the family's other load),
    the highest first: "briskothread 0.99 (0.98–1.00)". lo_hi(r) gives the
    spread; rows with errors and, where the generator set the pace, every
    row are ranked apart."""
    here = [r for r in rows if r["level"] == level and number(r.get(key))]
    if not here:
        return None
    if generator_bound(here):
        return SummaryLine(kind, "%s, %s" % (name, where),
                           absolute_cost(here, "download" if kind == "bound" and name == "slow-readers" else "answer"))
    kept, below, unranked = [], [], []
    for r in sorted(here, key=lambda r: -r[key]):
        if r["errors_total"] or r.get("flag"):
            unranked.append((r["model"], errors_text(r) if r["errors_total"] else flag_label(r["flag"],
                                                                                             r.get("flag_why"))))
            continue
        share = r[key]
        if round(share, 2) >= KEEP_SHARE:
            kept.append(r["model"] + (" %.2f: above the bound estimated for it" % share
                                      if kind == "bound" and share > ABOVE_BOUND else ""))
        elif kind == "own" and share < SMALL_RATIO and number(r.get("own_rate")):
            below.append("%s %s against %s%s" % (r["model"], human_rate(r["rate"]), human_rate(r["own_rate"]),
                                                 " " + unit if unit else ""))
        else:
            lo, hi = lo_hi(r)
            below.append("%s %s" % (r["model"], share_text(share, lo, hi) if not below else "%.2f" % share))
    # The fewer of the two groups is named: most models reach the goal,
    # and the line says which did not.
    goal = what % KEEP_SHARE
    if kept and len(below) <= len(kept):
        above = [k for k in kept if ":" in k]
        text = "every model %s%s" % (goal, " (%s)" % "; ".join(above) if above else "") + (
            " but " + ", ".join(below) if below else "")
    elif kept:
        text = "%s; %s: %s" % (", ".join(below), goal, ", ".join(kept))
    else:
        text = ", ".join(below) + ("; none %s" % goal if below else "")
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


def capacity_line(f, rows, config):
    """The capacity each server reached, the highest first."""
    mine = sorted((r for r in rows if r["family"] == f.name), key=lambda r: -r["rate"])
    if not mine:
        return None
    unit = "req/s" if f.name.startswith("web") else "sessions/s"
    parts = ["%s %s%s" % (r["model"], human_rate(r["rate"]) if r["rate"] else "none", " " + unit if i == 0 else "")
             for i, r in enumerate(mine)]
    return SummaryLine("capacity", f.name, "capacity at p99 ≤ %g ms, higher is better: %s" % (config.slo,
                                                                                             ", ".join(parts)))


def family_lines(f, config, rows, visits):
    """What the summary says of family f at each of its levels."""
    kind = f.summary_kind()
    mine = [r for r in rows if r["family"] == f.name]
    if kind == "capacity":
        line = capacity_line(f, rows, config)
        return [line] if line else []
    out = []
    for level in f.levels_of(config):
        where = f.level_text(level) if f.level_text else clients(level)
        if kind == "rank":
            line = rank_line(f.name, level, mine, visits, where, f.unit)
        elif kind == "bound":
            line = share_line("bound", f.name, level, mine, where, "of_bound", bound_lo_hi,
                              "reached %.1f of its bound")
        elif kind == "own":
            own = [r for r in mine if r.get("ratio_to") == r["model"] or
                   r.get("ratio") is not None and r.get("reference") == r["model"]]
            by = {(r["model"], r["level"]): r for r in mine}
            own = [dict(r, own_rate=by[(r["model"], 0)]["rate"]) if (r["model"], 0) in by else r for r in own]
            line = share_line("own", f.name, level, own, where, "ratio", own_lo_hi,
                              "kept %.1f of its rate without it", "req/s")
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
SAY = SimpleNamespace(ratio=ratio_text, unranked=unranked_text, own_flag=own_flag, line=SummaryLine, joined=joined)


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


def legend(lines, shown):
    """The legend's entries for the words this summary and its targets
    use."""
    said = " ".join(x.text for x in lines) + " " + " ".join(t.verdict.text for t in shown)
    return [(word, meaning) for word, meaning, seen in LEGEND if seen in said]


def build(rows, families, config, shown, builds=(), visits=()):
    """The summary of a run's rows (every family's, with their ratios) and
    its visits, of its builds side by side and of its targets shown;
    families: every family declared, in order."""
    lines = []
    for f in families:
        if f.name in config.families:
            lines += family_lines(f, config, rows, visits)
    wanted = [f for f in families if f.unit and f.name in config.families]
    # Only a collapse found is said: "none" would cost a line of every run.
    found = [c for f in wanted for c in collapses(f.name, [r for r in rows if r["family"] == f.name])] \
        if 1 in config.levels else []
    if found:
        lines.append(SummaryLine("collapse", "collapses", "best round under %.1f× the worst at 1 client: %s" % (
            COLLAPSE_SHARE, "; ".join(found))))
    # What a family says of its own rows.
    for f in families:
        if f.summary_lines:
            lines += f.summary_lines([r for r in rows if r["family"] == f.name], SAY)
    lines += build_lines(builds)
    lines += target_lines(shown)
    return Summary(TITLE, NOTE, lines, legend(lines, shown))
