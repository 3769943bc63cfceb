"""The exporters against a fixed set of results: a short run of every
family, kept as it came out (golden/results.txt, paths made relative to
{out}, {site} and {bin}). The terminal text, the CSV files, the gnuplot
data and scripts and report.html must stay as golden/expected/ holds
them, byte for byte. The charts that gnuplot drew into report.html are
gnuplot's rendering too: each stands there as the chart's title."""

import ast
import contextlib
import io
import os
import re
import shutil
import tempfile
import unittest

from flipbench import app, cli
from flipbench.analysis import report
from flipbench.base.config import Config
from flipbench.base.records import Host, Outcome, Placement, Results, Site, Target
from flipbench.families import FAMILIES
from flipbench.tests import helpers

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
EXPECTED = os.path.join(HERE, "expected")
# The files a run writes whose text is compared; the SVG and PNG charts are
# gnuplot's rendering of the scripts compared here.
WRITTEN = (".csv", ".dat", ".gp", ".html")


# A chart gnuplot drew, inlined in report.html, and where it stands once
# its drawing is taken out.
DRAWN = re.compile(r'<div class="plot"><svg role="img" aria-label="([^"]*)".*?</svg>\s*</div>', re.S)
PLOT = re.compile(r'\n?<div class="plot">[^<]*</div>')


def load_results(out):
    with open(os.path.join(HERE, "results.txt"), encoding="utf-8") as f:
        text = f.read()
    text = text.replace("{out}", out).replace("{site}", os.path.join(out, "site")).replace("{bin}", "/bin-dir")
    return ast.literal_eval(text)


def outcome_of(out):
    """The fixture's results as the analysis hands them to the report."""
    d = load_results(out)
    args = {k: v for k, v in d["args"].items() if k != "list_programs"}
    args.update(families=tuple(args["families"]), models=tuple(args["models"] or ()), levels=tuple(args["levels"]),
                tallyfan_threads=tuple(args["tallyfan_threads"]), argv=tuple(d["machine"]["argv"]))
    config = Config(**args)
    placement = Placement(frozenset(d["server_cpus"]), frozenset(d["loadgen_cpus"]), tuple(d["allowed_cpus"]),
                          d["placement"], d["placement_note"], judges=d["judges"])
    host = Host(placement, {"nginx": d["nginx"], "lighttpd": d["lighttpd"], "busybox": d["busybox"]},
                frozenset(app.programs()), Site(d["site"], d["page_path"], d["cgi_response"]), d["out"], d["log_dir"],
                dict(d["machine"], page_kib=4.0))
    memory = {k: dict(m, kind="long-load" if k == "filehaven" else "idle") for k, m in d["memory"].items()}
    results = Results(visits=d["visits"], notes=d["notes"], missing=d["missing"], stops=d["stops"], bad=d["bad"],
                      limit_runs=d["limit_runs"], limits_why=d["limits_why"], limits_broken=d["limits_broken"],
                      limits_wanted=d["limits_wanted"], memory=memory, points=d["capacity_points"],
                      configs=d["configs"])
    rows = d["rows"]
    # Rows and visits name their level beside their connections.
    for r in rows + d["visits"]:
        r.setdefault("level", r["concurrency"])
    lim = d["tallyfan_limit"]
    for r in rows:
        if r["family"] == "tallyfan" and r["seconds"] and lim:
            r["of_limit"] = r["rate_per_thread"] / lim["best_rate"]
    targets = [Target(**dict(t, verdict=helpers.verdict(t["verdict"]))) for t in d["targets"]]
    return Outcome(config, host, results, rows, d["limits"], targets, d["notes"], tallyfan_limit=lim)


def export(out):
    """Everything the exporters make of the fixture: the terminal text and
    {file name: text} of the files written to out."""
    os.makedirs(os.path.join(out, "logs"), exist_ok=True)
    result = outcome_of(out)
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        cli.show(report.build(result, FAMILIES), out)
    files = {}
    for name in sorted(os.listdir(out)):
        if name.endswith(WRITTEN):
            with open(os.path.join(out, name), encoding="utf-8") as f:
                files[name] = f.read().replace(out, "{out}")
    files["report.html"] = DRAWN.sub(r'<div class="plot">\1</div>', files["report.html"])
    return text.getvalue().replace(out, "{out}"), files


class Golden(unittest.TestCase):
    def test_the_exporters_make_what_they_made_of_these_results(self):
        with tempfile.TemporaryDirectory() as out:
            terminal, files = export(out)
        with open(os.path.join(EXPECTED, "terminal.txt"), encoding="utf-8") as f:
            self.assertEqual(terminal, f.read(), "terminal text")
        expected = sorted(n for n in os.listdir(EXPECTED) if n.endswith(WRITTEN))
        if shutil.which("gnuplot"):
            self.assertEqual(sorted(files), expected)
        for name in expected:
            if name not in files:
                self.assertTrue(name.endswith((".dat", ".gp")), "%s was not written" % name)
                continue
            with open(os.path.join(EXPECTED, name), encoding="utf-8") as f:
                expected = f.read()
            if name == "report.html" and not shutil.which("gnuplot"):
                expected, files[name] = PLOT.sub("", expected), PLOT.sub("", files[name])
            self.assertEqual(files[name], expected, name)


if __name__ == "__main__":
    unittest.main()
