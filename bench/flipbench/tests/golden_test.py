"""The exporters against a fixed set of results: a short run of every
family, kept as it came out (golden/results.txt, paths made relative to
{out}, {site} and {bin}). The terminal text, the CSV files, the gnuplot
data and scripts and report.html must stay as golden/expected/ holds
them, byte for byte."""

import ast
import contextlib
import io
import os
import shutil
import tempfile
import types
import unittest

from flipbench import cli

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
EXPECTED = os.path.join(HERE, "expected")
# The files a run writes whose text is compared; the SVG and PNG charts are
# gnuplot's rendering of the scripts compared here.
WRITTEN = (".csv", ".dat", ".gp", ".html")


def load_results(out):
    with open(os.path.join(HERE, "results.txt"), encoding="utf-8") as f:
        text = f.read()
    text = text.replace("{out}", out).replace("{site}", os.path.join(out, "site")).replace("{bin}", "/bin-dir")
    return ast.literal_eval(text)


def fake_run(out):
    """A run made of the fixture's results, as the exporters read it."""
    d = load_results(out)
    run = types.SimpleNamespace(**{k: v for k, v in d.items() if k != "args"})
    run.args = types.SimpleNamespace(**d["args"])
    return run


def export(out):
    """Everything the exporters make of the fixture: the terminal text and
    {file name: text} of the files written to out."""
    os.makedirs(os.path.join(out, "logs"), exist_ok=True)
    # The capacity families' points are part of the results.
    run = fake_run(out)
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        cli.show(run)
    files = {}
    for name in sorted(os.listdir(out)):
        if name.endswith(WRITTEN):
            with open(os.path.join(out, name), encoding="utf-8") as f:
                files[name] = f.read().replace(out, "{out}")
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
                self.assertEqual(files[name], f.read(), name)


if __name__ == "__main__":
    unittest.main()
