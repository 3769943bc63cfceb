"""Targets: each figure of the run against its reference or limit from the
same run, and the verdict. The families state their targets (TargetDecl);
this module holds the rule of each kind and the judging they share."""

from ..base.records import (CpuLimit, FigureOver, FloorTimes, IdleLimit, Named, Primitive, PrimitivePlus, Target,
                            Verdict)
from ..base.rules import clean_or_all, clients, flag_reason, median, needed, together, verdict
from ..base.units import human_rate, human_us


class Judge:
    """Collects the targets of a run in the order they are judged.
    rounds_at(family, level) is how many rounds a family had at a level
    (the command line's by default); levels(family) its levels; tallyfan
    holds tallyfan's analysis (its limit and probes), for its targets;
    absent(model, host) tells why a model the families know has no row
    (a peer not installed, a program not built), or None."""

    def __init__(self, config, host, rows, visits=(), limits=None, limits_why="", memory=None, missing=None,
                 rounds_at=None, tallyfan=None, levels=None, alias=None, absent=None, level_text=None):
        self.config = config
        self.host = host
        self.rows = rows
        self.visits = visits
        self.limits = limits
        self.limits_why = limits_why
        self.memory = memory or {}
        self.missing = missing or {}
        self.rounds_at = rounds_at or (lambda family, level: config.rounds)
        self.levels = levels or (lambda family: config.levels)
        self.tallyfan = tallyfan or {}
        # model -> the row's model that stands for it (a build's, MODEL@NAME).
        self.alias = alias or {}
        self.why_absent = absent or (lambda model, host: None)
        # level_text(family, level): what a level is, "64 clients" or
        # "1 MiB answers", for the flags that name a row.
        self.level_text = level_text or (lambda family, level: clients(level))
        self.targets = []

    def add(self, family, text, goal, figure=None, figure_text="", ref=None, ref_text="", why=None, fault=None,
            at_most=False, ratio=None, lo=None, hi=None, flag=None, note=None):
        """One target. ratio defaults to figure over ref; lo and hi are
        the range of the ratios over the rounds, when there were rounds;
        flag names why the figures cannot be trusted (a client-bound or
        disturbed row), so that the target is shown but not judged; note
        is said beside a verdict that was judged."""
        t = Target(families=(family,) if isinstance(family, str) else tuple(family), target=text, goal=goal,
                   at_most=at_most, figure=figure, figure_text=figure_text, reference=ref, reference_text=ref_text,
                   ratio=None, ratio_lo=lo, ratio_hi=hi, flag=flag or "", verdict=Verdict("not measured"))
        if why is None and figure is not None and ref:
            t.ratio = ratio if ratio is not None else figure / ref
            t.verdict = verdict(t.ratio, goal, at_most, lo, hi, fault, flag)
            if note and not fault and not flag:
                t.verdict = Verdict(t.verdict.kind, "; ".join(x for x in (t.verdict.reason, note) if x))
        else:
            t.verdict = Verdict("not measured", why or "no figure")
        self.targets.append(t)

    def flag(self, r, own=True):
        """flag_text of row r, the row named at its own kind of level."""
        return flag_text(r, own, self.level_text(r["family"], r["level"]))

    @staticmethod
    def errors(r):
        return "%d errors" % r["errors_total"] if r["errors_total"] else None

    def absent(self, family, model, level=None):
        """Why this run has no row of model (at level clients) in family."""
        a = self.config
        if family not in a.families:
            return "needs the %s family in --families" % family
        if a.models and model not in a.models:
            return "needs %s in --models" % model
        why = self.why_absent(model, self.host) if self.host is not None else None
        if why:
            return why
        for m, why in self.missing.get(family, []):
            if m == model:
                return "%s %s" % (model, why)
        if level is not None and level not in self.levels(family):
            return "needs level %d in --levels" % level
        return "no %s row%s: see the notes" % (model, " at %d clients" % level if level else "")

    def rate_row(self, family, model, level):
        """The row of model at level and None, or None and why it is
        missing."""
        name = self.alias.get(model, model)
        for r in self.rows:
            if r["family"] == family and r["model"] == name and r["level"] == level:
                if r["rate"] <= 0:
                    return None, "%s at %d clients had no right answer" % (model, level)
                return r, None
        return None, self.absent(family, model, level)

    def versus(self, family, model, level, ref_model, goal, unit, what=None):
        """model's rate at level against ref_model's at the same level; what
        names the target where the level is no number of clients."""
        what = what or "%s, %d client%s ≥ %.1f × %s" % (model, level, "s" if level > 1 else "", goal, ref_model)
        r, why = self.rate_row(family, model, level)
        base, why_ref = self.rate_row(family, ref_model, level)
        if why or why_ref:
            return self.add(family, what, goal, why=why or why_ref)
        if base["errors_total"]:
            return self.add(family, what, goal, why="errors in the %s row" % ref_model)
        # The row's ratio column is against its own reference; against
        # another row, the ratio is of the medians and both rows' flags count.
        kw = self.spread(r) if r.get("ratio_to") == ref_model else {"flag": self.flag(r) or self.flag(base)}
        self.add(family, what, goal, r["rate"], "%s %s" % (human_rate(r["rate"]), unit), base["rate"],
                 "%s %s" % (ref_model, human_rate(base["rate"])), fault=self.errors(r), **kw)

    def visits_of(self, r):
        return [v for v in self.visits
                if (v["family"], v["model"], v["level"]) == (r["family"], r["model"], r["level"])]

    def used_visits(self, r):
        """r's visits with a server CPU figure that its figures come from
        (the clean ones unless the row is flagged)."""
        return [v for v in self.visits_of(r)
                if isinstance(v.get("cpu_us"), (int, float)) and (r.get("own_flag", r.get("flag")) or not v["flag"])]

    def rounds_of(self, family, model, level):
        """The rounds in which model was visited at level."""
        model = self.alias.get(model, model)
        return {v["round"] for v in self.visits if (v["family"], v["model"], v["level"]) == (family, model, level)}

    def cpu_visits(self, r):
        """r's server CPU per answer by round, from the visits its CPU
        targets take, how many of those were disturbed by steal alone, and
        the flag that keeps its targets from being judged (None). Stolen time
        is no process's CPU time, so a visit that the hypervisor alone
        disturbed still gives the server's CPU per answer (a rate target
        takes no such visit): the clean visits and those, while they make
        half the rounds; otherwise the visits its figures come from, with
        its flag."""
        visits = [v for v in self.visits_of(r) if isinstance(v.get("cpu_us"), (int, float))]
        # A generator that set the pace leaves the server's own CPU per
        # answer as it is: the server did that work for those answers.
        ok = [v for v in visits if not v["flag"] or v.get("steal_only") or v["flag"] == "client-bound"]
        if ok and len(ok) >= needed(self.rounds_at(r["family"], r["level"])):
            return {v["round"]: v["cpu_us"] for v in ok}, sum(1 for v in ok if v.get("steal_only")), None
        return {v["round"]: v["cpu_us"] for v in self.used_visits(r)}, 0, self.flag(r)

    def cpu_row(self, family, model, level):
        """The row of model at level with a CPU figure, or None and why."""
        r, why = self.rate_row(family, model, level)
        if why is None and not isinstance(r.get("cpu_us"), (int, float)):
            why = "no CPU figure (no answers)"
        return (None, why) if why else (r, None)

    def cpu_versus(self, family, model, level, ref_model, goal, what=None):
        """model's server CPU per answer at level against ref_model's: the
        median of the ratios within a round, at most goal; what names the
        target where the level is no number of clients."""
        what = what or "%s, %s: server CPU per answer ≤ %.1f × %s's" % (model, clients(level), goal, ref_model)
        r, why = self.cpu_row(family, model, level)
        base, why_ref = self.cpu_row(family, ref_model, level) if why is None else (None, None)
        why = why or why_ref
        if why:
            return self.add(family, what, goal, why=why, at_most=True)
        (mine, stolen, flag), (theirs, stolen_ref, flag_ref) = self.cpu_visits(r), self.cpu_visits(base)
        ratios = [mine[k] / theirs[k] for k in mine if theirs.get(k)]
        kw = {"flag": flag or flag_ref}
        both = self.rounds_of(family, model, level) & self.rounds_of(family, ref_model, level)
        # Short of clean rounds together, not of rounds (a server that ended).
        if not kw["flag"] and len(ratios) < min(needed(self.rounds_at(family, level)), len(both)):
            kw["flag"] = together(ref_model, len(ratios), len(both),
                                  "%s at %s" % (model, self.level_text(family, level)))
        if ratios:
            kw.update(ratio=median(ratios), lo=min(ratios), hi=max(ratios))
        own, ref = median(mine.values()), median(theirs.values())
        self.add(family, what, goal, own, "%.1f µs" % own, ref, "%s %.1f µs" % (ref_model, ref),
                 fault=self.errors(r) or self.errors(base), at_most=True, note=steal_note(stolen + stolen_ref), **kw)

    def cpu_limit(self, family, model, level, limit_us, less_key=None, less_what=""):
        """model's server CPU per answer at level, at most limit_us. A visit
        figure named less_key (a cost that is not the server's, measured
        beside each visit and named by less_what) is taken off that visit's
        figure first; its median is shown beside the figure, so that the
        target's name stays the same from run to run."""
        what = "%s, %s: server CPU per answer%s ≤ %d µs" % (model, clients(level),
                                                          " less the " + less_what if less_key else "", limit_us)
        r, why = self.cpu_row(family, model, level)
        mine, stolen, flag = self.cpu_visits(r) if why is None else ({}, 0, None)
        used = [v for v in self.visits_of(r) if v.get("round") in mine] if why is None else []
        if why is None and less_key and not all(isinstance(v.get(less_key), (int, float)) for v in used):
            why = "no figure of the %s" % less_what
        if why:
            return self.add(family, what, 1.0, why=why, at_most=True)
        less = [v[less_key] if less_key else 0.0 for v in used]
        values = [v["cpu_us"] - x for v, x in zip(used, less)] or [r["cpu_us"]]
        own = median(values)
        text = "%.1f µs" % own + (" (+%.0f µs %s)" % (median(less), less_what) if less else "")
        self.add(family, what, 1.0, own, text, limit_us, "%d µs" % limit_us,
                 fault=self.errors(r), at_most=True, lo=min(values) / limit_us, hi=max(values) / limit_us,
                 flag=flag, note=steal_note(stolen))

    def spread(self, r, scale=1.0):
        """The keyword arguments of add() for a row judged against its
        reference: its median within-round ratio, their range and its flag;
        scale divides the ratios (a goal given in multiples of the
        reference)."""
        kw = {"flag": self.flag(r, own=False)}
        if r.get("ratio") is not None:
            kw.update(ratio=r["ratio"] / scale, lo=r["ratio_lo"] / scale, hi=r["ratio_hi"] / scale)
        return kw

    def rate_spread(self, r, against, flags=()):
        """The keyword arguments of add() for a row's rate against a fixed
        limit: the range of its rates over the rounds, and the first flag of
        r and flags (other rows the limit comes from)."""
        rates = r.get("rates") or [r["rate"]]
        kw = {"lo": min(rates) / against, "hi": max(rates) / against, "flag": None}
        for x in (r,) + tuple(flags):
            kw["flag"] = self.flag(x)
            if kw["flag"]:
                break
        return kw

    def limit_spread(self, r, by_round):
        """The keyword arguments of add() for a row's rate against a limit
        measured in each round (by_round: round -> µs): each of the row's
        visits against its own round's limit, their median as the ratio
        and their range as the spread; rate_spread's where no visit has a
        limit of its round."""
        use, _, _ = clean_or_all(self.visits_of(r), self.rounds_at(r["family"], r["level"]))
        ratios = [v["rate"] * by_round[v["round"]] / 1e6 for v in use if v.get("round") in by_round and v["rate"] > 0]
        if not ratios:
            return self.rate_spread(r, 1e6 / median(list(by_round.values())))
        kw = self.rate_spread(r, 1.0)
        kw.update(ratio=median(ratios), lo=min(ratios), hi=max(ratios))
        return kw


