"""The round scheduler, the statistics over rounds, the verdicts and the
interference flags, with fake visits and fake /proc figures."""

import random
import time
import types
import unittest

from flipbench import interference, probes, scheduler, stats, targets
from flipbench.families import RowPlan, distant, web


class Interleave(unittest.TestCase):
    def test_every_row_once_per_round_and_level_in_changing_order(self):
        families = [["a", "b", "c", "d", "e"], ["x", "y"]]
        seen = []
        starts = []
        out = scheduler.interleave(families, [1, 64], 4,
                                   lambda x, lv, r: seen.append((x, lv, r)) or {"flag": ""}, random.Random(7),
                                   each_round=lambda r: starts.append((r, len(seen))))
        self.assertEqual(len(out), 7 * 2 * 4)
        self.assertEqual(starts, [(r, 7 * 2 * r) for r in range(4)], "each round starts before its visits")
        for rows in families:
            for level in (1, 64):
                orders = []
                for r in range(4):
                    visited = [x for x, lv, rr in seen if x in rows and lv == level and rr == r]
                    self.assertEqual(sorted(visited), rows, "level %d round %d" % (level, r))
                    orders.append(visited)
                self.assertGreater(len({tuple(o) for o in orders}), 1, "the order changes between rounds")
        # Round by round, each family's levels in turn: a row's rounds are
        # spread over the whole run, the rows of one level visited together.
        blocks = []
        for x, lv, r in seen:
            key = (r, "a" if x in families[0] else "x", lv)
            if not blocks or blocks[-1] != key:
                blocks.append(key)
        self.assertEqual(blocks, [(r, f, lv) for r in range(4) for f in ("a", "x") for lv in (1, 64)])

    def test_a_level_visited_twice_a_round_makes_its_second_pass_halfway(self):
        families = [["a", "b"], ["p", "q"], ["x", "y"]]
        seen = []
        out = scheduler.interleave(families, [1, 64], 3, lambda x, lv, r: seen.append((x, lv, r)) or {"flag": ""},
                                   random.Random(2), passes=lambda rows, lv: 2 if rows[0] == "x" and lv == 64 else 1)
        self.assertEqual(len(out), 6 * 2 * 3 + 2 * 3)
        self.assertEqual(sorted(r for x, lv, r in seen if x == "x" and lv == 64), [0, 1, 2, 3, 4, 5])
        self.assertEqual(sorted(r for x, lv, r in seen if x == "x" and lv == 1), [0, 1, 2])
        # In round 0: a and b, then x's second pass at 64 (round 3), then
        # p and q, then x and y as usual.
        blocks = []
        for x, lv, r in seen[:14]:
            key = ("a" if x in "ab" else "p" if x in "pq" else "x", lv, r)
            if not blocks or blocks[-1] != key:
                blocks.append(key)
        self.assertEqual(blocks, [("a", 1, 0), ("a", 64, 0), ("x", 64, 3), ("p", 1, 0), ("p", 64, 0),
                                  ("x", 1, 0), ("x", 64, 0)])
        # Repeats of a doubled level come after all its rounds and need
        # half of them clean.
        out = scheduler.interleave([["x", "y"]], [64], 3,
                                   lambda x, lv, r: {"flag": "disturbed" if x == "x" and r in (0, 1, 2, 3) else ""},
                                   random.Random(2), clean=lambda v: not v["flag"], ref_of=lambda x: None, extra=2,
                                   may_repeat=lambda again: True, passes=lambda rows, lv: 2)
        self.assertEqual(sorted(r for x, _, r, _ in out if x == "x"), [0, 1, 2, 3, 4, 5, 6])

    def test_a_row_that_ended_is_not_visited_again(self):
        gone = set()

        def visit(x, lv, r):
            if x == "b":
                gone.add("b")
            return {"flag": ""}
        out = scheduler.interleave([["a", "b", "c"]], [1], 3, visit, random.Random(1), alive=lambda x: x not in gone)
        self.assertEqual(sum(1 for x, _, _, _ in out if x == "b"), 1)
        self.assertEqual(sum(1 for x, _, _, _ in out if x == "a"), 3)

    def test_flagged_rows_are_repeated_with_their_reference_while_allowed(self):
        refs = {"model": "ref", "ref": None, "other": None}
        budget = [100]

        def may_repeat(again):
            budget[0] -= len(again)
            return budget[0] >= 0

        def visit(x, lv, r):
            # Disturbed at 64 clients only: the repeats are of that level.
            return {"flag": "disturbed" if x == "model" and lv == 64 else ""}
        out = scheduler.interleave([list(refs)], [1, 64], 3, visit, random.Random(3), clean=lambda v: not v["flag"],
                                   ref_of=lambda x: refs[x], extra=2, may_repeat=may_repeat)
        count = {(x, lv): sum(1 for y, l2, _, _ in out if y == x and l2 == lv) for x in refs for lv in (1, 64)}
        self.assertEqual(count, {("model", 1): 3, ("ref", 1): 3, ("other", 1): 3,
                                 ("model", 64): 5, ("ref", 64): 5, ("other", 64): 3})
        extra_rounds = {r for x, _, r, _ in out if x == "model"} - {0, 1, 2}
        self.assertEqual(extra_rounds, {3, 4})

        budget[0] = 1
        out = scheduler.interleave([list(refs)], [1, 64], 3, visit, random.Random(3), clean=lambda v: not v["flag"],
                                   ref_of=lambda x: refs[x], extra=2, may_repeat=may_repeat)
        self.assertEqual(len(out), 18, "no time left: no repeats")

    def test_rows_clean_apart_are_repeated_until_clean_together(self):
        # model and ref are each clean in two of three rounds, but not in
        # the same two: one repeat of both, clean, makes two rounds.
        refs = {"model": "ref", "ref": None}
        dirty = {("model", 0), ("ref", 1)}
        out = scheduler.interleave([list(refs)], [64], 3,
                                   lambda x, lv, r: {"flag": "disturbed" if (x, r) in dirty else ""},
                                   random.Random(5), clean=lambda v: not v["flag"], ref_of=lambda x: refs[x], extra=2,
                                   may_repeat=lambda again: True)
        self.assertEqual(sorted((x, r) for x, _, r, _ in out if r >= 3), [("model", 3), ("ref", 3)])

    def test_a_repeat_is_refused_when_the_steps_to_come_would_end_past_the_deadline(self):
        def run_with(deadline_in, took):
            line = scheduler.Progress(0.36)
            # Five visits of 0.36 s to come, then ten steps of a family
            # whose steps are planned at 1.5 s; the last ten steps took
            # `took` times as long as planned.
            line.plan("web", 5, 0.36)
            line.plan("tallyfan", 10, 1.5)
            line.recent = [(0.36 * took, 0.36)] * 10
            return types.SimpleNamespace(args=types.SimpleNamespace(duration=0.3), repeat_budget=60.0,
                                         progress_line=line, deadline=time.monotonic() + deadline_in)
        two = 2 * 0.36
        # 16.8 s planned to come and a repeat of two visits: within 20 s.
        run = run_with(20, 1.0)
        self.assertTrue(scheduler.spend_repeat(run, two))
        self.assertAlmostEqual(run.repeat_budget, 60 - two)
        # Counted as fifteen steps at the visits' pace (5.4 s) it would
        # pass; the longer steps to come fill the 12 s alone.
        run = run_with(12, 1.0)
        self.assertFalse(scheduler.spend_repeat(run, two))
        self.assertAlmostEqual(run.repeat_budget, 60.0, msg="a refused repeat takes nothing")
        # The machine has slowed: the last steps took 1.5 times as long,
        # and so will the 16.8 s planned.
        run = run_with(20, 1.5)
        self.assertFalse(scheduler.spend_repeat(run, two))

    def test_the_count_and_the_time_left_follow_each_familys_steps(self):
        line = scheduler.Progress(0.36)
        line.plan("web", 4, 0.5)
        line.plan("tallyfan", 2, 2.0)
        self.assertEqual(line.total, 6)
        self.assertAlmostEqual(line.time_left(), 6.0)
        line.add("web", 2)     # a repeat of two visits
        self.assertAlmostEqual(line.time_left(), 7.0)
        line.drop_left(["web"])    # its server ended: no more visits
        self.assertEqual(line.total, 2)
        self.assertAlmostEqual(line.time_left(), 4.0)
        line.recent = [(1.0, 0.5)] * 10
        self.assertAlmostEqual(line.slowness(), 2.0)
        self.assertAlmostEqual(line.time_left(), 8.0)


