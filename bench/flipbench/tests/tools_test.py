"""The tools beside the package (bench/tools/): each imports on its own with
its imports at the top and answers --help, and the web rows they start
are the package's own, on ports below the range outgoing connections
take."""

import ast
import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")
sys.path.insert(0, TOOLS)

import webrows  # noqa: E402
from flipbench.env import rows as rows_module  # noqa: E402
from flipbench.families import web  # noqa: E402


def scripts():
    return sorted(f for f in os.listdir(TOOLS) if f.endswith(".py"))


class Tools(unittest.TestCase):
    def test_each_imports_on_its_own_with_its_imports_at_the_top(self):
        for name in scripts():
            with open(os.path.join(TOOLS, name), encoding="utf-8") as f:
                tree = ast.parse(f.read())
            body = tree.body[1:] if tree.body and isinstance(tree.body[0], ast.Expr) else tree.body
            seen_other = None
            for node in body:
                if isinstance(node, (ast.Import, ast.ImportFrom)):
                    self.assertIsNone(seen_other, "%s: an import below line %s" % (name, seen_other))
                elif not (isinstance(node, ast.Assign) and name == "webrows.py" and node.lineno < 20) and \
                        not (isinstance(node, ast.Expr) and name == "webrows.py"):
                    seen_other = seen_other or node.lineno
            if name == "webrows.py":
                continue
            r = subprocess.run([sys.executable, "-B", os.path.join(TOOLS, name), "--help"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60)
            self.assertEqual(r.returncode, 0, "%s: %s" % (name, r.stdout.decode("utf-8", "replace")[-600:]))
            self.assertIn(b"usage:", r.stdout, name)

    def test_the_rows_are_the_web_familys_own(self):
        with tempfile.TemporaryDirectory() as d:
            bindir = os.path.join(d, "bin")
            os.makedirs(bindir)
            for program in ("brisko", "filehaven", "loadgen"):
                with open(os.path.join(bindir, program), "w") as f:
                    f.write("#!/bin/sh\n")
            with webrows.WebRows(bindir, ["brisko", "filehaven", "briskofork"], 1024) as rows:
                self.assertEqual(sorted(rows.rows), ["brisko", "filehaven"])
                self.assertEqual(rows.missing, [("briskofork", "not built")])
                decls = {d.model: d for d in web.rows(rows.config, rows.host)[0]}
                for name, plan in rows.rows.items():
                    self.assertEqual(plan.argv[0], os.path.join(bindir, name))
                    values = rows_module.filler(rows.host, name)
                    self.assertEqual(plan.argv[1:], [rows_module.fill(a, values) for a in decls[name].args])
                    self.assertEqual(plan.extra, [rows_module.fill(a, values) for a in decls[name].load])
                    self.assertIn("--path", plan.extra)
                argv = rows.loadgen("filehaven", 12345, 1, 10, "0")
                self.assertEqual(argv[argv.index("--port") + 1], "12345")
                self.assertEqual(rows.argv("filehaven", 12345)[1:], ["12345", rows.host.site.root])
                root = rows.host.site.root
                self.assertTrue(os.path.isdir(root))
            self.assertFalse(os.path.exists(root), "the document root goes at the end")

    def test_a_port_is_picked_below_the_ephemeral_range(self):
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
        for _ in range(20):
            port = webrows.free_port()
            self.assertGreaterEqual(port, 10000)
            self.assertTrue(port < low or low <= 11000, port)


if __name__ == "__main__":
    unittest.main()
