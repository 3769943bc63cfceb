"""Charts drawn with gnuplot (SVG and PNG): throughput and p99 against
concurrency for each load family, and whatever a family draws itself."""

import os
import shutil
import subprocess

from ..families import FAMILIES


def charts(run):
    """Writes the gnuplot data and scripts and renders SVG and PNG."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot or run.args.no_charts:
        return [], ("gnuplot is not installed (apt-get install gnuplot): no charts drawn"
                    if not gnuplot else None)
    out = []
    png_term = "pngcairo" if has_terminal(gnuplot, "pngcairo") else "png"
    jobs = []
    for fam in FAMILIES:
        if fam.charts or fam.unit is None:
            continue
        family = fam.name
        rows = [r for r in run.rows if r["family"] == family]
        if not rows:
            continue
        models = []
        for r in rows:
            if r["model"] not in models:
                models.append(r["model"])
        levels = sorted({r["concurrency"] for r in rows})
        dat = os.path.join(run.out, "%s.dat" % family)
        with open(dat, "w") as f:
            f.write("# concurrency " + " ".join(models) + " (rate, then p99 in us, per model)\n")
            for lv in levels:
                cells = [str(lv)]
                for key in ("rate", "p99_us"):
                    for m in models:
                        hit = [r for r in rows if r["model"] == m and r["concurrency"] == lv]
                        cells.append("%.3f" % hit[0][key] if hit and not hit[0]["errors_total"] else "NaN")
                f.write(" ".join(cells) + "\n")
        unit = {"msg/s": "messages/s", "req/s": "requests/s"}.get(fam.unit, fam.unit)
        for what, col0, ylabel in (("throughput", 2, unit), ("p99", 2 + len(models), "p99 latency (µs, log scale)")):
            refs = {r["model"] for r in rows if r["kind"] == "reference"}
            # Points only: a line would pass through levels that were not
            # measured. Reference rows get squares, so the models stand out.
            plots = ", ".join("'%s' using 1:%d with points pt %d ps 1.3 title '%s'" % (
                dat, col0 + i, 5 if m in refs else 7, m) for i, m in enumerate(models))
            base = os.path.join(run.out, "%s-%s" % (family, what))
            title = "%s: %s against concurrency" % (family, what)
            jobs.append((base, title, "concurrent clients", ylabel, plots, "log-y" if what == "p99" else True))
    for fam in FAMILIES:
        if fam.charts:
            jobs += fam.charts(run, [r for r in run.rows if r["family"] == fam.name])
    for base, title, xlabel, ylabel, plots, logx in jobs:
        script = base + ".gp"
        with open(script, "w") as f:
            f.write("set title '%s'\nset xlabel '%s'\nset ylabel '%s'\nset grid\nset key outside right\n"
                    "set datafile missing 'NaN'\nset yrange [0:*]\n" % (title, xlabel, ylabel))
            if logx == "log-y":
                f.write("set logscale x 2\nset logscale y 10\nset yrange [*:*]\n")
            else:
                f.write("set logscale x 2\n" if logx else "set logscale x 2\nset logscale y 2\nset yrange [*:*]\n")
            f.write("set terminal svg size 960,540 dynamic font 'sans,11'\nset output '%s.svg'\nplot %s\n"
                    % (base, plots))
            f.write("set terminal %s size 960,540\nset output '%s.png'\nreplot\n" % (png_term, base))
        r = subprocess.run([gnuplot, script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            return out, "gnuplot failed on %s: %s" % (script, r.stdout.decode("utf-8", "replace")[:300])
        out += [base + ".svg", base + ".png"]
    return out, None


def has_terminal(gnuplot, name):
    r = subprocess.run([gnuplot, "-e", "set terminal %s" % name], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return r.returncode == 0