def visit_row(model, rnd, rate, flag="", ref=None):
    return {"family": "web", "model": model, "kind": "reference" if ref is None else "model", "reference": ref,
            "concurrency": 64, "round": rnd, "rate": rate, "errors_total": 0, "flag": flag,
            "flag_why": "why" if flag else "", "peak_rss_kib": 1, "peak_threads": 1, "peak_procs": 1, "peak_fds": 1,
            "unserved": 0}


class Rounds(unittest.TestCase):
    def run_of(self, visits, rounds):
        run = types.SimpleNamespace(args=types.SimpleNamespace(levels=[64], rounds=rounds), visits=visits, rows=[],
                                    stops={})
        plans = [RowPlan("web", "nginx", None, [], "any", [], "reference"),
                 RowPlan("web", "brisko", "nginx", [], "message", [], "model")]
        stats.aggregate(run, plans)
        return {r["model"]: r for r in run.rows}

    def test_ratio_is_the_median_of_ratios_within_a_round(self):
        # Within the rounds brisko is 1.5, 1.0 and 2.0 times nginx: the
        # median is 1.5, where the ratio of the medians would say 200/150.
        visits = [visit_row("nginx", 0, 100), visit_row("nginx", 1, 200), visit_row("nginx", 2, 150),
                  visit_row("brisko", 0, 150, ref="nginx"), visit_row("brisko", 1, 200, ref="nginx"),
                  visit_row("brisko", 2, 300, ref="nginx")]
        rows = self.run_of(visits, 3)
        self.assertEqual(rows["brisko"]["rate"], 200)
        self.assertEqual(rows["nginx"]["rate"], 150)
        self.assertAlmostEqual(rows["brisko"]["ratio"], 1.5)
        self.assertEqual((rows["brisko"]["ratio_lo"], rows["brisko"]["ratio_hi"]), (1.0, 2.0))

    def test_flagged_visits_are_left_out_while_most_rounds_are_clean(self):
        visits = [visit_row("nginx", r, 100) for r in range(3)]
        visits += [visit_row("brisko", 0, 120, ref="nginx"), visit_row("brisko", 1, 110, ref="nginx"),
                   visit_row("brisko", 2, 10, "disturbed", ref="nginx")]
        rows = self.run_of(visits, 3)
        self.assertEqual(rows["brisko"]["flag"], "")
        self.assertAlmostEqual(rows["brisko"]["rate"], 115)
        self.assertAlmostEqual(rows["brisko"]["ratio_lo"], 1.1)
        self.assertEqual((rows["brisko"]["rounds"], rows["brisko"]["clean"]), (3, 2))

    def test_rows_clean_in_most_rounds_but_together_in_few_judge_no_ratio(self):
        # Each row is clean in two of three rounds, but both only in round
        # 2: a ratio from one round has no spread to be judged by.
        visits = [visit_row("nginx", 0, 100), visit_row("nginx", 1, 100, "disturbed"), visit_row("nginx", 2, 100)]
        visits += [visit_row("brisko", 0, 150, "disturbed", ref="nginx"), visit_row("brisko", 1, 150, ref="nginx"),
                   visit_row("brisko", 2, 104, ref="nginx")]
        for v in visits:
            v["cpu_us"] = v["rate"]
        rows = self.run_of(visits, 3)
        brisko = rows["brisko"]
        self.assertEqual((brisko["own_flag"], brisko["flag"]), ("", "disturbed"))
        self.assertIn("nginx in 1 of 3 rounds", brisko["flag_why"])
        self.assertEqual(brisko["ratios"], [1.5, 1.5, 1.04], "a flagged ratio takes every round")
        self.assertIn("1 of 3 rounds", targets.Judge.spread(brisko)["flag"])
        self.assertIsNone(targets.flag_text(brisko), "its own figures stand")
        # The same holds for CPU per answer taken within a round.
        run = types.SimpleNamespace(args=types.SimpleNamespace(rounds=3), visits=visits, rows=list(rows.values()))
        judge = targets.Judge(run)
        judge.cpu_versus("web", "brisko", 64, "nginx", 1.5)
        self.assertEqual(judge.targets[-1]["verdict"],
                         "not judged (brisko at 64 clients: clean in the same round as nginx in 1 of 3 rounds)")
        visits[1]["flag"] = ""
        rows = self.run_of(visits, 3)
        judge = targets.Judge(types.SimpleNamespace(args=run.args, visits=visits, rows=list(rows.values())))
        judge.cpu_versus("web", "brisko", 64, "nginx", 1.5)
        self.assertEqual(judge.targets[-1]["verdict"], "met", "clean together in two rounds")
        # Rounds that are missing, not flagged (a server that ended), are
        # no flag.
        rows = self.run_of([visit_row("nginx", 0, 100), visit_row("brisko", 0, 150, ref="nginx")], 3)
        self.assertEqual((rows["brisko"]["flag"], rows["brisko"]["ratio"]), ("", 1.5))

    def test_a_row_flagged_in_most_rounds_and_its_dependants_carry_the_flag(self):
        visits = [visit_row("nginx", 0, 100, "client-bound"), visit_row("nginx", 1, 100, "client-bound"),
                  visit_row("nginx", 2, 100)]
        visits += [visit_row("brisko", r, 100, ref="nginx") for r in range(3)]
        rows = self.run_of(visits, 3)
        self.assertEqual(rows["nginx"]["flag"], "client-bound")
        self.assertEqual(rows["brisko"]["flag"], "client-bound")
        self.assertIn("nginx", rows["brisko"]["flag_why"])
        # Its ratio to nginx is not judged; its rate against a fixed limit,
        # or its own CPU per answer, is: its own visits were clean.
        self.assertIn("nginx", targets.Judge.spread(rows["brisko"])["flag"])
        self.assertIsNone(targets.Judge.rate_spread(rows["brisko"], 50.0)["flag"])
        self.assertIsNone(targets.flag_text(rows["brisko"]))
        self.assertIn("client-bound", targets.flag_text(rows["nginx"]))


