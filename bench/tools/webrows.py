"""The web family's rows as the comparison starts them, for the tools beside
the package: each server's command line, the load generator's request for
it, the peers' configurations and the document root with the comparison's
page, all from the package itself (families/web.py, env/rows.py,
env/peers.py, env/site.py), so that a tool measures the servers as a run
of ./compare does. Ports come from the comparison's own picker, below the
range that outgoing connections take."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, BENCH)

from flipbench import cli  # noqa: E402
from flipbench.base.records import Host, Placement, Results  # noqa: E402
from flipbench.env import peers, rows, site  # noqa: E402
from flipbench.env.procfs import cpu_seconds, listening, read_stat  # noqa: E402
from flipbench.env.procs import free_port  # noqa: E402
from flipbench.families import web  # noqa: E402

FAMILY = web.FAMILIES[0]
MODELS = ("brisko", "briskofork", "briskothread", "filehaven")
PEERS = ("nginx-1w", "nginx-4w", "lighttpd", "busybox")


class WebRows:
    """The web rows of the servers named, for a bin directory and a page of
    file_size bytes; a context that makes the document root and a work
    directory and removes both at the end. rows: model -> RowPlan; missing:
    [(model, why)] of the servers asked for that this machine cannot run."""

    def __init__(self, bindir, names, file_size=1024):
        self.bindir = os.path.abspath(bindir)
        self.names = list(names)
        self.file_size = file_size
        self.rows, self.missing = {}, []

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="flipworks-tool-")
        config = cli.parse(["--bin", self.bindir, "--out", self.work, "--families", "web", "--models",
                            ",".join(self.names), "--file-size", str(self.file_size)])
        self.config = config
        docs = site.make(config, self.work)
        self.host = Host(Placement(frozenset(), frozenset(), tuple(sorted(os.sched_getaffinity(0))), "tool"),
                         peers.find(), frozenset(n for n in MODELS if os.path.exists(os.path.join(self.bindir, n))),
                         docs, self.work, self.work, {})
        results = Results()
        decls, notes = FAMILY.rows(config, self.host)
        self.rows = {p.model: p for p in rows.plans(FAMILY, decls, config, self.host, results)}
        for name in self.names:
            if name not in self.rows:
                why = dict(results.missing.get(FAMILY.name, [])).get(name) or FAMILY.absent(name, self.host) or \
                    "not a web row (known: %s)" % ", ".join(MODELS + PEERS)
                self.missing.append((name, why))
        self.notes = notes
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.host.site.root, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)

    def argv(self, name, port):
        """The server's command line on port, its configuration written."""
        plan = self.rows[name]
        if plan.prepare:
            plan.prepare(port)
        return [a.replace("{port}", str(port)) for a in plan.argv]

    def loadgen(self, name, port, conns, count, cpus):
        """The load generator's command line: count requests of conns
        clients, the comparison's request for this server, on cpus."""
        return (["taskset", "-c", cpus, os.path.join(self.bindir, "loadgen"), "--port", str(port), "--conns",
                 str(conns), "--count", str(count), "--no-pin", "--json"] + list(self.rows[name].extra))


def wait_listening(port, proc, name, seconds=20):
    deadline = time.monotonic() + seconds
    while not listening(port):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("%s does not listen on port %d" % (name, port))
        time.sleep(0.02)


def stop(proc, pid=None, seconds=20):
    """Ends a server started in a session of its own: Ctrl+C to pid (the
    server itself, under a meter that must see it exit) or to its whole
    session, then SIGKILL to the session after seconds."""
    try:
        if pid is not None:
            os.kill(pid, signal.SIGINT)
        else:
            os.killpg(proc.pid, signal.SIGINT)
        proc.wait(timeout=seconds)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        pass
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def process_cpu(pid):
    """User and system seconds of pid, its threads and the children it
    waited for; None once it has gone."""
    s = read_stat(pid)
    if s is None:
        return None
    return cpu_seconds(s._replace(stime=0, cstime=0)), cpu_seconds(s._replace(utime=0, cutime=0))
