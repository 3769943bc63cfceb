"""The Markdown and JSON exports of the golden run's report: the Markdown's
tables read as GitHub-flavoured tables under a strict reading of their
lines, with a pipe in a cell kept in its cell; the JSON loads strictly and
holds every row of results.csv, every visit of rounds.csv and every target
of targets.csv written for the same report; an export that cannot be
written fails the run's status and loses no other file; the command line
refuses an export it could not write before the run starts; the build's
revision comes from the source its CMake cache names."""

import contextlib
import csv
import dataclasses
import html
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import types
import unittest

from flipbench import app, cli
from flipbench.analysis import report as reports
from flipbench.base.records import Plot, SummaryLine
from flipbench.export import gnuplot, markdown
from flipbench.families import FAMILIES
from flipbench.tests import golden_test

DELIMITER = re.compile(r"^:?-{3,}:?$")


def split_row(line):
    """The cells of a table line, read as GitHub does: a backslash escapes
    the next character, an unescaped pipe ends a cell; the line must open
    and close with a pipe."""
    if not line.startswith("|"):
        raise ValueError("no leading pipe: %r" % line)
    cells, cur, i = [], "", 1
    while i < len(line):
        if line[i] == "\\" and i + 1 < len(line):
            cur += line[i:i + 2]
            i += 2
            continue
        if line[i] == "|":
            cells.append(cur.strip())
            cur = ""
        else:
            cur += line[i]
        i += 1
    if cur.strip():
        raise ValueError("no closing pipe: %r" % line)
    return cells


def unescape(cell):
    """A cell's text as it shows: its escapes and entities read."""
    return html.unescape(re.sub(r"\\(.)", r"\1", cell))


def tables(text):
    """Every table of a Markdown text as (the heading above it, header
    cells, body rows); fails on a table whose lines do not hold together."""
    lines = text.split("\n")
    out, heading, i = [], None, 0
    while i < len(lines):
        if lines[i].startswith("#"):
            heading = lines[i]
        if not lines[i].startswith("|"):
            i += 1
            continue
        block = []
        while i < len(lines) and lines[i].startswith("|"):
            block.append(lines[i])
            i += 1
        if len(block) < 2:
            raise ValueError("a table without a delimiter row: %r" % block)
        head, delim = split_row(block[0]), split_row(block[1])
        if len(delim) != len(head) or not all(DELIMITER.match(c) for c in delim):
            raise ValueError("delimiter row %r under %r" % (block[1], block[0]))
        body = [split_row(b) for b in block[2:]]
        for b, cells in zip(block[2:], body):
            if len(cells) != len(head):
                raise ValueError("%d cells under %d columns: %r" % (len(cells), len(head), b))
        if i < len(lines) and lines[i].strip():
            raise ValueError("no blank line after the table: %r" % lines[i])
        out.append((heading, [unescape(c) for c in head], [[unescape(c) for c in r] for r in body]))
    return out


def golden_report(out):
    os.makedirs(os.path.join(out, "logs"), exist_ok=True)
    return reports.build(golden_test.outcome_of(out), FAMILIES)


def show(report, out, md=None, js=None):
    """cli.show with its output caught: (status, stdout, stderr)."""
    so, se = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(so), contextlib.redirect_stderr(se):
        status = cli.show(report, out, md, js)
    return status, so.getvalue(), se.getvalue()


def strict_json(path):
    def refuse(name):
        raise ValueError("not JSON: " + name)
    with open(path, encoding="utf-8") as f:
        return json.load(f, parse_constant=refuse)


