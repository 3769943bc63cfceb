"""The report of a run: what every exporter shows, made from the outcome
and the families' declarations. A section per family (its terminal table,
its report table and charts, its missing rows and notes), the limits, the
memory steps, the targets, the CSV tables, the gnuplot charts, the
facts of the run's head and last lines, what the run shows (summary.py)
and the run as plain data (record.py)."""

import dataclasses

from ..base.figures import ERROR_KINDS
from ..base.records import Chart, Column, CsvTable, FIT, IDLE_CONNS, Plot, Report, Section, Table
from ..base.rules import errors_text, flag_label, goal_text, median, range_text
from ..base.units import cpu_list, fmt_csv, human_kib, human_rate, human_us
from . import confidence, record, summary
from .limits import LIMIT_ROWS
from .targets import in_run

ROUNDS_KEYS = ["family", "model", "kind", "reference", "concurrency", "round", "seconds", "requests", "rate", "p50_us",
               "p99_us", "errors_total", "cpu_us", "server_cpu", "loadgen_busy", "loadgen_wait", "foreign_server",
               "foreign_loadgen", "steal", "flag", "flag_why", "program_us", "program_exit_us", "level"]
RESULTS_KEYS = (["family", "model", "kind", "reference", "concurrency", "proto", "mode", "server_cpus",
                 "loadgen_cpus", "loadgen_threads", "seconds", "requests", "rate", "conn_rate", "mean_us", "p50_us",
                 "p90_us", "p99_us", "p999_us", "max_us", "errors_total"] +
                ["err_" + k for k in ERROR_KINDS] +
                ["unserved", "bytes_out", "bytes_in", "peak_rss_kib", "peak_threads", "peak_procs", "peak_fds",
                 "loadgen_busy", "ratio", "ratio_to", "speedup", "ref_seconds", "ref_speedup", "stop"] +
                ["rounds", "clean", "ratio_lo", "ratio_hi", "cpu_us", "server_cpu", "foreign_server",
                 "foreign_loadgen", "steal", "loadgen_wait", "flag", "flag_why", "program_us", "level"])
TARGET_KEYS = ["target", "figure", "figure_text", "reference", "reference_text", "ratio", "goal", "verdict",
               "ratio_lo", "ratio_hi", "flag"]
BUILDS_KEYS = ["family", "model", "at", "build", "first", "rounds", "rate", "rate_lo", "rate_hi", "rate_verdict", "cpu",
               "cpu_lo", "cpu_hi", "cpu_verdict"]
LIMITS_KEYS = ["primitive", "mean_us", "median_us", "rate_per_s", "rounds", "server_cpus", "vm_rss_kib",
               "memory_areas", "flag", "flag_why"]


def spread_text(r):
    """The range of a row's within-round ratios, or of its rates over the
    rounds as a share of the median for a reference row."""
    if r.get("ratio_lo") is not None:
        return range_text(r["ratio_lo"], r["ratio_hi"])
    rates = r.get("rates") or []
    if len(rates) > 1 and r["rate"]:
        return "±%.0f %%" % (50 * (max(rates) - min(rates)) / r["rate"])
    return ""


def row_flag(r):
    return flag_label(r.get("flag"), r.get("flag_why"))


def ratio_text(r):
    if r["kind"] == "reference":
        return "reference"
    return "%.2f× %s" % (r["ratio"], r["ratio_to"]) if r.get("ratio") is not None else ""


def load_errors(r):
    text = errors_text(r)
    if r.get("unserved"):
        text += " (%d waiting)" % r["unserved"]
    return text


