"""A run from start to end: the one place that knows both the families and
the machinery. It sets up the host (placement, peers, document root), makes
the families' rows into plans, runs the rounds, the limits, the memory steps
and the families that measure themselves, and hands the results to the
analysis, whose report the exporters show."""

import dataclasses
import os
import platform
import random
import shutil
import subprocess
import sys
import time

from .analysis import outcome, report
from .base.records import Host, Results
from .env import fileset, peers, placement, procs, rows, site
from .families import FAMILIES, cgi
from .measure import calibration, capacity, distant, limits, memory, pastcache, probes, tallyfan
from .schedule import executor
from .schedule.progress import Budget, Progress
from .schedule.spent import Spent

# The programs every run needs, whichever families it takes: the load
# generator, and the timer of the models' own primitives.
MACHINERY = ["loadgen", "modelcost"]
# The runners of the families that measure themselves, by name.
RUNNERS = {"distant": distant, "capacity": capacity, "tallyfan": tallyfan, "past-cache": pastcache}
# Where the file sets are kept from one run to the next, in the run's
# directory.
FILE_SETS = "filesets"

FAMILY_NAMES = [f.name for f in FAMILIES]
DEFAULT_FAMILIES = [f.name for f in FAMILIES if f.by_default]
CAPACITY_FAMILIES = [f.name for f in FAMILIES if f.runner == "capacity"]


def programs():
    """Every program of this project's build that the comparison runs, the
    one list its build step builds."""
    return sorted(set(MACHINERY) | {p for f in FAMILIES for p in f.programs})


def known_models():
    return {m for f in FAMILIES for m in f.models}


def machine(argv):
    """What the report says of the machine and the command: the processor,
    the CPU count, the kernel, the page size, the options and when the run
    began."""
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": model or platform.processor() or "-", "cores": os.cpu_count() or 0, "kernel": platform.release(),
            "page_kib": os.sysconf("SC_PAGE_SIZE") / 1024, "argv": list(argv),
            "made": time.strftime("%Y-%m-%d %H:%M:%S %Z")}