class DistantTargets(unittest.TestCase):
    def test_a_disturbed_row_judges_no_target(self):
        def row(model, rate, flag="", bound=None):
            return {"family": "toggle-distant", "model": model, "concurrency": distant.CLIENTS, "rate": rate,
                    "bound": bound or rate, "errors_total": 0, "flag": flag,
                    "flag_why": "0.50 CPUs stolen by the hypervisor" if flag else ""}
        rows = [row("flipiter", 200, "disturbed"), row("flipfork", 12000), row("flipthread", 12000),
                row("flipcrew", 850, bound=900), row("flipfleet", 850, "disturbed", bound=900)]
        run = types.SimpleNamespace(rows=rows)
        judge = targets.Judge(run)
        distant.targets(run, judge)
        got = {t["target"].split(",")[0]: t["verdict"] for t in judge.targets}
        for model in ("flipfork", "flipthread", "flipiter", "flipfleet"):
            self.assertTrue(got[model].startswith("not judged"), (model, got[model]))
        self.assertIn("flipiter", got["flipfork"])
        self.assertEqual(got["flipcrew"], "met")


class LimitTargets(unittest.TestCase):
    def test_disturbed_limits_judge_no_target(self):
        row = {"family": "web", "model": "briskofork", "concurrency": 64, "rate": 9000.0, "rates": [8800.0, 9100.0],
               "errors_total": 0, "flag": "", "flag_why": ""}
        limits = {"fork_us": {"mean": 70.0}, "fork_exit_wait_us": {"mean": 190.0}}
        for flag, want in (("", "met"), ("disturbed", "not judged")):
            run = types.SimpleNamespace(rows=[row], limits=dict(limits, flag=flag, flag_why="0.8 CPUs of other work"),
                                        memory={}, args=types.SimpleNamespace(families=["web"], models=["briskofork"]))
            judge = targets.Judge(run)
            web.targets(run, judge)
            got = [t["verdict"] for t in judge.targets if "fork+exit+wait allows" in t["target"]]
            self.assertEqual(len(got), 1)
            self.assertTrue(got[0].startswith(want), (flag, got[0]))


