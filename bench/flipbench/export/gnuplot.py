"""Charts drawn with gnuplot (SVG and PNG): the report's plots, each with
its data files and a script beside the results."""

import os
import shutil
import subprocess

SCALES = {"lin": "set logscale x 2\n", "log": "set logscale x 2\nset logscale y 2\nset yrange [*:*]\n",
          "log-y": "set logscale x 2\nset logscale y 10\nset yrange [*:*]\n"}


def draw(report, out):
    """Writes every plot's data and script to out and renders SVG and PNG;
    returns the charts drawn and a note (why none were, or what failed)."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot or report.no_charts:
        return [], ("gnuplot is not installed (apt-get install gnuplot): no charts drawn" if not gnuplot else None)
    png_term = "pngcairo" if has_terminal(gnuplot, "pngcairo") else "png"
    for p in report.plots:
        for name, text in p.data:
            with open(os.path.join(out, name), "w") as f:
                f.write(text)
    drawn, failed = [], []
    for p in report.plots:
        base = os.path.join(out, p.base)
        plots = ", ".join(p.plots).replace("{dir}", out)
        script = base + ".gp"
        with open(script, "w") as f:
            f.write("set title %s\nset xlabel %s\nset ylabel %s\nset grid\nset key outside right\n"
                    "set datafile missing 'NaN'\nset yrange [0:*]\n" % (quote(p.title), quote(p.xlabel),
                                                                        quote(p.ylabel)))
            f.write(SCALES[p.scale])
            f.write("set terminal svg size 960,540 dynamic font 'sans,11'\nset output %s\nplot %s\n"
                    % (quote(base + ".svg"), plots))
            f.write("set terminal %s size 960,540\nset output %s\nreplot\n" % (png_term, quote(base + ".png")))
        r = subprocess.run([gnuplot, script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            failed.append("%s: %s" % (script, r.stdout.decode("utf-8", "replace").strip()[:300]))
            continue
        drawn += [base + ".svg", base + ".png"]
    return drawn, ("gnuplot failed on " + "; ".join(failed)) if failed else None


def quote(text):
    """text as a gnuplot string: single-quoted, where '' stands for one '
    and nothing else is special."""
    return "'%s'" % text.replace("'", "''")


def has_terminal(gnuplot, name):
    r = subprocess.run([gnuplot, "-e", "set terminal %s" % name], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return r.returncode == 0
