"""The statistics over rounds: a row's figures from its clean visits, its
ratio the median of the ratios within a round, and the flags a row and
its dependants carry, with fake visits."""

import tempfile
import unittest

from flipbench.analysis import stats, targets
from flipbench.base import figures
from flipbench.base.figures import VISIT_FIGURES
from flipbench.base.records import RowPlan
from flipbench.families import FAMILIES, slow_readers
from flipbench.tests import families_test, golden_test, helpers


def visit_row(model, rnd, rate, flag="", ref=None):
    return {"family": "web", "model": model, "kind": "reference" if ref is None else "model", "reference": ref,
            "level": 64, "concurrency": 64, "round": rnd, "rate": rate, "errors_total": 0, "flag": flag,
            "flag_why": "why" if flag else "", "peak_rss_kib": 1, "peak_threads": 1, "peak_procs": 1, "peak_fds": 1,
            "unserved": 0}


class Combine(unittest.TestCase):
    """Every declared figure, fed to aggregate with a different value in
    every visit, comes out of the row by the rule its declaration names."""

    # Three clean visits and a flagged one: medians come from the clean
    # ones, peaks and sums from all four.
    VALUES = [900, 100, 500, 7000]
    EXPECTED = {"median": 500, "max": 7000, "sum": 8500}

    def visits(self):
        out = []
        for i, value in enumerate(self.VALUES):
            v = {}
            for key, fig in VISIT_FIGURES.items():
                v[key] = value if fig.combine in self.EXPECTED else "same"
            v.update(family="web", model="brisko", level=16, round=i, flag="disturbed" if i == 3 else "",
                     flag_why="steal" if i == 3 else "", steal_only=i == 3)
            out.append(v)
        return out

    def rows(self, visits):
        plan = RowPlan("web", "brisko", None, [], "any", [], "reference", levels=(16,), rounds=4)
        return stats.aggregate(visits, [plan], {})

    def test_each_figure_combines_by_its_declaration(self):
        [row] = self.rows(self.visits())
        for key, fig in VISIT_FIGURES.items():
            if fig.combine == "visit":
                continue
            want = self.EXPECTED.get(fig.combine, "same")
            if key in ("family", "model", "level"):
                continue
            self.assertEqual(row[key], want, "%s (%s)" % (key, fig.combine))
        # The figures the row was first made without a rule for.
        for key in ("download_p50_us", "download_p99_us", "sendq_kib", "peak_pss_kib", "slow_p50_us"):
            self.assertEqual(row[key], self.EXPECTED[VISIT_FIGURES[key].combine], key)
        self.assertEqual((row["flag"], row["rounds"], row["clean"]), ("", 4, 3))
        self.assertNotIn("round", row)
        self.assertNotIn("steal_only", row)

    def test_an_undeclared_figure_or_a_setting_that_differs_is_refused(self):
        visits = self.visits()
        visits[1]["new_figure_us"] = 5
        with self.assertRaisesRegex(KeyError, "new_figure_us"):
            self.rows(visits)
        visits = self.visits()
        visits[2]["loadgen_cpus"] = "7-14"
        with self.assertRaisesRegex(ValueError, "loadgen_cpus"):
            self.rows(visits)


class Declared(unittest.TestCase):
    def test_every_figure_of_every_row_is_declared(self):
        # The fixture's rows (every family of a short run) and the slow
        # readers' derived ones: each key a visit's figure, the analysis's
        # or its family's.
        with tempfile.TemporaryDirectory() as out:
            rows = golden_test.outcome_of(out).rows
        self.assertEqual(figures.undeclared(rows, FAMILIES), [])
        readers = [families_test.reader_row("brisko", 16, 9.0, 110.0), families_test.reader_row("lighttpd", 16, 30.0)]
        slow_readers.derive(readers, helpers.config(), helpers.host())
        self.assertEqual(figures.undeclared(readers, FAMILIES), [])
        readers[0]["new_bound"] = 1.0
        self.assertEqual(figures.undeclared(readers, FAMILIES), ["new_bound"])


class Rounds(unittest.TestCase):
    def run_of(self, visits, rounds):
        plans = [RowPlan("web", "nginx", None, [], "any", [], "reference", levels=(64,), rounds=rounds),
                 RowPlan("web", "brisko", "nginx", [], "message", [], "model", levels=(64,), rounds=rounds)]
        rows = stats.aggregate(visits, plans, {})
        stats.ratios(rows, visits, lambda family, level: rounds)
        return {r["model"]: r for r in rows}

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
        self.assertIn("1 of 3 rounds", targets.Judge(helpers.config(), None, []).spread(brisko)["flag"])
        self.assertIsNone(targets.flag_text(brisko), "its own figures stand")
        # The same holds for CPU per answer taken within a round.
        judge = targets.Judge(helpers.config(rounds=3), None, list(rows.values()), visits)
        judge.cpu_versus("web", "brisko", 64, "nginx", 1.5)
        self.assertEqual(judge.targets[-1].verdict.text,
                         "not judged (brisko at 64 clients: clean in the same round as nginx in 1 of 3 rounds)")
        # A family whose levels are no numbers of clients names the row by
        # its own kind of level.
        judge = targets.Judge(helpers.config(rounds=3), None, list(rows.values()), visits,
                              level_text=lambda family, level: "%d KiB answers" % level)
        judge.cpu_versus("web", "brisko", 64, "nginx", 1.5)
        self.assertIn("(brisko at 64 KiB answers: clean in the same round", judge.targets[-1].verdict.text)
        visits[1]["flag"] = ""
        rows = self.run_of(visits, 3)
        judge = targets.Judge(helpers.config(rounds=3), None, list(rows.values()), visits)
        judge.cpu_versus("web", "brisko", 64, "nginx", 1.5)
        self.assertEqual(judge.targets[-1].verdict.text, "met", "clean together in two rounds")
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
        self.assertIn("nginx", targets.Judge(helpers.config(), None, []).spread(rows["brisko"])["flag"])
        self.assertIsNone(targets.Judge(helpers.config(), None, []).rate_spread(rows["brisko"], 50.0)["flag"])
        self.assertIsNone(targets.flag_text(rows["brisko"]))
        self.assertIn("client-bound", targets.flag_text(rows["nginx"]))


if __name__ == "__main__":
    unittest.main()
