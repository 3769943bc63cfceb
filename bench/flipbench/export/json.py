"""The run as JSON, for a program to read: the report's record of it
(analysis/record.py), every row, visit and target, the machine, the
placement, the command and the build's revision, under a schema version."""

import json


def write(report, path):
    """Writes the record to path; returns path."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump(report.record, f, ensure_ascii=False, indent=1, allow_nan=False)
        f.write("\n")
    return path
