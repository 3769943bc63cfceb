"""What a run shows, made from plain rows and targets: the ranking at a
level, flagged rows named instead of ranked, collapses against the
model's own level of 1 client, tallyfan's speed-ups, the verdicts counted
with those not met named, and a default run's block within its bound of
lines, every line resting on a reference, a ratio and its spread, or a
count."""

import contextlib
import dataclasses
import io
import re
import unittest

from flipbench.analysis import summary
from flipbench.export import terminal
from flipbench.base.records import Target
from flipbench.families import FAMILIES, BY_NAME
from flipbench.tests import helpers


def row(family, model, level, rate, ref=None, ratio=None, spread=None, rates=None, flag="", own_flag=None,
        errors=0, kind="model"):
    lo, hi = spread or ((ratio, ratio) if ratio is not None else (None, None))
    return {"family": family, "model": model, "kind": kind, "reference": ref or "", "level": level, "concurrency": level,
            "rate": rate, "rates": rates or [rate], "ratio": ratio, "ratio_lo": lo,
            "ratio_hi": hi, "ratio_to": ref or "", "flag": flag, "flag_why": "why" if flag else "",
            "own_flag": flag if own_flag is None else own_flag, "errors_total": errors}


def target(name, verdict, ratio=None, lo=None, hi=None, goal=1.0, at_most=False):
    return Target(families=("web",), target=name, goal=goal, at_most=at_most, figure=None, figure_text="",
                  reference=None, reference_text="", ratio=ratio, ratio_lo=lo, ratio_hi=hi, flag="",
                  verdict=helpers.verdict(verdict))


def lines_of(rows, shown=(), visits=(), **config):
    s = summary.build(rows, FAMILIES, helpers.config(**config), list(shown), (), list(visits))
    return {x.where: x.text for x in s.lines}, s


def visits_of(family, level, rounds):
    """Visits of one level, round by round: {model: [(rate, cpu_us, flag),
    ...]}."""
    out = []
    for model, per_round in rounds.items():
        for r, (rate, cpu, flag) in enumerate(per_round):
            out.append({"family": family, "model": model, "level": level, "round": r, "rate": rate, "cpu_us": cpu,
                        "flag": flag, "steal_only": flag == "steal"})
    return out


WEB_64 = [
    row("web", "nginx-1w", 64, 10000.0, kind="reference"),
    row("web", "nginx-4w", 64, 30000.0, kind="reference"),
    row("web", "busybox", 64, 5000.0, kind="reference"),
    row("web", "brisko", 64, 13000.0, "nginx-1w", 1.30, (1.2, 1.4)),
    # The median of the rates puts briskothread below brisko; its ratio,
    # taken within the rounds, above: the ratio decides.
    row("web", "briskothread", 64, 12500.0, "nginx-1w", 1.50, (1.4, 1.6)),
    row("web", "filehaven", 64, 33000.0, "nginx-4w", 1.10, (1.0, 1.2)),
    row("web", "briskofork", 64, 6000.0, "busybox", 1.2, (1.1, 1.3), flag="disturbed"),
]
WEB_64_VISITS = visits_of("web", 64, {
    "nginx-1w": [(10000.0, 50.0, ""), (9000.0, 50.0, ""), (11000.0, 50.0, "")],
    "filehaven": [(33000.0, 40.0, ""), (30000.0, 40.0, ""), (33000.0, 40.0, "")],
    "briskofork": [(6000.0, 300.0, "disturbed"), (6000.0, 300.0, "disturbed"), (6000.0, 300.0, "")],
})


