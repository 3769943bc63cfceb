#!/usr/bin/env python3
"""A short run of the comparison, its JSON export read back: every row's
figures are what their declarations say of the same export's visits (the
median of the clean ones, the highest or the sum of all), the download
percentiles, the send queue, the PSS and the holds included.

Usage: json-combine.py BIN_DIR"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from flipbench.base.figures import VISIT_FIGURES  # noqa: E402
from flipbench.base.rules import median  # noqa: E402


def numbers(visits, key):
    return [v[key] for v in visits if isinstance(v.get(key), (int, float)) and not isinstance(v.get(key), bool)]


def expected(rule, use, every, key):
    if rule == "median":
        return median(numbers(use, key)) if numbers(use, key) else None
    if rule == "max":
        return max(numbers(every, key)) if numbers(every, key) else None
    return sum(numbers(every, key))


def main():
    bindir = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        out, js = os.path.join(d, "out"), os.path.join(d, "run.json")
        r = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "compare.py"), "--bin", bindir, "--out", out,
                            "--families", "web,slow-readers", "--models", "brisko,briskothread", "--levels", "4",
                            "--rounds", "2", "--duration", "0.3", "--no-charts", "--export-json", js],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        if r.returncode != 0:
            sys.exit("compare failed:\n" + r.stdout.decode("utf-8", "replace")[-3000:])
        with open(js, encoding="utf-8") as f:
            data = json.load(f)
    by = {}
    for v in data["visits"]:
        by.setdefault((v["family"], v["model"], v["level"]), []).append(v)
    checked, wrong, seen = 0, [], set()
    for row in data["rows"]:
        every = by.get((row["family"], row["model"], row["level"]))
        if not every:
            continue
        # The row's own flag is the clean-rounds rule's: without one, its
        # medians are those of its clean visits.
        use = every if row.get("own_flag", row["flag"]) else [v for v in every if not v["flag"]]
        for key, fig in VISIT_FIGURES.items():
            if key not in row or fig.combine not in ("median", "max", "sum"):
                continue
            want, got = expected(fig.combine, use, every, key), row[key]
            checked += 1
            seen.add(key)
            if (want is None) != (got is None) or want is not None and abs(want - got) > 1e-9 * max(1.0, abs(want)):
                wrong.append("%s %s at %s: %s is %r, its visits' %s %r" % (row["family"], row["model"], row["level"],
                                                                           key, got, fig.combine, want))
    for key in ("download_p50_us", "download_p99_us", "sendq_kib", "peak_pss_kib", "hold_ms", "p99_us", "requests"):
        if key not in seen:
            wrong.append("no row carries %s" % key)
    print("%d figures of %d rows checked" % (checked, len(data["rows"])))
    if wrong:
        sys.exit("\n".join(wrong))


if __name__ == "__main__":
    main()