def steal_note(visits):
    """What a CPU target's verdict says of the visits that steal alone
    disturbed, or None when it took none."""
    if not visits:
        return None
    return "%d visit%s disturbed by steal alone taken: stolen time is no server's CPU time" % (
        visits, "s" if visits > 1 else "")


def flag_text(r, own=True, at=None):
    """Why row r cannot be trusted, or None. own: its own visits only; a
    target that takes r against its reference row (own=False) also goes by
    the reference's flag, which the row carries. at names the row's level
    ("64 clients" by default)."""
    flag, why = (r.get("own_flag", r.get("flag")), r.get("own_flag_why", r.get("flag_why"))) if own else \
        (r.get("flag"), r.get("flag_why"))
    return flag_reason("%s at %s" % (r["model"], at or clients(r["level"])), flag, why)


# ---- the kinds of target ------------------------------------------------------


def versus(j, s):
    j.versus(s.family, s.model, s.level, s.ref, s.goal, s.unit, s.params.text or None)


def cpu_versus(j, s):
    j.cpu_versus(s.family, s.model, s.level, s.ref, s.goal, s.params.text or None)


def cpu_limit(j, s):
    j.cpu_limit(s.family, s.model, s.level, s.params.limit_us, s.params.less_key, s.params.less_what)


def primitive(j, s):
    """A row's rate against what one of the primitives allows (1 / its mean
    time in µs), each visit against its own round's run of modelcost."""
    key, name = s.params.key, s.params.name
    what = "%s, %s ≥ %.1f × what %s allows" % (s.model, clients(s.level), s.goal, name)
    r, why = j.rate_row(s.family, s.model, s.level)
    if why is None and j.limits is None:
        why = j.limits_why
    if why:
        return j.add(s.family, what, s.goal, why=why)
    us = j.limits[key]["mean"]
    by_round = j.limits[key].get("by_round")
    kw = j.limit_spread(r, by_round) if by_round else j.rate_spread(r, 1e6 / us)
    if not kw["flag"] and j.limits.get("flag"):
        kw["flag"] = flag_reason("the limits (modelcost)", j.limits["flag"], j.limits["flag_why"])
    j.add(s.family, what, s.goal, r["rate"], "%s %s" % (human_rate(r["rate"]), s.unit), 1e6 / us,
          "1/%.1f µs = %s/s" % (us, human_rate(1e6 / us)), fault=j.errors(r), **kw)