def load_columns(unit):
    """The table of a load family: a row per model and level."""
    return [
        Column("model", lambda r: r["model"], 13, left=True, sep="   ", key="model"),
        Column("conc", lambda r: "%d" % r["concurrency"], 5, key="concurrency"),
        Column(unit, lambda r: human_rate(r["rate"]), 10, key="rate"),
        Column("p50", lambda r: human_us(r["p50_us"]), 9, key="p50_us"),
        Column("p99", lambda r: human_us(r["p99_us"]), 9, key="p99_us"),
        Column("errors", load_errors, 18, left=True, sep="  "),
        Column("peak RSS", lambda r: human_kib(r["peak_rss_kib"]), 9, key="peak_rss_kib"),
        Column("thr/proc", lambda r: "%d/%d" % (r["peak_threads"], r["peak_procs"]), 9),
        Column("fds", lambda r: "%d" % r["peak_fds"], 5, key="peak_fds"),
        Column("cpu/ans", lambda r: "%.1f µs" % r["cpu_us"] if isinstance(r.get("cpu_us"), (int, float)) else "-",
               8, key="cpu_us"),
        Column("ratio", ratio_text, 22, left=True, sep="  ", key="ratio"),
        Column("spread", spread_text, 11, left=True),
        Column("flag", row_flag),
    ]


def by_model(rows):
    """The rows grouped by model, in the order the models first come."""
    first = {}
    for r in rows:
        first.setdefault(r["model"], len(first))
    return sorted(rows, key=lambda r: first[r["model"]])


def models_of(rows):
    models = []
    for r in rows:
        if r["model"] not in models:
            models.append(r["model"])
    return models


def load_charts(name, unit, rows, visits):
    """The report's charts of a load family: the rate and the p99 at each
    level, with the range over the rounds."""
    levels = sorted({r["level"] for r in rows})
    refs = sorted({r["reference"] for r in rows if r.get("reference")})
    subtitle = "ratios against: %s; bars: lowest to highest over the rounds; squares: reference rows" % (
        ", ".join(refs) or "-")
    rate_series, p99_series = [], []
    for i, m in enumerate(models_of(rows)):
        mine = [r for r in rows if r["model"] == m]
        marker = "square" if mine and mine[0]["kind"] == "reference" else "circle"
        pts_rate, pts_p99 = [], []
        for r in mine:
            state = "errors" if r["errors_total"] else ("flagged" if r.get("flag") else "")
            rates = r.get("rates") or [r["rate"]]
            p99s = [v["p99_us"] for v in visits if (v["family"], v["model"], v["level"]) ==
                    (r["family"], m, r["level"]) and v.get("p99_us")]
            pts_rate.append((r["level"], r["rate"], min(rates), max(rates), state))
            if p99s:
                pts_p99.append((r["level"], r["p99_us"], min(p99s), max(p99s), state))
        rate_series.append((m, i, marker, pts_rate))
        p99_series.append((m, i, marker, pts_p99))
    return [Chart("%s: throughput" % name, subtitle, rate_series, levels, unit or "per s", False),
            Chart("%s: p99 latency" % name, subtitle, p99_series, levels, "p99 latency", True)]


def load_plots(name, unit, rows):
    """The gnuplot charts of a load family: throughput and p99 against
    concurrency, one point per model and level."""
    models = models_of(rows)
    levels = sorted({r["level"] for r in rows})
    lines = ["# concurrency " + " ".join(models) + " (rate, then p99 in us, per model)\n"]
    for lv in levels:
        cells = [str(lv)]
        for key in ("rate", "p99_us"):
            for m in models:
                hit = [r for r in rows if r["model"] == m and r["level"] == lv]
                cells.append("%.3f" % hit[0][key] if hit and not hit[0]["errors_total"] else "NaN")
        lines.append(" ".join(cells) + "\n")
    dat = "%s.dat" % name
    ylabel = {"msg/s": "messages/s", "req/s": "requests/s"}.get(unit, unit)
    refs = {r["model"] for r in rows if r["kind"] == "reference"}
    out = []
    for what, col0, label, scale in (("throughput", 2, ylabel, "lin"),
                                     ("p99", 2 + len(models), "p99 latency (µs, log scale)", "log-y")):
        # Points only: a line would pass through levels that were not
        # measured. Reference rows get squares, so the models stand out.
        plots = ["'{dir}/%s' using 1:%d with points pt %d ps 1.3 title '%s'" % (dat, col0 + i, 5 if m in refs else 7, m)
                 for i, m in enumerate(models)]
        out.append(Plot("%s-%s" % (name, what), "%s: %s against concurrency" % (name, what), "concurrent clients",
                        label, [(dat, "".join(lines))], plots, scale))
    return out


