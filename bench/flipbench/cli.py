"""The command line of the comparison: it parses, runs, exports and sets
the exit status; app.py knows what a run is."""

import argparse
import os
import shutil
import signal
import sys

from . import app
from .base.config import Config
from .base.units import int_list, name_list
from .env.procs import end_all_sessions
from .export import csv as csvfiles, gnuplot, html, json as jsonfile, markdown, terminal

# The default run: each row at each level visited DEFAULT_ROUNDS times for
# DEFAULT_DURATION seconds, the first DEFAULT_WARMUP of them not counted
# (the families of slow clients fewer and longer), under five minutes in
# all on a 15-CPU machine. 0.24 s are counted, as when a visit lasted 0.3 s
# with a fifth of it as warm-up: the servers' rates and CPU per answer
# after 0.03 s of warm-up were those after 0.06 s (the median of the ratios
# 1.00, each row and level's within 0.92-1.05, visits of both kinds taking
# turns in six rounds of every family of short visits on 4 CPUs), and the
# warm-up's other 0.03 s took 16 s of each run.
DEFAULT_ROUNDS = 6
DEFAULT_DURATION = 0.27
DEFAULT_WARMUP = 0.03
FULL_ROUNDS = 3


def parser(root):
    """The command line's options, each with its help text."""
    p = argparse.ArgumentParser(
        prog="compare",
        description="Runs the concurrency models side by side under the same load and shows the difference.")
    p.add_argument("--bin", action="append", default=None, metavar="[NAME=]DIR",
                   help="directory of the built programs (default: the release build's); NAME=DIR, repeated, "
                        "runs the same models of each build as rows of their own (MODEL@NAME) in the same rounds, "
                        "each against the first build's, with the load generator and the helpers of the first")
    p.add_argument("--out", default=os.path.join(root, "build", "release", "compare"),
                   help="where the CSV, charts and server logs go")
    p.add_argument("--families", type=name_list, default=None,
                   help="families to run, of: " + ",".join(app.FAMILY_NAMES) + " (default: all but slow-senders, "
                   "web-distant and the capacity searches; --full adds them all, --capacity the capacity searches; "
                   "with --models, only the families that hold one of them)")
    p.add_argument("--models", type=name_list, default=None,
                   help="only these models and reference rows (floor, nginx-1w, nginx-4w, busybox ...); each must "
                        "be a row of a family of the run")
    p.add_argument("--levels", type=int_list, default=None,
                   help="concurrency levels, positive numbers separated by commas (default 1,16,64)")
    p.add_argument("--duration", type=float, default=None,
                   help="seconds of load per visit of a row at a level, more than 0 (default %g)" % DEFAULT_DURATION)
    p.add_argument("--rounds", type=int, default=None,
                   help="rounds per level, each visiting every row of the family once in a new order, at least 1 "
                        "(default %d, --full %d)" % (DEFAULT_ROUNDS, FULL_ROUNDS))
    p.add_argument("--repeats", type=int, default=None,
                   help="extra rounds at most per level for rows that were client-bound or disturbed in most "
                        "rounds, while the run stays within a quarter over its expected time; 0 or more "
                        "(default 2)")
    p.add_argument("--seed", type=int, default=None, help="seed of the rounds' order (default: a new one)")
    p.add_argument("--warmup", type=float, default=None,
                   help="seconds of each visit not counted, 0 or more and shorter than --duration (default %g "
                        "with the default duration, otherwise 1/5 of it)" % DEFAULT_WARMUP)
    p.add_argument("--size", type=int, default=64, help="toggle message size in bytes (default 64)")
    p.add_argument("--msgs", type=int, default=8, help="toggle messages per short session (default 8)")
    p.add_argument("--file-size", type=int, default=1024, help="size of the served file in bytes (default 1024)")
    p.add_argument("--timeout", type=float, default=5.0, help="seconds one request may take (default 5)")
    p.add_argument("--tallyfan-threads", type=int_list, default=[1, 2, 4, 8, 16],
                   help="thread counts of the tallyfan family, positive numbers separated by commas "
                        "(default 1,2,4,8,16)")
    p.add_argument("--tallyfan-log", type=int, default=None,
                   help="base-2 log of the values each thread sums, 1 to 40 (default: sized so that a run lasts "
                        "at least 0.3 s)")
    p.add_argument("--tallyfan-repeats", type=int, default=None,
                   help="rounds over the thread counts, the median kept, at least 1 (default 5, --full 7)")
    p.add_argument("--placement", choices=["split", "shared", "free"], default="split",
                   help="split: server and load generator on separate CPU sets (default); shared: both on "
                        "all CPUs, pinned; free: no pinning")
    p.add_argument("--server-cpus", help="CPU list for the servers, such as 0-3")
    p.add_argument("--loadgen-cpus", help="CPU list for the load generator, such as 4-7")
    p.add_argument("--capacity", action="store_true",
                   help="also search each server's capacity at the p99 goal (web-capacity, toggle-capacity)")
    p.add_argument("--slo", type=float, default=10.0, help="the p99 goal of the capacity search in ms (default 10)")
    p.add_argument("--capacity-budget", type=float, default=None,
                   help="seconds the capacity search may spend on one server (default 20, 60 with --full)")
    p.add_argument("--full", action="store_true",
                   help="the longer run: %d rounds of 5 s per level, levels 1,4,16,64,256, more tallyfan "
                        "repeats, the capacity families" % FULL_ROUNDS)
    p.add_argument("--no-charts", action="store_true", help="skip the gnuplot charts")
    p.add_argument("--strict", action="store_true",
                   help="exit with status 1 when a run had errors, a server did not stop as it should, or a "
                        "target was not met (unsure and not judged targets do not count)")
    p.add_argument("--export-markdown", metavar="FILE",
                   help="also write the summary, every family's table and the targets as GitHub-flavoured "
                        "Markdown to FILE")
    p.add_argument("--export-json", metavar="FILE",
                   help="also write every row, every visit of every round, every target, the machine, the "
                        "placement, the command and each build's revision as JSON to FILE")
    p.add_argument("--check", action="store_true",
                   help="only check the options: exit with status 2 and the error on a bad one, 0 otherwise "
                        "(./compare does this before it builds anything)")
    p.add_argument("--list-programs", action="store_true",
                   help="print the programs of this project's build that the comparison runs, one a line, and exit")
    return p


