"""Answer sizes: fast clients fetching answers of 1 KiB to 1 MiB from every
web model and peer, so that what copying, mapping and sending a file costs
shows against the peers: requests and megabytes a second, and the server's
CPU time per megabyte."""

from ..base.records import Column, Family, VisitShape
from ..base.rules import errors_text, flag_label
from ..base.units import human_kib, human_rate, human_us
from . import web

NAME = "sizes"
# The answers, in KiB: the levels of the family.
SIZES = (1, 16, 256, 1024)


def file_name(kib):
    return "size-%dk.html" % kib


def visit(config, level, row):
    return VisitShape(web.fast_clients(config),
                      ("--path", "/" + file_name(level), "--body-file", "{site}/" + file_name(level)))


def rows(config, host):
    # What each row fetches is its level's.
    return web.rows(config, host, None)[0], []


def derive(rows, config, host):
    for r in rows:
        mb = r["level"] * 1024 / 1e6
        r["size_kib"] = r["level"]
        r["mb_per_s"] = r["rate"] * mb
        r["cpu_us_per_mb"] = r["cpu_us"] / mb if isinstance(r.get("cpu_us"), (int, float)) else None
    return ["%d clients, one request per connection for a file of each size; MB/s: the answers' bodies, 10^6 "
            "bytes a MB; cpu/MB: the server's CPU time per answer over the answer's megabytes; ratio: against the "
            "row the web family takes each model against, in the same round%s" % (
                web.fast_clients(config), "" if web.fast_clients(config) == web.FAST_CLIENTS else
                "; %d clients, one a generator CPU, so that the generator is not what holds the server"
                % web.fast_clients(config))]


COLUMNS = (
    Column("model", lambda r: r["model"], 13, left=True, sep="   ", key="model"),
    Column("size", lambda r: human_kib(r["level"]), 9, key="level"),
    Column("req/s", lambda r: human_rate(r["rate"]), 9, key="rate"),
    Column("MB/s", lambda r: "%.0f" % r["mb_per_s"], 7, key="mb_per_s"),
    Column("p50", lambda r: human_us(r["p50_us"]), 9, key="p50_us"),
    Column("p99", lambda r: human_us(r["p99_us"]), 9, key="p99_us"),
    Column("cpu/MB", lambda r: "%.0f µs" % r["cpu_us_per_mb"] if r["cpu_us_per_mb"] is not None else "-", 10,
           key="cpu_us_per_mb"),
    Column("ratio", lambda r: "%.2f× %s" % (r["ratio"], r["ratio_to"]) if r.get("ratio") is not None
           else ("reference" if r["kind"] == "reference" else ""), 20, left=True, sep="  "),
    Column("spread", lambda r: "%.2f–%.2f" % (r["ratio_lo"], r["ratio_hi"]) if r.get("ratio") is not None
           else "", 11, left=True),
    Column("errors", errors_text, 10, left=True),
    Column("flag", lambda r: flag_label(r.get("flag"), r.get("flag_why"))),
)


FAMILIES = [
    Family(NAME, "web servers, answer sizes: fast clients, one request per connection for files of 1 KiB to 1 MiB",
           models=web.MODELS, programs=web.PROGRAMS, rows=rows, levels=lambda c: SIZES, visit=visit,
           rounds=lambda c: min(c.rounds, 2), files=lambda c: [(file_name(k), k * 1024) for k in SIZES],
           derive=derive, columns=COLUMNS, level_text=lambda level: human_kib(level) + " answers", summary="rank"),
]
