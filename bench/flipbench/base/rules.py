"""The rules the comparison applies in more than one place, each in one
home: the median, how many clean rounds a figure needs and which flag it
carries when it lacks them, the text of every flag and of why it was
raised, and how a flag, a range, a goal and a verdict are written."""

from collections import Counter

from .records import Verdict


def median(values):
    """The median of values, or None when there are none."""
    v = sorted(values)
    if not v:
        return None
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def needed(rounds):
    """How many clean visits a row needs at a level, and how many rounds in
    which it and its reference were both clean: half the rounds."""
    return (rounds + 1) // 2


def commonest_flag(flagged):
    """The flag and the reason that a figure made of these flagged samples
    (dicts with "flag" and "flag_why") carries: the most common flag, and
    the most common reason among the samples with that flag; a tie goes to
    the one seen first. ("", "") when none is flagged."""
    flags = Counter(s["flag"] for s in flagged if s["flag"])
    if not flags:
        return "", ""
    flag = flags.most_common(1)[0][0]
    whys = Counter(s.get("flag_why", "") for s in flagged if s["flag"] == flag)
    return flag, whys.most_common(1)[0][0]


def clean_or_all(samples, rounds):
    """The clean-rounds rule: the samples a figure comes from, with its flag
    and reason. The clean samples while at least half the rounds gave one;
    otherwise every sample, and the flag the flagged ones have most (see
    commonest_flag). samples are dicts with "flag" and "flag_why"."""
    clean = [s for s in samples if not s["flag"]]
    if clean and len(clean) >= needed(rounds):
        return clean, "", ""
    flag, why = commonest_flag(samples)
    return list(samples), flag, why


# ---- why a figure is flagged -------------------------------------------------
# The measurement raises a flag ("disturbed", "client-bound") with one of
# these reasons; the analysis passes a flag on with the others.

WINDOW_SHORT = "window too short to see interference"


def other_work(cpus, where="CPUs"):
    """Other work beside the measured programs: "other work used 1.2 server
    CPUs"."""
    return "other work used %.1f %s" % (cpus, where)


def stolen(cpus):
    return "%.2f CPUs stolen by the hypervisor" % cpus


def stolen_from_one(share, cpu):
    return "%.0f %% of CPU %d's time stolen by the hypervisor" % (100 * share, cpu)


def generator_share(cpus, all_cpus=0):
    """The load generator's CPUs, as a client-bound flag names them, and,
    with all_cpus (the CPUs in all, when known), that they are too few."""
    share = "the generator's %d CPU%s" % (cpus, "s" if cpus != 1 else "") if cpus else "the generator's CPUs"
    return "needs at least %d CPUs: %s" % (all_cpus + 1, share) if all_cpus else share


def generator_busy(cpus, busy, all_cpus=0):
    return "%s set the pace, %.0f %% busy" % (generator_share(cpus, all_cpus), 100 * busy)


def generator_waited(cpus, wait, all_cpus=0):
    return "%s set the pace: a generator thread waited %.0f %% of the time for a CPU" % (
        generator_share(cpus, all_cpus), 100 * wait)


def generator_late(cpus, lag_us, all_cpus=0):
    return "%s set the pace: the clients' timers were served up to %.1f ms late" % (
        generator_share(cpus, all_cpus), lag_us / 1e3)


def cores_shared(times, what):
    """A parallel run that took times as many cycles (or CPU time) per value
    as what its program's best run took."""
    return "%.2f × %s: its cores were shared" % (times, what)


def cores_uneven(busy):
    return ("its threads were busy %.0f %% of its time on average: some of its CPUs ran slower than the others"
            % (100 * busy))


def via_reference(ref, why):
    """The flag a row takes from its reference row."""
    return "its reference %s: %s" % (ref, why)


def via_program(program, why):
    """The flag a row takes from the program it is measured against."""
    return "%s: %s" % (program, why)


def together(ref, clean, rounds, subject=None):
    """Rows clean each in most rounds but together in too few: "clean in the
    same round as its reference nginx in 1 of 3 rounds", or for a target,
    "brisko at 64 clients: clean in the same round as nginx in 1 of 3
    rounds"."""
    if subject is None:
        return "clean in the same round as its reference %s in %d of %d rounds" % (ref, clean, rounds)
    return "%s: clean in the same round as %s in %d of %d rounds" % (subject, ref, clean, rounds)


def errors_text(r):
    """A row's errors as the tables show them: the count and, when there
    are any, their kinds."""
    text = str(r["errors_total"])
    if r["errors_total"]:
        kinds = [(k[4:], v) for k, v in r.items() if k.startswith("err_") and v]
        text = "%d: %s" % (r["errors_total"], ", ".join("%s %d" % kv for kv in kinds))
    return text


def clients(n):
    """"1 client", "64 clients"."""
    return "%d client%s" % (n, "s" if n != 1 else "")


def flag_label(flag, why):
    """A flag as the tables show it beside a row: "disturbed (steal)"."""
    if not flag:
        return ""
    return "%s (%s)" % (flag, why) if why else flag


def flag_reason(subject, flag, why):
    """A flag as a target's verdict gives it: "brisko at 64 clients
    disturbed: steal"; None when there is no flag."""
    if not flag:
        return None
    return "%s %s: %s" % (subject, flag, why)


def range_text(lo, hi):
    """The lowest and highest of a figure's ratios over the rounds."""
    return "%.2f–%.2f" % (lo, hi)


def goal_text(goal, at_most, plain=False):
    """A target's goal: "≥ 0.9", "≤ 1.50"; plain: in ASCII, for CSV."""
    if at_most:
        return ("<= %.2f" if plain else "≤ %.2f") % goal
    return (">= %.1f" if plain else "≥ %.1f") % goal


def verdict(ratio, goal, at_most, lo, hi, fault, flag):
    """met, not met or unsure, judged on the ratios as printed so that a
    verdict never contradicts the figures beside it: unsure when the range
    over the rounds lies on both sides of the goal; not judged when the row
    was client-bound or disturbed (flag: why); not met when fault says
    what failed it."""
    if fault:
        return Verdict("not met", fault)
    if flag:
        return Verdict("not judged", flag)

    def passes(x):
        x = round(x, 2)
        return x <= goal if at_most else x >= goal
    if lo is None or hi is None:
        return Verdict("met" if passes(ratio) else "not met")
    if passes(lo) and passes(hi):
        return Verdict("met")
    if not passes(lo) and not passes(hi):
        return Verdict("not met")
    return Verdict("unsure", "ratios %.2f–%.2f over the rounds, goal %s %.2f" % (lo, hi, "≤" if at_most else "≥",
                                                                                 goal))