# What a number given on the command line must be: (option, attribute,
# the least it may be, whether it may be that least, what the error says
# is allowed). Checked before the defaults are filled in, so that a 0 is
# refused rather than taken for "not given".
NUMBERS = (
    ("--duration", "duration", 0, False, "a number of seconds above 0"),
    ("--warmup", "warmup", 0, True, "a number of seconds, 0 or more"),
    ("--rounds", "rounds", 1, True, "a whole number, 1 or more"),
    ("--repeats", "repeats", 0, True, "a whole number, 0 or more"),
    ("--size", "size", 1, True, "a number of bytes, 1 or more"),
    ("--msgs", "msgs", 1, True, "a whole number, 1 or more"),
    ("--file-size", "file_size", 1, True, "a number of bytes, 1 or more"),
    ("--timeout", "timeout", 0, False, "a number of seconds above 0"),
    ("--tallyfan-log", "tallyfan_log", 1, True, "a whole number from 1 to 40"),
    ("--tallyfan-repeats", "tallyfan_repeats", 1, True, "a whole number, 1 or more"),
    ("--slo", "slo", 0, False, "a number of milliseconds above 0"),
    ("--capacity-budget", "capacity_budget", 0, False, "a number of seconds above 0"),
)
TALLYFAN_LOG_MOST = 40


def check_numbers(p, a):
    for opt, key, least, inclusive, allowed in NUMBERS:
        v = getattr(a, key)
        if v is None:
            continue
        if v != v or v < least or (v == least and not inclusive) or (key == "tallyfan_log" and v > TALLYFAN_LOG_MOST):
            p.error("%s %s: expected %s" % (opt, v if isinstance(v, int) else "%g" % v, allowed))


def check_models(p, a, families_given):
    """Every model of --models must be a row of a family of the run; the
    run keeps the families that hold one of them (a family named in
    --families that holds none is refused: it would measure nothing)."""
    held = {f: app.models_of(f) for f in a.families}
    for m in a.models:
        if not any(m in models for models in held.values()):
            holders = [f for f in app.FAMILY_NAMES if m in app.models_of(f)]
            p.error("--models %s: no family of this run holds it (%s; it is a row of %s)" % (
                m, ", ".join(a.families), ", ".join(holders) or "no family"))
    empty = [f for f in a.families if not set(a.models) & held[f]]
    if families_given and empty:
        p.error("--families %s: holds none of --models %s (it holds %s)" % (
            empty[0], ",".join(a.models), ", ".join(sorted(held[empty[0]]))))
    a.families = [f for f in a.families if f not in empty]


