"""Capacity at a latency goal: for each web row and each toggle server (short
sessions), the highest offered rate, requests falling due whether or not the
server keeps up, at which the p99 stays within the goal (--slo) and at least
99.9 % of the due requests are answered right. The search is in
capacity.py; this module runs it against each server and shows the curves of
p50 and p99 against the offered rate."""

import csv
import os
import time

from . import Family, borrowed, each_server, planned, toggle, web
from .. import load
from ..capacity import Goal, search
from ..units import fmt_csv, human_rate, human_us

# Connections the open loop may hold open at once: far more than any
# server here needs at its capacity, so the bound shows only as lateness.
CONNS = 128
# Requests each step of the search should measure, time allowing.
MIN_SAMPLES = 1000
# The closed-loop probe that gives the search its first rate.
PROBE_SECONDS = 0.5


def plans(run, name):
    if name == "web-capacity":
        return borrowed(run, web.plan, name)
    return borrowed(run, lambda r: toggle.plan(r, "toggle"), name)


def estimate(run, name):
    return len(planned(run, name, lambda r: plans(r, name))) * (run.args.capacity_budget + PROBE_SECONDS + 1.5)


def measure(run, name):
    a = run.args
    goal = Goal(p99_us=a.slo * 1000)
    points = []

    def serve(plan, server):
        t0 = time.monotonic()
        closed = load.loadgen(run, server.port, 64, plan.extra, duration=PROBE_SECONDS)

        def offer(rate):
            # A p99 needs samples: a low rate runs longer, up to four times
            # the usual duration.
            seconds = min(max(a.duration, MIN_SAMPLES / rate), 4 * a.duration)
            r = load.loadgen(run, server.port, CONNS, plan.extra + ["--rate", "%.3f" % rate], duration=seconds)
            return {"p50_us": r["latency_us"]["p50"], "p99_us": r["latency_us"]["p99"],
                    "answered_share": r["answered_share"], "errors_total": r["errors_total"],
                    "late": r["late"], "offered": r["offered"], "rate": r["req_per_s"]}
        # The open loop offers whole exchanges (toggle: sessions), so the
        # closed loop's exchanges per second set the scale.
        start = max(closed["conn_per_s"] / 4, 50.0)
        c = search(offer, start, goal, a.capacity_budget)
        at = next((p.figures for p in c.points if p.rate == c.rate), None)
        run.rows.append({
            "family": name, "model": plan.model, "kind": plan.kind, "reference": plan.ref,
            "concurrency": CONNS, "proto": closed["proto"], "mode": "open", "pace": "open",
            "rate": c.rate or 0.0, "p50_us": at["p50_us"] if at else "", "p99_us": at["p99_us"] if at else "",
            "answered_share": at["answered_share"] if at else "", "errors_total": at["errors_total"] if at else 0,
            "closed_rate": closed["conn_per_s"], "tries": len(c.points), "search_stop": c.stopped,
            "seconds": time.monotonic() - t0, "loadgen_cpus": closed["cpus"], "loadgen_threads": closed["threads"]})
        for p in c.points:
            points.append(dict(model=plan.model, offered_rate=p.rate, met=int(p.met), **p.figures))

    each_server(run, name, planned(run, name, lambda r: plans(r, name)), CONNS, serve)
    path = os.path.join(run.out, "%s-points.csv" % name)
    keys = ["model", "offered_rate", "met", "rate", "p50_us", "p99_us", "answered_share", "late", "offered",
            "errors_total"]
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
        w.writeheader()
        for p in points:
            w.writerow({k: fmt_csv(p[k]) for k in keys})
    run.capacity_points = getattr(run, "capacity_points", {})
    run.capacity_points[name] = points
    unit = "request" if name == "web-capacity" else "session of %d messages" % a.msgs
    run.note(name, "capacity: the highest offered rate (one %s falling due at a constant rate, at most %d "
             "connections open) with p99 ≤ %g ms from each request's due time and ≥ 99.9 %% answered right; "
             "doubling from a quarter of the closed-loop rate at 64 clients, then bisecting to 5 %%, at most "
             "%g s per server; every rate tried: %s" % (unit, CONNS, a.slo, a.capacity_budget, path))


def table(run, rows):
    if not rows:
        return
    head = "   %-13s %10s %9s %9s %10s %7s %6s  %s" % (
        "model", "capacity", "p50", "p99", "closed 64", "share", "tries", "search")
    print(head)
    print("   " + "-" * (len(head) - 3))
    for r in sorted(rows, key=lambda r: -r["rate"]):
        share = "%.0f %%" % (100 * r["rate"] / r["closed_rate"]) if r["closed_rate"] else "-"
        print("   %-13s %10s %9s %9s %10s %7s %6d  %s" % (
            r["model"], human_rate(r["rate"]) + "/s" if r["rate"] else "none",
            human_us(r["p50_us"]) if r["p50_us"] != "" else "-", human_us(r["p99_us"]) if r["p99_us"] != "" else "-",
            human_rate(r["closed_rate"]), share, r["tries"], r["search_stop"]))


def charts(run, rows):
    """p50 (dashed) and p99 against the offered rate, one colour per
    model, with the goal: the hockey-stick curves."""
    if not rows:
        return []
    name = rows[0]["family"]
    points = getattr(run, "capacity_points", {}).get(name, [])
    plots = []
    for i, r in enumerate(rows):
        mine = sorted((p for p in points if p["model"] == r["model"] and p["answered_share"] > 0),
                      key=lambda p: p["offered_rate"])
        if not mine:
            continue
        dat = os.path.join(run.out, "%s-%s.dat" % (name, r["model"]))
        with open(dat, "w") as f:
            f.write("# offered_rate p50_us p99_us\n")
            for p in mine:
                f.write("%.3f %.3f %.3f\n" % (p["offered_rate"], p["p50_us"], p["p99_us"]))
        plots.append("'%s' using 1:3 with linespoints lw 2 lc %d title '%s p99'" % (dat, i + 1, r["model"]))
        plots.append("'%s' using 1:2 with lines dt 2 lc %d title '%s p50'" % (dat, i + 1, r["model"]))
    if not plots:
        return []
    plots.append("%g with lines dt 3 lc rgb 'black' title 'p99 goal'" % (run.args.slo * 1000))
    return [(os.path.join(run.out, name), "%s: latency against offered rate" % name, "offered rate (per second)",
             "latency from the due time (µs)", ", ".join(plots), False)]


HTML_KEYS = ["model", "rate", "p50_us", "p99_us", "answered_share", "closed_rate", "tries", "search_stop"]

def family(name, title, models, programs):
    return Family(name, title, models=models, programs=programs, measure=lambda run: measure(run, name),
                  steps=lambda run: len(planned(run, name, lambda r: plans(r, name))),
                  estimate=lambda run: estimate(run, name), table=table, charts=charts, by_default=False,
                  html_keys=HTML_KEYS)


FAMILIES = [
    family("web-capacity", "web servers, capacity at a p99 goal (open loop, offered rate)", web.FAMILIES[0].models,
           web.FAMILIES[0].programs),
    family("toggle-capacity", "toggle service, capacity at a p99 goal (open loop, sessions of {msgs} messages)",
           toggle.MODELS, toggle.PROGRAMS),
]
