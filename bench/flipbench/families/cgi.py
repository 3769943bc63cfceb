"""The CGI family: one request per connection that starts a small CGI
program, the three brisko drivers against the iterative one."""

import os

from . import Family, RowPlan, built, wanted
from .. import servers
from .web import BRISKO_MODELS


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
            todo.append(RowPlan("cgi", name, "brisko" if name != "brisko" else None,
                             [os.path.join(a.bin, name), "{port}"], stop_as, extra, "model", cwd=run.site))
    return todo


# Server CPU time per CGI request, the program's own start included, that
# no driver may pass.
CGI_CPU_LIMIT_US = 400


def targets(run, judge):
    judge.versus("cgi", "briskothread", 64, "brisko", 2.5, "req/s")
    for name, _, _ in BRISKO_MODELS:
        judge.cpu_limit("cgi", name, 64, CGI_CPU_LIMIT_US)


FAMILIES = [
    Family("cgi", "brisko CGI, one request per connection starting a small CGI program", unit="req/s",
           models=[n for n, _, _ in BRISKO_MODELS], plan=plan, targets=targets),
]
