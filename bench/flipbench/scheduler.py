"""The order of a run: which row is measured when, and the progress line
that says how much is left."""

import sys
import time

from .procs import free_port
from .servers import Server
from . import load


class Progress:
    """Counts the steps of a run and prints one line per step (rewritten
    in place on a terminal) with the time left."""

    def __init__(self, default_step):
        self.done = 0
        self.total = 0
        self.seconds = []       # wall time of each finished step
        self.default_step = default_step

    def step(self, family, model, level):
        self.done += 1
        left_steps = self.total - self.done + 1
        if self.seconds:
            per = sum(self.seconds[-10:]) / len(self.seconds[-10:])
        else:
            per = self.default_step
        left = int(left_steps * per + 0.5)
        text = "[%3d/%d] %-11s %-13s %5s  about %d:%02d left" % (
            self.done, self.total, family, model, level, left // 60, left % 60)
        if sys.stderr.isatty():
            sys.stderr.write("\r\033[K" + text)
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()

    @staticmethod
    def clear():
        if sys.stderr.isatty():
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def start_server(run, spec):
    """Starts the row's server; returns it, or None when it did not start
    (noted, and counted as a bad run)."""
    def make():
        return Server("%s-%s" % (spec.family, spec.model), spec.argv, spec.stop_as, spec.cwd or run.out,
                      run.log_dir, run.server_cpus, spec.prepare)
    server = make()
    why = server.start(free_port())
    if why is not None:
        # A port taken between choosing it and binding it: try once more.
        server.stop()
        server = make()
        why = server.start(free_port())
    if why is None:
        return server
    server.stop()
    run.note(spec.family, "%s: %s (log %s)" % (spec.model, why, server.log_path))
    run.missing.setdefault(spec.family, []).append((spec.model, "did not start"))
    run.bad += 1
    return None


def stop_server(run, spec, server):
    notes = server.stop()
    for n in notes:
        run.note(spec.family, "%s: %s (log %s)" % (spec.model, n, server.log_path))
        run.bad += 1
    for row in run.rows:
        if row["family"] == spec.family and row["model"] == spec.model:
            row["stop"] = "; ".join(notes) if notes else "ok"


def run_row(run, spec, levels):
    """One server, started once and driven at each level in turn."""
    server = start_server(run, spec)
    if server is None:
        run.progress_line.total -= len(levels)
        return
    try:
        for level in levels:
            run.progress(spec.family, spec.model, level)
            t0 = time.monotonic()
            row = load.visit(run, spec, server, level)
            run.progress_line.seconds.append(time.monotonic() - t0)
            if row["errors_total"]:
                run.bad += 1
            run.rows.append(row)
            if server.proc.poll() is not None:
                # The stop check names how it ended; the levels left would
                # only measure refusals.
                run.note(spec.family, "%s ended during the run; its last line: %s"
                         % (spec.model, server.last_log_line()))
                run.progress_line.total -= len(levels) - levels.index(level) - 1
                break
    except RuntimeError as e:
        run.note(spec.family, "%s: %s" % (spec.model, e))
        run.bad += 1
    finally:
        stop_server(run, spec, server)


def run_specs(run, specs):
    for spec in specs:
        run_row(run, spec, run.args.levels)
