"""The CGI family: one request per connection that starts a small CGI
program, the three brisko drivers against the iterative one."""

import os
import resource

from . import Family, RowPlan, built, wanted
from .. import servers
from .web import BRISKO_MODELS

# Starts of the CGI program alone, whose mean CPU time is taken off the
# drivers' server CPU per answer.
PROGRAM_RUNS = 200


def program_cpu_us(run, cgi):
    """The CPU time one run of the CGI program takes by itself, started on
    the server CPUs the way the servers start it (posix_spawn, so nothing of
    this script's own is counted): its exec, its work and its exit. The
    server's CPU per answer counts its reaped children, so this is the share
    of each CGI answer that is the program's, not the server's."""
    mine = os.sched_getaffinity(0)
    if run.server_cpus:
        os.sched_setaffinity(0, run.server_cpus)
    quiet = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
             (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    try:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        for _ in range(PROGRAM_RUNS):
            os.waitpid(os.posix_spawn(cgi, [cgi], {}, file_actions=quiet), 0)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
    finally:
        os.sched_setaffinity(0, mine)
    used = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    return used / PROGRAM_RUNS * 1e6


def plan(run):
    a = run.args
    if run.cgi_response is None:
        run.note("cgi", "benchcgi is not built: the CGI rows are skipped")
        return []
    run.cgi_program_us = program_cpu_us(run, os.path.join(a.bin, "benchcgi"))
    path = "/cgi-bin/benchcgi?" + servers.CGI_ARGS
    extra = ["--proto", "http10", "--path", path, "--response-file", run.cgi_response]
    todo = []
    for name, what, stop_as in BRISKO_MODELS:
        if wanted(run, name) and built(run, "cgi", name):
            todo.append(RowPlan("cgi", name, "brisko" if name != "brisko" else None,
                             [os.path.join(a.bin, name), "{port}"], stop_as, extra, "model", cwd=run.site))
    return todo


# Server CPU time per CGI request, the program's own run left out, that no
# driver may pass.
CGI_CPU_LIMIT_US = 400


def targets(run, judge):
    judge.versus("cgi", "briskothread", 64, "brisko", 2.5, "req/s")
    program = getattr(run, "cgi_program_us", 0.0)
    for name, _, _ in BRISKO_MODELS:
        judge.cpu_limit("cgi", name, 64, CGI_CPU_LIMIT_US, program, "CGI program's own" if program else "")


FAMILIES = [
    Family("cgi", "brisko CGI, one request per connection starting a small CGI program", unit="req/s",
           models=[n for n, _, _ in BRISKO_MODELS], plan=plan, targets=targets),
]
