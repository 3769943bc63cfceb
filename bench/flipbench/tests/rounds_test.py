"""The round scheduler's order of visits, its repeats of flagged rows, the
progress line and the time for repeats, with fake visits."""

import random
import time
import unittest

from flipbench.base.records import RowPlan
from flipbench.schedule import executor, progress, rounds


class Interleave(unittest.TestCase):
    def test_every_row_once_per_round_and_level_in_changing_order(self):
        families = [["a", "b", "c", "d", "e"], ["x", "y"]]
        seen = []
        starts = []
        out = rounds.interleave(families, [1, 64], 4,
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
        out = rounds.interleave(families, [1, 64], 3, lambda x, lv, r: seen.append((x, lv, r)) or {"flag": ""},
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
        out = rounds.interleave([["x", "y"]], [64], 3,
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
        out = rounds.interleave([["a", "b", "c"]], [1], 3, visit, random.Random(1), alive=lambda x: x not in gone)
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
        out = rounds.interleave([list(refs)], [1, 64], 3, visit, random.Random(3), clean=lambda v: not v["flag"],
                                   ref_of=lambda x: refs[x], extra=2, may_repeat=may_repeat)
        count = {(x, lv): sum(1 for y, l2, _, _ in out if y == x and l2 == lv) for x in refs for lv in (1, 64)}
        self.assertEqual(count, {("model", 1): 3, ("ref", 1): 3, ("other", 1): 3,
                                 ("model", 64): 5, ("ref", 64): 5, ("other", 64): 3})
        extra_rounds = {r for x, _, r, _ in out if x == "model"} - {0, 1, 2}
        self.assertEqual(extra_rounds, {3, 4})

        budget[0] = 1
        out = rounds.interleave([list(refs)], [1, 64], 3, visit, random.Random(3), clean=lambda v: not v["flag"],
                                   ref_of=lambda x: refs[x], extra=2, may_repeat=may_repeat)
        self.assertEqual(len(out), 18, "no time left: no repeats")

    def test_rows_clean_apart_are_repeated_until_clean_together(self):
        # model and ref are each clean in two of three rounds, but not in
        # the same two: one repeat of both, clean, makes two rounds.
        refs = {"model": "ref", "ref": None}
        dirty = {("model", 0), ("ref", 1)}
        out = rounds.interleave([list(refs)], [64], 3,
                                   lambda x, lv, r: {"flag": "disturbed" if (x, r) in dirty else ""},
                                   random.Random(5), clean=lambda v: not v["flag"], ref_of=lambda x: refs[x], extra=2,
                                   may_repeat=lambda again: True)
        self.assertEqual(sorted((x, r) for x, _, r, _ in out if r >= 3), [("model", 3), ("ref", 3)])

    def test_the_executor_repeats_disturbed_rows_only(self):
        # Rows as the executor holds them, (plan, server): clean rows and
        # rows whose generator set the pace are as good as this placement
        # gets and stay as they are; a disturbed one comes again with its
        # reference.
        plans = [RowPlan("web", m, ref, [], "any", [], "model", levels=(16,), rounds=4)
                 for m, ref in (("nginx", None), ("brisko", "nginx"), ("filehaven", "nginx"))]
        groups = {"web": [(p, object()) for p in plans]}
        for flag, repeated in (("", []), ("client-bound", []), ("disturbed", ["brisko", "nginx"] * 2)):
            seen = []

            def visit(entry, level, r):
                seen.append((entry[0].model, r))
                return {"flag": flag if entry[0].model == "brisko" else ""}
            rounds.interleave(list(groups.values()), [16], 4, visit, random.Random(3), clean=executor.settled,
                              ref_of=executor.reference_finder(groups), extra=2, may_repeat=lambda again: True)
            self.assertEqual(sorted(m for m, r in seen if r >= 4), sorted(repeated), flag or "clean")

    def test_a_repeat_is_refused_when_the_steps_to_come_would_end_past_the_deadline(self):
        def budget_with(deadline_in, took):
            line = progress.Progress(0.36)
            # Five visits of 0.36 s to come, then ten steps of a family
            # whose steps are planned at 1.5 s; the last ten steps took
            # `took` times as long as planned.
            line.plan("web", 5, 0.36)
            line.plan("tallyfan", 10, 1.5)
            line.recent = [(0.36 * took, 0.36)] * 10
            return progress.Budget(60.0, time.monotonic() + deadline_in, line)
        two = 2 * 0.36
        # 16.8 s planned to come and a repeat of two visits: within 20 s.
        budget = budget_with(20, 1.0)
        self.assertTrue(budget.spend(two))
        self.assertAlmostEqual(budget.seconds, 60 - two)
        # Counted as fifteen steps at the visits' pace (5.4 s) it would
        # pass; the longer steps to come fill the 12 s alone.
        budget = budget_with(12, 1.0)
        self.assertFalse(budget.spend(two))
        self.assertAlmostEqual(budget.seconds, 60.0, msg="a refused repeat takes nothing")
        # The machine has slowed: the last steps took 1.5 times as long,
        # and so will the 16.8 s planned.
        budget = budget_with(20, 1.5)
        self.assertFalse(budget.spend(two))
        # A repeat the budget takes is counted on the progress line.
        budget = budget_with(20, 1.0)
        self.assertTrue(budget.repeat(two, "web", 2))
        self.assertEqual(budget.line.total, 17)

    def test_the_count_and_the_time_left_follow_each_familys_steps(self):
        line = progress.Progress(0.36)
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


    def test_the_line_says_the_round_and_how_many_repeats_were_added(self):
        line = progress.Progress(0.36)
        line.plan("web", 4, 0.5)
        line.done = 2
        self.assertEqual(line.text("web", "brisko", 64, 75, "round 2/6"),
                         "[  2/4] round 2/6   web         brisko           64  about 1:15 left")
        budget = progress.Budget(60.0, None, line)
        self.assertTrue(budget.repeat(1.0, "web", 3))
        self.assertEqual(line.text("web", "brisko", 64, 75, "repeat 1"),
                         "[  2/7] repeat 1    web         brisko           64  about 1:15 left "
                         "(3 repeats of flagged rows added)")

    def test_a_visit_names_its_round_its_pass_or_its_repeat(self):
        class Plan:
            rounds = 6

            @staticmethod
            def passes_at(level):
                return 2 if level == 64 else 1
        cases = [(16, 0, "round 1/6"), (16, 5, "round 6/6"), (16, 6, "repeat 1"), (16, 7, "repeat 2"),
                 (64, 5, "round 6/6"), (64, 8, "round 3/6, pass 2"), (64, 12, "repeat 1")]
        for level, r, want in cases:
            self.assertEqual(executor.round_text(Plan, level, r), want, (level, r))


if __name__ == "__main__":
    unittest.main()