def parse(argv):
    """The configuration of the command line argv (without the program's
    name); exits with status 2 and an error that names the option and what
    it allows on a bad option, before anything starts."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p = parser(root)
    a = p.parse_args(argv)
    if a.list_programs and not a.check:
        print("\n".join(app.programs()))
        sys.exit(0)
    check_numbers(p, a)

    a.levels_given = a.levels is not None
    a.levels = a.levels or ([1, 4, 16, 64, 256] if a.full else [1, 16, 64])
    default_duration = a.duration is None and not a.full
    a.duration = a.duration if a.duration is not None else (5.0 if a.full else DEFAULT_DURATION)
    a.rounds = a.rounds if a.rounds is not None else (FULL_ROUNDS if a.full else DEFAULT_ROUNDS)
    a.repeats = a.repeats if a.repeats is not None else 2
    a.warmup = a.warmup if a.warmup is not None else (DEFAULT_WARMUP if default_duration else a.duration / 5)
    a.tallyfan_repeats = a.tallyfan_repeats if a.tallyfan_repeats is not None else (7 if a.full else 5)
    a.capacity_budget = a.capacity_budget if a.capacity_budget is not None else (60.0 if a.full else 20.0)
    families_given = a.families is not None
    if families_given and not a.families:
        p.error("--families: expected family names separated by commas, of: " + ",".join(app.FAMILY_NAMES))
    if a.models is not None and not a.models:
        p.error("--models: expected model names separated by commas")
    a.families = a.families or [f for f in app.FAMILY_NAMES if f in app.DEFAULT_FAMILIES or a.full or
                                (a.capacity and f in app.CAPACITY_FAMILIES)]
    for f in a.families:
        if f not in app.FAMILY_NAMES:
            p.error("--families %s: unknown family (families: %s)" % (f, ", ".join(app.FAMILY_NAMES)))
    known = app.known_models()
    for m in a.models or []:
        if m not in known:
            p.error("--models %s: unknown model (models: %s)" % (m, ", ".join(sorted(known))))
    if a.models:
        check_models(p, a, families_given)
    if a.warmup >= a.duration:
        p.error("--warmup %g: expected less than --duration %g" % (a.warmup, a.duration))
    a.export_markdown, a.export_json = (os.path.abspath(x) if x else None for x in (a.export_markdown, a.export_json))
    exports = [(opt, path) for opt, path in (("--export-markdown", a.export_markdown),
                                             ("--export-json", a.export_json)) if path]
    # Checked before the run, which takes minutes, rather than after it.
    for opt, path in exports:
        where = os.path.dirname(path)
        if os.path.isdir(path):
            p.error("%s: %s is a directory" % (opt, path))
        if not os.path.isdir(where) or not os.access(where, os.W_OK | os.X_OK):
            p.error("%s: cannot write into %s" % (opt, where))
    if len(exports) == 2 and exports[0][1] == exports[1][1]:
        p.error("--export-markdown and --export-json name the same file")
    builds = builds_of(p, a.bin or [os.path.join(root, "build", "release", "bin")])
    values = vars(a)
    del values["list_programs"]
    if values.pop("check"):
        sys.exit(0)
    values.update(bin=builds[0][1], builds=tuple(builds) if builds[0][0] else (), families=tuple(a.families),
                  models=tuple(a.models or ()),
                  levels=tuple(a.levels), tallyfan_threads=tuple(a.tallyfan_threads), argv=tuple(argv))
    return Config(**values)


def builds_of(p, given):
    """[(name, directory)] of the --bin options: one unnamed build (the
    last DIR given wins, as any option given again does), or the named
    builds, which take the place of every unnamed one."""
    named = [b.split("=", 1) for b in given if "=" in b]
    if not named:
        return [("", os.path.abspath(given[-1]))]
    names = [name for name, _ in named]
    for name in names:
        if not name or not all(c.isalnum() or c in "-_." for c in name):
            p.error("--bin %s=...: a build's name is letters, digits, '-', '_' and '.'" % name)
    if len(set(names)) != len(names):
        p.error("--bin names a build twice")
    return [(name, os.path.abspath(d)) for name, d in named]


def main():
    config = parse(sys.argv[1:])

    # Ctrl+C arrives here as KeyboardInterrupt; a polite kill does the same.
    def as_interrupt(sig, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, as_interrupt)
    signal.signal(signal.SIGHUP, as_interrupt)

    host = None
    run = None
    try:
        host = app.make_host(config)
        run = app.Run(config, host)
        run.go()
    except KeyboardInterrupt:
        if run is not None:
            run.line.clear()
        end_all_sessions()
        print("\ncompare: interrupted; every server it started has been stopped", file=sys.stderr)
        return 130
    finally:
        end_all_sessions()
        if host is not None:
            shutil.rmtree(host.site.root, ignore_errors=True)
    return show(run.report(run.outcome()), host.out, config.export_markdown, config.export_json)


def show(report, out, markdown_path=None, json_path=None):
    """Prints the tables and the targets, writes the files to out and the
    exports asked for, prints where they went and what the run shows, and
    returns the exit status the run earns: 1 also when an export could
    not be written (the rest is written all the same)."""
    terminal.print_tables(report)
    files = csvfiles.write(report, out)
    drawn, chart_note = gnuplot.draw(report, out)
    path = html.write(report, out)
    exported, failed = [], []
    for label, exporter, dest in (("markdown", markdown, markdown_path), ("json", jsonfile, json_path)):
        if not dest:
            continue
        try:
            exported.append((label, exporter.write(report, dest)))
        except OSError as e:
            failed.append("compare: cannot write the %s export %s: %s" % (label, dest, e.strerror or e))
    status = terminal.print_footer(report, files, drawn, chart_note, path, exported)
    sys.stdout.flush()
    for text in failed:
        print(text, file=sys.stderr)
    terminal.print_summary(report)
    return 1 if failed else status
