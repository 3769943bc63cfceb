"""The capacity runner: for each row's server, the highest offered rate, in
open loop, at which its p99 stays within the goal and nearly every request
is answered, found by the search in search.py from a closed-loop probe."""

import time

from . import load
from .runner import each_server
from .search import Goal, search


def estimate(config, plans, params):
    return len(plans) * (config.capacity_budget + params["probe_seconds"] + 1.5)


def steps(config, plans, params):
    return len(plans)


def measure(family, config, host, plans, params, results, progress, budget):
    """One row per server (rate: its capacity, or 0 when no rate met the
    goal), and every rate tried in results.points[family]."""
    goal = Goal(p99_us=config.slo * 1000)
    conns = params["conns"]
    points = results.points.setdefault(family, [])

    def serve(plan, server):
        t0 = time.monotonic()
        closed = load.loadgen(config, host.placement, server.port, 64, plan.extra,
                              duration=params["probe_seconds"])

        def offer(rate):
            # A p99 needs samples: a low rate runs longer, up to four times
            # the usual duration.
            seconds = min(max(config.duration, params["min_samples"] / rate), 4 * config.duration)
            r = load.loadgen(config, host.placement, server.port, conns, plan.extra + ["--rate", "%.3f" % rate],
                             duration=seconds)
            return {"p50_us": r["latency_us"]["p50"], "p99_us": r["latency_us"]["p99"],
                    "answered_share": r["answered_share"], "errors_total": r["errors_total"],
                    "late": r["late"], "offered": r["offered"], "rate": r["req_per_s"]}
        # The open loop offers whole exchanges (toggle: sessions), so the
        # closed loop's exchanges per second set the scale.
        start = max(closed["conn_per_s"] / 4, 50.0)
        c = search(offer, start, goal, config.capacity_budget)
        at = next((p.figures for p in c.points if p.rate == c.rate), None)
        for p in c.points:
            points.append(dict(model=plan.model, offered_rate=p.rate, met=int(p.met), **p.figures))
        return [{
            "family": family, "model": plan.model, "kind": plan.kind, "reference": plan.ref,
            "level": conns, "concurrency": conns, "proto": closed["proto"], "mode": "open", "pace": "open",
            "rate": c.rate or 0.0, "p50_us": at["p50_us"] if at else None, "p99_us": at["p99_us"] if at else None,
            "answered_share": at["answered_share"] if at else None, "errors_total": at["errors_total"] if at else 0,
            "closed_rate": closed["conn_per_s"], "tries": len(c.points), "search_stop": c.stopped,
            "seconds": time.monotonic() - t0, "loadgen_cpus": closed["cpus"], "loadgen_threads": closed["threads"]}]

    results.rows += each_server(family, plans, host, results, progress, conns, serve)
