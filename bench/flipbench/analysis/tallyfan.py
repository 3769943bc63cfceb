"""tallyfan's rows from its runner's raw results: the runs whose cores
were shared or ran unevenly flagged, each thread count's median time, rate
and speed-up over the rounds, the ratio to the OpenMP reference, the limit
of one thread over the rounds' probes, the notes, and the kinds of its
targets."""

from ..base.records import Named
from ..base.rules import clean_or_all, cores_shared, cores_uneven, flag_reason, median, via_program
from ..base.units import cpu_list

# Goals of the targets.
LIMIT_GOAL = 0.8
SPEEDUP_GOAL = 0.85
REF_GOAL = 1.0
# A run is disturbed when it took this many times the fewest cycles per
# value that its program took in any run of the family: the same work on
# the same code, so the extra cycles went to whatever shared its cores
# without taking its CPUs, which /proc/stat does not show (the core's other
# hardware thread; on a virtual machine, another guest's work there, which
# slows the reference's loop up to twice). Runs of a program vary by a few
# per cent on a core of its own, and by up to 1.2 times with all CPUs busy,
# where its threads also share cores with each other.
#
# Where the processor's counters are missing, the kernel's CPU time of the
# run stands in for its cycles: a thread whose core is shared keeps its CPU
# and takes longer, and that time is its own (what the hypervisor steals is
# not). CPU time also grows with the machine's clock, which is lower with
# every core busy than with one, and with the run's own threads sharing
# cores, so a run is held to the runs of its program at the same thread
# count.
CORE_SHARED = 1.25
# tallyfan's threads sum equal blocks, so on CPUs of equal speed they end
# together and the run's CPU time is the threads times its time, less
# their start (microseconds). A run with at least two threads, and no more
# than there are CPUs, whose CPU time fell below this share of that waited
# for threads whose CPUs ran slower than the others': on a virtual machine
# the host runs some of the guest's CPUs on cores that are busy with other
# work, and the same sum started on eight CPUs at once, one pinned to each,
# took 0.71 s on three of them, 0.83-0.91 s on three and 1.27 s on two.
# (The OpenMP reference's runtime may keep its threads spinning while they
# wait at the end, which hides some of this in its CPU time.)
EVEN_CORES = 0.9


def marked(runs):
    """The runs as the analysis marks them: a copy of each, so that the
    runs as they were measured stay as they are."""
    return {key: [dict(v) if v else v for v in vs] for key, vs in runs.items()}


def shared_cores(runs, values):
    """runs (marked: a copy, see marked) with the runs that took more than
    CORE_SHARED times the fewest cycles per value of their program's runs
    or, where no run was counted, the least CPU time per value of their
    program's runs at the same thread count, marked disturbed. runs: per
    (program, thread count) one dict a round, with "cycles" where they were
    counted and "cpu_s" (None where the run failed); values: the number of
    values summed at each thread count, or at each (program, thread count)
    where the programs' sizes differ."""
    runs = marked(runs)
    counted = any(v and v.get("cycles") for vs in runs.values() for v in vs)
    key = "cycles" if counted else "cpu_s"
    # Per group (a program, or a program at one thread count): per run, its
    # cycles or CPU time per value.
    groups = {}
    for (exe, n), vs in runs.items():
        for i, v in enumerate(vs):
            if v and v.get(key):
                count = values[(exe, n)] if (exe, n) in values else values[n]
                groups.setdefault(exe if counted else (exe, n), {})[(exe, n, i)] = v[key] / count
    for per in groups.values():
        fewest = min(per.values())
        for (exe, n, i), c in per.items():
            v = runs[(exe, n)][i]
            if c > CORE_SHARED * fewest and not v.get("flag"):
                v["flag"] = "disturbed"
                what = "its fewest CPU cycles per value" if counted else \
                    "the least CPU time per value at %d thread%s" % (n, "s" if n != 1 else "")
                v["flag_why"] = cores_shared(c / fewest, what)
    return runs


def uneven_cores(runs):
    """runs (marked) with the runs whose threads were busy for less than
    EVEN_CORES of the run's time on average ("busy": CPU time over the
    threads times the run's time, where it was worked out) marked
    disturbed: some of their CPUs ran slower than the others. runs: as for
    shared_cores."""
    runs = marked(runs)
    for vs in runs.values():
        for v in vs:
            if v and v.get("busy") is not None and v["busy"] < EVEN_CORES and not v.get("flag"):
                v["flag"] = "disturbed"
                v["flag_why"] = cores_uneven(v["busy"])
    return runs


