"""tallyfan's family: runs whose cores were shared, from the cycles the
processor counted or, without counters, the CPU time the kernel counted,
and which targets such a run keeps from being judged."""

import json
import os
import tempfile
import types
import unittest
from unittest import mock

from flipbench.analysis import outcome, tallyfan, targets
from flipbench.families import tallyfan as family
from flipbench.measure import tallyfan as runner
from flipbench.tests import helpers


def judged(rows, threads, lim=None, probes=(), limit_why="", cpus=4):
    """The tallyfan family's targets judged against rows on a host of cpus
    CPUs."""
    config = helpers.config(families=("tallyfan",), tallyfan_threads=tuple(threads))
    host = helpers.host(allowed=range(cpus), programs=("tallyfan", "tallyfan_omp"))
    judge = targets.Judge(config, host, rows, tallyfan={"limit": lim, "probes": list(probes), "limit_why": limit_why})
    for decl in family.targets(config, host):
        outcome.judge_target(judge, decl)
    return judge.targets


class SharedCores(unittest.TestCase):
    def test_runs_with_many_more_cycles_per_value_are_disturbed(self):
        def ran(cycles, flag="", why=""):
            return {"s": 0.4, "cycles": cycles, "flag": flag, "flag_why": why}
        # One thread sums 100 values, two threads 200.
        runs = {
            ("tallyfan", 1): [ran(100), ran(110), ran(130), None],
            ("tallyfan", 2): [ran(240), ran(270), {"s": 0.4, "flag": "", "flag_why": ""}, ran(400, "disturbed", "steal")],
            # The reference's runs are held to its own fewest cycles, not
            # to tallyfan's.
            ("omp", 1): [ran(200), ran(240), ran(260), ran(120)],
        }
        measured = repr(runs)
        got = tallyfan.shared_cores(runs, {1: 100, 2: 200})
        self.assertEqual(repr(runs), measured, "the runs as measured stay as they are")
        flags = {key: [v and v["flag"] for v in vs] for key, vs in got.items()}
        self.assertEqual(flags[("tallyfan", 1)], ["", "", "disturbed", None])
        self.assertEqual(flags[("tallyfan", 2)], ["", "disturbed", "", "disturbed"])
        self.assertEqual(flags[("omp", 1)], ["disturbed", "disturbed", "disturbed", ""])
        self.assertEqual(got[("tallyfan", 1)][2]["flag_why"],
                         "1.30 × its fewest CPU cycles per value: its cores were shared")
        self.assertEqual(got[("tallyfan", 2)][3]["flag_why"], "steal", "an earlier flag keeps its reason")

    def test_without_counters_cpu_time_per_value_is_held_to_the_same_thread_count(self):
        def ran(cpu_s):
            return {"s": 0.4, "cpu_s": cpu_s, "flag": "", "flag_why": ""}
        # With every core busy the clock is lower and the run's own threads
        # share cores: 16 threads take more CPU time per value than one in
        # every round, which is no sign of other work.
        runs = {
            ("tallyfan", 1): [ran(0.40), ran(0.41), ran(0.55), None],
            ("tallyfan", 16): [ran(9.0), ran(9.2), ran(9.1), ran(12.0)],
        }
        runs = tallyfan.shared_cores(runs, {1: 100, 16: 1600})
        flags = {key: [v and v["flag"] for v in vs] for key, vs in runs.items()}
        self.assertEqual(flags[("tallyfan", 1)], ["", "", "disturbed", None])
        self.assertEqual(flags[("tallyfan", 16)], ["", "", "", "disturbed"])
        self.assertEqual(runs[("tallyfan", 1)][2]["flag_why"],
                         "1.38 × the least CPU time per value at 1 thread: its cores were shared")


    def test_runs_whose_threads_ended_apart_are_disturbed(self):
        def ran(busy, flag=""):
            return {"s": 0.4, "busy": busy, "flag": flag, "flag_why": "steal" if flag else ""}
        # A run without "busy" (one thread, or more threads than CPUs) is
        # left alone.
        runs = {("tallyfan", 1): [{"s": 0.4, "flag": "", "flag_why": ""}],
                ("tallyfan", 8): [ran(0.95), ran(0.89), ran(0.70, "disturbed"), None]}
        runs = tallyfan.uneven_cores(runs)
        self.assertEqual([v and v["flag"] for v in runs[("tallyfan", 8)]], ["", "disturbed", "disturbed", None])
        self.assertEqual(runs[("tallyfan", 8)][1]["flag_why"], "its threads were busy 89 % of its time on average: "
                         "some of its CPUs ran slower than the others")
        self.assertEqual(runs[("tallyfan", 8)][2]["flag_why"], "steal", "an earlier flag keeps its reason")
        self.assertEqual(runs[("tallyfan", 1)][0]["flag"], "")


