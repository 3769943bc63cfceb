"""Targets judged from plain rows: the distant clients' and the limits'
targets, the limits combined over modelcost's runs, and the verdicts."""

import unittest

from flipbench.analysis import outcome, targets
from flipbench.analysis.limits import combine_limits
from flipbench.base import rules
from flipbench.families import distant, web
from flipbench.tests import helpers


def judged(config, rows, family_targets, visits=(), limits=None, host=None):
    """The targets a family states, judged against rows."""
    host = host or helpers.host()
    judge = targets.Judge(config, host, rows, visits, limits)
    for spec in family_targets(config, host):
        outcome.KINDS[spec.kind](judge, spec)
    return judge.targets


class DistantTargets(unittest.TestCase):
    def test_a_disturbed_row_judges_no_target(self):
        def row(model, rate, flag="", bound=None):
            return {"family": "toggle-distant", "model": model, "concurrency": distant.CLIENTS, "rate": rate,
                    "bound": bound or rate, "errors_total": 0, "flag": flag,
                    "flag_why": "0.50 CPUs stolen by the hypervisor" if flag else ""}
        rows = [row("flipiter", 200, "disturbed"), row("flipfork", 12000), row("flipthread", 12000),
                row("flipcrew", 850, bound=900), row("flipfleet", 850, "disturbed", bound=900)]
        got = {t.target.split(",")[0]: t.verdict for t in judged(helpers.config(), rows, distant.targets)}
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
            got = [t.verdict for t in judged(helpers.config(families=("web",), models=("briskofork",)), [row],
                                             web.targets, limits=dict(limits, flag=flag, flag_why="0.8 CPUs of other work"))
                   if "fork+exit+wait allows" in t.target]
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
        m = combine_limits(runs, 3)
        self.assertEqual((m["flag"], m["runs"], m["rounds"]), ("", 2, 800))
        self.assertEqual(m["fork_exit_wait_us"]["mean"], 155.0)
        self.assertEqual(m["fork_exit_wait_us"]["by_round"], {0: 150.0, 2: 160.0})
        m = combine_limits(runs[:2] + [self.limits_run(2, 500.0, "disturbed")], 3)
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
        limits = combine_limits([self.limits_run(0, 100.0), self.limits_run(1, 200.0)], 2)
        t = next(t for t in judged(helpers.config(families=("web",), models=("briskofork",), rounds=2), [row],
                                   web.targets, visits=visits, limits=limits)
                 if "fork+exit+wait allows" in t.target)
        self.assertEqual((round(t.ratio, 3), round(t.ratio_lo, 3), round(t.ratio_hi, 3)), (0.9, 0.9, 0.9))
        self.assertEqual(t.verdict, "met")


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
            got = rules.verdict(ratio, goal, at_most, lo, hi, fault, flag)
            self.assertTrue(got.startswith(want), "%s %s: %r, want %r" % (ratio, (lo, hi), got, want))


if __name__ == "__main__":
    unittest.main()
