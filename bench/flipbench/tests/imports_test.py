"""The package's structure: every module imports on its own, imports sit at
the top of a module, no module imports itself round a circle, and each
layer imports only the layers below it."""

import ast
import os
import subprocess
import sys
import unittest

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(PACKAGE)
# What each layer may import: the one-way order of the package, from the
# command line down to plain records. Families are declarations and import
# only the records; the exporters read only the report.
MAY_IMPORT = {
    "base": {"base"},
    "families": {"base", "families"},
    "env": {"base", "env"},
    "measure": {"base", "env", "measure"},
    "schedule": {"base", "env", "measure", "schedule"},
    "analysis": {"base", "analysis"},
    "export": {"base", "export"},
    "app": {"base", "families", "env", "measure", "schedule", "analysis"},
    "cli": {"app", "base", "env", "export"},
}


def source(path):
    with open(path, encoding="utf-8") as f:
        return ast.parse(f.read())


def modules():
    """{dotted name: path} of every module of the package but its tests."""
    out = {}
    for folder, dirs, files in os.walk(PACKAGE):
        dirs[:] = [d for d in dirs if d not in ("tests", "__pycache__")]
        for f in files:
            if f.endswith(".py"):
                path = os.path.join(folder, f)
                name = os.path.relpath(path, ROOT)[:-3].replace(os.sep, ".")
                out[name[:-len(".__init__")] if name.endswith(".__init__") else name] = path
    return out


def imported(name, path, known):
    """The package's modules that module name imports."""
    tree = source(path)
    package = name if path.endswith("__init__.py") else name.rsplit(".", 1)[0]
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            base = package
            for _ in range(node.level - 1 if node.level else 0):
                base = base.rsplit(".", 1)[0]
            target = (base + "." + node.module if node.module else base) if node.level else node.module
            for alias in node.names:
                sub = target + "." + alias.name
                out.add(sub if sub in known else target)
        elif isinstance(node, ast.Import):
            out.update(a.name for a in node.names)
    return {m for m in out if m in known and m != name}


def layer(name):
    parts = name.split(".")
    return parts[1] if len(parts) > 1 else "package"


class Structure(unittest.TestCase):
    def test_every_module_imports_on_its_own(self):
        for name in sorted(modules()):
            r = subprocess.run([sys.executable, "-B", "-c", "import " + name], cwd=ROOT, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=60)
            self.assertEqual(r.returncode, 0, "%s: %s" % (name, r.stdout.decode("utf-8", "replace")[-600:]))

    def test_imports_sit_at_the_top_of_each_module(self):
        for name, path in sorted(modules().items()):
            tree = source(path)
            body = tree.body[1:] if tree.body and isinstance(tree.body[0], ast.Expr) else tree.body
            seen_other = None
            for node in body:
                if isinstance(node, (ast.Import, ast.ImportFrom)):
                    self.assertIsNone(seen_other, "%s: an import below line %s" % (name, seen_other))
                else:
                    seen_other = seen_other or node.lineno
            for node in ast.walk(tree):
                if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                    inner = [n for n in ast.walk(node) if isinstance(n, (ast.Import, ast.ImportFrom))]
                    self.assertEqual(inner, [], "%s: an import inside %s" % (name, node.name))

    def test_no_circle_and_each_layer_imports_only_those_below(self):
        known = modules()
        graph = {name: imported(name, path, known) for name, path in known.items()}
        for name, deps in sorted(graph.items()):
            allowed = MAY_IMPORT.get(layer(name))
            if allowed is None:
                continue
            for d in deps:
                self.assertIn(layer(d), allowed, "%s imports %s" % (name, d))
        state = {}

        def visit(n, path):
            state[n] = "open"
            for d in sorted(graph[n]):
                if state.get(d) == "open":
                    self.fail("import circle: " + " -> ".join(path[path.index(d):] + [d]))
                if d not in state:
                    visit(d, path + [d])
            state[n] = "done"
        for n in sorted(graph):
            if n not in state:
                visit(n, [n])


if __name__ == "__main__":
    unittest.main()