class Ranking(unittest.TestCase):
    def test_every_model_against_the_one_row_most_are_measured_against_flagged_ones_named(self):
        got, _ = lines_of(WEB_64, visits=WEB_64_VISITS, families=("web",), levels=(64,))
        # filehaven's ratio to nginx-1w comes from the rounds: 3.3, 3.33, 3.0.
        self.assertEqual(got["web, 64 clients"],
                         "filehaven 3.30× nginx-1w's rate (3.00–3.33); then briskothread, brisko; "
                         "not ranked: briskofork (disturbed (why))")

    def test_a_generator_bound_level_ranks_by_cpu_per_answer_the_least_first(self):
        rows = [row("toggle", "floor", 64, 9e4, kind="reference", flag="client-bound"),
                row("toggle", "flipiter", 64, 1e4, "floor", 0.11, flag="client-bound", own_flag=""),
                row("toggle", "flipthread", 64, 8e4, "floor", 0.9, flag="client-bound", own_flag="client-bound"),
                row("toggle", "flipcrew", 64, 4e4, "floor", 0.44, errors=2),
                row("toggle", "flipfleet", 64, 4e4, "floor", 0.44)]
        # A client-bound visit and one that steal alone disturbed keep the
        # server's CPU per answer; a visit disturbed by other work does not.
        visits = visits_of("toggle", 64, {
            "floor": [(9e4, 10.0, "client-bound"), (9e4, 10.0, "client-bound"), (9e4, 10.0, "")],
            "flipiter": [(1e4, 30.0, ""), (1e4, 33.0, "steal"), (1e4, 36.0, "")],
            "flipthread": [(8e4, 20.0, "client-bound"), (8e4, 22.0, "client-bound"), (8e4, 21.0, "")],
            "flipfleet": [(4e4, 15.0, "disturbed"), (4e4, 15.0, "disturbed"), (4e4, 15.0, "")],
        })
        got, _ = lines_of(rows, visits=visits, families=("toggle",), levels=(64,))
        self.assertEqual(got["toggle, 64 clients"],
                         "flipthread 2.10× floor's CPU per answer (2.00–2.20); then "
                         "flipiter; not ranked: flipcrew (2 errors); flipfleet (CPU per answer measured with floor "
                         "in 1 of 3 rounds)")

    def test_why_a_model_is_not_ranked_by_rate(self):
        cases = [
            # name, the rows at the level, what the line says
            ("errors before the flag",
             [row("toggle", "floor", 16, 9e4, kind="reference"),
              row("toggle", "flipthread", 16, 3e4, "floor", 0.33, errors=3, flag="disturbed"),
              row("toggle", "flipcrew", 16, 4e4, "floor", 0.44, errors=1)],
             "not ranked: flipthread (3 errors); flipcrew (1 error)"),
            ("the reference disturbed",
             [row("toggle", "floor", 16, 9e4, kind="reference", flag="disturbed"),
              row("toggle", "flipcrew", 16, 4e4, "floor", 0.44, flag="disturbed", own_flag="")],
             "not ranked: flipcrew (reference floor disturbed)"),
            ("no row of the reference: the figures alone",
             [row("toggle", "flipfleet", 16, 4e4, "floor"), row("toggle", "flipiter", 16, 5e4, "floor")],
             "flipiter 50.0k msg/s, flipfleet 40.0k (no reference row in this run)"),
        ]
        for name, rows, want in cases:
            got, _ = lines_of(rows, families=("toggle",), levels=(16,))
            self.assertEqual(got["toggle, 16 clients"], want, name)

    def test_a_model_that_others_are_measured_against_is_their_reference(self):
        rows = [row("cgi", "brisko", 64, 900.0),
                row("cgi", "briskofork", 64, 2900.0, "brisko", 3.2, (3.0, 3.4)),
                row("cgi", "briskothread", 64, 2000.0, "brisko", 2.2, (2.1, 2.4))]
        got, _ = lines_of(rows, families=("cgi",), levels=(64,))
        self.assertEqual(got["cgi, 64 clients"], "briskofork 3.20× brisko's rate (3.00–3.40); then briskothread")

    def test_a_ratio_too_small_to_read_is_shown_as_its_two_figures(self):
        rows = [row("toggle-long", "floor", 64, 251600.0, kind="reference"),
                row("toggle-long", "flipthread", 64, 240000.0, "floor", 0.95, (0.9, 1.0)),
                row("toggle-long", "flipiter", 64, 8.0, "floor", 8.0 / 251600, (0.0, 0.0))]
        got, _ = lines_of(rows, families=("toggle-long",), levels=(64,))
        self.assertEqual(got["toggle-long, 64 clients"],
                         "flipthread 0.95× floor's rate (0.90–1.00); then flipiter 8 against floor's 251.6k "
                         "msg/s")