class RoundLimits(unittest.TestCase):
    def limits_run(self, r, fork_exit_wait_us, flag=""):
        return {"round": r, "rounds": 400, "fork_us": {"mean": 60.0, "median": 55.0},
                "fork_exit_wait_us": {"mean": fork_exit_wait_us, "median": fork_exit_wait_us - 10},
                "thread_create_join_us": {"mean": 50.0, "median": 48.0}, "vm_rss_kib": 800, "memory_areas": 12,
                "flag": flag, "flag_why": "0.8 CPUs of other work" if flag else ""}

    def test_the_rounds_runs_combine_into_medians_from_the_clean_ones(self):
        runs = [self.limits_run(0, 150.0), self.limits_run(1, 400.0, "disturbed"), self.limits_run(2, 160.0)]
        m = probes.combine_limits(runs, 3)
        self.assertEqual((m["flag"], m["runs"], m["rounds"]), ("", 2, 800))
        self.assertEqual(m["fork_exit_wait_us"]["mean"], 155.0)
        self.assertEqual(m["fork_exit_wait_us"]["by_round"], {0: 150.0, 2: 160.0})
        m = probes.combine_limits(runs[:2] + [self.limits_run(2, 500.0, "disturbed")], 3)
        self.assertEqual((m["flag"], m["runs"], m["fork_exit_wait_us"]["mean"]), ("disturbed", 3, 400.0))

    def test_a_visit_is_taken_against_its_own_rounds_limit(self):
        # The machine is twice as slow in round 1: the row's rate halves
        # and fork + exit + wait takes twice as long. Within each round the
        # row reaches 0.9 of the limit; against the limits' median it would
        # read 0.68-1.35.
        visits = [{"family": "web", "model": "briskofork", "concurrency": 64, "round": r, "rate": rate, "flag": ""}
                  for r, rate in ((0, 9000.0), (1, 4500.0))]
        row = {"family": "web", "model": "briskofork", "concurrency": 64, "rate": 6750.0, "rates": [9000.0, 4500.0],
               "errors_total": 0, "flag": "", "flag_why": ""}
        limits = probes.combine_limits([self.limits_run(0, 100.0), self.limits_run(1, 200.0)], 2)
        run = types.SimpleNamespace(rows=[row], visits=visits, limits=limits, memory={},
                                    args=types.SimpleNamespace(families=["web"], models=["briskofork"], rounds=2))
        judge = targets.Judge(run)
        web.targets(run, judge)
        t = next(t for t in judge.targets if "fork+exit+wait allows" in t["target"])
        self.assertEqual((round(t["ratio"], 3), round(t["ratio_lo"], 3), round(t["ratio_hi"], 3)), (0.9, 0.9, 0.9))
        self.assertEqual(t["verdict"], "met")


