"""The run as GitHub-flavoured Markdown, to paste into an issue or a
document: what the run shows, the machine and the command, every family's
table with its notes, the limits and the targets, each a table that
renders as one."""

import re

from ..base.rules import range_text
from ..base.units import human_rate
from .html import machine
from .terminal import BUILDS_NOTE, LIMITS_NOTE, LOAD_NOTE, TARGET_NOTES, needs_note, target_cells

# What Markdown would read as markup in running text: a backslash, code,
# emphasis, an HTML tag, an entity; an underscore only at the edge of a
# word, since GitHub's Markdown leaves one inside a word (tallyfan_omp) as
# it is.
MARKUP = re.compile(r"([\\`*]|(?<![0-9A-Za-z])_|_(?![0-9A-Za-z]))")
ENTITIES = {"<": "&lt;", "&": "&amp;"}
TAG_OR_ENTITY = re.compile(r"<|&(?=#?[0-9A-Za-z]+;)")


def text(s):
    """s as running text that shows as written."""
    s = MARKUP.sub(lambda m: "\\" + m.group(1), str(s))
    return TAG_OR_ENTITY.sub(lambda m: ENTITIES[m.group(0)], s)


def cell(s):
    """s as a table cell: one line, its pipes escaped so that they do not
    end the cell, runs of blanks as one (the terminal's padding)."""
    return text(" ".join(str(s).split())).replace("|", "\\|")


def table(head, rows, left=()):
    """The lines of a table: the header, the delimiter row (a column left
    or right aligned as left says) and a line per row, each row padded to
    the header's columns."""
    n = len(head)
    out = ["| " + " | ".join(cell(h) for h in head) + " |",
           "|" + "|".join(":---" if i in left else "---:" for i in range(n)) + "|"]
    for r in rows:
        cells = [cell(c) for c in r][:n]
        cells += [""] * (n - len(cells))
        out.append("| " + " | ".join(cells) + " |")
    return out


def summary(report):
    s = report.summary
    if s is None or not s.lines:
        return []
    legend = ["- **%s**: %s" % (text(word), text(meaning)) for word, meaning in s.legend]
    return (["## " + text(s.title[0].upper() + s.title[1:]), "", text(s.note[0].upper() + s.note[1:]) + ".", ""] +
            table(("where", "what it shows"), [(x.where, x.text) for x in s.lines], left=(0, 1)) + [""] +
            (legend + [""] if legend else []))


def run_facts(report):
    out = []
    for key, value in machine(report):
        if key == "command":
            out.append("- **command**: `%s`" % value.replace("`", "'"))
        else:
            out.append("- **%s**: %s" % (text(key), text(value)))
    m = report.facts["machine"]
    revision = m.get("revision")
    out.append("- **revision**: %s" % (text(revision) + (" with changes to tracked files" if m.get("modified") else "")
                                       if revision else "unknown"))
    for b in m.get("builds") or ():
        if b["name"]:
            what = b["revision"] + (" with changes to tracked files" if b["modified"] else "") if b["revision"] \
                else "no git revision; programs' SHA-256 %s" % b["checksum"]
            out.append("- **build %s**: %s" % (text(b["name"]), text(what)))
    return out + [""]


def sections(report):
    out = []
    for s in report.sections:
        out += ["## " + text(s.title), ""]
        if s.table and s.table.rows:
            cols = s.table.columns
            # A column the terminal does not pad is text that ends the line.
            out += table([c.head for c in cols], s.table.rows,
                         left=[i for i, c in enumerate(cols) if c.left or not c.width])
            out.append("")
        for model, why in s.missing:
            out.append("- %s: %s" % (text(model), text(why)))
        if s.missing:
            out.append("")
        for n in s.notes:
            out += ["note: " + text(n), ""]
    if report.load_note:
        out += [text(" ".join(LOAD_NOTE)), ""]
    return out


def builds(report):
    """The builds side by side, each later build against the first."""
    if not report.builds:
        return []
    out = ["## Builds side by side", "", "Each later build against the first, within each round.", ""]
    rows = []
    for c in report.builds:
        cells = [c["family"], c["model"], c["at"], "%s/%s" % (c["build"], c["first"])]
        for key in ("rate", "cpu"):
            if c[key] is None:
                cells += ["-", "-"]
            else:
                cells += ["%.2f" % c[key], range_text(c[key + "_lo"], c[key + "_hi"])]
            cells.append(c[key + "_verdict"])
        rows.append(cells)
    out += table(("family", "model", "at", "build", "rate ×", "spread", "verdict", "CPU/answer ×", "spread",
                  "verdict"), rows, left=(0, 1, 2, 3, 6, 9))
    return out + ["", "note: " + text(BUILDS_NOTE), ""]


def limits(report):
    view = report.limits
    if view is None:
        return []
    m = view["limits"]
    if m is None:
        return ["## Limits of the models' own primitives", "", text("not measured (%s)" % view["why"]), ""]
    out = ["## Limits of the models' own primitives", "",
           text("%d rounds each in %d run%s of modelcost, one at the start of each round, on %s%s." % (
               m["rounds"], m["runs"], "s" if m["runs"] > 1 else "", view["where"],
               ": %s (%s)" % (m["flag"], m["flag_why"]) if m.get("flag") else "")), ""]
    out += table(("primitive", "mean", "median", "rate it allows"),
                 [(name, "%.1f µs" % mean, "%.1f µs" % med, "%s/s" % human_rate(1e6 / mean))
                  for name, mean, med in view["rows"]], left=(0,))
    return out + ["", "note: " + text(LIMITS_NOTE % (m["vm_rss_kib"], m["memory_areas"])), ""]


def targets(report):
    if not report.targets:
        return ["note: " + text(needs_note(report)), ""] if report.left_out_needs else []
    out = ["## Targets", "", "Each figure of this run against its reference or limit in the same run.", ""]
    out += table(("target", "measured", "reference / limit", "ratio", "spread", "goal", "verdict"),
                 [target_cells(t) for t in report.targets], left=(0, 1, 2, 6))
    out.append("")
    for n in TARGET_NOTES:
        out += ["note: " + text(n), ""]
    if report.left_out:
        out += ["note: " + text("left out: the targets of %s, not in this run's --families" %
                                ", ".join(report.left_out)), ""]
    if report.left_out_needs:
        out += ["note: " + text(needs_note(report)), ""]
    return out


def write(report, path):
    """Writes the Markdown to path; returns path."""
    lines = ["# flipworks comparison", ""] + summary(report) + run_facts(report) + sections(report) + \
        builds(report) + limits(report) + targets(report)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")
    return path