def cpu_plus_primitive(j, s):
    """A row's server CPU per answer against another row's plus a number of
    one of the primitives (PrimitivePlus: times, key, name), both of the same
    round: the model's own answer costs no less than the other's and its
    primitive. The median of the rounds' ratios, at most the goal."""
    key, name, times = s.params.key, s.params.name, s.params.times
    what = "%s, %s: server CPU per answer ≤ %s's + %g × %s" % (s.model, clients(s.level), s.ref, times, name)
    r, why = j.cpu_row(s.family, s.model, s.level)
    base, why_ref = j.cpu_row(s.family, s.ref, s.level) if why is None else (None, None)
    why = why or why_ref or (j.limits_why if j.limits is None else None)
    if why:
        return j.add(s.family, what, s.goal, why=why, at_most=True)
    (mine, stolen, flag), (theirs, stolen_ref, flag_ref) = j.cpu_visits(r), j.cpu_visits(base)
    by_round = j.limits[key].get("by_round") or {}
    prim = j.limits[key]["mean"]
    ratios = [mine[k] / (theirs[k] + times * by_round.get(k, prim)) for k in mine if theirs.get(k)]
    kw = {"flag": flag or flag_ref}
    if not kw["flag"] and j.limits.get("flag"):
        kw["flag"] = flag_reason("the limits (modelcost)", j.limits["flag"], j.limits["flag_why"])
    both = j.rounds_of(s.family, s.model, s.level) & j.rounds_of(s.family, s.ref, s.level)
    if not kw["flag"] and len(ratios) < min(needed(j.rounds_at(s.family, s.level)), len(both)):
        kw["flag"] = together(s.ref, len(ratios), len(both), "%s at %s" % (s.model, j.level_text(s.family, s.level)))
    if ratios:
        kw.update(ratio=median(ratios), lo=min(ratios), hi=max(ratios))
    own, ref = median(mine.values()), median(theirs.values())
    j.add(s.family, what, s.goal, own, "%.1f µs" % own, ref + times * prim,
          "%s %.1f µs + %g × %.1f µs" % (s.ref, ref, times, prim), fault=j.errors(r) or j.errors(base), at_most=True,
          note=steal_note(stolen + stolen_ref), **kw)


