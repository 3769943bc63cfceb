"""The split of the CPUs between the servers and the load generator, with
and without a calibration of what an answer costs each side."""

import unittest

from flipbench.base.records import Calibration
from flipbench.env import placement
from flipbench.tests import helpers


def calibration(loadgen_us=36.0, server_us=17.0):
    return Calibration("brisko", 16, loadgen_us, server_us, 1.2)


class Split(unittest.TestCase):
    def test_the_generator_gets_the_cpus_an_answer_costs_it(self):
        # (CPUs, generator's and server's µs per answer, server CPUs): the
        # servers' share of the CPU time of an answer, at least one CPU
        # each side.
        cases = [(2, 36.0, 17.0, 1), (3, 36.0, 17.0, 1), (4, 36.0, 17.0, 1), (6, 36.0, 17.0, 2),
                 (15, 36.0, 17.0, 5), (15, 17.0, 17.0, 8), (3, 1.0, 100.0, 2), (8, 500.0, 1.0, 1)]
        for n, g, s, servers in cases:
            p = placement.choose(helpers.config(), range(n), calibration(g, s))
            self.assertEqual(len(p.server_cpus), servers, (n, g, s))
            self.assertEqual(p.server_cpus | p.loadgen_cpus, set(range(n)))
            self.assertFalse(p.server_cpus & p.loadgen_cpus)
            self.assertEqual(p.calibration.loadgen_cpus, n - servers)
            self.assertAlmostEqual(p.calibration.drive, (n - servers) * 1e6 / g)

    def test_the_line_of_what_this_machine_can_judge(self):
        p = placement.choose(helpers.config(), range(3), calibration())
        self.assertEqual(p.judges, "this machine's load generator (2 CPUs) drives at most about 55.6k short "
                                   "connections a second: 36 µs of its CPU per answer against brisko's 17 µs at 16 "
                                   "clients; rows faster than that are generator-bound and ranked by their server "
                                   "CPU per answer")

    def test_without_a_calibration_or_with_cpus_asked_for_the_split_is_as_before(self):
        self.assertEqual(placement.choose(helpers.config(), range(3)).server_cpus, {0, 1, 2})
        self.assertEqual(len(placement.choose(helpers.config(), range(15)).server_cpus), 7)
        p = placement.choose(helpers.config(server_cpus="0-1", loadgen_cpus="2"), range(3), calibration())
        self.assertEqual((p.server_cpus, p.loadgen_cpus), ({0, 1}, {2}))
        # On shared CPUs an answer costs the generator and the server both.
        p = placement.choose(helpers.config(placement="shared"), range(2), calibration(30.0, 20.0))
        self.assertAlmostEqual(p.calibration.drive, 2 * 1e6 / 50.0)


if __name__ == "__main__":
    unittest.main()
