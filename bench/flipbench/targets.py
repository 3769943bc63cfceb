"""Targets: each figure of the run against its reference or limit from the
same run, and the verdict. The families say which targets they have (their
targets hook); this module holds the judging they share."""

from .families import FAMILIES
from .units import human_rate


class Judge:
    """Collects the targets of a run in the order the families add them."""

    def __init__(self, run):
        self.run = run
        self.targets = []

    def add(self, family, text, goal, figure=None, figure_text="", ref=None, ref_text="", why=None, fault=None,
            at_most=False):
        t = {"families": (family,) if isinstance(family, str) else family, "target": text, "goal": goal,
             "at_most": at_most, "figure": figure, "figure_text": figure_text, "reference": ref,
             "reference_text": ref_text, "ratio": None}
        if why is None and figure is not None and ref:
            t["ratio"] = figure / ref
            # Judged on the ratio as printed, so the verdict never
            # contradicts the figures beside it.
            shown = round(t["ratio"], 2)
            met = shown <= goal if at_most else shown >= goal
            t["verdict"] = "not met (%s)" % fault if fault else ("met" if met else "not met")
        else:
            t["verdict"] = "not measured (%s)" % (why or "no figure")
        self.targets.append(t)

    @staticmethod
    def errors(r):
        return "%d errors" % r["errors_total"] if r["errors_total"] else None

    def absent(self, family, model, level=None):
        """Why this run has no row of model (at level clients) in family."""
        run = self.run
        a = run.args
        if family not in a.families:
            return "needs the %s family in --families" % family
        if a.models and model not in a.models:
            return "needs %s in --models" % model
        if model.startswith("nginx") and not run.nginx:
            return "nginx is not installed"
        if model == "busybox" and not run.busybox:
            return "busybox httpd is not installed"
        prog = "echofloor" if model == "floor" else model
        for m, why in run.missing.get(family, []):
            if m == prog:
                return "%s %s" % (prog, why)
        if level is not None and level not in a.levels:
            return "needs level %d in --levels" % level
        return "no %s row%s: see the notes" % (model, " at %d clients" % level if level else "")

    def rate_row(self, family, model, level):
        """The row of model at level and None, or None and why it is
        missing."""
        for r in self.run.rows:
            if r["family"] == family and r["model"] == model and r["concurrency"] == level:
                if r["rate"] <= 0:
                    return None, "%s at %d clients had no right answer" % (model, level)
                return r, None
        return None, self.absent(family, model, level)

    def versus(self, family, model, level, ref_model, goal, unit):
        """model's rate at level against ref_model's at the same level."""
        what = "%s, %d client%s ≥ %.1f × %s" % (model, level, "s" if level > 1 else "", goal, ref_model)
        r, why = self.rate_row(family, model, level)
        base, why_ref = self.rate_row(family, ref_model, level)
        if why or why_ref:
            return self.add(family, what, goal, why=why or why_ref)
        if base["errors_total"]:
            return self.add(family, what, goal, why="errors in the %s row" % ref_model)
        self.add(family, what, goal, r["rate"], "%s %s" % (human_rate(r["rate"]), unit), base["rate"],
                 "%s %s" % (ref_model, human_rate(base["rate"])), fault=self.errors(r))

    def idle_memory(self, model, family):
        """The resident pages per idle connection against its stack's."""
        run = self.run
        a = run.args
        what = "%s, RSS per idle conn ≤ its stack's pages" % model
        m = run.memory.get(model)
        if m is None:
            families = (family,) if isinstance(family, str) else family
            fam = next((f for f in families if f in a.families), families[0])
            self.add(family, what, 1.0, why=self.absent(fam, model), at_most=True)
        elif "why" in m:
            self.add(family, what, 1.0, why=m["why"], at_most=True)
        elif m["stacks_kib"] <= 0:
            self.add(family, what, 1.0, why="no growth of the thread stacks was seen", at_most=True)
        else:
            fault = None
            if m["threads_added"] < m["conns"]:
                fault = "only %d of %d connections got a thread" % (m["threads_added"], m["conns"])
            growth = m["rss_after_kib"] - m["rss_before_kib"]
            per, stacks = growth / m["conns"], m["stacks_kib"] / m["conns"]
            self.add(family, what, 1.0, per, "%.1f KiB/conn" % per, stacks, "stacks %.1f KiB/conn" % stacks,
                     fault=fault, at_most=True)


def check_targets(run):
    judge = Judge(run)
    for fam in FAMILIES:
        if fam.targets:
            fam.targets(run, judge)
    return judge.targets