def floor_times(j, s):
    """A row's rate at its level against the reference row's at 1 client,
    times FloorTimes.times (a count of cores or workers, named by
    FloorTimes.why). The two levels are not measured in the same round, so
    the range takes the worst and best of both rows' rates."""
    times = s.params.times
    what = "%s, %s ≥ %.1f × %s(1) × %d (%s)" % (s.model, clients(s.level), s.goal, s.ref, times, s.params.why)
    floor, why_floor = j.rate_row(s.family, s.ref, 1)
    r, why = j.rate_row(s.family, s.model, s.level)
    why = why or (None if floor else "the %s at 1 client: %s" % (s.ref, why_floor))
    if why is None and floor["errors_total"]:
        why = "errors in the %s row" % s.ref
    if why:
        return j.add(s.family, what, s.goal, why=why)
    kw = j.rate_spread(r, floor["rate"] * times, (floor,))
    floor_rates = floor.get("rates") or [floor["rate"]]
    rates = r.get("rates") or [r["rate"]]
    kw["lo"] = min(rates) / (max(floor_rates) * times)
    kw["hi"] = max(rates) / (min(floor_rates) * times)
    j.add(s.family, what, s.goal, r["rate"], "%s %s" % (human_rate(r["rate"]), s.unit), floor["rate"] * times,
          "%s %s × %d = %s" % (s.ref, human_rate(floor["rate"]), times, human_rate(floor["rate"] * times)),
          fault=j.errors(r), **kw)


