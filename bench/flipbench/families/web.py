"""The web family: one request per connection for the same small file, the
brisko drivers and filehaven beside nginx and busybox httpd."""

import os

from . import Family, RowPlan, built, wanted
from .. import probes, servers
from ..units import human_rate

BRISKO_MODELS = [
    ("brisko", "iterative", "message"),
    # The parent of briskofork has no handler: it ends by the signal, and
    # only children serving a request at that moment print the message.
    ("briskofork", "process per connection", "signal"),
    ("briskothread", "thread per connection", "message"),
]


def plan(run):
    a = run.args
    todo = []
    page = "/bench.html"
    http10 = ["--proto", "http10", "--path", page, "--body-file", run.page_path]
    http11 = ["--proto", "http11", "--path", page, "--body-file", run.page_path]
    refs = []
    if run.nginx and wanted(run, "nginx-1w"):
        refs.append(("nginx-1w", servers.nginx_server(run, 1), http10 + ["--line-ends", "crlf"], "any"))
    if run.nginx and wanted(run, "nginx-4w"):
        refs.append(("nginx-4w", servers.nginx_server(run, 4), http11 + ["--line-ends", "crlf"], "any"))
    if run.lighttpd and wanted(run, "lighttpd"):
        refs.append(("lighttpd", servers.lighttpd_server(run), http10 + ["--line-ends", "crlf"], "any"))
    if run.busybox and wanted(run, "busybox"):
        refs.append(("busybox", servers.busybox_server(run), http10, "any"))
    for name, (argv, prepare), extra, stop_as in refs:
        todo.append(RowPlan("web", name, None, argv, stop_as, extra, "reference", prepare=prepare))
    fork_ref = "busybox" if run.busybox else "nginx-1w"
    for name, what, stop_as in BRISKO_MODELS:
        if wanted(run, name) and built(run, "web", name):
            ref = fork_ref if name == "briskofork" else "nginx-1w"
            todo.append(RowPlan("web", name, ref, [os.path.join(a.bin, name), "{port}"], stop_as,
                             http10 + ["--line-ends", "crlf"], "model", cwd=run.site))
    if wanted(run, "filehaven") and built(run, "web", "filehaven"):
        todo.append(RowPlan("web", "filehaven", "nginx-4w", [os.path.join(a.bin, "filehaven"), "{port}", run.site],
                         "message", http11 + ["--line-ends", "lf"], "model"))
    if not run.nginx:
        run.note("web", "nginx is not installed (apt-get install nginx): its reference rows are skipped")
    if not run.lighttpd:
        run.note("web", "lighttpd is not installed (apt-get install lighttpd): its reference row is skipped")
    if not run.busybox:
        run.note("web", "busybox is not installed (apt-get install busybox): the fork model is "
                 "compared with nginx-1w instead")
    return todo


def memory(run):
    a = run.args
    if "web" not in a.families:
        return []

    def ready(name):
        return wanted(run, name) and os.path.exists(os.path.join(a.bin, name))
    jobs = []
    if ready("briskothread"):
        jobs.append(("briskothread", lambda: probes.idle_memory(
            run, "briskothread", [os.path.join(a.bin, "briskothread"), "{port}"], "message", run.site)))
    if ready("filehaven"):
        jobs.append(("filehaven", lambda: probes.filehaven_memory(run)))
    return jobs


def targets(run, judge):
    judge.versus("web", "briskothread", 64, "nginx-1w", 1.3, "req/s")
    judge.cpu_versus("web", "briskothread", 64, "brisko", 1.5)
    judge.versus("web", "filehaven", 64, "nginx-4w", 1.0, "req/s")
    judge.versus("web", "brisko", 1, "nginx-1w", 1.0, "req/s")
    judge.versus("web", "briskofork", 64, "busybox", 1.0, "req/s")
    for key, name in (("fork_us", "fork() alone"), ("fork_exit_wait_us", "fork+exit+wait")):
        what = "briskofork, 64 clients ≥ 0.8 × what %s allows" % name
        r, why = judge.rate_row("web", "briskofork", 64)
        if why is None and run.limits is None:
            why = run.limits_why
        if why:
            judge.add("web", what, 0.8, why=why)
            continue
        us = run.limits[key]["mean"]
        by_round = run.limits[key].get("by_round")
        kw = judge.limit_spread(r, by_round) if by_round else judge.rate_spread(r, 1e6 / us)
        if not kw["flag"] and run.limits.get("flag"):
            kw["flag"] = "the limits (modelcost) %s: %s" % (run.limits["flag"], run.limits["flag_why"])
        judge.add("web", what, 0.8, r["rate"], "%s req/s" % human_rate(r["rate"]), 1e6 / us,
                  "1/%.1f µs = %s/s" % (us, human_rate(1e6 / us)), fault=judge.errors(r), **kw)
    judge.idle_memory("briskothread", "web")
    what = "filehaven, RSS flat over 100,000 requests"
    m = run.memory.get("filehaven")
    if m is None:
        judge.add("web", what, 1.0, why=judge.absent("web", "filehaven"), at_most=True)
    elif "why" in m:
        judge.add("web", what, 1.0, why=m["why"], at_most=True)
    else:
        judge.add("web", what, 1.0, m["rss_then_kib"],
                  "%d KiB at %dk" % (m["rss_then_kib"], m["requests_then"] // 1000), m["rss_first_kib"],
                  "%d KiB at %dk" % (m["rss_first_kib"], m["requests_first"] // 1000),
                  fault="%d errors" % m["errors"] if m["errors"] else None, at_most=True)


FAMILIES = [
    Family("web", "web servers, one request per connection for the same {file_size}-byte file", unit="req/s",
           models=[n for n, _, _ in BRISKO_MODELS] + ["filehaven", "nginx-1w", "nginx-4w", "lighttpd", "busybox"],
           programs=[n for n, _, _ in BRISKO_MODELS] + ["filehaven"],
           plan=plan, memory=memory, targets=targets),
]
