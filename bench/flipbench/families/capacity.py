"""Capacity at a latency goal: for each web row and each toggle server (short
sessions), the highest offered rate, requests falling due whether or not the
server keeps up, at which the p99 stays within the goal (--slo) and at least
99.9 % of the due requests are answered right. The search is in
measure/search.py, its runner in measure/capacity.py; this module declares
the rows, the table and the curves of p50 and p99 against the offered
rate."""

import os

from ..base.figures import Figure, declare
from ..base.records import Column, Family, Plot
from ..base.units import human_rate, human_us
from . import toggle, web

# Connections the open loop may hold open at once: far more than any
# server here needs at its capacity, so the bound shows only as lateness.
CONNS = 128
# The runner's parameters: the connections, the requests each step of the
# search should measure, time allowing, and the closed-loop probe that
# gives the search its first rate.
PARAMS = {"conns": CONNS, "min_samples": 1000, "probe_seconds": 0.5}
# The points file's columns.
POINT_KEYS = ("model", "offered_rate", "met", "rate", "p50_us", "p99_us", "answered_share", "late", "offered",
              "errors_total")


def web_rows(config, host):
    return web.rows(config, host)[0], []


def toggle_rows(config, host):
    return toggle.rows(config, host, "toggle")[0], []


def derive(rows, config, host, name):
    """The family's note."""
    unit = "request" if name == "web-capacity" else "session of %d messages" % config.msgs
    return ["capacity: the highest offered rate (one %s falling due at a constant rate, at most %d connections "
            "open) with p99 ≤ %g ms from each request's due time and ≥ 99.9 %% answered right; doubling from a "
            "quarter of the closed-loop rate at 64 clients, then bisecting to 5 %%, at most %g s per server; every "
            "rate tried: %s" % (unit, CONNS, config.slo, config.capacity_budget,
                                os.path.join(host.out, "%s-points.csv" % name))]


def dash_or(fmt, key):
    return lambda r: fmt(r[key]) if r[key] is not None else "-"


COLUMNS = (
    Column("model", lambda r: r["model"], 13, left=True, sep="   ", key="model"),
    Column("capacity", lambda r: human_rate(r["rate"]) + "/s" if r["rate"] else "none", 10, key="rate"),
    Column("p50", dash_or(human_us, "p50_us"), 9, key="p50_us"),
    Column("p99", dash_or(human_us, "p99_us"), 9, key="p99_us"),
    Column("closed 64", lambda r: human_rate(r["closed_rate"]), 10, key="closed_rate"),
    Column("share", lambda r: "%.0f %%" % (100 * r["rate"] / r["closed_rate"]) if r["closed_rate"] else "-", 7),
    Column("tries", lambda r: "%d" % r["tries"], 6, key="tries"),
    Column("search", lambda r: r["search_stop"], sep="  ", key="search_stop"),
)


def charts(rows, config, points):
    """p50 (dashed) and p99 against the offered rate, one colour per
    model, with the goal: the hockey-stick curves."""
    if not rows:
        return []
    name = rows[0]["family"]
    data, plots = [], []
    for i, r in enumerate(rows):
        mine = sorted((p for p in points if p["model"] == r["model"] and p["answered_share"] > 0),
                      key=lambda p: p["offered_rate"])
        if not mine:
            continue
        dat = "%s-%s.dat" % (name, r["model"])
        data.append((dat, "# offered_rate p50_us p99_us\n" + "".join(
            "%.3f %.3f %.3f\n" % (p["offered_rate"], p["p50_us"], p["p99_us"]) for p in mine)))
        plots.append("'{dir}/%s' using 1:3 with linespoints lw 2 lc %d title '%s p99'" % (dat, i + 1, r["model"]))
        plots.append("'{dir}/%s' using 1:2 with lines dt 2 lc %d title '%s p50'" % (dat, i + 1, r["model"]))
    if not plots:
        return []
    plots.append("%g with lines dt 3 lc rgb 'black' title 'p99 goal'" % (config.slo * 1000))
    return [Plot(name, "%s: latency against offered rate" % name, "offered rate (per second)",
                 "latency from the due time (µs)", data, plots, scale="log")]




FIGURES = declare(
    Figure("closed_rate", "/s", "row", "closed-loop rate at 64 clients"),
    Figure("tries", "count", "row", "rates tried"), Figure("search_stop", "", "row", "why the search ended"))


def family(name, title, models, programs, rows):
    return Family(name, title, models=models, programs=programs, rows=rows, borrowed=True, runner="capacity",
                  params=PARAMS, derive=lambda rs, c, h: derive(rs, c, h, name), columns=COLUMNS,
                  table_order=lambda r: -r["rate"], charts=charts, points_keys=POINT_KEYS,
                  by_default=False, figures=FIGURES)


FAMILIES = [
    family("web-capacity", "web servers, capacity at a p99 goal (open loop, offered rate)", web.FAMILIES[0].models,
           web.FAMILIES[0].programs, web_rows),
    family("toggle-capacity", "toggle service, capacity at a p99 goal (open loop, sessions of {msgs} messages)",
           toggle.MODELS, toggle.PROGRAMS, toggle_rows),
]