class ReferenceSize(unittest.TestCase):
    def raw(self, ref_values_log=None):
        """Three rounds at 1 and 2 threads: tallyfan sums 2^30 values a
        block in 1 s, the reference a quarter of them in 1 s as well."""
        def ran(s):
            return {"s": s, "flag": "", "flag_why": ""}
        raw = {"probes": [None] * 3, "limit_why": "tallyprobe is not built", "why": {}, "cpus": [0, 1],
               "programs": ["tallyfan", "tallyfan_omp"], "counters": False, "counters_why": "none", "log": 30,
               "sized": "the probe's limit", "blocks_cap": 2, "run_seconds": 0.3, "values_log": {1: 30, 2: 31},
               "runs": {("tallyfan", 1): [ran(1.0)] * 3, ("tallyfan", 2): [ran(1.0)] * 3,
                        ("tallyfan_omp", 1): [ran(1.0)] * 3, ("tallyfan_omp", 2): [ran(1.0)] * 3}}
        if ref_values_log:
            raw.update(ref_log=28, ref_sized="the fastest of 3 runs of 2^28 values", ref_values_log=ref_values_log)
        return raw

    def test_a_reference_sized_at_its_own_rate_is_compared_per_value(self):
        config = helpers.config(families=("tallyfan",), tallyfan_threads=(1, 2), tallyfan_repeats=3)
        rows, _, notes, _ = tallyfan.analyse(self.raw({1: 28, 2: 29}), config)
        for r in rows:
            self.assertAlmostEqual(r["ratio"], 4.0, msg=r["level"])
            self.assertAlmostEqual(r["ref_rate"] * 4, r["rate"])
            self.assertEqual(r["ref_values_log"], r["values_log"] - 2)
        self.assertAlmostEqual(rows[1]["ref_speedup"], 2.0)
        self.assertTrue(any("the reference sums blocks of 2^28 values" in n for n in notes), notes)
        # Sized alike (as with --tallyfan-log, or before), the same sum.
        rows, _, notes, _ = tallyfan.analyse(self.raw(), config)
        self.assertEqual([r["ratio"] for r in rows], [1.0, 1.0])
        self.assertFalse(any("the reference sums blocks" in n for n in notes), notes)

    def test_the_reference_is_sized_from_one_short_run_of_its_own(self):
        timed = []

        def time_one(config, cpus, exe, n, log, seen=None):
            timed.append((n, log))
            # The second run was interrupted: half the rate.
            return 2 ** log / (10e9 if len(timed) == 2 else 20e9), ""
        raw = {"log": 35}
        results = types.SimpleNamespace(note=lambda *a: None)
        with mock.patch.object(runner, "time_one", time_one):
            runner.size_reference(helpers.config(), {0, 1}, "/omp", raw, results)
            # 0.3 s at 20 G additions a second, the fastest run's: 6 G
            # values, 2^33 at least.
            self.assertEqual((raw["ref_log"], timed), (33, [(1, runner.CALIBRATION_LOG)] * runner.SIZING_RUNS))
            raw = {"log": 31}
            runner.size_reference(helpers.config(tallyfan_log=31), {0, 1}, "/omp", raw, results)
            self.assertEqual((raw["ref_log"], raw["ref_sized"]), (31, "given"))
            self.assertEqual(len(timed), runner.SIZING_RUNS, "a size given is not timed")
        with mock.patch.object(runner, "time_one", lambda *a, **k: (None, "no output")):
            raw = {"log": 35}
            runner.size_reference(helpers.config(), {0, 1}, "/omp", raw, results)
            self.assertEqual((raw["ref_log"], raw["ref_sized"]), (35, "failed"))
            self.assertIn("as many values as tallyfan", tallyfan.ref_size_text(raw))


