"""The CSV files of a run: results.csv (every row), rounds.csv (every
visit), targets.csv, limits.csv and a capacity family's points."""

import csv
import os


def write(report, out):
    """Writes every CSV table of the report to out; returns the paths of
    those the run's last lines name."""
    listed = []
    for t in report.csv:
        path = os.path.join(out, t.name)
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(t.keys)
            w.writerows(t.rows)
        if t.listed:
            listed.append(path)
    return listed
