"""One server on a port with its log in a file: started, stopped with
Ctrl+C as a terminal sends it, and checked to have ended as it should.
The log is the server's own file, or, piped, a file this script writes
what the server sends down a pipe to: the pages of a file are charged to
the memory group of the task that writes them, and a server whose page
cache is capped would otherwise hold its log's dirty pages in its cap."""

import fcntl
import os
import signal
import subprocess
import threading
import time

from .cgroups import release_cgroup
from .procfs import listening, session_members
from .procs import forget, free_port, kill_session, session_alive, spawn
from .sockdiag import listens

CTRL_C_TEXT = "您按下了Ctrl+C终止了Web服务器"
# A piped log's pipe: room for a second or more of a logging server's
# lines while the copying thread is not running.
PIPE_BYTES = 1 << 20
# How often the copy of a piped log looks at its pipe: a server logging
# 10 MB a second fills a tenth of the pipe in that time.
COPY_EVERY_S = 0.01


class Server:
    """One running server (or reference server) with its log file."""

    def __init__(self, name, argv, stop_as, cwd, log_dir, cpus, prepare=None, env=None, piped=False):
        self.name = name
        self.piped = piped
        self.copier = None
        self.env = env
        self.prepare = prepare
        self.argv = argv
        self.stop_as = stop_as
        self.cwd = cwd
        self.cpus = cpus
        self.log_path = os.path.join(log_dir, name + ".log")
        self.proc = None
        self.port = None

    def start(self, port):
        self.port = port
        if self.prepare:
            self.prepare(port)
        argv = [a.replace("{port}", str(port)) for a in self.argv]
        self.log = open(self.log_path, "wb")
        self.proc = spawn(argv, self.cpus, cwd=self.cwd, stdout=subprocess.PIPE if self.piped else self.log,
                          stderr=subprocess.STDOUT, account=True,
                          env=dict(os.environ, **self.env) if self.env else None)
        if self.piped:
            try:
                fcntl.fcntl(self.proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, PIPE_BYTES)
            except OSError:
                pass
            self.copier = threading.Thread(target=copy_out, args=(self.proc.stdout.fileno(), self.log.fileno()),
                                           daemon=True)
            self.copier.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return "ended at start with status %s: %s" % (self.proc.returncode, self.last_log_line())
            if listening_on(port):
                return None
            time.sleep(0.01)
        return "did not listen on port %d within 10 s" % port

    def last_log_line(self):
        try:
            with open(self.log_path, "rb") as f:
                text = f.read()[-400:].decode("utf-8", "replace").strip().splitlines()
            return text[-1] if text else "(no output)"
        except OSError:
            return "(no log)"

    def log_text(self, tail=65536):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(max(0, size - tail))
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        """Ctrl+C as the terminal sends it, to the whole process group;
        returns a note when the server did not end as it should."""
        notes = []
        sid = self.proc.pid
        kill_session(sid, signal.SIGINT)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            notes.append("did not end within 5 s of Ctrl+C (killed)")
            kill_session(sid, signal.SIGKILL)
            self.proc.wait()
        rc = self.proc.returncode
        # Children may take a moment to follow the leader.
        deadline = time.monotonic() + 2
        while session_alive(sid) and time.monotonic() < deadline:
            time.sleep(0.02)
        left = [m.pid for m in session_members(sid) if m.state != "Z"]
        if left:
            notes.append("left %d process%s running after Ctrl+C (killed)" % (len(left), "es" if len(left) > 1 else ""))
            kill_session(sid, signal.SIGKILL)
        forget(sid)
        release_cgroup(sid)
        if self.copier is not None:
            # Every writer of the pipe has ended: the copy ends at its end.
            self.copier.join(timeout=5)
            self.proc.stdout.close()
        self.log.close()
        if not notes:
            if self.stop_as == "signal" and rc != -signal.SIGINT:
                notes.append("ended with %s, expected the end by SIGINT" % describe_status(rc))
            elif self.stop_as == "message":
                if rc != 0:
                    notes.append("ended with %s, expected exit status 0" % describe_status(rc))
                elif CTRL_C_TEXT not in self.log_text():
                    notes.append("exit status 0 but no Ctrl+C message in its log")
        return notes


def listening_on(port):
    """Whether the server listens on port: from the kernel's socket
    diagnostics, or from /proc/net/tcp where they are refused."""
    answer = listens(port)
    return listening(port) if answer is None else answer


def copy_out(src, dst):
    """Copies what comes down the pipe src to the file dst until its end.
    It looks at the pipe every COPY_EVERY_S instead of waiting in a read: a
    write to a pipe with a reader waiting wakes that reader, a cost a
    server that writes a line at a time would pay on every line."""
    os.set_blocking(src, False)
    while True:
        try:
            chunk = os.read(src, PIPE_BYTES)
        except BlockingIOError:
            time.sleep(COPY_EVERY_S)
            continue
        except OSError:
            return
        if not chunk:
            return
        while chunk:
            chunk = chunk[os.write(dst, chunk):]


def describe_status(rc):
    if rc is None:
        return "no status"
    if rc < 0:
        try:
            return "signal %s" % signal.Signals(-rc).name
        except ValueError:
            return "signal %d" % -rc
    return "exit status %d" % rc


def start_row(plan, placement, log_dir, results, piped=False):
    """Starts a row's server, its log piped or not (see the module's
    text); returns it, or None when it did not start (noted in results,
    and counted as a bad run)."""
    def make():
        return Server("%s-%s" % (plan.family, plan.model), plan.argv, plan.stop_as, plan.cwd, log_dir,
                      set(placement.server_cpus), plan.prepare, plan.env, piped)
    server = make()
    why = server.start(free_port())
    if why is not None:
        # A port taken between choosing it and binding it: try once more.
        server.stop()
        server = make()
        why = server.start(free_port())
    if why is None:
        return server
    server.stop()
    results.note(plan.family, "%s: %s (log %s)" % (plan.model, why, server.log_path))
    results.lack(plan.family, plan.model, "did not start")
    results.bad += 1
    return None


def stop_row(plan, server, results):
    """Stops a row's server and notes how it ended."""
    notes = server.stop()
    for n in notes:
        results.note(plan.family, "%s: %s (log %s)" % (plan.model, n, server.log_path))
        results.bad += 1
    results.stops[(plan.family, plan.model)] = "; ".join(notes) if notes else "ok"
