"""CPU time of a server's session, and the processor's counters on it:
children that nobody waits for count too, where the machine gives the run
a control group and has counters; a server's log piped through this
script keeps all it wrote."""

import os
import shutil
import sys
import tempfile
import time
import unittest

from flipbench.env import cgroups, counters, procs, servers

# Ignores SIGCHLD (the kernel then reaps its children, as busy servers
# that fork per connection do), starts two children that each burn about
# 0.3 s of CPU, and stays until they are gone.
UNWAITED_CHILDREN = """
import os, signal, time
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
for _ in range(2):
    if os.fork() == 0:
        end = time.process_time() + 0.3
        while time.process_time() < end:
            pass
        os._exit(0)
time.sleep(1.5)
"""


# Listens on the port it is given, writes 3 MiB of lines before and after
# (more than its pipe holds: it blocks until they are copied), a child of
# its own writes one more, and Ctrl+C ends it with the message the stop
# looks for.
LOGGING_SERVER = """
import os, signal, socket, sys
def stop(*_):
    sys.stdout.write("last line\\n%s\\n" % sys.argv[2])
    sys.stdout.flush()
    os._exit(0)
signal.signal(signal.SIGINT, stop)
line = "x" * 99 + "\\n"
sys.stdout.write(line * 16384)
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
sys.stdout.write(line * 16384)
sys.stdout.flush()
if os.fork() == 0:
    sys.stdout.write("child\\n")
    sys.stdout.flush()
    os._exit(0)
signal.pause()
"""


class PipedLog(unittest.TestCase):
    def test_the_log_keeps_every_line_the_server_and_its_child_wrote(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        server = servers.Server("logging", [sys.executable, "-c", LOGGING_SERVER, "{port}", servers.CTRL_C_TEXT],
                                "message", None, d, None, piped=True)
        self.assertIsNone(server.start(procs.free_port()))
        deadline = time.monotonic() + 10
        while "child" not in server.log_text() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(server.stop(), [])
        with open(server.log_path) as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 2 * 16384 + 3)
        self.assertEqual(lines[-2:], ["last line", servers.CTRL_C_TEXT])
        self.assertIn("child", lines)


class SessionCpu(unittest.TestCase):
    def test_children_reaped_by_the_kernel_are_counted(self):
        if cgroups.cgroups_possible() is False:
            self.skipTest("no writable control group for CPU time on this machine")
        p = procs.spawn([sys.executable, "-c", UNWAITED_CHILDREN], None, account=True)
        try:
            self.assertIn(p.pid, cgroups.CGROUP_OF_SESSION)
            time.sleep(1.2)
            self.assertGreaterEqual(procs.session_cpu(p.pid), 0.5)
        finally:
            p.wait()
            cgroups.release_cgroup(p.pid)
            procs.forget(p.pid)
        self.assertNotIn(p.pid, cgroups.CGROUP_OF_SESSION)
        cgroups.remove_run_cgroup()
        self.assertFalse(os.path.exists(cgroups.run_cgroup_dir() or "/nonexistent"))


if __name__ == "__main__":
    unittest.main()


class Counters(unittest.TestCase):
    def test_children_started_after_the_exec_are_counted(self):
        if not counters.available():
            self.skipTest("no processor counters here: " + counters.why_missing())
        before = len(os.listdir("/proc/self/fd"))
        p = procs.spawn([sys.executable, "-c", UNWAITED_CHILDREN], None, count=True)
        try:
            self.assertIsNotNone(p.counters)
            p.wait()
            cycles, instructions = counters.read(p.counters)
        finally:
            counters.close(p.counters)
            procs.forget(p.pid)
        # Two children of 0.3 s of CPU each, at no less than 0.5 GHz.
        self.assertGreater(cycles, 0.5 * 0.5e9)
        self.assertGreater(instructions, 1e8)
        self.assertEqual(len(os.listdir("/proc/self/fd")), before, "the counters and the pipes are closed")
