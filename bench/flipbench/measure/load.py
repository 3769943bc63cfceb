"""One visit of the load generator to a running server: its figures as a
row of the results, with the server's peaks sampled while it ran, the
server's CPU time per answer and the interference seen meanwhile."""

import contextlib
import json
import os
import subprocess

from . import interference
from ..base import rules
from ..base.units import cpu_list
from ..env.procfs import own_cpu
from ..env.procs import exited, finish, session_cpu, spawn
from ..env.sampler import Sampler
from ..env.sockdiag import Holds


# What a visit costs besides its load: the generator's start and exit and
# the snapshots around it (0.014-0.017 s on average in default runs on 4
# and 15 CPUs, the exit seen the moment it comes).
VISIT_OVERHEAD = 0.02


def timing(config, duration=None, warmup=None, timeout=None):
    """The seconds of load, of warm-up and of one request's time-out of a
    visit: the command line's, or duration with a fifth of it as warm-up."""
    if duration:
        return duration, warmup if warmup is not None else duration / 5, timeout or config.timeout
    return config.duration, warmup if warmup is not None else config.warmup, timeout or config.timeout


def loadgen_argv(config, port, conns, extra, count=None, duration=None, warmup=None, timeout=None):
    """The load generator's command line: duration seconds of load (see
    timing), or count requests in all."""
    seconds, warmup, timeout = timing(config, duration, warmup, timeout)
    argv = [os.path.join(config.bin, "loadgen"), "--port", str(port), "--conns", str(conns)]
    argv += ["--count", str(count)] if count else ["--duration", str(seconds), "--warmup", str(warmup)]
    argv += ["--timeout", str(timeout), "--json"] + list(extra)
    return argv


def loadgen_result(config, p, count=None, duration=None, timeout=None):
    """Waits for the load generator and returns its JSON figures."""
    # A counted run gets a generous bound: even a slow server does
    # thousands of requests per second.
    seconds, _, timeout = timing(config, duration, timeout=timeout)
    out, err = finish(p, (count / 500 if count else seconds) + timeout + 30)
    if p.returncode != 0:
        raise RuntimeError("load generator failed: " + err.decode("utf-8", "replace").strip())
    return json.loads(out.decode().strip().splitlines()[-1])


