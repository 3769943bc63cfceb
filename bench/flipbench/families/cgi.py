"""The CGI family: one request per connection that starts a small CGI
program, the three brisko drivers against the iterative one."""

import os

from . import Family, RowPlan, built, wanted
from .. import servers
from .web import BRISKO_MODELS


def program_log(path):
    """The hooks of a row whose CGI program logs its own CPU time to path
    (benchcgi with BENCHCGI_CPU_LOG): the mean over the runs that ended
    during a visit is the visit's program_us, the share of each answer
    that is the program's, not the server's."""
    def before():
        try:
            return os.path.getsize(path)
        except OSError:
            return 0

    def after(start):
        try:
            with open(path, "rb") as f:
                f.seek(start)
                lines = f.read().split(b"\n")[:-1]
        except OSError:
            return {}
        runs = [int(x) for x in lines if x.isdigit()]
        return {"program_us": sum(runs) / len(runs), "program_runs": len(runs)} if runs else {}
    return before, after


def plan(run):
    a = run.args
    if run.cgi_response is None:
        run.note("cgi", "benchcgi is not built: the CGI rows are skipped")
        return []
    path = "/cgi-bin/benchcgi?" + servers.CGI_ARGS
    extra = ["--proto", "http10", "--path", path, "--response-file", run.cgi_response]
    todo = []
    for name, what, stop_as in BRISKO_MODELS:
        if wanted(run, name) and built(run, "cgi", name):
            log = os.path.join(run.log_dir, "cgi-%s.cpu" % name)
            before, after = program_log(log)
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
    Family("cgi", "brisko CGI, one request per connection starting a small CGI program", unit="req/s",
           models=[n for n, _, _ in BRISKO_MODELS], plan=plan, targets=targets),
]