def twice_text(families, config):
    """Where a run's families take twice the rounds, as in "12 for cgi at
    64 clients"; "" where none do."""
    parts = []
    for f in families:
        levels = [lv for lv in f.twice_at if lv in config.levels]
        if f.name in config.families and levels:
            parts.append("%d for %s at %s client%s" % (2 * config.rounds, f.name, "/".join(map(str, levels)),
                                                      "" if levels == [1] else "s"))
    return "; ".join(parts)


def own_rounds_text(families, config):
    """Which of a run's families take rounds of their own, as in "2 for
    slow-readers and sizes"; "" where none do."""
    by = {}
    for f in families:
        if f.name in config.families and f.runner == "rounds" and f.rounds_of(config) != config.rounds:
            by.setdefault(f.rounds_of(config), []).append(f.name)
    parts = []
    for n, names in sorted(by.items()):
        parts.append("%d for %s" % (n, names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]))
    return "; ".join(parts)


def csv_rows(keys, rows):
    return [[fmt_csv(r.get(k, "")) for k in keys] for r in rows]


def flag_counts(visits):
    """How many of a run's load visits were disturbed or client-bound."""
    disturbed = sum(1 for v in visits if v.get("flag") == "disturbed")
    bound = sum(1 for v in visits if v.get("flag") == "client-bound")
    return "%d of %d visits disturbed, %d client-bound" % (disturbed, len(visits), bound)


def steal_seen(visits):
    """The hypervisor's steal over a run's load visits: the median and the
    highest, or "" when no visit read it."""
    steals = [v["steal"] for v in visits if isinstance(v.get("steal"), (int, float))]
    if not steals:
        return ""
    return "median %.2f, highest %.2f CPUs" % (median(steals), max(steals))


def family_sections(outcome, families):
    config = outcome.config
    fmt = config.title_fields()
    out = []
    for f in families:
        rows = [r for r in outcome.rows if r["family"] == f.name]
        missing = outcome.results.missing.get(f.name, [])
        notes = outcome.notes.get(f.name, [])
        if f.name not in config.families or (not rows and not missing and not notes):
            continue
        if f.columns:
            columns = list(f.columns)
            shown = sorted(rows, key=f.table_order) if f.table_order else rows
        else:
            columns = load_columns(f.unit)
            shown = by_model(rows)
        title = f.title.format(**fmt)
        table = make_table(columns, shown, title, f.name + "-table", row_state) if rows or f.unit else None
        charts = load_charts(f.name, f.unit, rows, outcome.results.visits) if f.unit and rows else []
        own = f.charts(rows, config, outcome.results.points.get(f.name, [])) if f.charts and rows else []
        out.append(Section(f.name, title, table, charts, list(missing), list(notes), own))
    return out


def row_state(r):
    """A row's state as report.html marks it."""
    return "errors" if r.get("errors_total") else ("flagged" if r.get("flag") else "")


def make_table(columns, rows, title, name, state=None):
    """The table of rows under columns: each row's texts, its state (state(
    row), for report.html) and the figure behind each text."""
    texts = [cells(columns, r) for r in rows]
    values = [[r.get(c.key) if c.key else text for c, text in zip(columns, line)] for r, line in zip(rows, texts)]
    return Table(list(columns), texts, title, name, [state(r) if state else "" for r in rows], values)