class Targets(unittest.TestCase):
    def test_a_disturbed_reference_judges_only_the_targets_that_take_it(self):
        def row(n, seconds, flag="", own=""):
            return {"family": "tallyfan", "level": n, "concurrency": n, "seconds": seconds, "rate": 1e9 * n,
                    "rate_per_thread": 1e9, "rates": [1e9 * n] * 3, "speedup": n * 0.95,
                    "round_rates": {i: 1e9 * n for i in range(3)}, "ref_seconds": seconds * 1.3,
                    "ref_rate": 1e9 * n / 1.3, "ratio": 1.3, "ratios": [1.25, 1.3, 1.35],
                    "flag": flag or own, "flag_why": "tallyfan_omp: shared" if flag else "shared" if own else "",
                    "own_flag": own, "own_flag_why": "shared" if own else ""}
        rows = [row(1, 0.4), row(2, 0.4, flag="disturbed"), row(4, 0.4, own="disturbed")]
        lim = {"best_rate": 1.1e9, "best": "avx512f x8", "rounds": {0, 1, 2}, "flag": "", "flag_why": ""}
        got = {t.target: t.verdict.text for t in judged(rows, [1, 2, 4], lim, [{"best_rate": 1.1e9}] * 3)}
        self.assertEqual(got["tallyfan, 1 thread ≥ 1.0 × tallyfan_omp"], "met")
        self.assertTrue(got["tallyfan, 2 threads ≥ 1.0 × tallyfan_omp"].startswith("not judged"))
        self.assertTrue(got["tallyfan, 2 threads: speed-up ≥ 0.85 × 2"].startswith("met"), "its reference is not "
                        "in it")
        self.assertTrue(got["tallyfan, 4 threads: speed-up ≥ 0.85 × 4"].startswith("not judged"))
        self.assertTrue(got["tallyfan, 4 threads ≥ 1.0 × tallyfan_omp"].startswith("not judged"))

    def test_one_thread_is_held_to_the_limit_of_its_own_round(self):
        def probe(rate, flag=""):
            return {"best_rate": rate, "best": "avx512f x1", "cpu": 0, "picked": "avx512f x8", "picked_rate": rate,
                    "flag": flag, "flag_why": "steal" if flag else ""}

        def limit_judged(probes):
            # The machine is slower in round 1, and tallyfan and the probe
            # alike: 0.91 of the limit in every round, where one limit timed
            # in round 0 would give 0.82 (0.9 G over 1.1 G), and 0.55 for
            # round 1.
            row = {"family": "tallyfan", "level": 1, "concurrency": 1, "seconds": 1.0, "rate_per_thread": 0.9e9,
                   "rates": [1.0e9, 0.6e9, 0.9e9], "round_rates": {0: 1.0e9, 1: 0.6e9, 2: 0.9e9}, "speedup": 1.0,
                   "flag": "", "flag_why": ""}
            lim = tallyfan.limit(probes)
            return lim, next(t for t in judged([row], [1], lim, probes) if "tallyprobe's limit" in t.target)

        lim, t = limit_judged([probe(1.1e9), probe(0.66e9), probe(0.99e9)])
        self.assertEqual((lim["best_rate"], lim["lo"], lim["hi"]), (0.99e9, 0.66e9, 1.1e9))
        self.assertEqual(t.verdict.text, "met")
        self.assertAlmostEqual(t.ratio, 0.9 / 0.99)
        self.assertAlmostEqual(t.ratio_lo, 0.9 / 0.99)
        self.assertAlmostEqual(t.ratio_hi, 0.9 / 0.99)
        # A disturbed probe's round leaves the limit and the target while
        # most rounds are clean...
        lim, t = limit_judged([probe(1.1e9), probe(0.3e9, "disturbed"), probe(0.99e9)])
        self.assertEqual(lim["rounds"], {0, 2})
        self.assertEqual(t.verdict.text, "met")
        # ...and, when most were disturbed, the target is not judged.
        lim, t = limit_judged([probe(1.1e9, "disturbed"), probe(0.66e9, "disturbed"), probe(0.99e9)])
        self.assertTrue(t.verdict.text.startswith("not judged"), t.verdict.text)
        self.assertIn("tallyprobe disturbed: steal", t.verdict.text)

    def test_each_rounds_probe_runs_on_a_cpu_of_its_own_spread_over_the_set(self):
        # One CPU can run slow for minutes on a shared host: a limit timed
        # on it alone would carry its state into every round.
        given = []

        def spawn(argv, where, **kw):
            given.append(set(where))
            return types.SimpleNamespace(returncode=0)

        def finish(p, timeout):
            return json.dumps({"best_rate": 1e9, "best": "x", "cpu": min(given[-1]), "picked": "x",
                               "picked_rate": 1e9}).encode() + b"\n", b""
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, "tallyprobe"), "w").close()
            config = helpers.config(bin=d, tallyfan_repeats=5)
            # The server's CPUs and the two this script was given.
            host = helpers.host(allowed=range(2), server=range(15))
            raw = {"probes": [], "limit_why": ""}
            with mock.patch.object(runner, "spawn", spawn), mock.patch.object(runner, "finish", finish):
                for i in range(5):
                    runner.probe(config, host.all_cpus(), raw, i, lambda *a: None)
            lim = tallyfan.limit(raw["probes"])
        ordered = sorted(host.all_cpus())
        self.assertTrue(all(len(w) == 1 for w in given), given)
        cpus = [min(w) for w in given]
        self.assertEqual(len(set(cpus)), 5, cpus)
        self.assertEqual(cpus[0], ordered[0], "the first round, which sizes the problem, on the lowest")
        self.assertGreaterEqual(ordered.index(cpus[-1]), len(ordered) * 3 // 5, "spread over the whole set")
        self.assertEqual(lim["cpus"], set(cpus))

    def test_the_speed_up_is_the_median_of_the_rounds_own(self):
        # Round 1 is slow for both thread counts: within each round two
        # threads make 1.9, 1.9 and 1.33 times one thread's rate, where
        # the median rates (1.2 G over 0.9 G) would say 1.33.
        def row(n, rates):
            return {"family": "tallyfan", "level": n, "concurrency": n, "seconds": 1.0, "rate_per_thread": 1e9,
                    "rates": rates, "round_rates": dict(enumerate(rates)), "speedup": 1.2 / 0.9 if n > 1 else 1.0,
                    "flag": "", "flag_why": ""}
        rows = [row(1, [1.0e9, 0.5e9, 0.9e9]), row(2, [1.9e9, 0.95e9, 1.2e9])]
        t = next(t for t in judged(rows, [1, 2], limit_why="tallyprobe is not built", cpus=2)
                 if t.target == "tallyfan, 2 threads: speed-up ≥ 0.85 × 2")
        self.assertAlmostEqual(t.ratio, 1.9 / 1.7)
        self.assertAlmostEqual(t.ratio_lo, 1.2 / 0.9 / 1.7)
        self.assertEqual(t.figure_text, "1.90×")
