"""The runner of a file set past the page cache. In each round every row is
visited with the set cached whole, then, for each cache size, with its
server in a memory control group of its own whose limit is the row's peak
memory in that round's cached visit plus the cache: the set is evicted
before the server starts (posix_fadvise on the set's own files), the
server moved into its group, and a warm-up fills the capped cache before
the measured visit. Each server serves one visit and is stopped; its group
is removed with it.

Per visit: the disk's reads and bytes per answer (the device's counters,
so other programs' reads on it count too), the server CPUs' time waiting
for the disk, how often the group met its limit and whether the kernel
killed the server for memory; and the reads the server's first process
waited for (its major faults: the iterative model maps its files) and the
bytes read for it. The disk is probed at the start and in every round (disk.probe:
the time a thread is blocked on one read at depth 1, as a latency plus
bytes over a bandwidth); a round whose 4 KiB read is more than twice or
less than half the first one's is flagged. Each capped row is taken
against its own cached visit in the same round, and the iterative model
against the rate one thread that waits out each of its reads can reach:
1 / (CPU per answer + waited reads per answer × latency + bytes read per
answer / bandwidth), with the visit's own CPU time, which holds what its
reads and its group's reclaim cost the thread besides the waiting."""

import random

from . import load, setprobe
from .load import VISIT_OVERHEAD
from ..base.figures import ERROR_KINDS, VISIT_FIGURES
from ..base.rules import clean_or_all, median
from ..env import disk, fileset, memgroup
from ..env.procfs import session_members
from ..env.servers import start_row, stop_row

# A round's probe that moved this much against the first is flagged.
PROBE_MOVED = 2.0
# The figures of a row, each combined over its rounds as its declaration
# says: the median of its clean visits, or the sum of all.
SHOWN = ("rate", "p50_us", "p99_us", "cpu_us", "reads_per_answer", "read_kib_per_answer", "waited_per_answer",
         "own_kib_per_answer", "iowait", "mean_body",
         "limit_mib", "requests", "errors_total", "limit_hits", "oom_kills") + tuple("err_" + e for e in ERROR_KINDS)
MEDIAN_KEYS = tuple(k for k in SHOWN if VISIT_FIGURES[k].combine == "median")
SUM_KEYS = tuple(k for k in SHOWN if VISIT_FIGURES[k].combine == "sum")
# Seconds of warming a whole set into the cache, per round, for the estimate.
WARM_SET_SECONDS = 5.0


def rounds(config):
    return min(config.rounds, 3)


def seconds(config, params):
    return max(config.duration, params["min_seconds"])


def steps(config, plans, params):
    return rounds(config) * len(plans) * (1 + len(params["caches_mib"]))


def estimate(config, plans, params):
    per = seconds(config, params) + params["warm_seconds"] + VISIT_OVERHEAD + 0.3
    return steps(config, plans, params) * per + rounds(config) * WARM_SET_SECONDS


class Visits:
    """The visits of one run of the family, and what it knows of the set."""

    def __init__(self, family, config, host, plans, params, results, progress):
        self.family, self.config, self.host, self.params = family, config, host, params
        self.results, self.progress = results, progress
        self.fs = params["set"]
        listed = setprobe.paths_file(plans[0]) if plans else None
        self.dir = fileset.set_dir(listed) if listed else None
        self.files = fileset.files_of(self.fs, self.dir) if self.dir else []
        self.device = disk.device_of(self.dir) if self.dir else None
        self.cpus = set(host.placement.server_cpus) or set(host.placement.allowed_cpus)
        self.visits = []

    def one(self, plan, cache_mib, rnd, peak_kib, probed):
        """One visit of plan with the set cached (cache_mib 0) or its
        server's cache capped; the visit's dict, or None when the server
        did not start."""
        config, host = self.config, self.host
        group = filled = None
        if cache_mib:
            fileset.evict(self.fs, self.dir)
        server = start_row(plan, host.placement, host.log_dir, self.results)
        if server is None:
            return None
        try:
            if cache_mib:
                limit = peak_kib * 1024 + cache_mib * 1024 * 1024
                group, why = memgroup.make("%s-%dm" % (plan.model, cache_mib), limit)
                if group is None:
                    return self.not_measured(plan, cache_mib, rnd, why)
                # The leader first: a server that cannot be moved is not
                # capped, and its figures would say nothing of a cap.
                leader = server.proc.pid
                why = group.add(leader)
                if why is not None:
                    return self.not_measured(plan, cache_mib, rnd, why)
                for m in session_members(leader):
                    if m.pid != leader:
                        group.add(m.pid)
            try:
                if cache_mib:
                    # The capped cache filled by the same load before it counts.
                    load.loadgen(config, host.placement, server.port, self.params["clients"], plan.extra,
                                 duration=self.params["warm_seconds"])
                    usage = group.events()["usage"]
                    filled = usage / limit if usage is not None else None
                counted, waited = disk.counters(self.device), disk.iowait(self.cpus)
                own = disk.own_reads(server.proc.pid)
                v = load.visit(config, host.placement, plan, server, self.params["clients"],
                               duration=seconds(config, self.params))
            except RuntimeError as e:
                self.results.note(self.family, "%s, %s: %s" % (
                    plan.model, "%d MiB cache" % cache_mib if cache_mib else "set cached", e))
                self.results.bad += 1
                return None
            read, now = disk.delta(counted, disk.counters(self.device)), disk.iowait(self.cpus)
            own = disk.delta(own, disk.own_reads(server.proc.pid))
            waited = now - waited if None not in (now, waited) else None
            events = group.events() if group else {}
            killed = server.proc.poll() is not None
        finally:
            stop_row(plan, server, self.results)
            if group is not None and not group.remove():
                self.results.note(self.family, "%s: its memory group %s could not be removed" % (plan.model,
                                                                                                 group.path))
        answers = v["requests_all"]
        v.update(level=cache_mib, round=rnd, reference=plan.model, **probe_figures(probed),
                 limit_mib=(peak_kib / 1024 + cache_mib) if cache_mib else None,
                 reads_per_answer=read[0] / answers if read and answers else None,
                 read_kib_per_answer=read[1] / 1024 / answers if read and answers else None,
                 waited_per_answer=own[0] / answers if own and answers else None,
                 own_kib_per_answer=own[1] / 1024 / answers if own and answers else None,
                 iowait=waited / (v["seconds"] * len(self.cpus)) if waited is not None and v["seconds"] else None,
                 limit_hits=events.get("limit_hits"), oom_kills=events.get("oom_kills"), filled=filled,
                 killed=bool(killed or events.get("oom_kills")))
        if v["killed"]:
            v["flag"], v["flag_why"] = "killed", "the kernel killed the server (out of memory in its group)"
        return v

    def not_measured(self, plan, cache_mib, rnd, why):
        return {"family": self.family, "model": plan.model, "kind": plan.kind, "reference": plan.model,
                "level": cache_mib, "round": rnd, "not_measured": why}


