"""A new load family with a table and a target of its own is one
declaration and one entry in the list of families: nothing else in the
package learns of it. This one is declared here and given to the analysis
and the exporters beside the registry's families."""

import contextlib
import csv
import dataclasses
import io
import json
import os
import tempfile
import unittest

from flipbench import cli
from flipbench.analysis import outcome, report
from flipbench.base.records import Column, Family, Results, RowPlan, TargetDecl
from flipbench.base.units import human_us
from flipbench.export import terminal
from flipbench.families import FAMILIES
from flipbench.tests import helpers

# The whole of the new family: its rows' table and its target.
ECHO = Family("echo-lite", "echo, a family declared by a test", models=("small", "big"), levels=lambda c: (2, 8),
              rounds=lambda c: 2, summary="rank",
              columns=(Column("model", lambda r: r["model"], 8, left=True, sep="   "),
                       Column("pairs", lambda r: "%d" % r["level"], 5),
                       Column("rate", lambda r: "%.0f" % r["rate"], 8),
                       Column("ratio", lambda r: "%.2f×" % r["ratio"] if r.get("ratio") is not None else "",
                              8)),
              targets=lambda c, h: [TargetDecl("versus", "echo-lite", "big", 8, "small", 1.5, "op/s")])


def visit(model, level, rnd, rate):
    return {"family": "echo-lite", "model": model, "kind": "reference" if model == "small" else "model",
            "reference": None if model == "small" else "small", "level": level, "concurrency": level, "round": rnd,
            "rate": rate, "errors_total": 0, "flag": "", "flag_why": "", "peak_rss_kib": 1, "peak_threads": 1,
            "peak_procs": 1, "peak_fds": 1, "unserved": 0, "p50_us": 10.0, "p99_us": 20.0}


def echo_report(family):
    families = FAMILIES + [family]
    config = helpers.config(families=("echo-lite",), rounds=2)
    host = helpers.host()
    plans = [RowPlan("echo-lite", "small", None, [], "any", [], "reference", levels=(2, 8), rounds=2),
             RowPlan("echo-lite", "big", "small", [], "any", [], "model", levels=(2, 8), rounds=2)]
    results = Results(visits=[visit(m, lv, r, rate * (1 + r / 10)) for m, rate in (("small", 100.0), ("big", 200.0))
                              for lv in (2, 8) for r in range(2)], ran=["echo-lite"])
    return report.build(outcome.analyse(config, host, families, plans, results), families)


class NewFamily(unittest.TestCase):
    def test_its_table_and_its_target_reach_the_report_from_its_declaration_alone(self):
        shown = echo_report(ECHO)
        text = io.StringIO()
        with contextlib.redirect_stdout(text):
            terminal.print_tables(shown)
            terminal.print_summary(shown)
        out = text.getvalue()
        self.assertIn("== echo, a family declared by a test", out)
        self.assertIn("\n   big          8      210    2.00×", out)
        self.assertRegex(out, r"big, 8 clients ≥ 1\.5 × small +210 op/s +small 105 +2\.00 +2\.00–2\.00 +≥ 1\.5 +met")
        self.assertIn("big 2.00× small (2.00–2.00)", out)


class NewColumn(unittest.TestCase):
    def test_one_declaration_reaches_every_format(self):
        column = Column("p99 here", lambda r: human_us(r["p99_us"]), 9, key="p99_us")
        shown = echo_report(dataclasses.replace(ECHO, columns=ECHO.columns + (column,)))
        with tempfile.TemporaryDirectory() as out:
            md, js = os.path.join(out, "run.md"), os.path.join(out, "run.json")
            os.makedirs(os.path.join(out, "logs"))
            text = io.StringIO()
            with contextlib.redirect_stdout(text):
                cli.show(shown, out, md, js)
            files = {}
            for name in ("run.md", "report.html", "echo-lite-table.csv"):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    files[name] = f.read()
            with open(js, encoding="utf-8") as f:
                data = json.load(f)
        lines = text.getvalue().splitlines()
        head = lines.index(next(x for x in lines if x.startswith("   model") and "p99 here" in x))
        self.assertTrue(lines[head + 2].endswith("  20 µs"), lines[head + 2])
        self.assertIn("| model | pairs | rate | ratio | p99 here |", files["run.md"])
        self.assertIn("| 20 µs |", files["run.md"])
        self.assertIn("<th>p99 here</th>", files["report.html"])
        self.assertIn("<td>20 µs</td></tr>", files["report.html"])
        sheet = list(csv.DictReader(io.StringIO(files["echo-lite-table.csv"])))
        self.assertEqual([r["p99_us"] for r in sheet], ["20"] * 4)
        table, = [t for t in data["tables"] if t["name"] == "echo-lite-table"]
        self.assertEqual(table["columns"][-1], {"head": "p99 here", "key": "p99_us", "unit": "µs"})
        self.assertEqual([v[-1] for v in table["values"]], [20.0] * 4)
        self.assertEqual([r[-1] for r in table["rows"]], ["20 µs"] * 4)


if __name__ == "__main__":
    unittest.main()
