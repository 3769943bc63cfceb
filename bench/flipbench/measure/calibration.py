"""The calibration at the start of a run: what one short connection costs
this machine's load generator against what it costs a server, measured in
about a second. On loopback a verified answer of one request per
connection costs the client about twice what it costs a small server,
whatever the client, so the split of the CPUs between the servers and the
generator (env/placement.py) and the load of the families that must not be
generator-bound follow from these two figures."""

import os
import resource
import subprocess
import time

from ..base.records import PAGE, Calibration
from ..env.procs import free_port, session_cpu, spawn
from ..env.servers import Server
from .load import loadgen_argv, loadgen_result

# The server the generator drives, its clients and the seconds of load: a
# second of 16 clients is some ten thousand answers even on two CPUs.
SERVER = "brisko"
CONNS = 16
SECONDS = 1.0
WARMUP = 0.2


def calibrate(config, site_root, page_path, cpus, log_dir):
    """Drives brisko (serving site_root, pinned to the first of cpus) from
    the generator on the others for SECONDS; returns the Calibration, or
    None and why (brisko not built, the run failed)."""
    program = os.path.join(config.bin, SERVER)
    if not os.path.exists(program):
        return None, "%s is not built" % SERVER
    cpus = sorted(cpus)
    server_cpus, loadgen_cpus = ({cpus[0]}, set(cpus[1:])) if len(cpus) > 1 else (set(cpus), set(cpus))
    started = time.monotonic()
    server = Server("calibration-" + SERVER, [program, "{port}"], "message", site_root, log_dir, server_cpus)
    try:
        why = server.start(free_port())
        if why is not None:
            return None, "%s %s" % (SERVER, why)
        argv = loadgen_argv(config, server.port, CONNS, ["--proto", "http10", "--path", PAGE, "--body-file", page_path,
                                                        "--line-ends", "crlf"], duration=SECONDS, warmup=WARMUP)
        cpu_before = session_cpu(server.proc.pid)
        own_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        p = spawn(argv, loadgen_cpus, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            r = loadgen_result(config, p, duration=SECONDS)
        except RuntimeError as e:
            return None, str(e)
        own_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        served = session_cpu(server.proc.pid) - cpu_before
    finally:
        if server.proc is not None:
            server.stop()
    answers = r["requests_all"]
    if answers <= 0 or r["errors_total"]:
        return None, "%d answers, %d errors" % (answers, r["errors_total"])
    used = (own_after.ru_utime + own_after.ru_stime) - (own_before.ru_utime + own_before.ru_stime)
    return Calibration(SERVER, CONNS, used / answers * 1e6, served / answers * 1e6, time.monotonic() - started), None