class SlowClients(unittest.TestCase):
    def test_shares_of_a_models_own_bound_read_as_shares_those_below_the_goal_each_with_its_figure(self):
        def sr(model, level, rate, bound, rates=None, flag=""):
            r = row("slow-readers", model, level, rate, rates=rates, flag=flag)
            r.update(bound=bound, of_bound=rate / bound)
            return r
        rows = [sr("nginx-1w", 256, 500.0, 512.0, [490.0, 510.0]), sr("busybox", 256, 470.0, 512.0),
                sr("filehaven", 256, 30.0, 44.0, [29.0, 31.0]), sr("brisko", 256, 9.0, 6.0),
                sr("briskofork", 256, 100.0, 512.0)]
        got, _ = lines_of(rows, families=("slow-readers",), levels=(256,), levels_given=True)
        self.assertEqual(got["slow-readers, 256 readers"],
                         "every model reached 0.9 of its bound (brisko 1.50: above the bound estimated for it) but "
                         "filehaven 0.68 (0.66–0.70), briskofork 0.20")

    def test_a_model_held_by_the_slow_sender_shows_its_two_rates(self):
        rows = []
        for model, alone, beside in (("brisko", 41600.0, 8.0), ("briskothread", 30000.0, 29000.0),
                                     ("nginx-1w", 20000.0, 15000.0)):
            rows.append(row("mixed-senders", model, 0, alone, kind="reference"))
            r = row("mixed-senders", model, 1, beside, model, beside / alone, (beside / alone, beside / alone))
            rows.append(r)
        got, _ = lines_of(rows, families=("mixed-senders",))
        self.assertEqual(got["mixed-senders, 1 slow sender"],
                         "nginx-1w 0.75 (0.75–0.75), brisko 8 against 41.6k req/s; kept 0.9 of its rate without "
                         "it: briskothread")


class Capacity(unittest.TestCase):
    def test_the_capacity_found_highest_first(self):
        rows = [dict(row("web-capacity", m, 64, rate), capacity=rate) for m, rate in
                (("nginx-1w", 8758.0), ("brisko", 41600.0), ("busybox", 0.0))]
        got, _ = lines_of(rows, families=("web-capacity",), levels=(64,))
        self.assertEqual(got["web-capacity"], "capacity at p99 ≤ 10 ms, higher is better: brisko 41.6k req/s, "
                                              "nginx-1w 8758, busybox none")


class Legend(unittest.TestCase):
    def test_it_explains_the_words_that_are_not_verdicts_which_the_summary_uses(self):
        _, s = lines_of(WEB_64, [target("a", "unsure (x)")], visits=WEB_64_VISITS, families=("web",), levels=(64,))
        self.assertEqual([w for w, _ in s.legend], ["not ranked", "unsure"])
        rows = [row("web", "nginx-1w", 64, 1e4, kind="reference", flag="client-bound"),
                row("web", "brisko", 64, 1e4, "nginx-1w", 1.0, flag="client-bound")]
        visits = visits_of("web", 64, {"nginx-1w": [(1e4, 50.0, "client-bound")] * 3,
                                       "brisko": [(1e4, 40.0, "client-bound")] * 3})
        _, s = lines_of(rows, visits=visits, families=("web",), levels=(64,))
        self.assertEqual([w for w, _ in s.legend], ["CPU per answer"])
        _, s = lines_of(WEB_64[:4], [target("a", "met")], families=("web",), levels=(64,))
        self.assertEqual(s.legend, [])


class Collapses(unittest.TestCase):
    def test_only_a_fall_below_the_share_in_every_pairing_of_rounds_is_a_collapse(self):
        rows = [row("toggle", "floor", 1, 1e4, kind="reference"), row("toggle", "floor", 64, 7e4, kind="reference")]
        for model, at_one, at_64, flag in (
                ("flipiter", [10000.0, 11000.0], [6000.0, 7000.0], ""),     # 0.55–0.70: a collapse
                ("flipthread", [10000.0, 11000.0], [6000.0, 9000.0], ""),   # up to 0.90: not sure
                ("flipcrew", [10000.0, 11000.0], [2000.0, 3000.0], "disturbed"),   # flagged: not claimed
                ("flipfleet", [10000.0, 11000.0], [40000.0, 42000.0], "")):
            rows.append(row("toggle", model, 1, sum(at_one) / 2, "floor", 1.0, rates=at_one))
            rows.append(row("toggle", model, 64, sum(at_64) / 2, "floor", 0.5, rates=at_64, flag=flag))
        got, _ = lines_of(rows, families=("toggle",), levels=(1, 64))
        self.assertEqual(got["collapses"], "best round under 0.8× the worst at 1 client: "
                                           "toggle flipiter at 64 clients 0.62× (0.55–0.70)")

    def test_no_line_without_one_or_without_level_1(self):
        rows = [row("toggle", "flipiter", lv, 1e4, "floor", 1.0) for lv in (1, 64)]
        got, _ = lines_of(rows, families=("toggle",), levels=(1, 64))
        self.assertNotIn("collapses", got)
        rows[1] = row("toggle", "flipiter", 64, 1e3, "floor", 0.1)
        got, _ = lines_of(rows, families=("toggle",), levels=(1, 64))
        self.assertIn("collapses", got)
        got, _ = lines_of(rows, families=("toggle",), levels=(16, 64))
        self.assertNotIn("collapses", got)


