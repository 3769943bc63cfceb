"""Answer sizes: fast clients fetching answers of 1 KiB to 1 MiB from every
web model and peer, so that what copying, mapping and sending a file costs
shows against the peers: requests and megabytes a second, the server's CPU
time per megabyte, and its memory with the file pages it keeps mapped."""

from dataclasses import replace

from ..base.figures import Figure, declare
from ..base.records import Column, Family, Named, TargetDecl, VisitShape
from ..base.units import human_kib, human_rate, human_us
from . import web

NAME = "sizes"
# The answers, in KiB: the levels of the family.
SIZES = (1, 16, 256, 1024)
# The sizes at which the brisko drivers that keep their mappings from one
# request to the next (brisko, briskothread) must cost no more server CPU
# per answer, so per megabyte, than lighttpd, which sends the file's pages
# without copying them.
CPU_TARGET_SIZES = (256, 1024)
CPU_TARGET_MODELS = ("brisko", "briskothread")


def file_name(kib):
    return "size-%dk.html" % kib


def visit(config, level, row):
    return VisitShape(web.fast_clients(config),
                      ("--path", "/" + file_name(level), "--body-file", "{site}/" + file_name(level)))


def rows(config, host):
    # What each row fetches is its level's. Beside the peak RSS, the pages
    # each process shares: a file mapped by many processes counts in each
    # one's RSS, but once in their PSS.
    return [replace(d, sample=("pss",)) for d in web.rows(config, host, None)[0]], []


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
                % web.fast_clients(config)),
            "brisko and briskothread keep each file's mapping for later requests (at most 64 MiB of mappings): "
            "the pages they have sent count once in their RSS and PSS, however many requests send them, and "
            "since a server runs through the whole family, its kept mappings hold all four files (1.3 MiB) at "
            "every level after the first round; PSS splits a page among the processes that map it, brisko's "
            "and briskothread's kept pages between the two; briskofork's children map the file anew and end "
            "with their mappings, so each child counts it in its RSS while PSS splits it among them",
            "filehaven copies each file through its 8096-byte buffer by design (a read and a send per piece, two "
            "copies of every byte), hence its higher cpu/MB at the large sizes; nginx and lighttpd send the "
            "file's pages without copying them (sendfile), brisko and briskothread without copying them from "
            "their mappings (vmsplice and splice) from 64 KiB on"]


def targets(config, host):
    out = []
    for model in CPU_TARGET_MODELS:
        for kib in CPU_TARGET_SIZES:
            out.append(TargetDecl("cpu_versus", NAME, model, kib, "lighttpd", 1.0, params=Named(
                "%s, server CPU per %s answer ≤ 1.0 × lighttpd's" % (model, human_kib(kib)))))
    out.append(TargetDecl("versus", NAME, "brisko", 1024, "nginx-1w", 1.0, "req/s",
                          Named("brisko, %s answers ≥ 1.0 × nginx-1w" % human_kib(1024))))
    return out


COLUMNS = (
    Column("model", lambda r: r["model"], 13, left=True, sep="   ", key="model"),
    Column("size", lambda r: human_kib(r["level"]), 9, key="level"),
    Column("req/s", lambda r: human_rate(r["rate"]), 9, key="rate"),
    Column("MB/s", lambda r: "%.0f" % r["mb_per_s"], 7, key="mb_per_s"),
    Column("p50", lambda r: human_us(r["p50_us"]), 9, key="p50_us"),
    Column("p99", lambda r: human_us(r["p99_us"]), 9, key="p99_us"),
    Column("cpu/MB", lambda r: "%.0f µs" % r["cpu_us_per_mb"] if r["cpu_us_per_mb"] is not None else "-", 10,
           key="cpu_us_per_mb"),
    Column("peak RSS", lambda r: human_kib(r["peak_rss_kib"]), 10, key="peak_rss_kib"),
    Column("PSS", lambda r: human_kib(r["peak_pss_kib"]) if r.get("peak_pss_kib") else "-", 10, key="peak_pss_kib"),
) + web.RATIO_COLUMNS


FIGURES = declare(
    Figure("size_kib", "KiB", "row", "answer size"), Figure("mb_per_s", "", "row", "MB/s"),
    Figure("cpu_us_per_mb", "µs", "row", "server CPU per MB"))


FAMILIES = [
    Family(NAME, "web servers, answer sizes: fast clients, one request per connection for files of 1 KiB to 1 MiB",
           models=web.MODELS, programs=web.PROGRAMS, rows=rows, levels=lambda c: SIZES, visit=visit,
           rounds=lambda c: min(c.rounds, 2), files=lambda c: [(file_name(k), k * 1024) for k in SIZES],
           derive=derive, columns=COLUMNS, targets=targets,
           level_text=lambda level: human_kib(level) + " answers", summary="rank", figures=FIGURES),
]
