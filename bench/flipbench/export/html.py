"""report.html: one self-contained page per run with what the run shows
first, then the machine, the placement, every family's table and charts
(inline SVG), the targets and the command that made it. No file beside it
is needed to read it."""

import os
import shlex

from ..base.rules import goal_text, range_text
from ..base.units import human_rate
from .svg import chart, esc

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
table.summary td { white-space: normal; vertical-align: top; } table.summary tr.notmet td { color: #b00; }
"""

# Counts what the browser laid out, so that a headless check can tell a
# page that renders from one that only parses, and where the summary came
# out: above how many of the other tables.
CHECK_SCRIPT = """
<script>
window.addEventListener('load', function () {
  var rows = 0, charts = 0, points = 0, lines = 0, tables = 0, below = 0;
  document.querySelectorAll('table tr').forEach(function (r) { if (r.offsetHeight > 0) rows++; });
  document.querySelectorAll('svg.chart').forEach(function (s) {
    var b = s.getBBox(); if (b.width > 0 && b.height > 0) charts++;
    points += s.querySelectorAll('.point').length;
  });
  var summary = document.getElementById('summary');
  if (summary) {
    var end = summary.getBoundingClientRect().bottom;
    summary.querySelectorAll('tr.line').forEach(function (r) { if (r.offsetHeight > 0) lines++; });
    document.querySelectorAll('table:not(.summary)').forEach(function (t) {
      tables++; if (t.getBoundingClientRect().top >= end) below++;
    });
  }
  document.getElementById('render-check').textContent =
    'rendered: ' + rows + ' table rows, ' + charts + ' charts, ' + points + ' points; summary: ' + lines +
    ' lines, above ' + below + ' of ' + tables + ' tables';
});
</script>
"""



def machine(report):
    f = report.facts
    m = f["machine"]
    steal = f["steal"] + " over the visits" if f["steal"] else "-"
    return [("CPU", m["cpu"]), ("cores", "%d (%d for this run)" % (m["cores"], f["allowed"])),
            ("kernel", m["kernel"]), ("steal seen", steal), ("visits", f["visits"]),
            ("placement", f["placement"] + (" — " + f["placement_note"] if f["placement_note"] else ""))] + \
        ([("judges", f["judges"])] if f["judges"] else []) + ([("time", f["time"])] if f["time"] else []) + [
            ("rounds", f["rounds"]), ("command", " ".join(shlex.quote(a) for a in ["./compare"] + list(m["argv"]))),
            ("made", m["made"])]


def summary_section(report):
    """What the run shows, above every table: the answer first."""
    s = report.summary
    if s is None or not s.lines:
        return ""
    out = ['<section id="summary"><h2>%s</h2><p class="note">%s</p>' % (
        esc(s.title[0].upper() + s.title[1:]), esc(s.note[0].upper() + s.note[1:])), '<table class="summary">']
    for x in s.lines:
        out.append('<tr class="line%s"><td class="l">%s</td><td class="l">%s</td></tr>' % (
            " notmet" if x.kind == "not met" else "", esc(x.where), esc(x.text)))
    out.append("</table></section>")
    return "\n".join(out)


def family_table(s):
    out = ["<table><tr>%s</tr>" % "".join('<th class="l">%s</th>' % esc(h) if left else "<th>%s</th>" % esc(h)
                                          for h, left in s.html_head)]
    for cls, cells in s.html_rows:
        tds = "".join('<td class="l">%s</td>' % esc(c) if i in s.html_left else "<td>%s</td>" % esc(c)
                      for i, c in enumerate(cells))
        out.append("<tr>%s</tr>" % tds if cls is None else '<tr class="%s">%s</tr>' % (cls, tds))
    out.append("</table>")
    return "\n".join(out)


def targets_table(report):
    shown = report.targets
    if not shown:
        return ""
    out = ['<h2>Targets</h2><table><tr><th class="l">target</th><th class="l">measured</th>'
           '<th class="l">reference / limit</th><th>ratio</th><th>spread</th><th>goal</th>'
           '<th class="l">verdict</th></tr>']
    for t in shown:
        v = t.verdict
        cls = ("met" if v == "met" else "notmet" if v.startswith("not met") else
               "unsure" if v.startswith("unsure") else "notjudged" if v.startswith("not judged") else "")
        spread = range_text(t.ratio_lo, t.ratio_hi) if t.ratio is not None and t.ratio_lo is not None else "-"
        out.append('<tr><td class="l">%s</td><td class="l">%s</td><td class="l">%s</td><td>%s</td><td>%s</td>'
                   '<td>%s</td><td class="l %s">%s</td></tr>' % (
                       esc(t.target), esc(t.figure_text or "-"), esc(t.reference_text or "-"),
                       "%.2f" % t.ratio if t.ratio is not None else "-", esc(spread),
                       esc(goal_text(t.goal, t.at_most)), cls, esc(v)))
    out.append("</table>")
    out.append('<p class="note">ratio: the median over the rounds of the figure over its reference in the same '
               'round, or over the limit; spread: the lowest and highest of those ratios. met and not met hold for '
               'the whole spread; unsure: the spread lies on both sides of the goal; not judged: the row or its '
               'reference was client-bound or disturbed in most rounds.</p>')
    return "\n".join(out)


def builds_section(report):
    if not report.builds:
        return ""
    out = ["<h2>Builds side by side</h2><table><tr><th class=\"l\">family</th><th class=\"l\">model</th>"
           "<th class=\"l\">at</th><th class=\"l\">build</th><th>rate ×</th><th>spread</th><th class=\"l\">verdict</th>"
           "<th>CPU/answer ×</th><th>spread</th><th class=\"l\">verdict</th></tr>"]
    for c in report.builds:
        cells = ['<td class="l">%s</td>' % esc(x) for x in (c["family"], c["model"], c["at"],
                                                              "%s/%s" % (c["build"], c["first"]))]
        for key in ("rate", "cpu"):
            if c[key] is None:
                cells += ["<td>-</td>", "<td>-</td>"]
            else:
                cells += ["<td>%.2f</td>" % c[key], "<td>%s</td>" % esc(range_text(c[key + "_lo"], c[key + "_hi"]))]
            cells.append('<td class="l">%s</td>' % esc(c[key + "_verdict"]))
        out.append("<tr>%s</tr>" % "".join(cells))
    out.append("</table>")
    return "\n".join(out)


def limits_section(report):
    view = report.limits
    if view is None or view["limits"] is None:
        return ""
    m = view["limits"]
    out = ["<h2>Limits of the models' own primitives</h2><table><tr><th class=\"l\">primitive</th><th>mean</th>"
           "<th>median</th><th>rate it allows</th></tr>"]
    for name, mean, med in view["rows"]:
        out.append('<tr><td class="l">%s</td><td>%.1f µs</td><td>%.1f µs</td><td>%s/s</td></tr>' % (
            esc(name), mean, med, human_rate(1e6 / mean)))
    out.append("</table>")
    if m.get("flag"):
        out.append('<p class="note">%s: %s</p>' % (esc(m["flag"]), esc(m["flag_why"])))
    return "\n".join(out)


def write(report, out):
    """Writes report.html to out; returns its path."""
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>flipworks comparison</title><style>%s</style></head><body>" % CSS,
             "<h1>flipworks comparison</h1>", '<p id="render-check">not rendered</p>', summary_section(report),
             '<dl class="machine">']
    for k, v in machine(report):
        parts.append("<dt>%s</dt><dd>%s</dd>" % (esc(k), esc(v)))
    parts.append("</dl>")
    for s in report.sections:
        if not s.html_rows:
            continue
        parts.append("<h2>%s</h2>" % esc(s.title))
        parts.append(family_table(s))
        if s.charts:
            parts.append('<div class="charts">%s</div>' % "\n".join(chart(c) for c in s.charts))
        for model, why in s.missing:
            parts.append('<p class="note">%s: %s</p>' % (esc(model), esc(why)))
        for n in s.notes:
            parts.append('<p class="note">note: %s</p>' % esc(n))
    parts.append(builds_section(report))
    parts.append(limits_section(report))
    parts.append(targets_table(report))
    parts.append(CHECK_SCRIPT)
    parts.append("</body></html>")
    path = os.path.join(out, "report.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(p for p in parts if p))
    return path
