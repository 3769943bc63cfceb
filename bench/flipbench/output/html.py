"""report.html: one self-contained page per run with the machine, the
placement, every family's table and charts (inline SVG), the targets and
the command that made it. No file beside it is needed to read it."""

import html
import math
import os
import shlex

from .. import interference
from ..families import FAMILIES, twice_text
from ..probes import LIMIT_ROWS
from ..targets import in_run
from ..units import human_kib, human_rate, human_us
from .terminal import flag_text, spread_text

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf", "#7f7f7f",
           "#bcbd22"]
WIDTH, HEIGHT = 680, 380
LEFT, RIGHT, TOP, BOTTOM = 70, 170, 30, 45

CSS = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { padding: 2px 8px; border-bottom: 1px solid #ddd; text-align: right; white-space: nowrap; }
th { background: #f3f3f3; } td.l, th.l { text-align: left; }
tr.flagged td { color: #a05a00; } tr.errors td { color: #b00; }
td.met { color: #070; } td.notmet { color: #b00; } td.unsure, td.notjudged { color: #a05a00; }
.charts { display: flex; flex-wrap: wrap; gap: 1em; }
.note { color: #555; max-width: 60em; }
dl.machine dt { float: left; width: 11em; font-weight: bold; } dl.machine dd { margin-left: 12em; }
"""

# Counts what the browser laid out, so that a headless check can tell a
# page that renders from one that only parses.
CHECK_SCRIPT = """
<script>
window.addEventListener('load', function () {
  var rows = 0, charts = 0, points = 0;
  document.querySelectorAll('table tr').forEach(function (r) { if (r.offsetHeight > 0) rows++; });
  document.querySelectorAll('svg.chart').forEach(function (s) {
    var b = s.getBBox(); if (b.width > 0 && b.height > 0) charts++;
    points += s.querySelectorAll('.point').length;
  });
  document.getElementById('render-check').textContent =
    'rendered: ' + rows + ' table rows, ' + charts + ' charts, ' + points + ' points';
});
</script>
"""


def esc(text):
    return html.escape(str(text), quote=True)


def machine(run):
    m = run.machine
    steal = interference.steal_seen(run.visits)
    steal = steal + " over the visits" if steal else "-"
    twice = twice_text(run)
    return [("CPU", m["cpu"]), ("cores", "%d (%d for this run)" % (m["cores"], len(run.allowed_cpus))),
        ("kernel", m["kernel"]),
        ("steal seen", steal), ("visits", interference.flag_counts(run.visits)),
        ("placement", run.placement + (" — " + run.placement_note if run.placement_note else "")),
        ("rounds", "%d per level%s, %g s each, in a new order every round" % (
            run.args.rounds, " (%s)" % twice if twice else "", run.args.duration)),
        ("command", " ".join(shlex.quote(a) for a in ["./compare"] + m["argv"])),
        ("made", m["made"])]


def nice_max(v):
    if v <= 0:
        return 1.0
    e = 10 ** math.floor(math.log10(v))
    for m in (1, 2, 2.5, 5, 10):
        if v <= m * e:
            return m * e
    return 10 * e


def chart(title, subtitle, series, levels, ylabel, log_y):
    """An SVG chart: for each series (name, colour, marker, [(level, y, lo,
    hi, state)]) a point at each measured level with its error bar; no line
    joins levels, since nothing was measured between them. state is "" or
    "flagged" (hollow) or "errors" (a cross)."""
    w, h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM
    values = [p[k] for s in series for p in s[3] for k in (1, 3) if p[k] and p[k] > 0]
    if not values or not levels:
        return ""
    if log_y:
        y0 = 10 ** math.floor(math.log10(min(values)))
        y1 = 10 ** math.ceil(math.log10(max(values)))
        if y1 <= y0:
            y1 = y0 * 10

        def ypos(v):
            return TOP + h - h * (math.log10(max(v, y0)) - math.log10(y0)) / (math.log10(y1) - math.log10(y0))
        ticks = [10 ** e for e in range(int(round(math.log10(y0))), int(round(math.log10(y1))) + 1)]
    else:
        y0, y1 = 0.0, nice_max(max(values))

        def ypos(v):
            return TOP + h - h * v / y1
        ticks = [y1 * i / 5 for i in range(6)]
    lx = [math.log2(x) for x in levels]
    span = (max(lx) - min(lx)) or 1.0

    def xpos(level):
        if len(levels) == 1:
            return LEFT + w / 2
        return LEFT + 20 + (w - 40) * (math.log2(level) - min(lx)) / span
    out = ['<svg class="chart" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'role="img" aria-label="%s">' % (WIDTH, HEIGHT, WIDTH, HEIGHT, esc(title))]
    out.append('<text x="%d" y="16" font-size="14" font-weight="bold">%s</text>' % (LEFT, esc(title)))
    out.append('<text x="%d" y="%d" font-size="11" fill="#555">%s</text>' % (LEFT, HEIGHT - 6, esc(subtitle)))
    out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#999"/>' % (LEFT, TOP, w, h))
    for t in ticks:
        y = ypos(t)
        label = human_us(t) if log_y else human_rate(t)
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#eee"/>' % (LEFT, LEFT + w, y, y))
        out.append('<text x="%d" y="%.1f" font-size="11" text-anchor="end">%s</text>' % (LEFT - 4, y + 4, esc(label)))
    for lv in levels:
        x = xpos(lv)
        out.append('<text x="%.1f" y="%d" font-size="11" text-anchor="middle">%d</text>' % (x, TOP + h + 14, lv))
    out.append('<text x="%d" y="%d" font-size="11" text-anchor="middle">concurrent clients (log scale)</text>' % (
        LEFT + w / 2, TOP + h + 30))
    out.append('<text x="14" y="%d" font-size="11" transform="rotate(-90 14 %d)" text-anchor="middle">%s</text>' % (
        TOP + h / 2, TOP + h / 2, esc(ylabel + (" (log scale)" if log_y else ""))))
    n = len(series)
    for i, (name, colour, marker, points) in enumerate(series):
        # Series sit side by side at a level so that their bars do not hide
        # each other.
        dx = (i - (n - 1) / 2) * min(6, 60 / max(n, 1))
        for level, y, lo, hi, state in points:
            if not y or y <= 0:
                continue
            x = xpos(level) + dx
            if lo and hi and hi > lo:
                out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s"/>' % (
                    x, x, ypos(hi), ypos(max(lo, y0) if log_y else lo), colour))
            fill = "white" if state else colour
            tip = "%s at %d: %s%s" % (name, level, human_us(y) if log_y else human_rate(y),
                                      " (%s)" % state if state else "")
            if state == "errors":
                out.append('<path class="point" d="M%.1f %.1fl8 8m0 -8l-8 8" stroke="#b00" stroke-width="2">'
                           '<title>%s</title></path>' % (x - 4, ypos(y) - 4, esc(tip)))
            elif marker == "square":
                out.append('<rect class="point" x="%.1f" y="%.1f" width="8" height="8" fill="%s" stroke="%s">'
                           '<title>%s</title></rect>' % (x - 4, ypos(y) - 4, fill, colour, esc(tip)))
            else:
                out.append('<circle class="point" cx="%.1f" cy="%.1f" r="4" fill="%s" stroke="%s">'
                           '<title>%s</title></circle>' % (x, ypos(y), fill, colour, esc(tip)))
        ly = TOP + 10 + 16 * i
        lxp = LEFT + w + 14
        if marker == "square":
            out.append('<rect x="%d" y="%d" width="8" height="8" fill="%s"/>' % (lxp - 4, ly - 4, colour))
        else:
            out.append('<circle cx="%d" cy="%d" r="4" fill="%s"/>' % (lxp, ly, colour))
        out.append('<text x="%d" y="%d" font-size="11">%s</text>' % (lxp + 10, ly + 4, esc(name)))
    ly = TOP + 10 + 16 * n + 8
    out.append('<circle cx="%d" cy="%d" r="4" fill="white" stroke="#555"/>' % (LEFT + w + 14, ly))
    out.append('<text x="%d" y="%d" font-size="11">flagged</text>' % (LEFT + w + 24, ly + 4))
    out.append('<path d="M%d %dl8 8m0 -8l-8 8" stroke="#b00" stroke-width="2"/>' % (LEFT + w + 10, ly + 12))
    out.append('<text x="%d" y="%d" font-size="11">errors</text>' % (LEFT + w + 24, ly + 20))
    out.append("</svg>")
    return "\n".join(out)


def family_charts(run, fam, rows):
    models = []
    for r in rows:
        if r["model"] not in models:
            models.append(r["model"])
    levels = sorted({r["concurrency"] for r in rows})
    refs = sorted({r["reference"] for r in rows if r.get("reference")})
    subtitle = "ratios against: %s; bars: lowest to highest over the rounds; squares: reference rows" % (
        ", ".join(refs) or "-")
    rate_series, p99_series = [], []
    for i, m in enumerate(models):
        colour = COLOURS[i % len(COLOURS)]
        mine = [r for r in rows if r["model"] == m]
        marker = "square" if mine and mine[0]["kind"] == "reference" else "circle"
        pts_rate, pts_p99 = [], []
        for r in mine:
            state = "errors" if r["errors_total"] else ("flagged" if r.get("flag") else "")
            rates = r.get("rates") or [r["rate"]]
            p99s = [v["p99_us"] for v in run.visits if (v["family"], v["model"], v["concurrency"]) ==
                    (r["family"], m, r["concurrency"]) and v.get("p99_us")]
            pts_rate.append((r["concurrency"], r["rate"], min(rates), max(rates), state))
            if p99s:
                pts_p99.append((r["concurrency"], r["p99_us"], min(p99s), max(p99s), state))
        rate_series.append((m, colour, marker, pts_rate))
        p99_series.append((m, colour, marker, pts_p99))
    unit = fam.unit or "per s"
    return [chart("%s: throughput" % fam.name, subtitle, rate_series, levels, unit, False),
            chart("%s: p99 latency" % fam.name, subtitle, p99_series, levels, "p99 latency", True)]


def family_table(fam, rows):
    head = ["model", "clients", fam.unit, "spread", "p50", "p99", "errors", "server CPU/answer", "peak RSS",
            "ratio", "ratio spread", "flag"]
    out = ["<table><tr>%s</tr>" % "".join('<th class="l">%s</th>' % esc(h) if i in (0, 11) else
                                          "<th>%s</th>" % esc(h) for i, h in enumerate(head))]
    for r in rows:
        cls = "errors" if r["errors_total"] else ("flagged" if r.get("flag") else "")
        rates = r.get("rates") or []
        rate_spread = "±%.0f %%" % (50 * (max(rates) - min(rates)) / r["rate"]) if len(rates) > 1 and r["rate"] \
            else ""
        ratio = "reference" if r["kind"] == "reference" else (
            "%.2f× %s" % (r["ratio"], r["ratio_to"]) if r.get("ratio") not in ("", None) else "")
        cells = [r["model"], r["concurrency"], human_rate(r["rate"]), rate_spread, human_us(r["p50_us"]),
                 human_us(r["p99_us"]), r["errors_total"],
                 "%.1f µs" % r["cpu_us"] if isinstance(r.get("cpu_us"), (int, float)) else "-",
                 human_kib(r["peak_rss_kib"]), ratio, spread_text(r) if r["kind"] != "reference" else "",
                 flag_text(r)]
        out.append('<tr class="%s">%s</tr>' % (cls, "".join(
            '<td class="l">%s</td>' % esc(c) if i in (0, 11) else "<td>%s</td>" % esc(c)
            for i, c in enumerate(cells))))
    out.append("</table>")
    return "\n".join(out)


def targets_table(run):
    shown = in_run(run)
    if not shown:
        return ""
    out = ['<h2>Targets</h2><table><tr><th class="l">target</th><th class="l">measured</th>'
           '<th class="l">reference / limit</th><th>ratio</th><th>spread</th><th>goal</th>'
           '<th class="l">verdict</th></tr>']
    for t in shown:
        v = t["verdict"]
        cls = ("met" if v == "met" else "notmet" if v.startswith("not met") else
               "unsure" if v.startswith("unsure") else "notjudged" if v.startswith("not judged") else "")
        spread = "%.2f–%.2f" % (t["ratio_lo"], t["ratio_hi"]) if t["ratio"] is not None and \
            t["ratio_lo"] is not None else "-"
        out.append('<tr><td class="l">%s</td><td class="l">%s</td><td class="l">%s</td><td>%s</td><td>%s</td>'
                   '<td>%s</td><td class="l %s">%s</td></tr>' % (
                       esc(t["target"]), esc(t["figure_text"] or "-"), esc(t["reference_text"] or "-"),
                       "%.2f" % t["ratio"] if t["ratio"] is not None else "-", esc(spread),
                       esc(("≤ %.2f" if t["at_most"] else "≥ %.1f") % t["goal"]), cls, esc(v)))
    out.append("</table>")
    out.append('<p class="note">ratio: the median over the rounds of the figure over its reference in the same '
               'round, or over the limit; spread: the lowest and highest of those ratios. met and not met hold for '
               'the whole spread; unsure: the spread lies on both sides of the goal; not judged: the row or its '
               'reference was client-bound or disturbed in most rounds.</p>')
    return "\n".join(out)


def limits_section(run):
    if not run.limits:
        return ""
    m = run.limits
    out = ["<h2>Limits of the models' own primitives</h2><table><tr><th class=\"l\">primitive</th><th>mean</th>"
           "<th>median</th><th>rate it allows</th></tr>"]
    for key, name in LIMIT_ROWS:
        out.append('<tr><td class="l">%s</td><td>%.1f µs</td><td>%.1f µs</td><td>%s/s</td></tr>' % (
            esc(name), m[key]["mean"], m[key]["median"], human_rate(1e6 / m[key]["mean"])))
    out.append("</table>")
    if m.get("flag"):
        out.append('<p class="note">%s: %s</p>' % (esc(m["flag"]), esc(m["flag_why"])))
    return "\n".join(out)


def write_report(run, chart_files=()):
    a = run.args
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>flipworks comparison</title><style>%s</style></head><body>" % CSS,
             "<h1>flipworks comparison</h1>", '<p id="render-check">not rendered</p>', '<dl class="machine">']
    for k, v in machine(run):
        parts.append("<dt>%s</dt><dd>%s</dd>" % (esc(k), esc(v)))
    parts.append("</dl>")
    fmt = dict(msgs=a.msgs, size=a.size, file_size=a.file_size, log=a.tallyfan_log)
    for fam in FAMILIES:
        rows = [r for r in run.rows if r["family"] == fam.name]
        if fam.name not in a.families or not rows:
            continue
        parts.append("<h2>%s</h2>" % esc(fam.title.format(**fmt)))
        if fam.unit:
            parts.append(family_table(fam, rows))
            parts.append('<div class="charts">%s</div>' % "\n".join(family_charts(run, fam, rows)))
        else:
            keys = fam.html_keys or [k for k in ("concurrency", "values_log", "seconds", "rate_per_thread", "speedup",
                                                 "ref_seconds", "ratio") if k in rows[0]]
            parts.append("<table><tr>%s</tr>" % "".join("<th>%s</th>" % esc(k) for k in keys))
            for r in rows:
                parts.append("<tr>%s</tr>" % "".join("<td>%s</td>" % esc(
                    "%.4g" % r[k] if isinstance(r.get(k), float) else r.get(k, "")) for k in keys))
            parts.append("</table>")
        for model, why in run.missing.get(fam.name, []):
            parts.append('<p class="note">%s: %s</p>' % (esc(model), esc(why)))
        for n in run.notes.get(fam.name, []):
            parts.append('<p class="note">note: %s</p>' % esc(n))
    parts.append(limits_section(run))
    parts.append(targets_table(run))
    parts.append(CHECK_SCRIPT)
    parts.append("</body></html>")
    path = os.path.join(run.out, "report.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(p for p in parts if p))
    return path
