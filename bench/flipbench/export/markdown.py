"""The run as GitHub-flavoured Markdown, to paste into an issue or a
document: what the run shows, the machine and the command, every family's
table with its notes, the limits and the targets, each a table that
renders as one."""

import re

from .html import machine
from .terminal import IDLE_NOTE, LIMITS_NOTE, LOAD_NOTE, TARGET_NOTES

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


def of_table(t):
    """A table of the report as Markdown: its columns aligned as the
    terminal aligns them."""
    return table([c.head for c in t.columns], t.rows, left=[i for i, c in enumerate(t.columns) if c.aligned_left()])


def heading(title):
    return "## " + text(title[0].upper() + title[1:])


def summary(report):
    s = report.summary
    if s is None or not s.lines:
        return []
    return (["## " + text(s.title[0].upper() + s.title[1:]), "", text(s.note[0].upper() + s.note[1:]) + ".", ""] +
            table(("where", "what it shows"), [(x.where, x.text) for x in s.lines], left=(0, 1)) + [""])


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
    return out + [""]


def sections(report):
    out = []
    for s in report.sections:
        out += ["## " + text(s.title), ""]
        if s.table and s.table.rows:
            out += of_table(s.table)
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


def side(report, key, notes=()):
    """One of the tables beside the families' (see Report.tables), with its
    notes."""
    t = report.tables.get(key)
    if t is None:
        return []
    out = [heading(t.title), ""] + of_table(t) + [""]
    for n in notes:
        out += ["note: " + text(n), ""]
    return out


def limits(report):
    view = report.limits
    if view is None:
        return []
    m = view["limits"]
    if m is None:
        return ["## Limits of the models' own primitives", "", text("not measured (%s)" % view["why"]), ""]
    return side(report, "limits", [LIMITS_NOTE % (m["vm_rss_kib"], m["memory_areas"])])


def memory(report):
    if report.memory is None:
        return []
    out = side(report, "idle", [IDLE_NOTE]) + side(report, "long")
    for n in report.memory["notes"]:
        out += ["note: " + text(n), ""]
    return out


def targets(report):
    if not report.targets:
        return []
    notes = list(TARGET_NOTES)
    if report.left_out:
        notes.append("left out: the targets of %s, not in this run's --families" % ", ".join(report.left_out))
    return side(report, "targets", notes)


def write(report, path):
    """Writes the Markdown to path; returns path."""
    lines = ["# flipworks comparison", ""] + summary(report) + run_facts(report) + sections(report) + \
        side(report, "builds") + limits(report) + memory(report) + targets(report)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines).rstrip("\n") + "\n")
    return path
