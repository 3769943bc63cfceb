"""What a run shows, made from plain rows and targets: the ranking at a
level, flagged rows named instead of ranked, collapses against the
model's own level of 1 client, tallyfan's speed-ups, the verdicts counted
with those not met named, and a default run's block within its bound of
lines, every line resting on a reference, a ratio and its spread, or a
count."""

import dataclasses
import re
import unittest

from flipbench.analysis import summary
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


def lines_of(rows, shown=(), **config):
    s = summary.build(rows, FAMILIES, helpers.config(**config), list(shown))
    return {x.where: x.text for x in s.lines}, s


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


class Ranking(unittest.TestCase):
    def test_models_by_reference_and_ratio_flagged_ones_named_with_their_flag(self):
        got, _ = lines_of(WEB_64, families=("web",), levels=(64,))
        self.assertEqual(got["web, 64 clients"],
                         "filehaven 1.10× nginx-4w (1.00–1.20), briskothread 1.50× nginx-1w (1.40–1.60), "
                         "brisko 1.30× (1.20–1.40); not ranked: briskofork (disturbed)")

    def test_why_a_model_is_not_ranked(self):
        cases = [
            # name, the rows at the level, what the line says
            ("its reference's flag, carried",
             [row("toggle", "floor", 16, 9e4, kind="reference", flag="client-bound"),
              row("toggle", "flipiter", 16, 1e4, "floor", 0.11, flag="client-bound", own_flag=""),
              row("toggle", "flipfork", 16, 3e4, "floor", 0.33, flag="client-bound", own_flag="client-bound")],
             "not ranked: flipiter (reference floor client-bound); flipfork (client-bound)"),
            ("errors before the flag",
             [row("toggle", "floor", 16, 9e4, kind="reference"),
              row("toggle", "flipthread", 16, 3e4, "floor", 0.33, errors=3, flag="disturbed"),
              row("toggle", "flipcrew", 16, 4e4, "floor", 0.44, errors=1)],
             "not ranked: flipthread (3 errors); flipcrew (1 error)"),
            ("no row of its reference",
             [row("toggle", "flipfleet", 16, 4e4, "floor")],
             "not ranked: flipfleet (no floor row)"),
        ]
        for name, rows, want in cases:
            got, _ = lines_of(rows, families=("toggle",), levels=(16,))
            self.assertEqual(got["toggle, 16 clients"], want, name)

    def test_a_model_that_others_are_measured_against_is_their_reference(self):
        rows = [row("cgi", "brisko", 64, 900.0),
                row("cgi", "briskofork", 64, 2900.0, "brisko", 3.2, (3.0, 3.4)),
                row("cgi", "briskothread", 64, 2000.0, "brisko", 2.2, (2.1, 2.4))]
        got, _ = lines_of(rows, families=("cgi",), levels=(64,))
        self.assertEqual(got["cgi, 64 clients"],
                         "briskofork 3.20× brisko (3.00–3.40), briskothread 2.20× (2.10–2.40)")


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
        self.assertEqual(got["collapses"], "a model's best round at a level under 0.8× its worst at 1 client: "
                                           "toggle flipiter at 64 clients 0.62× (0.55–0.70)")

    def test_none_said_so_and_no_line_without_level_1(self):
        rows = [row("toggle", "flipiter", lv, 1e4, "floor", 1.0) for lv in (1, 64)]
        got, _ = lines_of(rows, families=("toggle",), levels=(1, 64))
        self.assertTrue(got["collapses"].endswith(": none"), got["collapses"])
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
        self.assertEqual(got["tallyfan, speed-up"], "over its own rate at 1 thread: 1.95× (1.90–2.00) at 2 threads; "
                                                    "not ranked: 4 threads (disturbed)")
        self.assertEqual(got["tallyfan, OpenMP"], "tallyfan_omp's time over tallyfan's: 1.00× (0.90–1.10) at 1 "
                                                  "thread, 1.05× (0.95–1.15) at 2 threads; not ranked: 4 threads "
                                                  "(disturbed)")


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
    # What every line must hold: a ratio with its spread (or a flag named
    # instead), or a count of verdicts.
    RESTS_ON = re.compile(r"[0-9.]+× [^,;]*\([0-9.]+–[0-9.]+\)|not ranked: |: none$|^\d+ met|[0-9.]+ \([0-9.]+–")

    def test_the_block_of_a_default_run_is_short_and_every_line_rests_on_figures(self):
        config = helpers.config(families=("toggle", "toggle-long", "web", "cgi", "tallyfan", "web-distant",
                                          "toggle-distant"), levels=(1, 16, 64), rounds=6)
        host = helpers.host(allowed=tuple(range(15)), server=range(7), loadgen=range(7, 15))
        host = dataclasses.replace(host, site=dataclasses.replace(host.site, cgi_response="/site/cgi.out"))
        rows = []
        # The rows every load family of a default run declares.
        for f in FAMILIES:
            if not f.unit:
                continue
            for i, d in enumerate(BY_NAME[f.name].rows(config, host)[0]):
                for level in config.levels:
                    if d.ref is None:
                        rows.append(row(f.name, d.model, level, 1000.0 * (i + 1), kind=d.kind))
                    else:
                        ref = d.ref
                        # One model falls hard at 64 clients, one is flagged.
                        rate = 400.0 if (d.model == "flipiter" and level == 64) else 1000.0 * (i + 1)
                        rows.append(row(f.name, d.model, level, rate, ref, 0.5 + i / 10, (0.4 + i / 10, 0.6 + i / 10),
                                        flag="disturbed" if d.model == "briskothread" and level == 16 else ""))
        rows += [{"family": "tallyfan", "model": "tallyfan", "kind": "model", "level": n, "concurrency": n, "seconds": 0.3,
                  "rate": float(n), "round_rates": {0: float(n), 1: n * 1.1}, "speedup": float(n), "ratio": 1.0,
                  "ratio_lo": 0.9, "ratio_hi": 1.1, "flag": "", "own_flag": "", "errors_total": 0}
                 for n in (1, 2, 4, 8, 16)]
        verdicts = (["met"] * 25 + ["not met"] * 3 + ["unsure (x)"] * 4 + ["not judged (y)"] * 4 +
                    ["not measured (z)"] * 2)
        shown = [target("target %d" % i, v, 0.8, 0.7, 0.9, goal=0.9) for i, v in enumerate(verdicts)]
        s = summary.build(rows, FAMILIES, config, shown)
        self.assertLessEqual(len(s.lines) + 1, 25, "\n".join(x.text for x in s.lines))
        self.assertEqual(len([x for x in s.lines if x.kind == "rank"]), 12, "a line per load family and level")
        for x in s.lines:
            self.assertRegex(x.text, self.RESTS_ON, x.where)
        self.assertIn("toggle flipiter at 64 clients", [x.text for x in s.lines if x.kind == "collapse"][0])


if __name__ == "__main__":
    unittest.main()
