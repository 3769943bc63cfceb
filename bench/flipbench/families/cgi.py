"""The CGI family: one request per connection that starts a small CGI
program, the three brisko drivers against the iterative one."""

from ..base.records import CGI_ARGS, CpuLimit, Family, RowDecl, TargetDecl
from .web import BRISKO_MODELS

# Server CPU time per CGI request, the program's own run left out, that no
# driver may pass.
CGI_CPU_LIMIT_US = 400
# What the brisko drivers send before the program's own output: every
# answer must carry it (the document root writes the whole answer to
# compare with).
RESPONSE_HEAD = b"HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\n"


def rows(config, host):
    if host.site.cgi_response is None:
        return [], ["benchcgi is not built: the CGI rows are skipped"]
    load = ("--proto", "http10", "--path", "/cgi-bin/benchcgi?" + CGI_ARGS, "--response-file", "{cgi_response}")
    # The CGI program reports its own CPU time to the log its environment
    # names, so that the server's share of the CPU per answer can be told
    # apart (the cgi-program probe).
    return [RowDecl(name, "model", "brisko" if name != "brisko" else None, program=name, stop_as=stop_as, load=load,
                    cwd="site", env=(("BENCHCGI_CPU_LOG", "{log_dir}/cgi-{model}.cpu"),), probe="cgi-program")
            for name, what, stop_as in BRISKO_MODELS if config.wanted(name)], []


def targets(config, host):
    # brisko runs one program at a time; a thread per connection runs them
    # side by side, one a server CPU: 2.5 times needs three of them.
    return [TargetDecl("versus", "cgi", "briskothread", 64, "brisko", 2.5, "req/s", server_cpus=3)] + [
        TargetDecl("cpu_limit", "cgi", name, 64, params=CpuLimit(CGI_CPU_LIMIT_US, "program_us", "CGI program's own"))
        for name, _, _ in BRISKO_MODELS]


FAMILIES = [
    # Its targets at 64 clients rest on brisko, which serves one request at
    # a time on one CPU.
    Family("cgi", "brisko CGI, one request per connection starting a small CGI program", unit="req/s",
           models=tuple(n for n, _, _ in BRISKO_MODELS), programs=tuple(n for n, _, _ in BRISKO_MODELS) + ("benchcgi",),
           rows=rows, targets=targets, twice_at=(64,)),
]
