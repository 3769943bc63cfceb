"""The runner of a file set past the page cache. In each round every row is
visited with the set cached whole, then, for each cache size, with its
server in a memory control group of its own whose limit is the row's peak
memory in that round's cached visit plus the cache: the set is evicted
before the server starts (posix_fadvise on the set's own files), the
server moved into its group, and a warm-up with requests of its own fills
the capped cache before the measured visit. Each server serves one visit
and is stopped; its group is removed with it.

Per visit: the disk's reads and bytes per answer (the device's counters,
so other programs' reads on it count too), the server CPUs' time waiting
for the disk, how often the group met its limit and whether the kernel
killed the server for memory; and the reads the server's first process
waited for (its major faults: the iterative model maps its files) and the
bytes read for it. The disk is probed at the start and in every round (disk.probe:
the time a thread is blocked on one read at depth 1, as a latency plus
bytes over a bandwidth); a round whose 4 KiB read is more than twice or
less than half the first one's is flagged. Each capped visit has a short
probe of its own right before and right after it, whose reads are spaced
as the device's were (a read after the disk has idled takes longer), and
is flagged when the two price a read of its mean size more than twofold
apart. Each capped row
is taken against its own cached visit in the same round, and the iterative
model against the rate one thread that waits out each of its reads can
reach: 1 / (CPU per answer + waited reads per answer × latency + bytes
read per answer / bandwidth), with the visit's own CPU time, which holds
what its reads and its group's reclaim cost the thread besides the
waiting, and the mean of the visit's two probes. With the set cached the
bound is 1 / CPU per answer and the rate over it the share of its time the
thread runs; a capped row's rate over its bound, over its rounds and over
each visit's bound by the slower and by the faster of its probes, is
judged against the span from that share up to 1 (verdict()). Every probe
reads from the server's CPUs (Visits.probe_disk)."""

import random
import time

from . import load, setprobe
from .load import VISIT_OVERHEAD
from ..base.figures import ERROR_KINDS, VISIT_FIGURES
from ..base.rules import clean_or_all, flag_label, median
from ..base.units import human_rate
from ..env import disk, fileset, memgroup
from ..env.procfs import session_members
from ..env.procs import on_cpus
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
# Seconds of a probe beside a capped visit, for the estimate: its reads
# spaced as a server's, a millisecond or two apart.
PROBE_SECONDS = 0.4


def rounds(config):
    return min(config.rounds, 3)


def seconds(config, params):
    return max(config.duration, params["min_seconds"])


def steps(config, plans, params):
    return rounds(config) * len(plans) * (1 + len(params["caches_mib"]))


