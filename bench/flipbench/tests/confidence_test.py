"""The confidence interval of a median over the rounds, and the builds'
verdicts judged on it, on fixed round data."""

import unittest

from flipbench.analysis import builds, confidence

# Twenty rounds of two copies of one build: the second's rate over the
# first's in each round, as they came on a small machine (a few per cent
# either way, now and then a round 8-9 % off).
COPY = [1.02, 0.91, 0.99, 1.03, 1.09, 0.98, 1.01, 0.97, 1.04, 1.00,
        0.96, 1.02, 0.99, 1.08, 1.01, 0.98, 1.03, 0.93, 1.00, 1.02]


def visits_of(ratios, rate=1000.0, cpu=20.0, flag=""):
    """The visits of web brisko@a and brisko@b at 16 clients, one round a
    ratio: b's rate that ratio of a's, its CPU per answer the inverse."""
    out = []
    for rnd, x in enumerate(ratios):
        for build, scale in (("a", 1.0), ("b", x)):
            out.append({"family": "web", "model": "brisko@" + build, "level": 16, "round": rnd,
                        "rate": rate * scale, "cpu_us": cpu / scale, "flag": flag, "steal_only": False})
    return out


def compared(ratios, flag=""):
    rows = [{"family": "web", "model": "brisko@a", "level": 16, "reference": "nginx-1w"},
            {"family": "web", "model": "brisko@b", "level": 16, "reference": "brisko@a"}]
    [c] = builds.compare(rows, visits_of(ratios, flag=flag), (("a", "A"), ("b", "B")))
    return c


class Interval(unittest.TestCase):
    def test_the_cover_of_k_and_the_k_chosen(self):
        # (rounds, k, cover): up to 8 rounds the interval is the whole
        # range; from 9 on it leaves out the outermost rounds.
        for n, k, cover in ((2, 1, 0.5), (5, 1, 0.9375), (6, 1, 0.96875), (8, 1, 0.9921875), (9, 2, 0.9609375),
                            (20, 6, 0.9586105)):
            self.assertEqual(confidence.order_k(n), k, "%d rounds" % n)
            self.assertAlmostEqual(confidence.cover(n, k), cover, 6, "%d rounds" % n)

    def test_more_rounds_narrow_it_where_the_range_widens(self):
        six = confidence.interval(COPY[:6])
        twenty = confidence.interval(COPY)
        self.assertEqual(six[1:3], (min(COPY[:6]), max(COPY[:6])))
        self.assertEqual(twenty[1:3], (0.98, 1.02))
        self.assertLess(twenty[2] - twenty[1], six[2] - six[1])
        self.assertLess(twenty[2] - twenty[1], max(COPY) - min(COPY))
        self.assertGreaterEqual(twenty[3], confidence.LEVEL)

    def test_no_values_no_interval(self):
        self.assertIsNone(confidence.interval([]))

    def test_the_level_is_said_with_the_rounds_it_takes(self):
        text = confidence.level_text()
        self.assertIn("95 %", text)
        self.assertIn("up to 8 rounds", text)
        self.assertIn("the 6th lowest to the 6th highest of 20", text)


class BuildVerdicts(unittest.TestCase):
    def test_a_copy_is_no_different_with_twenty_rounds_and_unsure_with_six(self):
        c = compared(COPY)
        self.assertEqual((c["rate_verdict"], c["cpu_verdict"]), ("no difference", "no difference"))
        self.assertEqual(c["rate_rounds"], 20)
        self.assertTrue(compared(COPY[:6])["rate_verdict"].startswith("unsure (0.91–1.09)"))

    def test_too_few_rounds_settle_nothing_however_close(self):
        # Five rounds bracket the median only 94 % of the time.
        c = compared([1.01, 0.99, 1.00, 1.02, 0.98])
        self.assertEqual(c["rate_verdict"], "unsure (0.98–1.02; a 95 % interval needs 6 rounds clean in both builds)")
        self.assertEqual(compared([1.01, 0.99, 1.00, 1.02, 0.98, 1.00])["rate_verdict"], "no difference")

    def test_a_build_slowed_by_a_tenth_is_slower_and_costlier(self):
        c = compared([0.9 * x for x in COPY])
        self.assertEqual((c["rate_verdict"], c["cpu_verdict"]), ("slower", "costlier"))
        self.assertLess(c["rate_hi"], 1 - builds.NOISE)

    def test_generator_bound_rounds_judge_the_cost_and_not_the_rate(self):
        c = compared(COPY, flag="client-bound")
        self.assertEqual(c["cpu_verdict"], "no difference")
        self.assertEqual(c["rate_verdict"], "not judged (generator-bound: the CPU per answer compares them)")


if __name__ == "__main__":
    unittest.main()
