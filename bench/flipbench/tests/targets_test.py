"""Targets judged from plain rows: the distant clients' and the limits'
targets, the limits combined over modelcost's runs, and the verdicts."""

import unittest

from flipbench.analysis import outcome, report, targets
from flipbench.analysis.limits import combine_limits
from flipbench.base import rules
from flipbench.base.records import CpuLimit, Named, Results, Target, TargetDecl
from flipbench.families import FAMILIES, distant, toggle, web
from flipbench.tests import helpers


def judged(config, rows, family_targets, visits=(), limits=None, host=None):
    """The targets a family states, judged against rows."""
    host = host or helpers.host()
    judge = targets.Judge(config, host, rows, visits, limits)
    for decl in family_targets(config, host):
        outcome.judge_target(judge, decl)
    return judge.targets


class Absent(unittest.TestCase):
    def test_the_family_that_knows_a_model_tells_why_it_has_no_row(self):
        # No peer installed and no floor built: each family's own reason,
        # for its own targets and for those of the families that borrow its
        # rows.
        config = helpers.config(families=("web", "toggle-long", "slow-readers"), levels=(1, 64))
        host = helpers.host(peers={"nginx": None, "lighttpd": None, "busybox": None}, programs=("flipiter",))
        def row(family, model, level):
            return {"family": family, "model": model, "kind": "model", "level": level, "concurrency": level,
                    "rate": 100.0, "errors_total": 0, "flag": "", "flag_why": ""}
        rows = [row("toggle-long", "flipiter", 1), row("web", "briskothread", 64)]
        got = {t.target.split(" (assumes")[0]: t.verdict.text
               for t in outcome.analyse(config, host, FAMILIES, [], Results(rows=rows)).targets}
        self.assertEqual(got["briskothread, 64 clients ≥ 1.3 × nginx-1w"], "not measured (nginx is not installed)")
        self.assertEqual(got["lighttpd, 256 slow readers ≥ 0.9 × its bound"],
                         "not measured (lighttpd is not installed)")
        self.assertEqual(got["flipiter, 1 client ≥ 0.9 × floor"], "not measured (echofloor not built)")


class Kinds(unittest.TestCase):
    def test_a_kind_takes_the_parameters_it_names_and_no_others(self):
        judge = targets.Judge(helpers.config(), helpers.host(), [])
        with self.assertRaisesRegex(TypeError, "cpu_limit target takes CpuLimit"):
            outcome.judge_target(judge, TargetDecl("cpu_limit", "cgi", "brisko", 64, params=Named("brisko")))
        with self.assertRaisesRegex(ValueError, "no such kind of target: faster"):
            outcome.judge_target(judge, TargetDecl("faster", "cgi", "brisko", 64))
        outcome.judge_target(judge, TargetDecl("cpu_limit", "cgi", "brisko", 64, params=CpuLimit(500.0)))
        self.assertEqual(judge.targets[-1].verdict.kind, "not measured")


class DistantTargets(unittest.TestCase):
    def test_a_disturbed_row_judges_no_target(self):
        def row(model, rate, flag="", bound=None):
            return {"family": "toggle-distant", "model": model, "level": distant.CLIENTS, "concurrency": distant.CLIENTS, "rate": rate,
                    "bound": bound or rate, "errors_total": 0, "flag": flag,
                    "flag_why": "0.50 CPUs stolen by the hypervisor" if flag else ""}
        rows = [row("flipiter", 200, "disturbed"), row("flipfork", 12000), row("flipthread", 12000),
                row("flipcrew", 850, bound=900), row("flipfleet", 850, "disturbed", bound=900)]
        got = {t.target.split(",")[0]: t.verdict.text for t in judged(helpers.config(), rows, distant.targets)}
        for model in ("flipfork", "flipthread", "flipiter", "flipfleet"):
            self.assertTrue(got[model].startswith("not judged"), (model, got[model]))
        self.assertIn("flipiter", got["flipfork"])
        self.assertEqual(got["flipcrew"], "met")


