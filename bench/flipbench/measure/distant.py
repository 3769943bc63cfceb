"""The distant clients' runner: each row's server alone at one client, for
its unloaded latency, then at the family's clients, each waiting the
family's delay after connecting and before every request or message."""

from dataclasses import replace

from . import load
from .load import VISIT_OVERHEAD
from .runner import each_server


def seconds(config, params):
    """How long a row's one visit lasts: a session of delayed messages lasts
    tens of milliseconds, and one short visit would count few."""
    return max(config.duration, params["min_seconds"])


def estimate(config, plans, params):
    return len(plans) * (params["unloaded_seconds"] + seconds(config, params) + 0.2)


def steps(config, plans, params):
    return len(plans)


def measure(family, config, host, plans, params, results, progress, budget):
    """The rows of family: each a visit of params["clients"] clients that
    wait params["delay_ms"], made again while flagged and the budget
    allows, with the unloaded p50 of one client alone (unloaded_us)."""
    clients = params["clients"]

    def serve(plan, server):
        # The latency of one client alone, no delay: the bound's other term.
        alone = load.loadgen(config, host.placement, server.port, 1, plan.extra,
                             duration=params["unloaded_seconds"])
        delayed = replace(plan, extra=plan.extra + ["--delay", str(params["delay_ms"])])
        row = load.visit(config, host.placement, delayed, server, clients, duration=seconds(config, params))
        # Measured once: a client-bound or disturbed visit is made again
        # while the run's time for repeats allows.
        for _ in range(config.repeats):
            if not row["flag"] or not budget.repeat(seconds(config, params) + VISIT_OVERHEAD, family, 0):
                break
            row = load.visit(config, host.placement, delayed, server, clients, duration=seconds(config, params))
        row["unloaded_us"] = alone["latency_us"]["p50"]
        if row["errors_total"]:
            results.bad += 1
        return [row]

    results.rows += each_server(family, plans, host, results, progress, clients, serve)
