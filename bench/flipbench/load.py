"""One visit of the load generator to a running server: its figures as a
row of the results, with the server's peaks sampled while it ran."""

import json
import os
import subprocess

from .procs import Sampler, finish, spawn
from .units import cpu_list


def loadgen(run, port, conns, extra, count=None, duration=None):
    """One load generator run of --duration seconds (or of duration, with
    a fifth of it as warm-up), or of count requests in all when count is
    given; returns its JSON figures."""
    a = run.args
    seconds, warmup = (duration, duration / 5) if duration else (a.duration, a.warmup)
    argv = [os.path.join(a.bin, "loadgen"), "--port", str(port), "--conns", str(conns)]
    argv += ["--count", str(count)] if count else ["--duration", str(seconds), "--warmup", str(warmup)]
    argv += ["--timeout", str(a.timeout), "--json"] + extra
    p = spawn(argv, run.loadgen_cpus, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # A counted run gets a generous bound: even a slow server does
    # thousands of requests per second.
    out, err = finish(p, (count / 500 if count else seconds) + a.timeout + 30)
    if p.returncode != 0:
        raise RuntimeError("load generator failed: " + err.decode("utf-8", "replace").strip())
    return json.loads(out.decode().strip().splitlines()[-1])


def visit(run, spec, server, level, duration=None):
    """Drives server at level clients once; returns the row."""
    with Sampler(server.proc.pid) as s:
        r = loadgen(run, server.port, level, spec.extra, duration=duration)
    row = {
        "family": spec.family, "model": spec.model, "kind": spec.kind, "reference": spec.ref,
        "concurrency": level, "proto": r["proto"], "mode": r["mode"],
        "server_cpus": cpu_list(run.server_cpus) if run.server_cpus else "any",
        "loadgen_cpus": r["cpus"], "loadgen_threads": r["threads"],
        "seconds": r["seconds"], "requests": r["requests"], "rate": r["req_per_s"],
        "conn_rate": r["conn_per_s"], "bytes_out": r["bytes_out"], "bytes_in": r["bytes_in"],
        "errors_total": r["errors_total"], "unserved": r["unserved"],
        "loadgen_busy": r["loadgen_busy"], "pace": r["pace"], "delay_ms": r["delay_ms"],
        "offered_rate": r["offered_rate"], "offered": r["offered"], "late": r["late"],
        "unstarted": r["unstarted"], "answered_share": r["answered_share"],
        "peak_rss_kib": s.peak["rss_kib"], "peak_threads": s.peak["threads"],
        "peak_procs": s.peak["procs"], "peak_fds": s.peak["fds"],
    }
    for key, value in r["latency_us"].items():
        row[key + "_us"] = value
    for key, value in r["errors"].items():
        row["err_" + key] = value
    return row