def cells(columns, r):
    """A row's cells; None from the first column that has nothing to show."""
    out = []
    for c in columns:
        text = c.cell(r)
        if text is None:
            break
        out.append(text)
    return out


def limits_view(outcome):
    results = outcome.results
    if not results.limits_wanted:
        return None
    p = outcome.host.placement
    view = {"where": "the server CPUs %s" % cpu_list(p.server_cpus) if p.server_cpus else "any CPU",
            "why": results.limits_why, "limits": None}
    m = outcome.limits
    if m is not None:
        view["limits"] = m
        view["rows"] = [(name, m[key]["mean"], m[key]["median"]) for key, name in LIMIT_ROWS]
    return view


def memory_view(outcome):
    memory = outcome.results.memory
    if not memory:
        return None
    return {"idle": [(k, m) for k, m in memory.items() if m.get("kind") != "long-load"],
            "long": [(k, m) for k, m in memory.items() if m.get("kind") == "long-load"],
            "conns": IDLE_CONNS, "page_kib": outcome.host.machine.get("page_kib", 4),
            "notes": outcome.notes.get("memory", [])}


# The tables beside the families', declared once for every format.
LIMIT_COLUMNS = [
    Column("primitive", lambda x: x["primitive"], 22, left=True, sep="   ", key="primitive"),
    Column("mean", lambda x: "%.1f µs" % x["mean_us"], 10, key="mean_us"),
    Column("median", lambda x: "%.1f µs" % x["median_us"], 10, key="median_us"),
    Column("rate it allows", lambda x: "%s/s" % human_rate(x["rate_per_s"]), sep="  ", key="rate_per_s"),
]


def per_conn(key):
    """A memory figure per idle connection, with its pages when asked."""
    return lambda x: "%.1f KiB" % (x[key] / x["conns"])


def pages_per_conn(key):
    return lambda x: "%.1f KiB (%.1f pages)" % (x[key] / x["conns"], x[key] / x["conns"] / x["page_kib"])


def measured_memory(cell):
    """A memory cell; the row of a step that was not measured says why in
    its first cell and ends there."""
    def text(x):
        if "why" in x:
            return None
        return cell(x)
    return text


IDLE_COLUMNS = [
    Column("server", lambda x: x["model"], 13, left=True, sep="   ", key="model"),
    Column("VmRSS", lambda x: "not measured (%s)" % x["why"] if "why" in x else human_kib(x["vmrss_before_kib"]), 9,
           key="vmrss_before_kib"),
    Column("after", measured_memory(lambda x: human_kib(x["vmrss_after_kib"])), 9, key="vmrss_after_kib"),
    Column("per connection", measured_memory(pages_per_conn("growth_kib")), 21, left=True, sep="  ",
           key="per_conn_kib"),
    Column("in thread stacks", measured_memory(pages_per_conn("stacks_kib")), 21, left=True, key="stacks_kib"),
    Column("arenas", measured_memory(per_conn("arenas_kib")), 9, key="arenas_kib"),
    Column("heap", measured_memory(per_conn("heap_kib")), 9, key="heap_kib"),
    Column("other", measured_memory(per_conn("other_kib")), 9, key="other_kib"),
    Column("stacks", measured_memory(lambda x: "%d of %d KiB, %d arenas" % (x["stacks"], x["stack_size_kib"],
                                                                           x["arenas"])), sep="  "),
]
LONG_COLUMNS = [
    Column("server", lambda x: x["model"], 13, left=True, sep="   ", key="model"),
    Column("requests", lambda x: "not measured (%s)" % x["why"] if "why" in x else
           "%d, then %d" % (x["requests_first"], x["requests_then"]), FIT, left=True, key="requests_then"),
    Column("VmRSS", measured_memory(lambda x: "%d KiB, then %d KiB" % (x["vmrss_first_kib"], x["vmrss_then_kib"])),
           FIT, key="vmrss_then_kib", sep="  "),
    Column("difference", measured_memory(lambda x: "%+d KiB" % (x["vmrss_then_kib"] - x["vmrss_first_kib"])), FIT,
           sep="  "),
    Column("resident (smaps)", measured_memory(lambda x: "%d KiB, then %d KiB" % (x["rss_first_kib"],
                                                                                  x["rss_then_kib"])), FIT,
           key="rss_then_kib", sep="  "),
    Column("growth", measured_memory(lambda x: "%+d KiB" % x["growth_kib"]), FIT, key="growth_kib", sep="  "),
]


