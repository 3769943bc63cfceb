"""Plain inputs for the unit tests: a configuration and a host with the
defaults of a small run, any field given instead."""

from flipbench.base.config import Config
from flipbench.base.records import VERDICTS, Host, Placement, Site, Verdict


def config(**given):
    values = dict(bin="/bin-dir", out="/out", families=("toggle", "toggle-long", "web", "cgi", "tallyfan"),
                  models=(), levels=(1, 16, 64), duration=0.3, rounds=3, repeats=2, seed=None, warmup=0.06, size=64,
                  msgs=8, file_size=1024, timeout=5.0, tallyfan_threads=(1, 2, 4, 8, 16), tallyfan_log=None,
                  tallyfan_repeats=5, placement="split", server_cpus=None, loadgen_cpus=None, capacity=False,
                  slo=10.0, capacity_budget=20.0, full=False, no_charts=True, strict=False)
    values.update(given)
    return Config(**values)


def verdict(text):
    """A verdict as a table wrote it, "not judged (why)", as the value it
    was: the longest kind it starts with, and the reason in brackets."""
    kind = max((k for k in VERDICTS if text == k or text.startswith(k + " (")), key=len)
    return Verdict(kind, text[len(kind) + 2:-1] if text != kind else "")


def host(allowed=(0, 1, 2, 3), server=(), loadgen=(), programs=(), peers=None):
    return Host(Placement(frozenset(server), frozenset(loadgen), tuple(allowed), "test placement"),
                peers if peers is not None else {"nginx": "/nginx", "lighttpd": "/lighttpd", "busybox": "/busybox"},
                frozenset(programs), Site("/site", "/site/bench.html", None), "/out", "/out/logs",
                {"cpu": "test", "cores": len(allowed), "kernel": "test", "page_kib": 4.0, "argv": [], "made": ""})