def idle_memory(j, s):
    """The resident memory per idle connection against IdleLimit's pages stack
    pages and "kib" KiB more: a thread's stack, and what every connection
    keeps by design (its hand-over record, its thread's allocation cache)."""
    a = j.config
    pages, kib = s.params.pages, s.params.kib
    what = "%s, RSS per idle conn ≤ %d stack pages + %g KiB" % (s.model, pages, kib)
    page = j.host.machine.get("page_kib", 4.0)
    m = j.memory.get(s.model)
    if m is None:
        families = (s.family,) if isinstance(s.family, str) else s.family
        fam = next((f for f in families if f in a.families), families[0])
        j.add(s.family, what, 1.0, why=j.absent(fam, s.model), at_most=True)
    elif "why" in m:
        j.add(s.family, what, 1.0, why=m["why"], at_most=True)
    elif m["stacks_kib"] <= 0:
        j.add(s.family, what, 1.0, why="no growth of the thread stacks was seen", at_most=True)
    else:
        fault = None
        if m["threads_added"] < m["conns"]:
            fault = "only %d of %d connections got a thread" % (m["threads_added"], m["conns"])
        growth = m["rss_after_kib"] - m["rss_before_kib"]
        per, limit = growth / m["conns"], pages * page + kib
        j.add(s.family, what, 1.0, per, "%.1f KiB/conn" % per, limit,
              "%d × %g KiB + %g KiB = %.1f KiB/conn" % (pages, page, kib, limit), fault=fault, at_most=True)


