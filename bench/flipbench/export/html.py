"""report.html: one self-contained page per run with what the run shows
first, then the machine, the placement, every table the terminal prints
(each family's with its charts, inline SVG; the builds, the limits, the
memory steps and the targets) and the command that made it. No file
beside it is needed to read it, and it fits a window 1400 px wide: long
cells wrap."""

import os
import re
import shlex

from .svg import chart, esc
from .terminal import IDLE_NOTE, LIMITS_NOTE, TARGET_NOTES

CSS = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; max-width: 1340px; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0; max-width: 100%; }
th, td { padding: 2px 8px; border-bottom: 1px solid #ddd; text-align: right; white-space: nowrap; }
th { background: #f3f3f3; white-space: normal; } td.l, th.l { text-align: left; white-space: normal; }
tr.flagged td { color: #a05a00; } tr.errors td { color: #b00; }
tr.met td:last-child { color: #070; } tr.notmet td:last-child { color: #b00; }
tr.unsure td:last-child, tr.notjudged td:last-child { color: #a05a00; }
.charts { display: flex; flex-wrap: wrap; gap: 1em; } .plot svg { width: 960px; max-width: 100%; height: auto; }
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
  var rows = 0, charts = 0, points = 0, lines = 0, tables = 0, below = 0, hidden = 0;
  document.querySelectorAll('table tr').forEach(function (r) { if (r.offsetHeight > 0) rows++; });
  document.querySelectorAll('svg.chart, .plot svg').forEach(function (s) {
    var b = s.getBoundingClientRect(); if (b.width > 0 && b.height > 0) charts++;
    points += s.querySelectorAll('.point').length;
  });
  // A cell of any table whose right edge the window does not show, and
  // one that shows a figure's key or a number as a program wrote it.
  var raw = 0, key = /^[a-z0-9]+(_[a-z0-9]+)*_(us|ms|kib|mb|lo|hi|to|rate|share|log)$/, number = /e[+-][0-9]+$/;
  document.querySelectorAll('td, th').forEach(function (c) {
    if (c.getBoundingClientRect().right > window.innerWidth) hidden++;
    var t = c.textContent.trim();
    if (key.test(t) || number.test(t)) raw++;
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
    ' lines, above ' + below + ' of ' + tables + ' tables; width ' + document.documentElement.scrollWidth +
    ' of ' + window.innerWidth + ', ' + hidden + ' cells beyond it, ' + raw + ' raw cells';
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


def table(t):
    """A table of the report as the terminal shows it: the same columns,
    the same texts, a row marked by its state."""
    left = [c.aligned_left() for c in t.columns]
    out = ["<table><tr>%s</tr>" % "".join('<th class="l">%s</th>' % esc(" ".join(c.head.split())) if lf else
                                          "<th>%s</th>" % esc(" ".join(c.head.split()))
                                          for c, lf in zip(t.columns, left))]
    for i, cells in enumerate(t.rows):
        tds = "".join('<td class="l">%s</td>' % esc(c) if left[j] else "<td>%s</td>" % esc(c)
                      for j, c in enumerate(cells))
        cls = t.classes[i] if i < len(t.classes) else ""
        out.append('<tr class="%s">%s</tr>' % (cls, tds) if cls else "<tr>%s</tr>" % tds)
    out.append("</table>")
    return "\n".join(out)


def heading(title):
    return "<h2>%s</h2>" % esc(title[0].upper() + title[1:])


def notes(texts):
    return "\n".join('<p class="note">note: %s</p>' % esc(n) for n in texts)


def side(report, key, texts=()):
    """One of the tables beside the families' (see Report.tables), with its
    notes."""
    t = report.tables.get(key)
    if t is None:
        return ""
    return "\n".join([heading(t.title), table(t), notes(texts)])


def inlined(out, p):
    """A family's own chart as gnuplot drew it into out, inline; "" when it
    was not drawn."""
    path = os.path.join(out, p.base + ".svg")
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    start = text.find("<svg")
    if start < 0:
        return ""
    # The chart scales down to the page's width.
    svg = re.sub(r'<svg\b', '<svg role="img" aria-label="%s"' % esc(p.title), text[start:], count=1)
    return '<div class="plot">%s</div>' % svg


def limits_section(report):
    view = report.limits
    if view is None:
        return ""
    m = view["limits"]
    if m is None:
        return heading("limits of the models' own primitives") + \
            '<p class="note">not measured (%s)</p>' % esc(view["why"])
    return side(report, "limits", [LIMITS_NOTE % (m["vm_rss_kib"], m["memory_areas"])])


def memory_section(report):
    if report.memory is None:
        return ""
    return "\n".join(p for p in (side(report, "idle", [IDLE_NOTE]), side(report, "long"),
                                  notes(report.memory["notes"])) if p)


def targets_section(report):
    if not report.targets:
        return ""
    texts = list(TARGET_NOTES)
    if report.left_out:
        texts.append("left out: the targets of %s, not in this run's --families" % ", ".join(report.left_out))
    return side(report, "targets", texts)


def write(report, out):
    """Writes report.html to out; returns its path."""
    parts = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
             "<title>flipworks comparison</title><style>%s</style></head><body>" % CSS,
             "<h1>flipworks comparison</h1>", '<p id="render-check" hidden>not rendered</p>',
             summary_section(report),
             '<dl class="machine">']
    for k, v in machine(report):
        parts.append("<dt>%s</dt><dd>%s</dd>" % (esc(k), esc(v)))
    parts.append("</dl>")
    for s in report.sections:
        parts.append(heading(s.title))
        if s.table and s.table.rows:
            parts.append(table(s.table))
        drawn = [chart(c) for c in s.charts] + [inlined(out, p) for p in s.plots]
        if any(drawn):
            parts.append('<div class="charts">%s</div>' % "\n".join(d for d in drawn if d))
        for model, why in s.missing:
            parts.append('<p class="note">%s: %s</p>' % (esc(model), esc(why)))
        parts.append(notes(s.notes))
    parts.append(side(report, "builds"))
    parts.append(limits_section(report))
    parts.append(memory_section(report))
    parts.append(targets_section(report))
    parts.append(CHECK_SCRIPT)
    parts.append("</body></html>")
    path = os.path.join(out, "report.html")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(p for p in parts if p))
    return path
