"""tallyfan: the parallel sum at each thread count, beside the OpenMP
reference when it is built. No server: it measures itself on every CPU."""

import os
import re
import subprocess
import time

from . import Family, wanted
from ..procs import finish, spawn


def steps(run):
    a = run.args
    if not wanted(run, "tallyfan") or not os.path.exists(os.path.join(a.bin, "tallyfan")):
        return 0
    return len(a.tallyfan_threads)


def estimate(run):
    """Each thread count runs tallyfan and its reference --tallyfan-repeats
    times; a sum of 2^30 takes about a second with its set-up."""
    a = run.args
    return steps(run) * a.tallyfan_repeats * 2 * 2 ** (a.tallyfan_log - 30)


def measure(run):
    a = run.args
    if not wanted(run, "tallyfan"):
        return
    prog = os.path.join(a.bin, "tallyfan")
    if not os.path.exists(prog):
        run.missing.setdefault("tallyfan", []).append(("tallyfan", "not built"))
        return
    ref = os.path.join(a.bin, "tallyfan_omp")
    have_ref = os.path.exists(ref)
    base = base_ref = None
    for n in a.tallyfan_threads:
        run.progress("tallyfan", "tallyfan", n)
        t0 = time.monotonic()
        best, why, best_ref, why_ref = time_sums(run, prog, ref if have_ref else None, n)
        run.run_seconds.append(time.monotonic() - t0)
        if why:
            run.note("tallyfan", "%d threads: %s" % (n, why))
            run.bad += 1
        if why_ref:
            run.note("tallyfan", "tallyfan_omp with %d threads: %s" % (n, why_ref))
        if base is None and best:
            base = best
        if base_ref is None and best_ref:
            base_ref = best_ref
        row = {"family": "tallyfan", "model": "tallyfan", "kind": "model", "concurrency": n,
               "seconds": best or "", "rate": (2 ** a.tallyfan_log) / best if best else 0,
               "speedup": base / best if best and base else "",
               "errors_total": 1 if why else 0, "stop": "ok",
               "server_cpus": "all", "loadgen_cpus": "",
               "ref_seconds": best_ref or "",
               "ref_speedup": base_ref / best_ref if best_ref and base_ref else "",
               "ratio": best_ref / best if best_ref and best else "",
               "ratio_to": "tallyfan_omp" if best_ref and best else ""}
        run.rows.append(row)
    run.note("tallyfan", "best of %d runs per thread count, on all CPUs; speed-up against 1 thread"
             % a.tallyfan_repeats + ("; ratio: the OpenMP reference's time over tallyfan's (above 1: "
                                     "tallyfan is faster)" if have_ref else ""))
    if not have_ref:
        run.note("tallyfan", "the OpenMP reference (tallyfan_omp) is not built: no ratio column")


def time_sums(run, prog, ref, n):
    """Best times of prog and ref (when given) with n threads; the two
    take turns, so a slow moment of the machine hits both alike."""
    a = run.args
    best = {prog: None, ref: None}
    why = {prog: "", ref: ""}
    for _ in range(a.tallyfan_repeats):
        for exe in (prog, ref):
            if exe is None or why[exe]:
                continue
            # tallyfan is no server: it gets every CPU this script may use.
            p = spawn([exe, str(n), str(a.tallyfan_log)], set(os.sched_getaffinity(0)) | run.server_cpus,
                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            out, _ = finish(p, 300)
            text = out.decode("utf-8", "replace")
            m = re.search(r"Time taken: ([0-9.]+) seconds", text)
            if p.returncode != 0 or "Correct result" not in text or not m:
                why[exe] = "unexpected output (status %s): %s" % (p.returncode, text.strip()[:200])
                best[exe] = None
                continue
            t = float(m.group(1))
            best[exe] = t if best[exe] is None else min(best[exe], t)
    return best[prog], why[prog], best[ref], why[ref]


def targets(run, judge):
    a = run.args
    measured = {}
    for r in run.rows:
        if r["family"] == "tallyfan":
            measured[r["concurrency"]] = r
    for n in sorted(set(a.tallyfan_threads) | {1, 2, 4, 8, 16}):
        what = "tallyfan, %d thread%s ≥ 1.0 × tallyfan_omp" % (n, "s" if n > 1 else "")
        r = measured.get(n)
        if r is None:
            why = judge.absent("tallyfan", "tallyfan")
            if "tallyfan" in a.families and wanted(run, "tallyfan") and not run.missing.get("tallyfan"):
                why = "needs %d in --tallyfan-threads" % n
            judge.add("tallyfan", what, 1.0, why=why)
        elif not r["seconds"]:
            judge.add("tallyfan", what, 1.0, why="tallyfan failed: see the notes")
        elif not r.get("ref_seconds"):
            why = "tallyfan_omp is not built" if not os.path.exists(os.path.join(a.bin, "tallyfan_omp")) \
                else "tallyfan_omp failed: see the notes"
            judge.add("tallyfan", what, 1.0, why=why)
        else:
            # The ratio of times, the other way round: a faster sum is
            # the higher figure.
            judge.add("tallyfan", what, 1.0, 1 / r["seconds"], "%.4f s" % r["seconds"], 1 / r["ref_seconds"],
                      "tallyfan_omp %.4f s" % r["ref_seconds"])


def table(run, rows):
    if not rows:
        return
    head = "   %-8s %12s %9s %11s %14s %9s  %s" % ("threads", "time", "speed-up", "efficiency", "OpenMP time",
                                                "speed-up", "ratio")
    print(head)
    print("   " + "-" * (len(head) - 3))
    for r in rows:
        if not r["seconds"]:
            print("   %-8d %12s" % (r["concurrency"], "failed"))
            continue
        ref = ("%12.4f s %8.2f×" % (r["ref_seconds"], r["ref_speedup"])) if r.get("ref_seconds") else ""
        ratio = "%.2f× tallyfan_omp" % r["ratio"] if r.get("ratio") else ""
        print("   %-8d %10.4f s %8.2f× %10.0f %% %24s  %s" % (
            r["concurrency"], r["seconds"], r["speedup"], 100 * r["speedup"] / r["concurrency"], ref, ratio))


def charts(run, rows):
    """The speed-up chart: the data file and one chart job (see
    output/charts.py)."""
    tf = [r for r in rows if r.get("seconds")]
    if not tf:
        return []
    dat = os.path.join(run.out, "tallyfan.dat")
    have_ref = any(r.get("ref_speedup") for r in tf)
    with open(dat, "w") as f:
        f.write("# threads speedup ideal omp-speedup\n")
        for r in tf:
            f.write("%d %.4f %d %s\n" % (r["concurrency"], r["speedup"], r["concurrency"],
                                         "%.4f" % r["ref_speedup"] if r.get("ref_speedup") else "NaN"))
    plots = ("'%s' using 1:2 with linespoints lw 2 title 'tallyfan', "
             "'%s' using 1:3 with lines dt 2 title 'ideal'" % (dat, dat))
    if have_ref:
        plots += ", '%s' using 1:4 with linespoints lw 2 dt 3 title 'OpenMP reference'" % dat
    return [(os.path.join(run.out, "tallyfan-speedup"), "tallyfan: speed-up against threads",
             "threads", "speed-up over 1 thread", plots, False)]


FAMILIES = [
    Family("tallyfan", "tallyfan, parallel sum of 2^{log} integers", server=False, models=["tallyfan"],
           measure=measure, steps=steps, estimate=estimate, targets=targets, table=table, charts=charts),
]