def memory_flat(j, s):
    """A server's resident pages after a long load against those after its
    first requests."""
    what = s.params.text
    m = j.memory.get(s.model)
    if m is None:
        j.add(s.family, what, 1.0, why=j.absent(s.family, s.model), at_most=True)
    elif "why" in m:
        j.add(s.family, what, 1.0, why=m["why"], at_most=True)
    else:
        j.add(s.family, what, 1.0, m["rss_then_kib"],
              "%d KiB at %dk" % (m["rss_then_kib"], m["requests_then"] // 1000), m["rss_first_kib"],
              "%d KiB at %dk" % (m["rss_first_kib"], m["requests_first"] // 1000),
              fault="%d errors" % m["errors"] if m["errors"] else None, at_most=True)


def rate_times_row(j, s):
    """A row's rate against another row's at the same level, both measured
    once: no range, both rows' flags."""
    what = s.params.text
    r, why = j.rate_row(s.family, s.model, s.level)
    b, why_base = j.rate_row(s.family, s.ref, s.level)
    if why or why_base:
        return j.add(s.family, what, s.goal, why=why or why_base)
    j.add(s.family, what, s.goal, r["rate"], "%s %s" % (human_rate(r["rate"]), s.unit), b["rate"],
          "%s %s %s" % (s.ref, human_rate(b["rate"]), s.unit), fault=j.errors(r), flag=j.flag(r) or j.flag(b))


def own_ratio(j, s):
    """A row's rate against the same model's under the family's other load
    (its reference row, at another level), within each round."""
    what = s.params.text
    r, why = j.rate_row(s.family, s.model, s.level)
    if why:
        return j.add(s.family, what, s.goal, why=why)
    base = next((x for x in j.rows if x["family"] == s.family and x["model"] == r["model"] and
                 x["level"] != s.level and x["rate"] > 0), None)
    if base is None:
        return j.add(s.family, what, s.goal, why="no row of %s without it" % s.model)
    j.add(s.family, what, s.goal, r["rate"], "%s %s" % (human_rate(r["rate"]), s.unit), base["rate"],
          "without it %s %s" % (human_rate(base["rate"]), s.unit), fault=j.errors(r), **j.spread(r))


def figure_over(j, s):
    """A figure of a row (FigureOver.key) against a value (FigureOver.value,
    named by value_text): the median over its visits, with their range."""
    p = s.params
    what = p.text
    r, why = j.rate_row(s.family, s.model, s.level)
    if why is None and not isinstance(r.get(p.key), (int, float)):
        why = "no figure"
    if why:
        return j.add(s.family, what, s.goal, why=why)
    use, _, _ = clean_or_all(j.visits_of(r), j.rounds_at(r["family"], r["level"]))
    values = [v[p.key] / p.value for v in use if isinstance(v.get(p.key), (int, float))]
    text = human_us(r[p.key]) if p.unit == "µs" else "%g" % r[p.key]
    j.add(s.family, what, s.goal, r[p.key], text, p.value, p.value_text, fault=j.errors(r),
          flag=j.flag(r), **({"lo": min(values), "hi": max(values)} if len(values) > 1 else {}))


def of_bound(j, s):
    """A row's rate against the bound its row carries ("bound")."""
    what = s.params.text
    r, why = j.rate_row(s.family, s.model, s.level)
    if why:
        return j.add(s.family, what, s.goal, why=why)
    j.add(s.family, what, s.goal, r["rate"], "%s %s" % (human_rate(r["rate"]), s.unit), r["bound"],
          "bound %s %s" % (human_rate(r["bound"]), s.unit), fault=j.errors(r), flag=j.flag(r))


# The parameters each kind takes (base/records.py).
PARAMS = {"versus": Named, "cpu_versus": Named, "cpu_limit": CpuLimit, "primitive": Primitive,
          "cpu_plus_primitive": PrimitivePlus, "floor_times": FloorTimes, "idle_memory": IdleLimit,
          "memory_flat": Named, "rate_times_row": Named, "of_bound": Named, "own_ratio": Named,
          "figure_over": FigureOver}
KINDS = {"versus": versus, "cpu_versus": cpu_versus, "cpu_limit": cpu_limit, "primitive": primitive,
         "cpu_plus_primitive": cpu_plus_primitive,
         "floor_times": floor_times, "idle_memory": idle_memory, "memory_flat": memory_flat,
         "rate_times_row": rate_times_row, "of_bound": of_bound, "own_ratio": own_ratio, "figure_over": figure_over}


def in_run(targets, config):
    """The targets of the families this run measured."""
    return [t for t in targets if any(f in config.families for f in t.families)]
