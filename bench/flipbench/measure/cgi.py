"""The CGI program's own CPU time, as the program reports it to its log: the
per-visit probe of a row whose CGI program is benchcgi, so that the server's
CPU per answer can be told apart from the program's."""

import os
import resource

from ..base.records import CGI_ARGS
from ..env.procs import on_cpus

# Runs of the CGI program alone before each visit, to time what it spends
# after its own report: its exit (about 30 ms in all).
EXIT_RUNS = 32


def program_exit_us(placement, cgi, log):
    """What one run of the CGI program costs after it has reported its own
    CPU time (the report's write and its exit, which the server's figure
    would otherwise carry): its whole CPU time, as the one who waits for it
    sees it, less what it reported, over EXIT_RUNS runs started on the
    server CPUs the way the servers start it (posix_spawn)."""
    env = dict(os.environ, BENCHCGI_CPU_LOG=log)
    try:
        os.unlink(log)
    except OSError:
        pass
    with on_cpus(placement.server_cpus):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        for _ in range(EXIT_RUNS):
            r, w = os.pipe()
            os.write(w, CGI_ARGS.encode() + b"\0")
            os.close(w)
            actions = [(os.POSIX_SPAWN_DUP2, r, 0), (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
            try:
                os.waitpid(os.posix_spawn(cgi, [cgi], env, file_actions=actions), 0)
            finally:
                os.close(r)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    whole = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    reported = program_runs(log, 0)
    if len(reported) != EXIT_RUNS:
        return None
    return max(0.0, whole * 1e6 - sum(reported)) / EXIT_RUNS


def program_runs(path, start):
    """The CPU times (µs) that runs of the program appended to path after
    offset start; a line still being written is left out."""
    try:
        with open(path, "rb") as f:
            f.seek(start)
            lines = f.read().split(b"\n")[:-1]
    except OSError:
        return []
    return [int(x) for x in lines if x.isdigit()]


def program_log(placement, cgi, path):
    """The hooks of a row whose CGI program reports its own CPU time to
    path (benchcgi with BENCHCGI_CPU_LOG in the server's environment): a
    visit's program_us is what the runs that ended during it reported,
    under the visit's load, plus what each spends after its report, timed
    alone just before the visit, over the answers of the visit. That is
    the share of the server's CPU per answer (cpu_us) that is the
    program's; a run for a request whose client had gone at the end counts
    with the rest, as its CPU time counts in cpu_us."""
    def before():
        try:
            size = os.path.getsize(path)
        except OSError:
            size = 0
        return size, program_exit_us(placement, cgi, path + ".alone")

    def after(mark, row):
        start, exit_us = mark
        runs = program_runs(path, start)
        if not runs or exit_us is None or not row.get("requests_all"):
            return {}
        return {"program_us": (sum(runs) + len(runs) * exit_us) / row["requests_all"],
                "program_exit_us": exit_us, "program_runs": len(runs)}
    return before, after


def hooks(config, host, plan):
    """The before and after hooks of a visit to plan's server (see
    program_log); the program's log is the one its environment names."""
    return program_log(host.placement, os.path.join(config.bin, "benchcgi"), plan.env["BENCHCGI_CPU_LOG"])