def target_spread(t):
    return range_text(t["ratio_lo"], t["ratio_hi"]) if t["ratio"] is not None and t["ratio_lo"] is not None else "-"


TARGET_COLUMNS = [
    Column("target", lambda t: t["target"], FIT, left=True, sep="   ", key="target"),
    Column("measured", lambda t: t["figure_text"] or "-", FIT, left=True, sep="  ", key="figure"),
    Column("reference / limit", lambda t: t["reference_text"] or "-", FIT, left=True, sep="  ", key="reference"),
    Column("ratio", lambda t: "%.2f" % t["ratio"] if t["ratio"] is not None else "-", FIT, sep="  ", key="ratio"),
    Column("spread", target_spread, FIT, sep="  "),
    Column("goal", lambda t: goal_text(t["goal"], t["at_most"]), FIT, sep="  ", key="goal"),
    Column("verdict", lambda t: t["verdict"], sep="  ", key="verdict"),
]


def build_ratio(key):
    return lambda c: "%.2f" % c[key] if c[key] is not None else "-"


def build_spread(key):
    return lambda c: range_text(c[key + "_lo"], c[key + "_hi"]) if c[key] is not None else "-"


BUILDS_COLUMNS = [
    Column("family", lambda c: c["family"], FIT, left=True, sep="   ", key="family"),
    Column("model", lambda c: c["model"], FIT, left=True, sep="  ", key="model"),
    Column("at", lambda c: c["at"], FIT, left=True, sep="  ", key="at"),
    Column("build", lambda c: "%s/%s" % (c["build"], c["first"]), FIT, left=True, sep="  "),
    Column("rate ×", build_ratio("rate"), FIT, left=True, sep="  ", key="rate"),
    Column("spread", build_spread("rate"), FIT, left=True, sep="  "),
    Column("verdict", lambda c: c["rate_verdict"], FIT, left=True, sep="  ", key="rate_verdict"),
    Column("CPU/answer ×", build_ratio("cpu"), FIT, left=True, sep="  ", key="cpu"),
    Column("spread", build_spread("cpu"), FIT, left=True, sep="  "),
    Column("verdict", lambda c: c["cpu_verdict"], sep="  ", key="cpu_verdict"),
]


def verdict_state(t):
    """A target's verdict as report.html colours it: its kind."""
    return t["verdict_kind"].replace(" ", "")


def target_row(t):
    """A target as its table's row: its verdict as written and its kind."""
    return dict(dataclasses.asdict(t), verdict=t.verdict.text, verdict_kind=t.verdict.kind)


