"""The holds of a server's connections as the kernel's socket diagnostics
list them: loopback connections whose reader reads nothing, held by a
writer for known times and closed with bytes still unsent."""

import os
import socket
import time
import unittest

from flipbench.env import sockdiag

HOLDS = (0.05, 0.10, 0.15)


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


def reader(port):
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    c.connect(("127.0.0.1", port))
    return c


class Holds(unittest.TestCase):
    def setUp(self):
        try:
            sockdiag.Lister(0).close()
        except OSError as e:
            self.skipTest("no socket diagnostics here: %s" % e)

    def test_each_hold_runs_from_the_first_write_to_the_close(self):
        ls = listener()
        port = ls.getsockname()[1]
        # Another port's connection is not the server's.
        other = listener()
        readers = [reader(port) for _ in HOLDS] + [reader(other.getsockname()[1])]
        served = [ls.accept()[0] for _ in HOLDS]
        stranger = other.accept()[0]
        stranger.setblocking(False)
        stranger.send(b"y" * 65536)
        try:
            with sockdiag.Holds(port, period=0.001) as h:
                for s, hold in zip(served, HOLDS):
                    time.sleep(0.01)
                    s.setblocking(False)
                    s.send(b"x" * (1 << 20))
                    time.sleep(hold)
                    s.close()
                time.sleep(0.02)
            got = h.figures()
        finally:
            for x in readers + [ls, other, stranger]:
                x.close()
        self.assertIsNone(h.why)
        self.assertEqual(got["holds"], len(HOLDS))
        # Each end is seen up to a period late, or later when the watch's
        # thread (or the writer) waits for a CPU on a busy machine.
        slack = 1e3 * 0.03 * float(os.environ.get("TEST_TIMEOUT_MULTIPLIER", "1"))
        self.assertGreater(got["hold_ms"], 1e3 * sum(HOLDS) / len(HOLDS) - slack)
        self.assertLess(got["hold_ms"], 1e3 * sum(HOLDS) / len(HOLDS) + 3 * slack)
        # Nothing was read: what was written is still there at the close.
        self.assertGreater(got["unsent_close_kib"], 16)
        self.assertGreaterEqual(got["sendq_kib"], got["unsent_close_kib"])

    def test_a_connection_written_to_before_the_watch_is_left_out(self):
        ls = listener()
        port = ls.getsockname()[1]
        c = reader(port)
        s = ls.accept()[0]
        s.setblocking(False)
        s.send(b"x" * 65536)
        try:
            with sockdiag.Holds(port, period=0.001) as h:
                time.sleep(0.02)
                s.close()
                time.sleep(0.02)
        finally:
            c.close()
            ls.close()
        self.assertEqual((h.figures()["holds"], h.figures()["hold_ms"]), (0, None))

    def test_a_listener_is_found_on_loopback_or_every_address_alone(self):
        bound = socket.socket()
        bound.bind(("127.0.0.1", 0))
        elsewhere = socket.socket()
        elsewhere.bind(("127.0.0.2", 0))
        elsewhere.listen(1)
        # A connection on the port is no listener.
        ls = listener()
        c = reader(ls.getsockname()[1])
        anywhere = socket.socket()
        anywhere.bind(("0.0.0.0", 0))
        anywhere.listen(1)
        try:
            self.assertIs(sockdiag.listens(bound.getsockname()[1]), False, "bound, not listening")
            self.assertIs(sockdiag.listens(elsewhere.getsockname()[1]), False, "another address")
            self.assertIs(sockdiag.listens(anywhere.getsockname()[1]), True)
            port = ls.getsockname()[1]
            self.assertIs(sockdiag.listens(port), True)
            ls.close()
            self.assertIs(sockdiag.listens(port), False, "its connection is left, its listener gone")
        finally:
            for s in (bound, elsewhere, c, anywhere):
                s.close()

    def test_the_filter_keeps_the_port_alone(self):
        self.assertEqual(len(sockdiag.port_filter(8080)), 16)
        req = sockdiag.request(8080)
        self.assertEqual(len(req), sockdiag.NLMSGHDR.unpack_from(req)[0])


if __name__ == "__main__":
    unittest.main()