def probe_figures(p):
    """A visit's figures of the round's probe of the disk."""
    if p is None:
        return {"read_s": None, "wait_latency_s": None, "wait_s_per_kib": None}
    return {"read_s": p.read_4k_s, "wait_latency_s": p.latency_s, "wait_s_per_kib": p.s_per_byte * 1024}


def probe_text(p):
    if p is None:
        return "not measurable (no direct reads here)"
    return "%.3f ms for a 4 KiB read; blocked %.3f ms a read plus %.3f ms a MiB (%s)" % (
        p.read_4k_s * 1e3, p.latency_s * 1e3, p.s_per_byte * 1e3 * (1 << 20),
        ", ".join("%d KiB %.3f ms" % (size >> 10, t * 1e3) for size, t in sorted(p.blocked.items())))


def measure(family, config, host, plans, params, results, progress, budget):
    """Every row of plans in rounds (see the module's text); the rows go to
    results.rows, one per model and cache, with medians over the rounds."""
    run = Visits(family, config, host, plans, params, results, progress)
    if not plans:
        return
    if run.dir is None:
        results.note(family, "no file set to serve")
        return
    why = memgroup.why_not()
    if why:
        results.note(family, "the capped caches are not measured: %s" % why)
    first = disk.probe(run.files)
    results.note(family, "%s: %d files, %.2f GB; the most requested %s hold %s of the requests, the best any cache "
                 "of that size can do" % (run.fs.name, len(run.files), fileset.total_bytes(run.fs) / 1e9,
                                          " and ".join("%d MiB" % c for c in params["caches_mib"]),
                                          " and ".join("%.1f %%" % (100 * fileset.cache_share(run.fs, c << 20))
                                                       for c in params["caches_mib"])))
    results.note(family, "each capped server's limit: its own peak memory in the round's cached visit plus the "
                 "cache; the set evicted before the server starts and warmed by %g s of the same load; reads and "
                 "KiB read per answer: the disk's own counters over the visit (other programs' reads on it "
                 "count too); io wait: the server CPUs' idle time with a task waiting for the disk; limit hits: "
                 "how often the group's charges met its limit; the disk at depth 1, at the start: %s"
                 % (params["warm_seconds"], probe_text(first)))
    results.note(family, "bound (%s only, one thread that waits out each read it faults on): 1 / (CPU per answer "
                 "+ its waited reads per answer × the round's blocked time a read + its KiB read per answer × "
                 "the round's blocked time a KiB), the CPU per answer the visit's own; and the row's rate over "
                 "it, median and range over the rounds" % params["iterative"])
    rng = random.Random(config.seed)
    caches = params["caches_mib"]
    for rnd in range(rounds(config)):
        probed = disk.probe(run.files, seed=rnd + 1)
        moved = first and probed and max(probed.read_4k_s / first.read_4k_s,
                                         first.read_4k_s / probed.read_4k_s) > PROBE_MOVED
        got = []
        share = fileset.resident(run.fs, run.dir)
        if share is None or share < 1.0:
            fileset.warm(run.fs, run.dir)
        peaks = {}
        for plan in rng.sample(plans, len(plans)):
            progress(family, plan.model, 0)
            v = run.one(plan, 0, rnd, 0, probed)
            if v is not None:
                peaks[plan.model] = v["peak_rss_kib"]
                got.append(v)
        for cache in caches:
            for plan in rng.sample(plans, len(plans)):
                progress(family, plan.model, cache)
                if why:
                    got.append(run.not_measured(plan, cache, rnd, why))
                elif plan.model not in peaks:
                    got.append(run.not_measured(plan, cache, rnd, "no cached visit in this round to size its "
                                                "limit by"))
                else:
                    v = run.one(plan, cache, rnd, peaks[plan.model], probed)
                    if v is not None:
                        got.append(v)
        for v in got:
            if moved and not v.get("not_measured") and not v.get("flag"):
                v["flag"], v["flag_why"] = "disturbed", "the disk's 4 KiB read took %.3f ms this round, %.3f ms " \
                    "at the start" % (probed.read_4k_s * 1e3, first.read_4k_s * 1e3)
            if v.get("errors_total"):
                results.bad += 1
        run.visits += got
    full = [v["filled"] for v in run.visits if v.get("filled") is not None and not v.get("killed")]
    if full:
        results.note(family, "the capped groups held %.0f to %.0f %% of their limit when the measured visits "
                     "began" % (100 * min(full), 100 * max(full)))
    # The visits measured join the run's others (rounds.csv, the exports).
    results.visits += [v for v in run.visits if not v.get("not_measured")]
    results.rows += rows_of(run.visits, plans, caches, rounds(config), params, first.read_4k_s if first else None)