def side_tables(outcome, shown, limits, memory):
    """The tables beside the families' (see Report.tables)."""
    out = {}
    if limits is not None and limits["limits"] is not None:
        m = limits["limits"]
        title = "limits of the models' own primitives, %d rounds each in %d run%s of modelcost, one at the start " \
                "of each round, on %s%s" % (m["rounds"], m["runs"], "s" if m["runs"] > 1 else "", limits["where"],
                                            ": %s (%s)" % (m["flag"], m["flag_why"]) if m.get("flag") else "")
        rows = [{"primitive": name, "mean_us": mean, "median_us": med, "rate_per_s": 1e6 / mean}
                for name, mean, med in limits["rows"]]
        out["limits"] = make_table(LIMIT_COLUMNS, rows, title, "limits-table")
    if memory is not None and memory["idle"]:
        rows = [dict(m, model=model, page_kib=memory["page_kib"],
                     growth_kib=m["rss_after_kib"] - m["rss_before_kib"] if "why" not in m else None,
                     per_conn_kib=(m["rss_after_kib"] - m["rss_before_kib"]) / m["conns"] if "why" not in m else None)
                for model, m in memory["idle"]]
        out["idle"] = make_table(IDLE_COLUMNS, rows, "memory per idle connection (%d connections that send nothing, "
                                 "VmRSS and smaps before and after)" % memory["conns"], "memory-idle-table")
    if memory is not None and memory["long"]:
        rows = [dict(m, model=model) for model, m in memory["long"]]
        out["long"] = make_table(LONG_COLUMNS, rows, "memory over a long web load (64 clients): VmRSS and the "
                                 "resident pages smaps counts after the first requests and after all of them",
                                 "memory-long-table")
    if outcome.builds:
        out["builds"] = make_table(BUILDS_COLUMNS, outcome.builds, "builds side by side: each later build against "
                                   "the first, within each round", "builds-table")
    if shown:
        out["targets"] = make_table(TARGET_COLUMNS, [target_row(t) for t in shown],
                                    "targets: each figure of this run against its reference or limit in the same "
                                    "run", "targets-table", verdict_state)
    return out


def csv_tables(outcome, families, shown):
    config = outcome.config
    out = [CsvTable("results.csv", RESULTS_KEYS, csv_rows(RESULTS_KEYS, outcome.rows)),
           CsvTable("rounds.csv", ROUNDS_KEYS, csv_rows(ROUNDS_KEYS, outcome.results.visits))]
    targets = []
    for t in shown:
        row = {k: fmt_csv(getattr(t, k)) for k in TARGET_KEYS if k != "verdict"}
        row["verdict"] = t.verdict.text
        row["goal"] = goal_text(t.goal, t.at_most, plain=True)
        targets.append([row[k] for k in TARGET_KEYS])
    out.append(CsvTable("targets.csv", TARGET_KEYS, targets))
    if outcome.builds:
        out.append(CsvTable("builds.csv", BUILDS_KEYS, csv_rows(BUILDS_KEYS, [
            {k: v for k, v in c.items() if v is not None} for c in outcome.builds])))
    m = outcome.limits
    if m:
        p = outcome.host.placement
        cpus = cpu_list(p.server_cpus) if p.server_cpus else "any"
        out.append(CsvTable("limits.csv", LIMITS_KEYS, [
            [name, m[key]["mean"], m[key]["median"], fmt_csv(1e6 / m[key]["mean"]), m["rounds"], cpus,
             m["vm_rss_kib"], m["memory_areas"], m.get("flag", ""), m.get("flag_why", "")]
            for key, name in LIMIT_ROWS]))
    for f in families:
        points = outcome.results.points.get(f.name)
        if f.points_keys and points is not None:
            out.append(CsvTable("%s-points.csv" % f.name, list(f.points_keys), csv_rows(f.points_keys, points),
                                listed=False))
    return out


def plots(outcome, families, sections):
    """The gnuplot charts: the load families' throughput and p99 (drawn
    into the page as well), then every family's own."""
    out = []
    for f in families:
        rows = [r for r in outcome.rows if r["family"] == f.name]
        if f.charts or f.unit is None or not rows:
            continue
        out += load_plots(f.name, f.unit, rows)
    for s in sections:
        out += s.plots
    return out


