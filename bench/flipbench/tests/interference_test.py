"""The interference flags of a visit and of a program alone, from fake
/proc figures."""

import types
import unittest

from flipbench.measure import interference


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
            # name, busy (server set, generator set), steal, server, loadgen, waits, flag, steal alone
            ("clean", (1.0, 1.0), (0, 0), 1.0, 0.9, {"1": 0.01, "2": 0.0}, "", False),
            ("hog on a server CPU", (2.0, 1.0), (0, 0), 1.0, 0.9, {"1": 0.0, "2": 0.0}, "disturbed", False),
            ("hog on a generator CPU", (1.0, 2.0), (0, 0), 1.0, 0.9, {"1": 0.0, "2": 0.0}, "disturbed", False),
            ("steal", (1.0, 1.0), (0.2, 0.2), 1.0, 0.9, {"1": 0.0, "2": 0.0}, "disturbed", True),
            # A stolen CPU makes the generator's threads wait: still steal
            # alone.
            ("steal, the generator waiting", (1.0, 1.0), (0.2, 0.2), 1.0, 0.9, {"1": 0.3, "2": 0.0}, "disturbed", True),
            ("steal and a hog", (2.0, 1.0), (0.2, 0.2), 1.0, 0.9, {"1": 0.0, "2": 0.0}, "disturbed", False),
            ("steal and a saturated generator", (1.0, 1.9), (0.2, 0.2), 1.0, 1.9, {"1": 0.0, "2": 0.0}, "disturbed",
             False),
            # 0.12 CPUs stolen: a fifth of a light visit's time, a
            # twenty-fourth of a busy one's.
            ("steal on a light visit", (0.3, 0.3), (0.06, 0.06), 0.3, 0.3, {"1": 0.0, "2": 0.0}, "disturbed", True),
            ("the same steal on a busy visit", (1.9, 1.0), (0.06, 0.06), 1.9, 1.0, {"1": 0.0, "2": 0.0}, "", False),
            ("generator saturated", (1.0, 1.9), (0, 0), 1.0, 1.9, {"1": 0.0, "2": 0.0}, "client-bound", False),
            ("generator thread starved", (1.0, 1.0), (0, 0), 1.0, 0.9, {"1": 0.3, "2": 0.0}, "client-bound", False),
        ]
        for name, busy, steal, server, loadgen, waits, want, alone in cases:
            last = snap(1.0, busy, steal, server, loadgen, waits)
            f = interference.figures(first, last, {0, 1}, {2, 3}, 2)
            self.assertEqual(interference.flag(f, None)[0], want, "%s: %s" % (name, f))
            self.assertEqual(interference.steal_alone(f, None), alone, name)
        # A generator that set the pace names its share of the CPUs and how
        # many CPUs in all were too few, never the machine's quiet.
        f = interference.figures(first, snap(1.0, (1.0, 1.9), (0, 0), 1.0, 1.9, {}), {0, 1}, {2, 3}, 2)
        self.assertEqual(interference.flag(f, 0.95, 2, 4),
                         ("client-bound", "needs at least 5 CPUs: the generator's 2 CPUs set the pace, 95 % busy"))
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