def rows_of(visits, plans, caches, nrounds, params, first_read_s):
    """One row per model and cache: the medians of its clean visits (see
    rules.clean_or_all), its ratio to its own cached visit of the same
    round, and, for the iterative model, its bound."""
    out = []
    for plan in plans:
        cached = {v["round"]: v for v in visits if v["model"] == plan.model and v["level"] == 0}
        for level in (0,) + tuple(caches):
            mine = [v for v in visits if v["model"] == plan.model and v["level"] == level]
            if not mine:
                continue
            if all(v.get("not_measured") for v in mine):
                out.append(dict(mine[0], visits=len(mine)))
                continue
            done = [v for v in mine if not v.get("not_measured")]
            # A visit whose server the kernel killed gives no figure of a
            # rate: the row's come from the other rounds, or there are none.
            alive = [v for v in done if not v.get("killed")]
            use, flag, why = clean_or_all(alive, nrounds) if alive else ([], "", "")
            row = dict(done[0], not_measured=None)
            for k in MEDIAN_KEYS:
                vals = [v[k] for v in use if isinstance(v.get(k), (int, float))]
                row[k] = median(vals) if vals else None
            for k in SUM_KEYS:
                row[k] = sum(v[k] for v in done if isinstance(v.get(k), (int, float)))
            row["peak_rss_kib"] = max(v["peak_rss_kib"] for v in done)
            # Killed in some rounds: the rate is the other rounds', and the
            # kills are said apart.
            row["killed"] = sum(1 for v in done if v.get("killed"))
            # "visits", not "rounds": the statistics step takes rows with
            # rounds for rows of its own and would set their ratios anew.
            row.update(visits=len(done), clean=sum(1 for v in done if not v["flag"]), flag=flag, flag_why=why,
                       rates=[v["rate"] for v in use], first_read_ms=first_read_s * 1e3 if first_read_s else None)
            for k in ("ratio", "ratio_lo", "ratio_hi", "ratio_to", "bound", "of_bound", "of_bound_lo", "of_bound_hi"):
                row[k] = None
            if level:
                ratios = [v["rate"] / cached[v["round"]]["rate"] for v in use
                          if v["round"] in cached and cached[v["round"]]["rate"] > 0 and not v.get("killed")]
                if ratios:
                    row.update(ratio=median(ratios), ratio_lo=min(ratios), ratio_hi=max(ratios), ratio_to=plan.model)
            if plan.model == params["iterative"]:
                bound_of(row, use)
            out.append(row)
    return out


def bound(cpu_us, waited_per_answer, kib_per_answer, latency_s, s_per_kib):
    """Answers a second of one thread that spends cpu_us on each and is
    blocked on waited_per_answer reads of kib_per_answer KiB in all, each
    read latency_s and each KiB s_per_kib."""
    per = cpu_us / 1e6 + waited_per_answer * latency_s + kib_per_answer * s_per_kib
    return 1 / per if per > 0 else None


BOUND_INPUTS = ("cpu_us", "waited_per_answer", "own_kib_per_answer", "wait_latency_s", "wait_s_per_kib")


def bound_of(row, use):
    """The iterative model's bound in each round, from the visit's own CPU
    time and reads and the round's probe; the row's rate against it."""
    shares, bounds = [], []
    for v in use:
        if not all(isinstance(v.get(k), (int, float)) for k in BOUND_INPUTS):
            continue
        b = bound(*(v[k] for k in BOUND_INPUTS))
        if b:
            bounds.append(b)
            shares.append(v["rate"] / b)
    if shares:
        row.update(bound=median(bounds), of_bound=median(shares), of_bound_lo=min(shares), of_bound_hi=max(shares))