def loadgen(config, placement, port, conns, extra, count=None, duration=None):
    """One load generator run (see loadgen_argv); returns its JSON
    figures."""
    p = spawn(loadgen_argv(config, port, conns, extra, count, duration), placement.loadgen_cpus,
              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return loadgen_result(config, p, count, duration)


class Window:
    """The window of a visit: a snapshot as the generator starts and the
    last one while it still ran. It covers the warm-up too, so that a
    short or starved visit still has a window; the CPU time per answer is a
    rate over a rate and so hardly moves with it."""

    def __init__(self, server_sid, loadgen_pid):
        self.server_sid = server_sid
        self.loadgen_pid = loadgen_pid
        self.first = interference.snapshot(server_sid, loadgen_pid)
        self.last = None

    def tick(self):
        s = interference.snapshot(self.server_sid, self.loadgen_pid)
        if s is None:
            return
        if self.first is None:
            self.first = s
        else:
            self.last = s

    def close(self, p, seconds):
        """Waits up to seconds for the generator to exit, without reaping
        it, and closes the window with a snapshot of the exited generator,
        so that the window spans the whole visit even when the sampler's
        thread was starved (it runs on the generator's CPUs). The threads'
        waits, gone with the threads, are the last sample's."""
        if not exited(p, seconds):
            return
        if self.first is None:
            return
        end = interference.snapshot(self.server_sid, self.loadgen_pid, ended=True)
        if end is None:
            return
        if self.last is not None:
            end["waits"], end["waits_t"] = self.last["waits"], self.last["t"]
        self.last = end


def visit(config, placement, plan, server, level, duration=None):
    """Drives server once at level (for the level's duration or the
    command line's, or duration); returns the row."""
    shape = plan.visit_at(level)
    seconds, warmup, timeout = timing(config, duration or shape.duration, shape.warmup, shape.timeout)
    mark = plan.before_visit() if plan.before_visit else None
    # The server is idle between visits, so its CPU time from just before
    # the generator starts to just after it has gone is the work of every
    # answer it gave, warm-up included: the sampler's window also spans the
    # generator's start and exit, when the server has nothing to do.
    cpu_before, own_before = session_cpu(server.proc.pid), own_cpu(server.proc.pid)
    # Watched from before the first connection, so that every hold's start
    # is seen.
    holds = Holds(server.port) if "holds" in plan.sample else None
    with holds or contextlib.nullcontext():
        p = spawn(loadgen_argv(config, server.port, shape.conns, list(plan.extra) + list(shape.extra),
                               duration=seconds, warmup=warmup, timeout=timeout), placement.loadgen_cpus,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        window = Window(server.proc.pid, p.pid)
        with Sampler(server.proc.pid, on_sample=window.tick, pss="pss" in plan.sample) as s:
            window.close(p, seconds + warmup + timeout + 5)
            r = loadgen_result(config, p, duration=seconds, timeout=timeout)
    cpu_used, own_after = session_cpu(server.proc.pid) - cpu_before, own_cpu(server.proc.pid)
    row = {
        "family": plan.family, "model": plan.model, "kind": plan.kind, "reference": plan.ref, "level": level,
        "concurrency": shape.conns, "proto": r["proto"], "mode": r["mode"],
        "server_cpus": cpu_list(placement.server_cpus) if placement.server_cpus else "any",
        "loadgen_cpus": r["cpus"], "loadgen_threads": r["threads"],
        "seconds": r["seconds"], "requests": r["requests"], "rate": r["req_per_s"],
        "requests_all": r["requests_all"],
        "conn_rate": r["conn_per_s"], "bytes_out": r["bytes_out"], "bytes_in": r["bytes_in"],
        "errors_total": r["errors_total"], "unserved": r["unserved"],
        "loadgen_busy": r["loadgen_busy"], "pace": r["pace"], "delay_ms": r["delay_ms"],
        "offered_rate": r["offered_rate"], "offered": r["offered"], "late": r["late"],
        "unstarted": r["unstarted"], "answered_share": r["answered_share"],
        "peak_rss_kib": s.peak["rss_kib"], "peak_threads": s.peak["threads"],
        "peak_procs": s.peak["procs"], "peak_fds": s.peak["fds"],
    }
    # The server's CPU time over all the answers it gave in that time.
    row["cpu_us"] = cpu_used / r["requests_all"] * 1e6 if r["requests_all"] > 0 else None
    # The server's first process alone, without the children it reaped
    # (briskofork's connections, the CGI programs).
    row["own_cpu_us"] = (own_after - own_before) / r["requests_all"] * 1e6 \
        if r["requests_all"] > 0 and None not in (own_before, own_after) else None
    if plan.after_visit:
        row.update(plan.after_visit(mark, row))
    for key, value in r["latency_us"].items():
        row[key + "_us"] = value
    for key, value in r.get("download_us", {}).items():
        row["download_%s_us" % key] = value
    row["loadgen_busy_max"] = r.get("loadgen_busy_max")
    if "pss" in plan.sample:
        row["peak_pss_kib"] = s.peak["pss_kib"]
    if holds:
        row.update(holds.figures() if holds.why is None else
                   {"hold_ms": None, "holds": 0, "unsent_close_kib": None, "sendq_kib": None})
    # Clients of two kinds: each group's own figures; a level may take the
    # fast clients' for the row's own.
    for group in ("fast", "slow"):
        g = r.get(group)
        if g and g["conns"] and r.get("slow", {}).get("conns"):
            row.update({"%s_conns" % group: g["conns"], "%s_rate" % group: g["req_per_s"],
                        "%s_p50_us" % group: g["latency_us"]["p50"], "%s_p99_us" % group: g["latency_us"]["p99"],
                        "%s_download_p50_us" % group: g["download_us"]["p50"]})
    if shape.group and r.get(shape.group, {}).get("conns"):
        g = r[shape.group]
        row["all_rate"] = row["rate"]
        row["rate"], row["requests"] = g["req_per_s"], g["requests"]
        for key, value in g["latency_us"].items():
            row[key + "_us"] = value
    for key, value in r["errors"].items():
        row["err_" + key] = value
    if "paths" in r:
        # Many paths: the mean body of an answer, and the answers by size.
        paths = r["paths"]
        row["mean_body"] = paths["body_bytes"] / r["requests"] if r["requests"] else None
        for name, c in paths["classes"].items():
            row["class_" + name] = c["requests"]
    f = None
    if window.first and window.last:
        f = interference.figures(window.first, window.last, set(placement.server_cpus), set(placement.loadgen_cpus),
                                 r["threads"])
    if f:
        row.update({k: f[k] for k in ("server_cpu", "foreign_server", "foreign_loadgen", "steal", "loadgen_wait")})
    # Every client paced: how late its timers were served says whether the
    # generator kept up.
    paced = (r.get("read_rate", 0) > 0 or r.get("send_pace_ms", 0) > 0) and r.get("slow_conns") == shape.conns
    lag = r.get("pace_lag_us", {}).get("p99") if paced else None
    row["pace_lag_p99_us"] = lag
    row["flag"], row["flag_why"] = interference.flag(f, r["loadgen_busy"], len(placement.loadgen_cpus),
                                                     len(placement.allowed_cpus), lag)
    if not row["flag"] and row.get("probe_flag"):
        # A probe found the visit unlike the others (a cache-resident set
        # that was not): repeated and left out as a disturbed one is.
        row["flag"], row["flag_why"] = row["probe_flag"], row.get("probe_flag_why", "")
    row["steal_only"] = interference.steal_alone(f, r["loadgen_busy"])
    if f is None:
        row["flag_why"] = rules.WINDOW_SHORT
    return row
