"""The CSV files of a run: results.csv (every row), rounds.csv (every
visit), targets.csv and limits.csv."""

import csv
import os

from ..probes import LIMIT_ROWS
from ..targets import in_run
from ..units import cpu_list, fmt_csv


def write_rows(path, keys, rows):
    """One line per row with the given columns; a missing figure is left
    empty."""
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
        w.writeheader()
        for r in rows:
            w.writerow({k: fmt_csv(r.get(k, "")) for k in keys})
    return path


def write_rounds_csv(run):
    """rounds.csv: every visit of the load generator, with its round."""
    path = os.path.join(run.out, "rounds.csv")
    keys = ["family", "model", "kind", "reference", "concurrency", "round", "seconds", "requests", "rate", "p50_us",
            "p99_us", "errors_total", "cpu_us", "server_cpu", "loadgen_busy", "loadgen_wait", "foreign_server",
            "foreign_loadgen", "steal", "flag", "flag_why", "program_us", "program_exit_us"]
    return write_rows(path, keys, run.visits)


def write_csv(run):
    path = os.path.join(run.out, "results.csv")
    keys = ["family", "model", "kind", "reference", "concurrency", "proto", "mode", "server_cpus",
            "loadgen_cpus", "loadgen_threads", "seconds", "requests", "rate", "conn_rate", "mean_us", "p50_us",
            "p90_us", "p99_us", "p999_us", "max_us", "errors_total"]
    keys += ["err_" + k for k in ("refused", "reset", "wrong_byte", "short_body", "long_body", "bad_status",
                                   "bad_header", "timeout", "connect")]
    keys += ["unserved", "bytes_out", "bytes_in", "peak_rss_kib", "peak_threads", "peak_procs", "peak_fds",
             "loadgen_busy", "ratio", "ratio_to", "speedup", "ref_seconds", "ref_speedup", "stop"]
    keys += ["rounds", "clean", "ratio_lo", "ratio_hi", "cpu_us", "server_cpu", "foreign_server", "foreign_loadgen",
             "steal", "loadgen_wait", "flag", "flag_why", "program_us"]
    return write_rows(path, keys, run.rows)


def write_targets_csv(run):
    """targets.csv: every target of the families in this run; limits.csv
    when the primitives were timed."""
    path = os.path.join(run.out, "targets.csv")
    keys = ["target", "figure", "figure_text", "reference", "reference_text", "ratio", "goal", "verdict",
            "ratio_lo", "ratio_hi", "flag"]
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=keys, extrasaction="ignore")
        w.writeheader()
        for t in in_run(run):
            row = {k: fmt_csv(t[k]) if t[k] is not None else "" for k in keys}
            row["goal"] = ("<= %.2f" if t["at_most"] else ">= %.1f") % t["goal"]
            w.writerow(row)
    paths = [path]
    if run.limits:
        path = os.path.join(run.out, "limits.csv")
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["primitive", "mean_us", "median_us", "rate_per_s", "rounds", "server_cpus",
                        "vm_rss_kib", "memory_areas", "flag", "flag_why"])
            for key, name in LIMIT_ROWS:
                m = run.limits
                w.writerow([name, m[key]["mean"], m[key]["median"], fmt_csv(1e6 / m[key]["mean"]),
                            m["rounds"], cpu_list(run.server_cpus) if run.server_cpus else "any",
                            m["vm_rss_kib"], m["memory_areas"], m.get("flag", ""), m.get("flag_why", "")])
        paths.append(path)
    return paths