def minutes(seconds):
    s = int(seconds + 0.5)
    return "%d:%02d" % (s // 60, s % 60)


def time_text(spent):
    """Where the run's time went, against the estimate at its start:
    "5:12 in all (about 5:00 expected): load 2:41, visits 0:20, ...";
    "" for a run that did not keep it."""
    if not spent:
        return ""
    parts = ", ".join("%s %s" % (k, minutes(v)) for k, v in spent.items() if k not in ("in all", "expected"))
    return "%s in all (about %s expected, %+.0f %%): %s" % (
        minutes(spent["in all"]), minutes(spent["expected"]),
        100 * (spent["in all"] / spent["expected"] - 1) if spent["expected"] else 0.0, parts)


def unjudged_why(targets):
    """Why the targets not judged were not, by cause: a generator that set
    the pace is the placement's share of the CPUs, not a busy machine; only
    other work or steal is the machine's."""
    unjudged = [t for t in targets if t.verdict.kind == "not judged"]
    bound = sum(1 for t in unjudged if "client-bound" in t.verdict.reason)
    servers = sum(1 for t in unjudged
                  if "client-bound" not in t.verdict.reason and "server CPUs: this placement" in t.verdict.reason)
    parts = []
    if bound:
        parts.append("%d had a generator-bound row: the load generator's share of this machine's CPUs set the pace, "
                     "so they need more CPUs" % bound)
    if servers:
        parts.append("%d assume more server CPUs than this placement gave" % servers)
    if len(unjudged) > bound + servers:
        parts.append("%d had rows disturbed by other work or steal, or too few clean rounds: a quieter machine "
                     "judges those" % (len(unjudged) - bound - servers))
    return "; ".join(parts)


def build(outcome, families):
    """The report of outcome; families: every family declared, in order."""
    config, host, results = outcome.config, outcome.host, outcome.results
    shown = in_run(outcome.targets, config)
    # A target that more than one family can measure is named by its
    # last one.
    left = sorted({t.families[-1] for t in outcome.targets if t not in shown})
    servers = {f.name for f in families if f.server}
    p = host.placement
    twice = "; ".join(t for t in (twice_text(families, config), own_rounds_text(families, config)) if t)
    facts = {
        "placement": p.text, "placement_note": p.note, "judges": p.judges, "machine": host.machine,
        "allowed": len(p.allowed_cpus),
        "visits": flag_counts(results.visits), "visit_count": len(results.visits),
        "steal": steal_seen(results.visits),
        "rounds": "%d per level%s, %g s each, in a new order every round; every spread of a ratio is its %s" % (
            config.rounds, " (%s)" % twice if twice else "", config.duration, confidence.level_text()),
        "configs": list(results.configs), "log_dir": host.log_dir, "bad": results.bad,
        "unjudged": sum(1 for t in shown if t.verdict.kind == "not judged"),
        "unjudged_why": unjudged_why(shown), "time": time_text(results.spent),
        "intervals": confidence.level_text(),
        "missed": sum(1 for t in shown if t.verdict.kind == "not met"), "strict": config.strict}
    shows = summary.build(outcome.rows, families, config, shown, outcome.builds)
    sections = family_sections(outcome, families)
    limits, memory = limits_view(outcome), memory_view(outcome)
    tables = side_tables(outcome, shown, limits, memory)
    every = [s.table for s in sections if s.table] + list(tables.values())
    csv = csv_tables(outcome, families, shown) + [table_csv(s.table) for s in sections if s.table] + \
        [table_csv(tables[k]) for k in ("idle", "long") if k in tables]
    return Report(sections, any(r["family"] in servers for r in outcome.rows), limits, memory, shown, left, csv,
                  plots(outcome, families, sections), facts, no_charts=config.no_charts, summary=shows,
                  record=record.build(outcome, shown, shows, every, families), builds=outcome.builds, tables=tables)


def table_csv(t):
    """A table's CSV file (the families' and the memory steps'; limits.csv,
    targets.csv and builds.csv hold the other tables' figures in full): a column per column of the table, headed by the
    figure it shows (or its header), holding the figure (or the text)."""
    return CsvTable(t.name + ".csv", [c.key or " ".join(c.head.split()) for c in t.columns],
                    [[fmt_csv(v) for v in line] + [""] * (len(t.columns) - len(line)) for line in t.values],
                    listed=False)