# The folder of the comparison itself (bench/).
BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def git(source, *args):
    """What git prints for args in source, or None where it fails (no git,
    not a checkout)."""
    try:
        r = subprocess.run(["git", "-C", source] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return r.stdout.decode("utf-8", "replace").strip() if r.returncode == 0 else None


def revision(bin_dir):
    """The git revision the programs in bin_dir were built from, and
    whether that checkout's tracked files differ from it: the source their
    build's CMake cache names (beside bin_dir), else the checkout the
    comparison sits in. (None, None) outside a checkout."""
    source = BENCH_DIR
    try:
        with open(os.path.join(os.path.dirname(bin_dir), "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    source = line.split("=", 1)[1].strip()
                    break
    except (OSError, UnicodeDecodeError):
        pass
    head = git(source, "rev-parse", "HEAD")
    if not head:
        return None, None
    changes = git(source, "status", "--porcelain", "--untracked-files=no")
    return head, None if changes is None else bool(changes)


def make_host(config):
    """The host of a run: its directories, its placement (this script moves
    onto the load generator's CPUs), the peers, the programs built and the
    document root, which the caller removes at the end."""
    out = os.path.abspath(config.out)
    log_dir = os.path.join(out, "logs")
    os.makedirs(log_dir, exist_ok=True)
    if not os.path.exists(os.path.join(config.bin, "loadgen")):
        sys.exit("compare: %s has no loadgen; build the release preset first" % config.bin)
    procs.raise_descriptor_limit()
    files = sorted({f for fam in FAMILIES if fam.files and fam.name in config.families for f in fam.files(config)})
    docs = site.make(config, out, files, cgi.RESPONSE_HEAD)
    cal, why = None, "none with --placement free"
    try:
        if config.placement != "free":
            cal, why = calibration.calibrate(config, docs.root, docs.page_path, os.sched_getaffinity(0), log_dir)
    except BaseException:
        # The caller removes the document root only of a host it was given.
        shutil.rmtree(docs.root, ignore_errors=True)
        raise
    where = placement.place(config, cal)
    if cal is None:
        where = dataclasses.replace(where, judges="no calibration (%s): the servers and the generator split the "
                                                  "CPUs by a fixed share" % why)
    found = peers.find()
    built = frozenset(p for p in programs() if os.path.exists(os.path.join(config.bin, p)))
    head, modified = revision(config.bin)
    sets = sorted({s for fam in FAMILIES if fam.file_sets and fam.name in config.families
                   for s in fam.file_sets(config)}, key=lambda s: s.name)
    try:
        fileset.link(sets, os.path.join(out, FILE_SETS), docs.root, say=lambda text: print(text, flush=True))
    except BaseException:
        shutil.rmtree(docs.root, ignore_errors=True)
        raise
    return Host(where, found, built, docs, out, log_dir, dict(machine(config.argv), revision=head, modified=modified))


class Run:
    """The steps of one run, in order; results fill as they go."""

    def __init__(self, config, host):
        cal = host.placement.calibration
        if cal is not None:
            config = dataclasses.replace(config, drive=cal.drive, generator_cpus=cal.loadgen_cpus)
        self.config = config
        self.host = host
        self.results = Results()
        self.line = Progress(config.duration + executor.VISIT_OVERHEAD)
        # The order of each round; --seed repeats a run's order.
        self.rng = random.Random(config.seed)
        self.chosen = [f for f in FAMILIES if f.name in config.families]
        self.plans = {}
        for f in self.chosen:
            if f.rows is None:
                self.plans[f.name] = []
                continue
            decls, notes = f.rows(config, host)
            for n in notes:
                self.results.note(f.name, n)
            self.plans[f.name] = rows.plans(f, decls, config, host, self.results)
        self.load_plans = [p for f in self.chosen if f.runner == "rounds" for p in self.plans[f.name]]
        probes.attach(config, host, self.load_plans)
        # A memory step may belong to more than one family (flipthread's to
        # both toggle families): each family's hook checks --families itself.
        self.memory = [m for f in FAMILIES if f.memory for m in f.memory(config, host)]
        self.results.limits_wanted = any(f.server for f in self.chosen)
        # Where the time goes, from the calibration on (it ran with the host).
        self.spent = Spent()
        if cal is not None:
            self.spent.began -= cal.seconds
            self.spent.add("calibration", cal.seconds)

    def expected(self):
        """Plans the run's steps on the progress line, each family's at its
        own length, and returns the seconds the run is expected to take in
        all, what it has taken so far (the calibration) included."""
        c = self.config
        line = self.line
        wanted = self.results.limits_wanted
        if wanted:
            line.plan("limits", c.rounds, limits.LIMITS_SECONDS / c.rounds)
        line.plan("memory", len(self.memory), memory.MEMORY_SECONDS)
        total = limits.LIMITS_SECONDS * wanted + len(self.memory) * memory.MEMORY_SECONDS
        for f in self.chosen:
            plans = self.plans[f.name]
            if f.runner == "rounds":
                steps = sum(executor.visits_of(p) for p in plans)
                seconds = executor.estimate(c, plans)
            else:
                runner = RUNNERS[f.runner]
                steps = runner.steps(c, plans, f.params)
                seconds = runner.estimate(c, plans, f.params)
            line.plan(f.name, steps, seconds / steps if steps else 0.0)
            total += seconds
        return int(total + self.spent.total() + 0.5)

    def go(self):
        c, host, results = self.config, self.host, self.results
        expected = self.expected()
        # Flagged rows are visited again while the run stays within a
        # quarter more than it was expected to take.
        budget = Budget(expected / 4 if c.repeats else 0.0, time.monotonic() + expected * 1.25, self.line)
        print("placement: " + host.placement.text, flush=True)
        print("judges:    " + host.placement.judges, flush=True)
        if host.placement.note:
            print("note: " + host.placement.note, flush=True)
        twice = "; ".join(t for t in (report.twice_text(FAMILIES, c), report.own_rounds_text(FAMILIES, c)) if t)
        print("expected time: about %d:%02d (%d round%s of %g s per level and row%s; repeats of flagged rows "
              "may add up to a quarter)" % (expected // 60, expected % 60, c.rounds, "s" if c.rounds > 1 else "",
                                           c.duration, ", " + twice if twice else ""), flush=True)
        progress = self.line.step
        spent = self.spent
        each_round = None
        if results.limits_wanted:
            # The primitives are timed once a round, before the round's visits.
            def each_round(r):
                with spent.part("limits"):
                    limits.limits_round(c, host.placement, results, r, progress)
        executor.run_plans(c, host, self.load_plans, results, self.line, budget, self.rng, each_round, spent)
        results.ran += [f.name for f in self.chosen if f.runner == "rounds"]
        if results.limits_wanted:
            with spent.part("limits"):
                limits.finish_limits(c, host.placement, results, budget.repeat, progress)
        with spent.part("memory"):
            memory.run_memory(c, host, self.memory, results, progress)
        for f in self.chosen:
            if f.runner != "rounds":
                with spent.part(f.name):
                    RUNNERS[f.runner].measure(f.name, c, host, self.plans[f.name], f.params, results, progress,
                                              budget)
                results.ran.append(f.name)
        self.line.clear()
        results.spent = dict(spent.record(), expected=expected)

    def outcome(self):
        return outcome.analyse(self.config, self.host, FAMILIES, self.load_plans, self.results)

    def report(self, result):
        return report.build(result, FAMILIES)