def csv_dicts(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def as_csv(v):
    """A JSON value as the CSV files write the same figure."""
    if v is None:
        return ""
    if isinstance(v, float):
        return "%.6g" % v
    return str(v)


@unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed")
class Charts(unittest.TestCase):
    def test_a_quote_in_a_title_is_drawn_and_a_refused_chart_does_not_stop_the_others(self):
        with tempfile.TemporaryDirectory() as out:
            data = [("q.dat", "1 2\n2 4\n")]
            plots = [Plot("quoted", "each model's bound", "the 'x'", "y's", data, ["'{dir}/q.dat' using 1:2 title 'a'"]),
                     Plot("broken", "refused", "x", "y", data, ["'{dir}/q.dat' using 1:2 with nonsense"]),
                     Plot("after", "after it", "x", "y", data, ["'{dir}/q.dat' using 1:2 title 'b'"])]
            drawn, note = gnuplot.draw(types.SimpleNamespace(plots=plots, no_charts=False), out)
            self.assertEqual(sorted(os.path.basename(d) for d in drawn),
                             ["after.png", "after.svg", "quoted.png", "quoted.svg"])
            self.assertIn("broken.gp", note)
            self.assertNotIn("quoted.gp", note)
            with open(os.path.join(out, "quoted.svg"), encoding="utf-8") as f:
                self.assertRegex(f.read(), "each model(&#39;|&apos;|')s bound")


class Markdown(unittest.TestCase):
    def test_every_table_reads_as_a_table_and_holds_what_the_report_has(self):
        with tempfile.TemporaryDirectory() as out:
            report = golden_report(out)
            path = markdown.write(report, os.path.join(out, "run.md"))
            with open(path, encoding="utf-8") as f:
                text = f.read()
        found = tables(text)
        by_heading = {}
        for heading, head, body in found:
            by_heading.setdefault(heading, []).append((head, body))
        (head, body), = by_heading["## What this run shows"]
        self.assertEqual(body, [[x.where, x.text] for x in report.summary.lines])
        for s in report.sections:
            if not (s.table and s.table.rows):
                continue
            (head, body), = by_heading["## " + s.title]
            self.assertEqual(head, [" ".join(c.head.split()) for c in s.table.columns], s.name)
            self.assertEqual(len(body), len(s.table.rows), s.name)
            self.assertEqual(body[0][0], s.table.rows[0][0].strip(), s.name)
        # The tables beside the families', each under its own title.
        self.assertEqual(sorted(report.tables), ["idle", "limits", "long", "targets"])
        for key, t in report.tables.items():
            (head, body), = by_heading[markdown.heading(t.title)]
            self.assertEqual(body, [[" ".join(c.split()) for c in cells] + [""] * (len(head) - len(cells))
                                    for cells in t.rows], key)
            self.assertEqual(head, [" ".join(c.head.split()) for c in t.columns], key)
        (head, body), = by_heading[markdown.heading(report.tables["targets"].title)]
        self.assertEqual([r[0] for r in body], [t.target for t in report.targets])
        self.assertEqual([r[-1] for r in body], [t.verdict.text for t in report.targets])
        self.assertLess(text.index("## What this run shows"), text.index("## " + report.sections[0].title),
                        "the answer first")

    def test_a_pipe_or_a_backslash_stays_in_its_cell(self):
        with tempfile.TemporaryDirectory() as out:
            report = golden_report(out)
            odd = "flipiter | flipfork 1.20× a\\b (1.10–1.30) *not* <b>bold</b> _x_ &lt;"
            report.summary = dataclasses.replace(report.summary, lines=[SummaryLine("rank", "toggle | 1", odd)])
            path = markdown.write(report, os.path.join(out, "run.md"))
            with open(path, encoding="utf-8") as f:
                text = f.read()
        summary = [t for t in tables(text) if t[0] == "## What this run shows"][0]
        self.assertEqual(summary[2], [["toggle | 1", odd]])
        self.assertNotIn("<b>", text, "no HTML gets through as HTML")


class Json(unittest.TestCase):
    def test_it_holds_every_row_visit_and_target_the_csv_files_hold(self):
        with tempfile.TemporaryDirectory() as out:
            report = golden_report(out)
            md, js = os.path.join(out, "run.md"), os.path.join(out, "run.json")
            status, printed, _ = show(report, out, md, js)
            data = strict_json(js)
            results = csv_dicts(os.path.join(out, "results.csv"))
            rounds = csv_dicts(os.path.join(out, "rounds.csv"))
            targets = csv_dicts(os.path.join(out, "targets.csv"))
        self.assertEqual(status, 0)
        self.assertIn("\nmarkdown:  %s\njson:      %s\n" % (md, js), printed)
        self.assertEqual(data["schema_version"], 2)
        for key in ("command", "argv", "revision", "machine", "placement", "config", "limits", "memory",
                    "capacity_points", "summary"):
            self.assertIn(key, data)
        self.assertTrue(data["command"].startswith("./compare --families "), data["command"])
        self.assertEqual(data["placement"]["server_cpus"], [11, 12])
        self.assertEqual(data["machine"]["cpu"], "Example CPU @ 2.0GHz")
        for name, sheet, records in (("results.csv", results, data["rows"]), ("rounds.csv", rounds, data["visits"])):
            self.assertEqual(len(records), len(sheet), name)
            for i, (cells, r) in enumerate(zip(sheet, records)):
                for key, cell in cells.items():
                    self.assertEqual(as_csv(r.get(key, "")), cell, "%s line %d, %s" % (name, i + 2, key))
        self.assertEqual(len(data["targets"]), len(targets))
        for cells, t in zip(targets, data["targets"]):
            self.assertEqual((t["target"], t["verdict"], as_csv(t["ratio_lo"]), as_csv(t["ratio_hi"])),
                             (cells["target"], cells["verdict"], cells["ratio_lo"], cells["ratio_hi"]))

    def test_an_export_that_cannot_be_written_fails_the_run_and_loses_nothing_else(self):
        with tempfile.TemporaryDirectory() as out:
            report = golden_report(out)
            md, js = os.path.join(out, "run.md"), os.path.join(out, "gone", "run.json")
            status, printed, errors = show(report, out, md, js)
            self.assertEqual(status, 1)
            self.assertIn("cannot write the json export %s" % js, errors)
            self.assertIn("\nmarkdown:  %s\n" % md, printed)
            self.assertNotIn("json:", printed)
            for name in ("results.csv", "rounds.csv", "targets.csv", "report.html", "run.md"):
                self.assertTrue(os.path.getsize(os.path.join(out, name)) > 0, name)
            self.assertIn("== what this run shows", printed, "the summary is printed all the same")


class Revision(unittest.TestCase):
    def git(self, where, *args):
        subprocess.run(["git", "-C", where, "-c", "user.name=t", "-c", "user.email=t@t"] + list(args), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    @unittest.skipUnless(shutil.which("git"), "git is not installed")
    def test_the_build_names_its_source_and_its_revision_comes_from_there(self):
        with tempfile.TemporaryDirectory() as d:
            src, plain = os.path.join(d, "src"), os.path.join(d, "plain")
            for where in (src, plain, os.path.join(d, "a", "bin"), os.path.join(d, "b", "bin")):
                os.makedirs(where)
            self.git(src, "init", "-q")
            with open(os.path.join(src, "f"), "w") as f:
                f.write("1\n")
            self.git(src, "add", "f")
            self.git(src, "commit", "-q", "-m", "one")
            head = subprocess.run(["git", "-C", src, "rev-parse", "HEAD"], stdout=subprocess.PIPE, check=True,
                                  timeout=60).stdout.decode().strip()
            for build, source in (("a", src), ("b", plain)):
                with open(os.path.join(d, build, "CMakeCache.txt"), "w") as f:
                    f.write("# a cache\nCMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % source)
            self.assertEqual(app.revision(os.path.join(d, "a", "bin")), (head, False))
            with open(os.path.join(src, "f"), "w") as f:
                f.write("2\n")
            self.assertEqual(app.revision(os.path.join(d, "a", "bin")), (head, True))
            self.assertEqual(app.revision(os.path.join(d, "b", "bin")), (None, None), "a source outside a checkout")


class CommandLine(unittest.TestCase):
    def test_an_export_it_could_not_write_is_refused_before_the_run(self):
        with tempfile.TemporaryDirectory() as d:
            cases = [
                (["--export-json", os.path.join(d, "none", "x.json")], "cannot write into"),
                (["--export-markdown", d], "is a directory"),
                (["--export-markdown", os.path.join(d, "x"), "--export-json", os.path.join(d, "x")], "the same file"),
            ]
            for argv, why in cases:
                err = io.StringIO()
                with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as e:
                    cli.parse(argv)
                self.assertEqual(e.exception.code, 2, argv)
                self.assertIn(why, err.getvalue(), argv)
            c = cli.parse(["--export-markdown", os.path.join(d, "x.md"), "--export-json", "y.json"])
            self.assertEqual((c.export_markdown, c.export_json), (os.path.join(d, "x.md"), os.path.abspath("y.json")))


if __name__ == "__main__":
    unittest.main()
