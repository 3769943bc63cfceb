"""Builds side by side: each model of a later build against the same model
of the first, at each level, in the same rounds: its rate and its server
CPU per answer as ratios within a round, with the confidence interval of
their median (analysis/confidence.py), and whether that interval allows
saying which build is faster. More rounds narrow the interval, so a small
difference is settled by running more of them."""

from ..base.rules import clients
from .confidence import LEVEL, interval, order_k

# A build is called faster or slower only when the interval of its median
# ratio lies wholly this far from 1, and no different when it lies wholly
# within it: two copies of one build differ by a few per cent in any one
# round.
NOISE = 0.05


def fewest_rounds():
    """The fewest rounds whose interval reaches LEVEL."""
    return next(n for n in range(1, 100) if order_k(n) == 1 and interval([0.0] * n)[3] >= LEVEL)


def verdict(lo, hi, higher_is_better=True, cover=1.0):
    """"faster", "slower", "no difference" or "unsure", from the interval
    of a later build's median ratio to the first (rate: higher is better;
    CPU per answer: lower is) and the confidence it reaches: short of
    LEVEL (too few rounds) nothing is settled."""
    if lo is None:
        return "unsure (no round in common)"
    if cover < LEVEL:
        return "unsure (%.2f–%.2f; a %.0f %% interval needs %d rounds clean in both builds)" % (
            lo, hi, 100 * LEVEL, fewest_rounds())
    good, bad = ("faster", "slower") if higher_is_better else ("cheaper", "costlier")
    if lo > 1 + NOISE:
        return good if higher_is_better else bad
    if hi < 1 - NOISE:
        return bad if higher_is_better else good
    if lo >= 1 - NOISE and hi <= 1 + NOISE:
        return "no difference"
    return "unsure (%.2f–%.2f)" % (lo, hi)


def usable(v, cost=False):
    """Whether a build comparison takes a visit: a clean one, and for CPU
    per answer also one that steal alone disturbed (stolen time is no
    process's CPU time) or that the generator bounded (a server's own CPU
    per answer holds whether or not it was kept busy)."""
    return not v["flag"] or (cost and (v.get("steal_only") or v["flag"] == "client-bound"))


def compare(rows, visits, builds, level_text=lambda family, level: clients(level)):
    """[comparison] for every row of a later build: family, model (the
    model without its build), level, later and first build, and the rate
    and CPU per answer ratios (median over the rounds in which both were
    clean, and its interval, with the cover the interval reaches) with their
    verdicts."""
    if len(builds) < 2:
        return []
    first = builds[0][0]
    by = {}
    for v in visits:
        by.setdefault((v["family"], v["model"], v["level"]), {})[v["round"]] = v
    out = []
    for r in rows:
        model, _, build = r["model"].rpartition("@")
        if not model or build == first or r.get("reference") != "%s@%s" % (model, first):
            continue
        mine = by.get((r["family"], r["model"], r["level"]), {})
        theirs = by.get((r["family"], r["reference"], r["level"]), {})
        both = [(mine[k], theirs[k]) for k in mine if k in theirs]
        rates = [a["rate"] / b["rate"] for a, b in both if usable(a) and usable(b) and b["rate"] > 0]
        cpus = [a["cpu_us"] / b["cpu_us"] for a, b in both
                if usable(a, True) and usable(b, True) and isinstance(a.get("cpu_us"), (int, float)) and
                isinstance(b.get("cpu_us"), (int, float)) and b["cpu_us"] > 0]
        c = {"family": r["family"], "model": model, "level": r["level"], "build": build, "first": first,
             "rounds": len(both), "at": level_text(r["family"], r["level"])}
        bound = any(x["flag"] == "client-bound" for pair in both for x in pair)
        for key, values, higher in (("rate", rates, True), ("cpu", cpus, False)):
            mid, lo, hi, cover = interval(values) or (None, None, None, None)
            c[key], c[key + "_lo"], c[key + "_hi"], c[key + "_cover"] = mid, lo, hi, cover
            c[key + "_rounds"] = len(values)
            if values:
                c[key + "_verdict"] = verdict(lo, hi, higher, cover)
            elif bound and key == "rate":
                # Both ran at the generator's pace: equal rates say nothing.
                c[key + "_verdict"] = "not judged (generator-bound: the CPU per answer compares them)"
            else:
                c[key + "_verdict"] = "not judged (clean together in no round)"
        out.append(c)
    return out


def text(c):
    """A comparison in words: "briskothread@after at 64 clients: 0.62 ×
    briskothread@before (0.58-0.66), slower; CPU per answer 1.55 ×
    (1.50-1.61), costlier"."""
    def part(key):
        if c[key] is None:
            return c[key + "_verdict"]
        return "%.2f × (%.2f-%.2f), %s" % (c[key], c[key + "_lo"], c[key + "_hi"], c[key + "_verdict"])
    return "%s@%s at %s: rate %s; CPU per answer %s, against %s@%s" % (
        c["model"], c["build"], c["at"], part("rate"), part("cpu"), c["model"], c["first"])