class Tallyfan(unittest.TestCase):
    def test_speed_ups_within_rounds_and_the_reference_ratio(self):
        def tf(n, round_rates, speedup, ratio, flag=""):
            r = {"family": "tallyfan", "model": "tallyfan", "kind": "model", "level": n, "concurrency": n, "seconds": 0.3,
                 "rate": 1.0, "round_rates": round_rates, "speedup": speedup, "ratio": ratio,
                 "ratio_lo": ratio - 0.1, "ratio_hi": ratio + 0.1, "flag": flag, "own_flag": flag,
                 "errors_total": 0}
            return r
        rows = [tf(1, {0: 10.0, 1: 12.0}, 1.0, 1.0), tf(2, {0: 19.0, 1: 24.0}, 1.95, 1.05),
                tf(4, {0: 30.0, 1: 40.0}, 3.2, 0.9, flag="disturbed")]
        got, _ = lines_of(rows, families=("tallyfan",))
        self.assertEqual(got["tallyfan, 4 threads"], "tallyfan_omp took 1.00× (0.90–1.10) its time per value at 1 "
                                                     "thread; not ranked: the speed-up, against OpenMP at 4 "
                                                     "threads (disturbed)")
        rows[2] = tf(4, {0: 30.0, 1: 40.0}, 3.2, 0.9)
        got, _ = lines_of(rows, families=("tallyfan",))
        self.assertEqual(got["tallyfan, 4 threads"], "speed-up 3.20× (3.00–3.33), tallyfan_omp took 0.90× (0.80–1.00) "
                                                     "its time per value, 1.00× at 1 thread")


class Targets(unittest.TestCase):
    def test_counted_by_verdict_those_not_met_named_with_ratio_spread_and_goal(self):
        shown = [target("a", "met", 1.2, 1.1, 1.3),
                 target("b, 64 clients ≥ 1.3 × nginx-1w", "not met", 1.1, 1.0, 1.2, goal=1.3),
                 target("c", "unsure (ratios 0.88–0.92 over the rounds, goal ≥ 0.90)", 0.9, 0.88, 0.92, 0.9),
                 target("d", "not judged (d at 64 clients disturbed: steal)", 1.0),
                 target("e", "not measured (needs level 64 in --levels)"),
                 target("f: RSS per idle conn", "not met (3 errors)", 1.06, goal=1.0, at_most=True)]
        got, s = lines_of([], shown, families=("web",))
        self.assertEqual(got["targets"], "1 met, 2 not met, 1 unsure, 1 not judged, 1 not measured (6 in all)")
        self.assertEqual([x.text for x in s.lines if x.kind == "not met"],
                         ["b, 64 clients ≥ 1.3 × nginx-1w: 1.10 (1.00–1.20), goal ≥ 1.3",
                          "f: RSS per idle conn: 1.06, goal ≤ 1.00 (3 errors)"])


