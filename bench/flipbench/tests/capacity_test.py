"""The capacity search against a fake server whose latency rises like a
hockey stick as the offered rate nears its capacity, on a fake clock."""

import unittest

from flipbench.measure.search import Goal, search


class FakeServer:
    """p99 = base / (1 - rate / cap) below cap; beyond it requests go
    unanswered. Every measurement takes `step` seconds of the fake clock."""

    def __init__(self, cap, base_us=1000.0, step=1.0):
        self.cap, self.base_us, self.step = cap, base_us, step
        self.now = 0.0
        self.rates = []

    def clock(self):
        return self.now

    def measure(self, rate):
        self.now += self.step
        self.rates.append(rate)
        if rate >= self.cap:
            return {"p99_us": 1e6, "answered_share": 0.5}
        return {"p99_us": self.base_us / (1 - rate / self.cap), "answered_share": 1.0}

    def meets_up_to(self, goal):
        """The highest rate at which the fake meets the goal."""
        return self.cap * (1 - self.base_us / goal.p99_us)


class CapacitySearch(unittest.TestCase):
    def test_finds_the_last_rate_that_met_the_goal(self):
        for start in (100.0, 3000.0, 50000.0):   # below, near and above the knee
            with self.subTest(start=start):
                fake = FakeServer(cap=10000)
                goal = Goal(p99_us=10000)
                c = search(fake.measure, start, goal, budget=60, precision=0.05, clock=fake.clock)
                knee = fake.meets_up_to(goal)        # 9000/s
                self.assertIsNotNone(c.rate, c.stopped)
                self.assertLessEqual(c.rate, knee)
                self.assertGreaterEqual(c.rate, knee * 0.95)
                self.assertEqual(c.rate, max(p.rate for p in c.points if p.met))
                self.assertTrue(all(not p.met for p in c.points if p.rate > c.rate))
                self.assertEqual([p.rate for p in c.points], fake.rates)
                self.assertIn("bracketed", c.stopped)

    def test_stops_within_its_budget(self):
        fake = FakeServer(cap=1e6, step=1.0)
        c = search(fake.measure, 10.0, Goal(), budget=5.5, clock=fake.clock)
        self.assertLessEqual(fake.now, 5.5)
        self.assertEqual(len(c.points), 5)
        self.assertIn("budget", c.stopped)
        # Still climbing when the time ran out: the last rate tried met it.
        self.assertEqual(c.rate, c.points[-1].rate)
        self.assertEqual(c.rate, 160.0)

    def test_a_short_answer_share_misses_the_goal(self):
        goal = Goal(p99_us=10000, answered=0.999)
        self.assertTrue(goal.met({"p99_us": 9999, "answered_share": 0.999}))
        self.assertFalse(goal.met({"p99_us": 10001, "answered_share": 1.0}))
        self.assertFalse(goal.met({"p99_us": 10, "answered_share": 0.998}))

    def test_no_rate_meets_the_goal(self):
        fake = FakeServer(cap=1e6, base_us=20000)   # too slow even when idle
        c = search(fake.measure, 1000.0, Goal(p99_us=10000), budget=100, lowest=10, clock=fake.clock)
        self.assertIsNone(c.rate)
        self.assertIn("no rate", c.stopped)
        self.assertEqual(min(p.rate for p in c.points), 15.625)


if __name__ == "__main__":
    unittest.main()