def usable_rounds(runs, rounds):
    """The rounds whose runs a row's figures come from, its flag and why,
    by the clean-rounds rule over the runs that were made."""
    done = [dict(v, round=i) for i, v in enumerate(runs) if v]
    use, flag, why = clean_or_all(done, rounds)
    return {v["round"] for v in use}, flag, why


def limit(probes):
    """The limit of one thread from the rounds' probes: the figures of the
    round with the median limit among the usable rounds (see
    usable_rounds), with the lowest and highest limit ("lo", "hi"), the
    usable rounds and, when most rounds were flagged, the flag; None
    without a usable round."""
    rounds, flag, why = usable_rounds(probes, len(probes))
    if not rounds:
        return None
    by_rate = sorted(rounds, key=lambda i: probes[i]["best_rate"])
    rates = [probes[i]["best_rate"] for i in by_rate]
    return dict(probes[by_rate[len(by_rate) // 2]], best_rate=median(rates), lo=rates[0], hi=rates[-1],
                rounds=set(rounds), flag=flag, flag_why=why, cpus={probes[i]["cpu"] for i in rounds})


def speedup(rates, base):
    """The median over the rounds of a rate over the same round's rate at
    the first thread count, or the ratio of the medians where the two have
    no round in common. rates and base: ({round: rate}, median rate)."""
    ups = [rate / base[0][i] for i, rate in rates[0].items() if i in base[0]]
    return median(ups) if ups else rates[1] / base[1]


def giga(rate):
    """Additions per second for people: billions, two decimals."""
    return "%.2fG" % (rate / 1e9)


def analyse(raw, config):
    """tallyfan's rows, the limit of one thread, the family's notes and its
    runs as marked (each with the flag the analysis found) from the
    runner's raw results (see measure/tallyfan.py), which stay as they
    are."""
    prog, ref = "tallyfan", "tallyfan_omp"
    repeats = config.tallyfan_repeats
    lim = limit(raw["probes"])
    # The reference sums as many values as tallyfan unless it was sized on
    # its own.
    ref_logs = raw.get("ref_values_log") or raw["values_log"]
    values = {(exe, n): 2 ** (ref_logs if exe == ref else raw["values_log"])[n]
              for exe in raw["programs"] for n in config.tallyfan_threads}
    runs = uneven_cores(shared_cores(raw["runs"], values))
    flags = {key: usable_rounds(v, repeats) for key, v in runs.items()}
    times = {key: [v["s"] for i, v in enumerate(runs[key]) if i in flags[key][0]] for key in runs}
    why = raw["why"]
    notes = []
    rows = []
    base = base_ref = None
    for n in config.tallyfan_threads:
        log = raw["values_log"][n]
        count = 2 ** log
        row = {"family": "tallyfan", "model": "tallyfan", "kind": "model", "level": n, "concurrency": n,
               "values_log": log,
               "seconds": None, "rate": 0, "speedup": None, "errors_total": 0, "stop": "ok", "server_cpus": "all",
               "loadgen_cpus": None, "ref_seconds": None, "ref_speedup": None, "ratio": None, "ratio_to": None}
        ref_count = 2 ** ref_logs[n]
        mine, theirs = times[(prog, n)], times.get((ref, n), [])
        row["runs"] = repeats
        row["clean_runs"] = sum(1 for v in runs[(prog, n)] if v and not v.get("flag"))
        row["flag"], row["flag_why"] = flags[(prog, n)][1:]
        # tallyfan's own flag, before its reference's is added: the targets
        # that do not take the reference go by it.
        row["own_flag"], row["own_flag_why"] = row["flag"], row["flag_why"]
        if (ref, n) in flags and flags[(ref, n)][1] and not row["flag"]:
            row["flag"], row["flag_why"] = flags[(ref, n)][1], via_program(ref, flags[(ref, n)][2])
        if (prog, n) in why:
            notes.append("%d threads: %s" % (n, why[(prog, n)]))
            row["errors_total"] = 1
        elif mine:
            row["seconds"] = median(mine)
            row["spread"] = (max(mine) - min(mine)) / row["seconds"]
            row["rate"] = count / row["seconds"]
            row["rate_per_thread"] = row["rate"] / n
            row["rates"] = [count / t for t in mine]
            row["round_rates"] = {i: count / runs[(prog, n)][i]["s"] for i in flags[(prog, n)][0]}
            if base is None:
                base = (row["round_rates"], row["rate"])
            row["speedup"] = speedup((row["round_rates"], row["rate"]), base)
            if lim:
                row["of_limit"] = row["rate_per_thread"] / lim["best_rate"]
        if (ref, n) in why:
            notes.append("tallyfan_omp with %d threads: %s" % (n, why[(ref, n)]))
        elif theirs:
            row["ref_seconds"] = median(theirs)
            row["ref_values_log"] = ref_logs[n]
            row["ref_rate"] = ref_count / row["ref_seconds"]
            mine_ref = ({i: ref_count / runs[(ref, n)][i]["s"] for i in flags[(ref, n)][0]}, row["ref_rate"])
            if base_ref is None:
                base_ref = mine_ref
            row["ref_speedup"] = speedup(mine_ref, base_ref)
            if row["seconds"]:
                # Within each round, the reference's time per value over
                # tallyfan's, from the rounds both programs' figures come
                # from.
                both = sorted(flags[(prog, n)][0] & flags[(ref, n)][0]) or \
                    sorted(i for i in range(repeats) if runs[(prog, n)][i] and runs[(ref, n)][i])
                ratios = [runs[(ref, n)][i]["s"] / runs[(prog, n)][i]["s"] * (count / ref_count) for i in both]
                row["ratio"] = median(ratios)
                row["ratio_spread"] = (min(ratios), max(ratios))
                row["ratio_lo"], row["ratio_hi"] = row["ratio_spread"]
                row["ratios"] = ratios
                row["ratio_to"] = "tallyfan_omp"
        rows.append(row)

    n_cpus = len(raw["cpus"])
    notes.append("n threads sum min(n, %d) blocks of 2^%d values on %d CPUs, so that each run lasts about "
                 "as long as with 1 thread (2^%d: %s); median of %d rounds, the programs taking turns; spread: "
                 "(slowest - fastest) / median; speed-up: the median over the rounds of the rate over the same "
                 "round's rate at 1 thread" % (
                     raw["blocks_cap"], raw["log"], n_cpus, raw["log"],
                     "--tallyfan-log" if raw["sized"] == "given" else
                     "at least %.1f s at %s" % (raw["run_seconds"], raw["sized"]), repeats))
    if lim:
        notes.append("limit of one thread: %s additions/s, the median of %d rounds (%s-%s; tallyprobe, "
                     "variant %s, on %s)%s; tallyfan runs %s here, %s additions/s in the probe; the 1-thread "
                     "target takes each round's rate against that round's limit" % (
                         giga(lim["best_rate"]), len(lim["rounds"]), giga(lim["lo"]), giga(lim["hi"]), lim["best"],
                         ("CPU %s" if len(lim["cpus"]) == 1 else "CPUs %s, one a round") % cpu_list(lim["cpus"]),
                         ", %s (%s)" % (lim["flag"], lim["flag_why"]) if lim["flag"] else "",
                         lim["picked"], giga(lim["picked_rate"])))
    else:
        notes.append("no limit of one thread: " + raw["limit_why"])
    if raw["counters"]:
        notes.append("cores: a run that took more than %.2f × its program's fewest cycles per value is "
                     "disturbed (its cores were shared with work that /proc/stat does not show)" % CORE_SHARED)
    else:
        notes.append("cores: no processor counters here (%s); a run that took more than %.2f × the least "
                     "CPU time per value of its program at the same thread count is disturbed (its cores were "
                     "shared with work that /proc/stat does not show)" % (raw["counters_why"], CORE_SHARED))
    notes.append("even cores: a run of 2 to %d threads whose threads were busy less than %.0f %% of its "
                 "time on average (CPU time over threads × time) is disturbed: its threads sum equal blocks, so "
                 "some of its CPUs ran slower than the others" % (n_cpus, 100 * EVEN_CORES))
    if len(raw["programs"]) == 1:
        notes.append("the OpenMP reference (tallyfan_omp) is not built: no ratio column")
    else:
        notes.append("ratio: the OpenMP reference's time per value over tallyfan's (above 1: tallyfan is faster), "
                     "with the lowest and highest ratio of one round" + ref_size_text(raw))
    return rows, lim, notes, runs


def ref_size_text(raw):
    """How the reference's problem was sized, for the ratio's note."""
    sized = raw.get("ref_sized")
    if sized in (None, "given"):
        return ""
    if sized == "failed":
        return "; the reference sums as many values as tallyfan: its sizing runs failed"
    return ("; the reference sums blocks of 2^%d values, sized as tallyfan's are at its own rate (%s), so that "
            "its runs last as long" % (raw["ref_log"], sized))


def flag_of(r, own=False):
    """Why a row's figures cannot be trusted, for a target, or None. own:
    tallyfan's figures only, not its reference's."""
    flag, why = (r.get("own_flag", r.get("flag")), r.get("own_flag_why", r.get("flag_why"))) if own else \
        (r.get("flag"), r.get("flag_why"))
    return flag_reason("tallyfan with %d thread%s" % (r["concurrency"], "s" if r["concurrency"] > 1 else ""), flag,
                       why)


def spread(ratios):
    """The range of a target's ratios over the rounds, as add()'s keyword
    arguments; none for a single round."""
    return {"lo": min(ratios), "hi": max(ratios)} if len(ratios) > 1 else {}


def measured(j):
    return {r["concurrency"]: r for r in j.rows if r["family"] == "tallyfan"}


def missing_row(j, n):
    """Why tallyfan has no figures at n threads, or None."""
    a = j.config
    in_run = "tallyfan" in a.families and a.wanted("tallyfan") and not j.missing.get("tallyfan")
    if not in_run:
        return j.absent("tallyfan", "tallyfan")
    r = measured(j).get(n)
    if r is None:
        return "needs %d in --tallyfan-threads" % n
    if not r["seconds"]:
        return "tallyfan failed: see the notes"
    return None


def limit_target(j, s):
    """One thread against the machine's limit for one thread, within each
    round: the round's rate over the round's limit."""
    what = "tallyfan, 1 thread ≥ %.1f × tallyprobe's limit" % s.goal
    why = missing_row(j, 1)
    lim = j.tallyfan.get("limit")
    if why is None and not lim:
        why = j.tallyfan.get("limit_why") or "no limit measured"
    if why:
        return j.add("tallyfan", what, s.goal, why=why)
    row = measured(j)[1]
    probes = j.tallyfan["probes"]
    ratios = [rate / probes[i]["best_rate"] for i, rate in sorted(row["round_rates"].items()) if i in lim["rounds"]]
    flag = flag_of(row, own=True) or (
        "tallyprobe %s: %s" % (lim["flag"], lim["flag_why"]) if lim["flag"] else None)
    j.add("tallyfan", what, s.goal, row["rate_per_thread"], "%s add/s" % giga(row["rate_per_thread"]),
          lim["best_rate"], "%s %s add/s" % (lim["best"], giga(lim["best_rate"])), flag=flag,
          **(dict(ratio=median(ratios), **spread(ratios)) if ratios else {}))


def speedup_target(j, s):
    """The speed-up at s.level threads against goal times the thread count:
    within each round, the rate at n threads over the rate at 1, the median
    of those, as for every ratio of rows."""
    n = s.level
    what = "tallyfan, %d threads: speed-up ≥ %.2f × %d" % (n, s.goal, n)
    why = missing_row(j, n) or missing_row(j, 1)
    if why:
        return j.add("tallyfan", what, 1.0, why=why)
    rows = measured(j)
    mine, ones = rows[n]["round_rates"], rows[1]["round_rates"]
    ups = [mine[i] / ones[i] for i in sorted(mine) if i in ones]
    value = median(ups) if ups else rows[n]["speedup"]
    goal = s.goal * n
    j.add("tallyfan", what, 1.0, value, "%.2f×" % value, goal, "%.2f× (%.2f × %d)" % (goal, s.goal, n),
          flag=flag_of(rows[n], own=True) or flag_of(rows[1], own=True), **spread([u / goal for u in ups]))


def reference_target(j, s):
    """tallyfan at s.level threads against its OpenMP reference: their
    additions a second, and the ratio of their times per value (the two
    may sum different numbers of values), the other way round (a faster sum
    is the higher figure), the median and range of the rounds' ratios."""
    n = s.level
    what = "tallyfan, %d thread%s ≥ %.1f × tallyfan_omp" % (n, "s" if n > 1 else "", s.goal)
    why = missing_row(j, n)
    r = measured(j).get(n)
    if why is None and not r.get("ref_seconds"):
        why = "tallyfan_omp is not built" if not j.host.built("tallyfan_omp") else "tallyfan_omp failed: see the notes"
    if why:
        return j.add("tallyfan", what, s.goal, why=why)
    j.add("tallyfan", what, s.goal, r["rate"], "%s add/s" % giga(r["rate"]), r["ref_rate"],
          "tallyfan_omp %s add/s" % giga(r["ref_rate"]), ratio=r["ratio"], flag=flag_of(r), **spread(r["ratios"]))


KINDS = {"tallyfan_limit": limit_target, "tallyfan_speedup": speedup_target, "tallyfan_reference": reference_target}
# tallyfan's targets take nothing beside their level and goal.
PARAMS = {kind: Named for kind in KINDS}