class Verdicts(unittest.TestCase):
    def test_table(self):
        cases = [
            # ratio, goal, at_most, lo, hi, fault, flag, verdict starts with
            (1.10, 1.0, False, 1.02, 1.20, None, None, "met"),
            (0.90, 1.0, False, 0.85, 0.95, None, None, "not met"),
            (1.02, 1.0, False, 0.96, 1.08, None, None, "unsure"),
            (0.99, 1.0, False, 0.95, 1.01, None, None, "unsure"),
            (0.996, 1.0, False, 0.996, 0.996, None, None, "met"),   # judged as printed: 1.00
            (1.20, 1.0, False, 1.10, 1.30, "3 errors", None, "not met (3 errors)"),
            (1.20, 1.0, False, 1.10, 1.30, None, "client-bound", "not judged"),
            (0.80, 1.0, True, 0.70, 0.90, None, None, "met"),
            (1.05, 1.0, True, 0.90, 1.10, None, None, "unsure"),
            (1.05, 1.0, True, None, None, None, None, "not met"),
        ]
        for ratio, goal, at_most, lo, hi, fault, flag, want in cases:
            got = targets.verdict(ratio, goal, at_most, lo, hi, fault, flag)
            self.assertTrue(got.startswith(want), "%s %s: %r, want %r" % (ratio, (lo, hi), got, want))


def snap(t, busy, steal, server, loadgen, waits, own=0.0):
    """A snapshot of two CPU sets, 0-1 (server) and 2-3 (generator), with
    the busy and stolen seconds spread evenly over each set's CPUs."""
    cpus = {}
    for c in range(4):
        which = 0 if c < 2 else 1
        cpus[c] = (busy[which] / 2, steal[which] / 2)
    return {"t": t, "cpus": cpus, "server": server, "loadgen": loadgen, "waits": waits, "self": own}