class LimitTargets(unittest.TestCase):
    def test_disturbed_limits_judge_no_target(self):
        row = {"family": "web", "model": "briskofork", "level": 64, "concurrency": 64, "rate": 9000.0, "rates": [8800.0, 9100.0],
               "errors_total": 0, "flag": "", "flag_why": ""}
        limits = {"fork_us": {"mean": 70.0}, "fork_exit_wait_us": {"mean": 190.0}}
        for flag, want in (("", "met"), ("disturbed", "not judged")):
            got = [t.verdict.text for t in judged(helpers.config(families=("web",), models=("briskofork",)), [row],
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
        visits = [{"family": "web", "model": "briskofork", "level": 64, "concurrency": 64, "round": r, "rate": rate, "flag": ""}
                  for r, rate in ((0, 9000.0), (1, 4500.0))]
        row = {"family": "web", "model": "briskofork", "level": 64, "concurrency": 64, "rate": 6750.0, "rates": [9000.0, 4500.0],
               "errors_total": 0, "flag": "", "flag_why": ""}
        limits = combine_limits([self.limits_run(0, 100.0), self.limits_run(1, 200.0)], 2)
        t = next(t for t in judged(helpers.config(families=("web",), models=("briskofork",), rounds=2), [row],
                                   web.targets, visits=visits, limits=limits)
                 if "fork+exit+wait allows" in t.target)
        self.assertEqual((round(t.ratio, 3), round(t.ratio_lo, 3), round(t.ratio_hi, 3)), (0.9, 0.9, 0.9))
        self.assertEqual(t.verdict.text, "met")


def web_visit(model, rnd, cpu, flag="", steal_only=False, rate=1000.0):
    return {"family": "web", "model": model, "level": 64, "concurrency": 64, "round": rnd, "rate": rate, "cpu_us": cpu,
            "flag": flag, "flag_why": "0.30 CPUs stolen by the hypervisor" if flag else "", "steal_only": steal_only}


def web_row(model, cpu, flag="", why=""):
    return {"family": "web", "model": model, "level": 64, "concurrency": 64, "rate": 1000.0, "cpu_us": cpu, "errors_total": 0,
            "flag": flag, "flag_why": why, "own_flag": flag, "own_flag_why": why, "rounds": 3}


class CostOnABusyHost(unittest.TestCase):
    """Stolen time is no process's CPU time: the CPU-per-answer targets take
    the visits that steal alone disturbed; rate targets do not."""

    def judge(self, visits, rows):
        config = helpers.config(families=("web",), rounds=3)
        judge = targets.Judge(config, helpers.host(), rows, visits)
        judge.cpu_versus("web", "brisko", 64, "lighttpd", 1.0)
        judge.versus("web", "brisko", 64, "lighttpd", 1.0, "req/s")
        return judge.targets

    def test_visits_disturbed_by_steal_alone_judge_cost_not_rate(self):
        # Every visit of both rows stolen from, nothing else: the rows are
        # flagged, their CPU figures hold.
        visits = [web_visit(m, r, cpu, "disturbed", True) for r in range(3)
                  for m, cpu in (("brisko", 40.0 + r), ("lighttpd", 50.0))]
        rows = [web_row("brisko", 41.0, "disturbed", "0.30 CPUs stolen by the hypervisor"),
                web_row("lighttpd", 50.0, "disturbed", "0.30 CPUs stolen by the hypervisor")]
        cost, rate = self.judge(visits, rows)
        self.assertEqual(cost.target, "brisko, 64 clients: server CPU per answer ≤ 1.0 × lighttpd's")
        self.assertTrue(cost.verdict.text.startswith("met ("), cost.verdict.text)
        self.assertIn("6 visits disturbed by steal alone", cost.verdict.text)
        self.assertAlmostEqual(cost.ratio, 41.0 / 50.0)
        self.assertTrue(rate.verdict.text.startswith("not judged"), rate.verdict.text)

    def test_a_generator_that_set_the_pace_judges_cost_not_rate(self):
        # The server did the work of every answer it gave, however few the
        # generator asked for.
        visits = [web_visit(m, r, cpu, "client-bound") for r in range(3) for m, cpu in (("brisko", 40.0 + r),
                                                                                         ("lighttpd", 50.0))]
        why = "the generator's 1 CPU set the pace, 95 % busy"
        rows = [web_row("brisko", 41.0, "client-bound", why), web_row("lighttpd", 50.0, "client-bound", why)]
        cost, rate = self.judge(visits, rows)
        self.assertEqual(cost.verdict.text, "met")
        self.assertAlmostEqual(cost.ratio, 41.0 / 50.0)
        self.assertEqual(rate.verdict.text, "not judged (brisko at 64 clients client-bound: %s)" % why)

    def test_other_work_still_keeps_cost_unjudged(self):
        # Two of three rounds disturbed by other work: too few usable.
        visits = [web_visit("brisko", 0, 40.0), web_visit("lighttpd", 0, 50.0)]
        visits += [web_visit(m, r, 40.0, "disturbed") for r in (1, 2) for m in ("brisko", "lighttpd")]
        rows = [web_row("brisko", 40.0, "disturbed", "other work used 1.0 server CPUs"), web_row("lighttpd", 50.0)]
        cost, _ = self.judge(visits, rows)
        self.assertTrue(cost.verdict.text.startswith("not judged (brisko at 64 clients disturbed: other work"),
                        cost.verdict.text)


class ServerCpus(unittest.TestCase):
    def test_a_target_that_needs_server_cpus_names_them_and_is_not_failed_below_them(self):
        # (verdict, server CPUs given, verdict after): below the CPUs it
        # assumes only a row's errors stand.
        cases = [("not met", 1, "not judged (needs at least 3 server CPUs: this placement gave 1)"),
                 ("unsure (ratios 2.1–2.7 over the rounds, goal ≥ 2.50)", 2,
                  "not judged (needs at least 3 server CPUs: this placement gave 2)"),
                 ("met", 1, "not judged (needs at least 3 server CPUs: this placement gave 1)"),
                 ("not judged (brisko at 64 clients disturbed: steal)", 2,
                  "not judged (needs at least 3 server CPUs: this placement gave 2)"),
                 ("not met (3 errors)", 1, "not met (3 errors)"), ("not met", 3, "not met"), ("met", 4, "met"),
                 ("not measured (needs the cgi family in --families)", 1,
                  "not measured (needs the cgi family in --families)")]
        for before, given, after in cases:
            t = Target(("cgi",), "briskothread, 64 clients ≥ 2.5 × brisko", 2.5, False, None, "", None, "", None,
                       None, None, "", helpers.verdict(before))
            outcome.assume_server_cpus(t, 3, given)
            self.assertEqual(t.verdict.text, after, (before, given))
            self.assertEqual(t.target, "briskothread, 64 clients ≥ 2.5 × brisko (assumes ≥ 3 server CPUs)")


class Unjudged(unittest.TestCase):
    def test_the_closing_note_names_each_cause(self):
        def t(verdict):
            return Target(("web",), "x", 1.0, False, None, "", None, "", None, None, None, "", helpers.verdict(verdict))
        shown = [t("not judged (brisko at 64 clients client-bound: needs at least 3 CPUs: the generator's 1 CPU set "
                   "the pace, 90 % busy)"),
                 t("not judged (needs at least 3 server CPUs: this placement gave 1)"),
                 t("not judged (brisko at 64 clients disturbed: 0.30 CPUs stolen by the hypervisor)"), t("met")]
        self.assertEqual(report.unjudged_why(shown),
                         "1 had a generator-bound row: the load generator's share of this machine's CPUs set the "
                         "pace, so they need more CPUs; 1 assume more server CPUs than this placement gave; 1 had "
                         "rows disturbed by other work or steal, or too few clean rounds: a quieter machine judges "
                         "those")
        self.assertEqual(report.unjudged_why(shown[:1]).count("quieter"), 0)


class RestatedTargets(unittest.TestCase):
    def test_a_thread_per_connection_against_the_iterative_answer_and_a_thread(self):
        # Within each round: 139 / (47 + 1.5 × 54) = 1.08, and 120 / (47 +
        # 1.5 × 54) = 0.94 once the threads are cheaper.
        visits = [web_visit("briskothread", r, cpu) for r, cpu in ((0, 139.0), (1, 120.0), (2, 125.0))]
        visits += [web_visit("brisko", r, 47.0) for r in range(3)]
        rows = [web_row("briskothread", 125.0), web_row("brisko", 47.0)]
        limits = {"thread_create_join_us": {"mean": 54.0, "by_round": {0: 54.0, 1: 54.0, 2: 54.0}}, "flag": ""}
        got = {t.target: t for t in judged(helpers.config(families=("web",), rounds=3), rows, web.targets,
                                           visits=visits, limits=limits)}
        t = got["briskothread, 64 clients: server CPU per answer ≤ brisko's + 1.5 × thread create + join"]
        self.assertEqual(t.reference_text, "brisko 47.0 µs + 1.5 × 54.0 µs")
        self.assertAlmostEqual(t.ratio, 125.0 / 128.0)
        self.assertAlmostEqual(t.ratio_hi, 139.0 / 128.0)
        self.assertTrue(t.verdict.text.startswith("unsure"), t.verdict.text)
        self.assertNotIn("briskofork, 64 clients ≥ 0.8 × what fork() alone allows", got)
        self.assertIn("briskofork, 64 clients ≥ 0.8 × what fork+exit+wait allows", got)

    def test_an_idle_connection_against_three_stack_pages_and_a_kib(self):
        def memory(per_conn_kib):
            return {"conns": 200, "threads_added": 200, "rss_before_kib": 1000.0,
                    "rss_after_kib": 1000.0 + 200 * per_conn_kib, "stacks_kib": 200 * 12.0}
        for model, family_targets, families in (("briskothread", web.targets, ("web",)),
                                                ("flipthread", toggle.targets, ("toggle",))):
            for per, want in ((12.9, "met"), (16.9, "not met")):
                config = helpers.config(families=families)
                host = helpers.host()
                judge = targets.Judge(config, host, [], memory={model: memory(per)})
                for decl in family_targets(config, host):
                    if decl.kind == "idle_memory":
                        outcome.judge_target(judge, decl)
                t = judge.targets[0]
                self.assertEqual(t.target, "%s, RSS per idle conn ≤ 3 stack pages + 1 KiB" % model)
                self.assertEqual(t.reference_text, "3 × 4 KiB + 1 KiB = 13.0 KiB/conn")
                self.assertEqual(t.verdict.text, want, (model, per))


class Verdicts(unittest.TestCase):
    def test_table(self):
        cases = [
            # ratio, goal, at_most, lo, hi, fault, flag, kind, reason
            (1.10, 1.0, False, 1.02, 1.20, None, None, "met", ""),
            (0.90, 1.0, False, 0.85, 0.95, None, None, "not met", ""),
            (1.02, 1.0, False, 0.96, 1.08, None, None, "unsure", "ratios 0.96–1.08 over the rounds, goal ≥ 1.00"),
            (0.99, 1.0, False, 0.95, 1.01, None, None, "unsure", "ratios 0.95–1.01 over the rounds, goal ≥ 1.00"),
            (0.996, 1.0, False, 0.996, 0.996, None, None, "met", ""),   # judged as printed: 1.00
            (1.20, 1.0, False, 1.10, 1.30, "3 errors", None, "not met", "3 errors"),
            (1.20, 1.0, False, 1.10, 1.30, None, "client-bound", "not judged", "client-bound"),
            (0.80, 1.0, True, 0.70, 0.90, None, None, "met", ""),
            (1.05, 1.0, True, 0.90, 1.10, None, None, "unsure", "ratios 0.90–1.10 over the rounds, goal ≤ 1.00"),
            (1.05, 1.0, True, None, None, None, None, "not met", ""),
        ]
        for ratio, goal, at_most, lo, hi, fault, flag, kind, reason in cases:
            got = rules.verdict(ratio, goal, at_most, lo, hi, fault, flag)
            self.assertEqual((got.kind, got.reason), (kind, reason), "%s %s" % (ratio, (lo, hi)))
            self.assertEqual(got.text, "%s (%s)" % (kind, reason) if reason else kind)


if __name__ == "__main__":
    unittest.main()