def estimate(config, plans, params):
    per = seconds(config, params) + params["warm_seconds"] + VISIT_OVERHEAD + 0.3
    capped = rounds(config) * len(plans) * len(params["caches_mib"])
    return steps(config, plans, params) * per + capped * 2 * PROBE_SECONDS + rounds(config) * WARM_SET_SECONDS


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
        self.probes = 0

    def probe_disk(self, **how):
        """A probe of the disk (disk.probe, as how says) read from the server's
        CPUs, idle then: a thread blocked on a read is woken by the read's
        completion on the CPU it waits on, and on a virtual machine how soon
        a CPU wakes from idle depends on that CPU and what it did just before.
        Read from the CPU the comparison runs on, the same reads came out a
        quarter dearer than they cost the server (42 against 33 µs at 4 KiB,
        beside the same visits)."""
        with on_cpus(self.cpus):
            return disk.probe(self.files, **how)

    def probe(self, seconds, read):
        """A short probe of the disk beside a visit, each with reads of its
        own, spaced as the device's reads were over seconds (read: its
        (reads, bytes, ms) then; back to back where it read nothing)."""
        self.probes += 1
        every = seconds / read[0] if read and read[0] else 0.0
        return self.probe_disk(reads=disk.VISIT_READS, seed=1000 + self.probes, every_s=every)

    def one(self, plan, cache_mib, rnd, peak_kib, probed):
        """One visit of plan with the set cached (cache_mib 0) or its
        server's cache capped; the visit's dict, or None when the server
        did not start."""
        config, host = self.config, self.host
        group = filled = before = after = None
        if cache_mib:
            fileset.evict(self.fs, self.dir)
        # Its log piped, capped or not: written to a file by this script,
        # its pages are not the server's to hold in its cap.
        server = start_row(plan, host.placement, host.log_dir, self.results, piped=True)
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
                    # The capped cache filled by the same load before it
                    # counts; the second half's reads, nearer the visit's
                    # than the first's, space the probe before the visit.
                    half = self.params["warm_seconds"] / 2
                    load.loadgen(config, host.placement, server.port, self.params["clients"],
                                 reseeded(plan.extra, 1), duration=half)
                    warm, t0 = disk.counters(self.device), time.monotonic()
                    load.loadgen(config, host.placement, server.port, self.params["clients"],
                                 reseeded(plan.extra, 2), duration=half)
                    warm, took = disk.delta(warm, disk.counters(self.device)), time.monotonic() - t0
                    usage = group.events()["usage"]
                    filled = usage / limit if usage is not None else None
                    # Beside the visit, outside its counters: the probe's
                    # reads are the disk's, not the server's.
                    before = self.probe(took, warm)
                counted, waited = disk.counters(self.device), disk.iowait(self.cpus)
                own, t0 = disk.own_reads(server.proc.pid), time.monotonic()
                v = load.visit(config, host.placement, plan, server, self.params["clients"],
                               duration=seconds(config, self.params))
                took = time.monotonic() - t0
            except RuntimeError as e:
                self.results.note(self.family, "%s, %s: %s" % (
                    plan.model, level_text(cache_mib), e))
                self.results.bad += 1
                return None
            read, now = disk.delta(counted, disk.counters(self.device)), disk.iowait(self.cpus)
            own = disk.delta(own, disk.own_reads(server.proc.pid))
            waited = now - waited if None not in (now, waited) else None
            if cache_mib:
                after = self.probe(took, read)
            events = group.events() if group else {}
            killed = server.proc.poll() is not None
        finally:
            stop_row(plan, server, self.results)
            if group is not None and not group.remove():
                self.results.note(self.family, "%s: its memory group %s could not be removed" % (plan.model,
                                                                                                 group.path))
        answers = v["requests_all"]
        v.update(level=cache_mib, round=rnd, reference=plan.model, **beside(probed, before, after, read),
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
        elif not v.get("flag"):
            why = disturbed(before, after, read)
            if why:
                v["flag"], v["flag_why"] = "disturbed", why
        return v

    def not_measured(self, plan, cache_mib, rnd, why):
        return {"family": self.family, "model": plan.model, "kind": plan.kind, "reference": plan.model,
                "level": cache_mib, "round": rnd, "not_measured": why}


def reseeded(extra, n):
    """The generator's arguments extra with its seed moved on by n, for a
    warm-up: one that drew the visit's own requests would cache just the
    files the visit asks for first, so that the visit read nothing in its
    own warm-up and more in its counted part than over the whole visit,
    over which its reads and CPU time are counted."""
    extra = list(extra)
    if "--seed" in extra:
        i = extra.index("--seed") + 1
        extra[i] = str(int(extra[i]) + n)
    else:
        extra += ["--seed", str(1 + n)]
    return extra


def level_text(cache_mib):
    return "%d MiB cache" % cache_mib if cache_mib else "set cached"


def probe_figures(p, suffix=""):
    """A visit's figures of a probe of the disk: its blocked time a read
    and a KiB, under names ending in suffix."""
    if p is None:
        return {"wait_latency%s_s" % suffix: None, "wait_s_per_kib" + suffix: None}
    return {"wait_latency%s_s" % suffix: p.latency_s, "wait_s_per_kib" + suffix: p.s_per_byte * 1024}


def mean_kib(read):
    """The mean KiB of the device's reads over a visit (read: its (reads,
    bytes, ms)); a page where it read nothing."""
    return read[1] / 1024 / read[0] if read and read[0] else 4.0


def disturbed(before, after, read):
    """Why a visit's disk was disturbed: its probes before and after it
    priced a read of its mean size more than PROBE_MOVED apart; None
    where they agree or one is missing."""
    kib = mean_kib(read)
    moved = disk.moved(before, after, kib)
    if moved is None or moved <= PROBE_MOVED:
        return None
    return "the disk's probes before and after the visit priced a read of its mean %.0f KiB at %.3f and %.3f ms" % (
        kib, disk.blocked_s(before, kib) * 1e3, disk.blocked_s(after, kib) * 1e3)


def beside(probed, before, after, read):
    """A visit's figures of the disk: the round's 4 KiB read; the probes
    before and after it, where it had them, their mean (what its bound
    prices its reads by; the round's probe for a visit without) and how
    far apart they price a read of the visit's mean size (read: the
    device's (reads, bytes, ms) over the visit; 4 KiB when it read
    nothing)."""
    mine = [p for p in (before, after) if p is not None]
    if mine:
        mean = disk.Probe(None, sum(p.latency_s for p in mine) / len(mine),
                          sum(p.s_per_byte for p in mine) / len(mine), None)
    else:
        mean = probed
    out = {"read_s": probed.read_4k_s if probed else None, "probe_moved": disk.moved(before, after, mean_kib(read))}
    for p, suffix in ((mean, ""), (before, "_before"), (after, "_after")):
        out.update(probe_figures(p, suffix))
    return out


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
    first = run.probe_disk()
    results.note(family, "%s: %d files, %.2f GB; the most requested %s hold %s of the requests, the best any cache "
                 "of that size can do" % (run.fs.name, len(run.files), fileset.total_bytes(run.fs) / 1e9,
                                          " and ".join("%d MiB" % c for c in params["caches_mib"]),
                                          " and ".join("%.1f %%" % (100 * fileset.cache_share(run.fs, c << 20))
                                                       for c in params["caches_mib"])))
    results.note(family, "each capped server's limit: its own peak memory in the round's cached visit plus the "
                 "cache; the set evicted before the server starts and warmed by %g s of the same load, drawing "
                 "requests of its own (not the visit's); reads and "
                 "KiB read per answer: the disk's own counters over the visit (other programs' reads on it "
                 "count too); io wait: the server CPUs' idle time with a task waiting for the disk; limit hits: "
                 "how often the group's charges met its limit; the disk at depth 1, at the start: %s"
                 % (params["warm_seconds"], probe_text(first)))
    results.note(family, "bound (%s only, one thread that waits out each read it faults on): 1 / (CPU per answer "
                 "+ its waited reads per answer × the blocked time a read + its KiB read per answer × the blocked "
                 "time a KiB), the CPU per answer the visit's own and the blocked times the mean of the short "
                 "probes right before and after the visit (%d reads of each size from the server's CPUs, spaced as "
                 "the device's reads were in the warm-up's second half and in the visit); the rate over it, median and "
                 "range over the rounds and, capped, over each visit's bound by the slower and by the faster of "
                 "its probes; with the set cached the rate over the bound (1 / CPU per answer) is the share of "
                 "its time the thread runs, short of 1 with nothing to wait for; a capped row is within its "
                 "bound's spread where its range meets the span from the cached row's up to 1 (while the thread "
                 "waits for the disk requests queue, and it is idle less often), below or above it where it "
                 "does not; "
                 "a capped visit whose two probes price a read of its mean size more than %g× apart is flagged "
                 "disturbed"
                 % (params["iterative"], disk.VISIT_READS, PROBE_MOVED))
    rng = random.Random(config.seed)
    caches = params["caches_mib"]
    for rnd in range(rounds(config)):
        probed = run.probe_disk(seed=rnd + 1)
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
    rows = rows_of(run.visits, plans, caches, rounds(config), params, first.read_4k_s if first else None)
    cached = {r["model"]: r for r in rows if not r["level"]}
    for r in rows:
        if r.get("bound_rounds"):
            results.note(family, "%s against its bound, %s: %s" % (r["model"], level_text(r["level"]),
                                                                  verdict_text(r, cached.get(r["model"]))))
    results.rows += rows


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
            for k in ("ratio", "ratio_lo", "ratio_hi", "ratio_to") + BOUND_ROW:
                row[k] = None
            if level:
                ratios = [v["rate"] / cached[v["round"]]["rate"] for v in use
                          if v["round"] in cached and cached[v["round"]]["rate"] > 0 and not v.get("killed")]
                if ratios:
                    row.update(ratio=median(ratios), ratio_lo=min(ratios), ratio_hi=max(ratios), ratio_to=plan.model)
            if plan.model == params["iterative"]:
                bound_of(row, use, next((x for x in out if x["model"] == plan.model and not x["level"]), None))
            out.append(row)
    return out


def bound(cpu_us, waited_per_answer, kib_per_answer, latency_s, s_per_kib):
    """Answers a second of one thread that spends cpu_us on each and is
    blocked on waited_per_answer reads of kib_per_answer KiB in all, each
    read latency_s and each KiB s_per_kib."""
    per = cpu_us / 1e6 + waited_per_answer * latency_s + kib_per_answer * s_per_kib
    return 1 / per if per > 0 else None


OWN = ("cpu_us", "waited_per_answer", "own_kib_per_answer")
BOUND_INPUTS = OWN + ("wait_latency_s", "wait_s_per_kib")
# What bound_of gives a row of the iterative model.
BOUND_ROW = ("bound", "bound_lo", "bound_hi", "of_bound", "of_bound_lo", "of_bound_hi", "rate_lo", "rate_hi",
             "bound_verdict", "bound_rounds")


def number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def visit_bounds(v):
    """(bound, lowest, highest) of one visit: its bound by the mean of its
    probes, and by each of them (the bound alone where it had none: a
    cached visit, or one without a probe); None without the figures."""
    if not all(number(v.get(k)) for k in BOUND_INPUTS):
        return None
    own = [v[k] for k in OWN]
    b = bound(*own, v["wait_latency_s"], v["wait_s_per_kib"])
    if not b:
        return None
    each = [bound(*own, v["wait_latency" + s + "_s"], v["wait_s_per_kib" + s]) for s in ("_before", "_after")
            if number(v.get("wait_latency" + s + "_s")) and number(v.get("wait_s_per_kib" + s))]
    each = [x for x in each if x] or [b]
    return b, min(each), max(each)


def verdict(lo, hi, ref_lo, ref_hi):
    """Whether a capped row's share of its bound, lo to hi over its rounds
    and probes, lies within the span from the share its cached row reaches
    of its own, ref_lo to ref_hi, up to the bound itself: "within" where
    they meet, else "below" or "above" it. One thread is not busy all the
    time even when it never waits for the disk (now and then no client has
    a request queued), so cached its rate stays short of 1 / CPU per
    answer; while it waits for a read the requests queue up, and capped it
    is idle less often, down to never: a bound that prices every wait
    leaves it at most as far short as cached, and at least at the bound."""
    if hi < ref_lo:
        return "below"
    if lo > max(ref_hi, 1.0):
        return "above"
    return "within"


def bound_of(row, use, cached=None):
    """The iterative model's bound in each round, from the visit's own CPU
    time and reads and its probes; the row's rate against it (its spread
    over the rounds and, for a capped visit, over both its probes), and,
    for a capped row, the verdict against its cached row."""
    shares, bounds, los, his, rates, each, lows, highs = [], [], [], [], [], [], [], []
    for v in use:
        got = visit_bounds(v)
        if got is None:
            continue
        # The time of an answer beyond its CPU, and what the bound prices
        # of it: where the two differ the bound missed a wait, or priced
        # one that did not happen.
        each.append((v["round"], v["rate"], got[1], got[2], 1e6 / v["rate"] - v["cpu_us"] if v["rate"] else None,
                     1e6 / got[0] - v["cpu_us"]))
        bounds.append(got[0])
        los.append(got[1])
        his.append(got[2])
        rates.append(v["rate"])
        shares.append(v["rate"] / got[0])
        lows.append(v["rate"] / got[2])
        highs.append(v["rate"] / got[1])
    if not shares:
        return
    row.update(bound=median(bounds), bound_lo=min(los), bound_hi=max(his), of_bound=median(shares),
               of_bound_lo=min(lows), of_bound_hi=max(highs), rate_lo=min(rates), rate_hi=max(rates),
               bound_rounds=sorted(each))
    if cached is not None and cached.get("of_bound") is not None:
        row["bound_verdict"] = verdict(row["of_bound_lo"], row["of_bound_hi"], cached["of_bound_lo"],
                                       cached["of_bound_hi"])


def verdict_text(r, cached):
    """What an iterative row's rate is against its bound: for the cached
    row, the share of its time it runs; for a capped one, the verdict
    against that share, with the ranges it comes from and each round's
    figures."""
    def share(x):
        return "%.2f (%.2f–%.2f)" % (x["of_bound"], x["of_bound_lo"], x["of_bound_hi"])
    text = "rates %s–%s over %d round%s, bound %s–%s, the rate over it %s" % (
        human_rate(r["rate_lo"]), human_rate(r["rate_hi"]), len(r["rates"]), "" if len(r["rates"]) == 1 else "s",
        human_rate(r["bound_lo"]), human_rate(r["bound_hi"]), share(r))
    if not r["level"]:
        text += ": the share of its time the thread runs with nothing to wait for"
    elif r.get("bound_verdict"):
        text += " against %s with the set cached: %s" % (share(cached), r["bound_verdict"])
    if len(r["bound_rounds"]) > 1:
        text += "; by round, the rate against the bound (an answer's time beyond its CPU, and the waits priced): " + \
            ", ".join("%s against %s (%s, %.0f µs)" % (
                human_rate(rate), human_rate(lo) if round(lo) == round(hi) else "%s–%s" % (
                    human_rate(lo), human_rate(hi)), "%.0f µs" % beyond if beyond is not None else "-", priced)
                for _, rate, lo, hi, beyond, priced in r["bound_rounds"])
    if r.get("flag"):
        text += "; %s" % flag_label(r["flag"], r.get("flag_why"))
    return text