class Interference(unittest.TestCase):
    def test_figures_and_flags(self):
        first = snap(0.0, (0, 0), (0, 0), 0.0, 0.0, {"1": 0.0, "2": 0.0})
        cases = [
            # name, busy (server set, generator set), steal, server, loadgen, waits, flag
            ("clean", (1.0, 1.0), (0, 0), 1.0, 0.9, {"1": 0.01, "2": 0.0}, ""),
            ("hog on a server CPU", (2.0, 1.0), (0, 0), 1.0, 0.9, {"1": 0.0, "2": 0.0}, "disturbed"),
            ("hog on a generator CPU", (1.0, 2.0), (0, 0), 1.0, 0.9, {"1": 0.0, "2": 0.0}, "disturbed"),
            ("steal", (1.0, 1.0), (0.2, 0.2), 1.0, 0.9, {"1": 0.0, "2": 0.0}, "disturbed"),
            # 0.12 CPUs stolen: a fifth of a light visit's time, a
            # twenty-fourth of a busy one's.
            ("steal on a light visit", (0.3, 0.3), (0.06, 0.06), 0.3, 0.3, {"1": 0.0, "2": 0.0}, "disturbed"),
            ("the same steal on a busy visit", (1.9, 1.0), (0.06, 0.06), 1.9, 1.0, {"1": 0.0, "2": 0.0}, ""),
            ("generator saturated", (1.0, 1.9), (0, 0), 1.0, 1.9, {"1": 0.0, "2": 0.0}, "client-bound"),
            ("generator thread starved", (1.0, 1.0), (0, 0), 1.0, 0.9, {"1": 0.3, "2": 0.0}, "client-bound"),
        ]
        for name, busy, steal, server, loadgen, waits, want in cases:
            last = snap(1.0, busy, steal, server, loadgen, waits)
            f = interference.figures(first, last, {0, 1}, {2, 3}, 2)
            self.assertEqual(interference.flag(f, None)[0], want, "%s: %s" % (name, f))
        f = interference.figures(first, snap(1.0, (2.0, 1.0), (0, 0), 1.0, 0.9, {}), {0, 1}, {2, 3}, 2)
        self.assertAlmostEqual(f["foreign_server"], 1.0)
        self.assertAlmostEqual(f["server_cpu"], 1.0)

    def test_a_program_alone(self):
        def usage(seconds):
            return types.SimpleNamespace(ru_utime=seconds, ru_stime=0.0)

        def reading(t, busy, steal, children, stolen_from=None):
            # steal spread over both CPUs, or all of it from one
            share = {c: steal / 2 for c in (0, 1)} if stolen_from is None else \
                {c: steal if c == stolen_from else 0.0 for c in (0, 1)}
            return (t, {c: (busy / 2, share[c]) for c in (0, 1)}, usage(children), usage(0.0))
        first = reading(0.0, 0.0, 0.0, 0.0)
        cases = [
            # busy on the two CPUs, stolen, the program's own: flag
            (2.0, 0.0, 1.95, ""),
            (2.0, 0.0, 1.0, "disturbed"),
            (1.5, 0.5, 1.5, "disturbed"),
            (0.9, 0.12, 0.9, "disturbed"),   # one thread losing an eighth of its time
            (1.9, 0.12, 1.9, ""),
        ]
        for busy, steal, children, want in cases:
            got = interference.flag_alone(first, reading(1.0, busy, steal, children), {0, 1})
            self.assertEqual(got[0], want, (busy, steal, children, got))
        # Two threads: 0.15 CPUs stolen in all is under a tenth of their
        # time, but all of it from one CPU holds back the thread there.
        self.assertEqual(interference.flag_alone(first, reading(1.0, 1.9, 0.15, 1.9), {0, 1})[0], "")
        got = interference.flag_alone(first, reading(1.0, 1.9, 0.15, 1.9, stolen_from=1), {0, 1})
        self.assertEqual(got, ("disturbed", "15 % of CPU 1's time stolen by the hypervisor"))


if __name__ == "__main__":
    unittest.main()
