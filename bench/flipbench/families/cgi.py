"""The CGI family: one request per connection that starts a small CGI
program, the three brisko drivers against the iterative one."""

import os
import resource

from . import Family, RowPlan, built, wanted
from .. import servers
from .web import BRISKO_MODELS


# Runs of the CGI program alone before each visit, to time what it spends
# after its own report: its exit (about 30 ms in all).
EXIT_RUNS = 32


def program_exit_us(run, cgi, log):
    """What one run of the CGI program costs after it has reported its own
    CPU time (the report's write and its exit, which the server's figure
    would otherwise carry): its whole CPU time, as the one who waits for it
    sees it, less what it reported, over EXIT_RUNS runs started on the
    server CPUs the way the servers start it (posix_spawn)."""
    mine = os.sched_getaffinity(0)
    if run.server_cpus:
        os.sched_setaffinity(0, run.server_cpus)
    env = dict(os.environ, BENCHCGI_CPU_LOG=log)
    try:
        os.unlink(log)
    except OSError:
        pass
    try:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        for _ in range(EXIT_RUNS):
            r, w = os.pipe()
            os.write(w, servers.CGI_ARGS.encode() + b"\0")
            os.close(w)
            actions = [(os.POSIX_SPAWN_DUP2, r, 0), (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
            try:
                os.waitpid(os.posix_spawn(cgi, [cgi], env, file_actions=actions), 0)
            finally:
                os.close(r)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    finally:
        os.sched_setaffinity(0, mine)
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


def program_log(run, cgi, path):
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
        return size, program_exit_us(run, cgi, path + ".alone")

    def after(mark, row):
        start, exit_us = mark
        runs = program_runs(path, start)
        if not runs or exit_us is None or not row.get("requests_all"):
            return {}
        return {"program_us": (sum(runs) + len(runs) * exit_us) / row["requests_all"],
                "program_exit_us": exit_us, "program_runs": len(runs)}
    return before, after


def plan(run):
    a = run.args
    if run.cgi_response is None:
        run.note("cgi", "benchcgi is not built: the CGI rows are skipped")
        return []
    cgi = os.path.join(a.bin, "benchcgi")
    path = "/cgi-bin/benchcgi?" + servers.CGI_ARGS
    extra = ["--proto", "http10", "--path", path, "--response-file", run.cgi_response]
    todo = []
    for name, what, stop_as in BRISKO_MODELS:
        if wanted(run, name) and built(run, "cgi", name):
            log = os.path.join(run.log_dir, "cgi-%s.cpu" % name)
            before, after = program_log(run, cgi, log)
            todo.append(RowPlan("cgi", name, "brisko" if name != "brisko" else None,
                             [os.path.join(a.bin, name), "{port}"], stop_as, extra, "model", cwd=run.site,
                             env={"BENCHCGI_CPU_LOG": log}, before_visit=before, after_visit=after))
    return todo


# Server CPU time per CGI request, the program's own run left out, that no
# driver may pass.
CGI_CPU_LIMIT_US = 400


def targets(run, judge):
    judge.versus("cgi", "briskothread", 64, "brisko", 2.5, "req/s")
    for name, _, _ in BRISKO_MODELS:
        judge.cpu_limit("cgi", name, 64, CGI_CPU_LIMIT_US, "program_us", "CGI program's own")


FAMILIES = [
    # Its targets at 64 clients rest on brisko, which serves one request at
    # a time on one CPU.
    Family("cgi", "brisko CGI, one request per connection starting a small CGI program", unit="req/s",
           models=[n for n, _, _ in BRISKO_MODELS], programs=[n for n, _, _ in BRISKO_MODELS] + ["benchcgi"],
           plan=plan, targets=targets, twice_at=(64,)),
]