class DefaultRun(unittest.TestCase):
    # The measure each family-and-level line names, with the one row or
    # bound it is taken against.
    NAMES_MEASURE = re.compile(r"^[a-z-]+ [0-9.]+× [a-z0-9-]+'s rate \(|^[a-z-]+ [0-9.]+× "
                               r"[a-z0-9-]+'s CPU per answer \(|reached 0.9 of its bound|kept 0.9 of its rate "
                               r"without it")

    def test_the_block_of_a_default_run_fits_a_screen_and_every_line_names_its_measure(self):
        config = helpers.config(families=tuple(f.name for f in FAMILIES if f.by_default), levels=(1, 16, 64),
                                rounds=6)
        host = helpers.host(allowed=tuple(range(15)), server=range(7), loadgen=range(7, 15))
        host = dataclasses.replace(host, site=dataclasses.replace(host.site, cgi_response="/site/cgi.out"))
        rows, visits, wanted = [], [], set()
        # The rows every load family of a default run declares, at its levels.
        for f in FAMILIES:
            if not f.by_default or f.rows is None or f.runner != "rounds":
                continue
            kind = f.summary_kind()
            for i, d in enumerate(BY_NAME[f.name].rows(config, host)[0]):
                for level in f.levels_of(config):
                    rate = 400.0 if (d.model == "flipiter" and level == 64) else 1000.0 * (i + 1)
                    if kind == "own":
                        r = row(f.name, d.model, level, rate, d.model if level else None,
                                0.5 + i / 20 if level else None)
                    elif d.ref is None or kind == "bound":
                        r = row(f.name, d.model, level, rate, kind="reference" if kind == "rank" else "model")
                    else:
                        # One level is generator-bound; one model's rounds
                        # are disturbed.
                        flag = "client-bound" if f.name == "toggle" and level == 64 else ""
                        r = row(f.name, d.model, level, rate, d.ref, 0.5 + i / 10, (0.4 + i / 10, 0.6 + i / 10),
                                flag=flag)
                    # As in a default run: the models that serve one or four
                    # connections at a time fall short of their bound, and
                    # brisko of its rate without the slow sender.
                    held = d.model in ("brisko", "filehaven")
                    if kind == "bound":
                        r.update(bound=rate * 1.1, of_bound=0.3 + i / 50 if held else 0.95)
                    if kind == "own" and level:
                        r.update(ratio=0.002 if d.model == "brisko" else 0.97)
                        r["rate"] *= r["ratio"]
                    rows.append(r)
                    if kind != "own" or level:
                        wanted.add("%s, %s" % (f.name, f.level_text(level) if f.level_text else
                                               "%d client%s" % (level, "s" if level > 1 else "")))
                    for k in range(6):
                        visits.append({"family": f.name, "model": d.model, "level": level, "round": k,
                                       "rate": rate * (1 + k / 100), "cpu_us": 10.0 * (i + 1) + k,
                                       "flag": "disturbed" if d.model == "briskothread" and k < 4 else ""})
        rows += [{"family": "tallyfan", "model": "tallyfan", "kind": "model", "level": n, "concurrency": n,
                  "seconds": 0.3, "rate": float(n), "round_rates": {0: float(n), 1: n * 1.1}, "speedup": float(n),
                  "ratio": 3.9, "ratio_lo": 3.8, "ratio_hi": 4.0, "flag": "", "own_flag": "", "errors_total": 0}
                 for n in (1, 2, 4, 8, 16)]
        verdicts = (["met"] * 30 + ["not met"] * 2 + ["unsure (x)"] * 4 + ["not judged (y)"] * 4 +
                    ["not measured (z)"] * 1)
        shown = [target("target %d, 64 clients ≥ 0.9 × floor" % i, v, 0.8, 0.7, 0.9, goal=0.9)
                 for i, v in enumerate(verdicts)]
        s = summary.build(rows, FAMILIES, config, shown, (), visits)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            terminal.print_summary(dataclasses.replace(helpers.report(), summary=s))
        printed = out.getvalue().strip("\n").splitlines()
        self.assertLessEqual(len(printed), 30, "\n".join(printed))
        for text in printed:
            self.assertLessEqual(len(text), terminal.WIDTH, text)
        lines = {x.where: x.text for x in s.lines if x.kind in ("rank", "bound", "own")}
        self.assertEqual(set(lines), wanted, "a line per family and level")
        for where, text in lines.items():
            self.assertRegex(text, self.NAMES_MEASURE, where)
        self.assertIn("brisko 10 against 5000 req/s", lines["mixed-senders, 1 slow sender"])
        self.assertIn("floor's CPU per answer (", lines["toggle, 64 clients"])
        self.assertTrue(any(text.startswith("   legend: ") for text in printed))


if __name__ == "__main__":
    unittest.main()
