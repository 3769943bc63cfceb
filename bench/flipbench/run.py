"""The state of one run and the order of its steps: placement, peers and
site first, the primitives' limits, every family's rows, the memory steps,
the families that measure themselves, then ratios and targets."""

import os
import platform
import random
import sys
import time

from . import probes, procs, scheduler, servers, stats, targets
from .families import FAMILIES, twice_text


class Run:
    def __init__(self, args):
        self.args = args
        self.rows = []          # dicts, one per measured level
        self.notes = {}         # family -> list of notes
        self.missing = {}       # family -> list of (model, why)
        self.progress_line = scheduler.Progress(args.duration + scheduler.VISIT_OVERHEAD)
        self.bad = 0            # runs with errors or wrong stops
        self.limits = None      # modelcost's figures, when measured
        self.limits_why = "the limits need a server family in --families"
        self.limit_runs = []    # modelcost's figures of each round
        self.limits_broken = False
        self.limits_wanted = False
        self.memory = {}        # model -> figures of the memory step, or {"why": ...}
        self.targets = []
        self.site = None
        self.configs = []       # the reference servers' configurations, written next to the results
        self.visits = []        # one row per visit of the load generator, with its round
        self.stops = {}         # (family, model) -> how its server ended ("ok" or the notes)
        # The order of each round; --seed repeats a run's order.
        self.rng = random.Random(args.seed)
        self.repeat_budget = 0.0
        self.deadline = None    # monotonic time a quarter over the expected end

    def progress(self, family, model, level):
        self.progress_line.step(family, model, level)

    def clear_progress(self):
        self.progress_line.clear()

    def note(self, family, text):
        self.notes.setdefault(family, []).append(text)

    def go(self):
        a = self.args
        self.machine = machine()
        self.out = os.path.abspath(a.out)
        os.makedirs(self.out, exist_ok=True)
        self.log_dir = os.path.join(self.out, "logs")
        os.makedirs(self.log_dir, exist_ok=True)
        procs.place(self)
        servers.find_peers(self)
        if not os.path.exists(os.path.join(a.bin, "loadgen")):
            sys.exit("compare: %s has no loadgen; build the release preset first" % a.bin)
        servers.make_site(self)
        chosen = [f for f in FAMILIES if f.name in a.families]
        plans = [s for f in chosen if f.plan for s in f.plan(self)]
        # A memory step may belong to more than one family (flipthread's to
        # both toggle families): each hook checks --families itself.
        memory_jobs = [j for f in FAMILIES if f.memory for j in f.memory(self)]
        self.limits_wanted = any(f.server for f in chosen)
        expected = self.plan_steps(chosen, plans, memory_jobs)
        # Flagged rows are visited again while the run stays within a
        # quarter more than it was expected to take.
        self.repeat_budget = expected / 4 if a.repeats else 0.0
        self.deadline = time.monotonic() + expected * 1.25
        print("placement: " + self.placement, flush=True)
        if self.placement_note:
            print("note: " + self.placement_note, flush=True)
        twice = twice_text(self)
        print("expected time: about %d:%02d (%d round%s of %g s per level and row%s; repeats of flagged rows "
              "may add up to a quarter)" % (expected // 60, expected % 60, a.rounds, "s" if a.rounds > 1 else "",
                                           a.duration, ", " + twice if twice else ""), flush=True)
        # The primitives are timed once a round, before the round's visits.
        scheduler.run_plans(self, plans, each_round=(lambda r: probes.limits_round(self, r))
                            if self.limits_wanted else None)
        if self.limits_wanted:
            probes.finish_limits(self)
        probes.run_memory(self, memory_jobs)
        for f in chosen:
            if f.measure:
                f.measure(self)
        self.clear_progress()
        stats.aggregate(self, plans)
        self.targets = targets.check_targets(self)

    def plan_steps(self, chosen, plans, memory_jobs):
        """Plans the run's steps on the progress line, each family's at its
        own length (its estimate hook over its steps, or the rounds of its
        rows), and returns the seconds the run is expected to take."""
        a = self.args
        line = self.progress_line
        if self.limits_wanted:
            line.plan("limits", a.rounds, probes.LIMITS_SECONDS / a.rounds)
        line.plan("memory", len(memory_jobs), probes.MEMORY_SECONDS)
        total = probes.LIMITS_SECONDS * self.limits_wanted + len(memory_jobs) * probes.MEMORY_SECONDS
        for f in chosen:
            rows = [s for s in plans if s.family == f.name]
            steps = f.steps(self) if f.steps else sum(scheduler.visits_of(self, s) for s in rows)
            seconds = f.estimate(self) if f.estimate else scheduler.estimate_plans(self, rows)
            line.plan(f.name, steps, seconds / steps if steps else 0.0)
            total += seconds
        return int(total + 0.5)


def machine():
    """What the report says of the machine and the command: the processor,
    the CPU count, the kernel, the options and when the run began."""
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
            "argv": sys.argv[1:], "made": time.strftime("%Y-%m-%d %H:%M:%S %Z")}
