"""Many files: every web model and peer serving a file set of a web
workload's shape (directories of 36 files in four size classes, the
classes and the directories asked for with fixed shares and a Zipf
popularity), each request drawn from it by the load generator and each
answer checked against its own path.

files: a set that the page cache holds whole, in the default run, each
row against the reference the web family takes it against.

past-cache: a set much larger, with each server's page cache capped by a
memory control group of its own at two sizes the set exceeds: what the
models do when answers wait for the disk, each row against its own visit
with the set cached, in the same round (measure/pastcache.py)."""

from dataclasses import replace

from ..base.figures import Figure, declare
from ..base.records import Column, Family, FileSetDecl
from ..base.rules import errors_text, flag_label
from ..base.units import human_rate, human_us
from . import web

# The seed of both sets: the same files in every run, so a set is made once.
SEED = 1999
# files: 20 directories, 720 files, 102 MB. Cached whole on any machine the
# comparison runs on, and small enough that making it (once) and checking
# it is cached (before each visit) cost the default run little; the Zipf
# popularity still spreads the requests over every directory.
CACHED = FileSetDecl(20, SEED)
# past-cache: 400 directories, 14,400 files, 2.05 GB.
LARGE = FileSetDecl(400, SEED)
CLIENTS = 16
# The page cache each server of past-cache is given, in MiB, beside its
# own memory: both far below the set, the smaller one about 1.5 % of it.
CACHES_MIB = (256, 32)
# The iterative model, whose one thread waits out every read from the disk.
ITERATIVE = "brisko"


def paths_args(fs):
    return ("--paths", "{site}/%s/paths.txt" % fs.name, "--seed", str(SEED))


def files_rows(config, host):
    decls, notes = web.rows(config, host, None)
    return [replace(d, load=d.load + paths_args(CACHED), probe="file-set") for d in decls], notes


def past_rows(config, host):
    decls, notes = web.rows(config, host, None)
    return [replace(d, load=d.load + paths_args(LARGE)) for d in decls], []


def share_text(fs, cache_mib, share):
    return "%.1f %% of the requests in the most requested %d MiB" % (100 * share, cache_mib)


def files_derive(rows, config, host):
    for r in rows:
        body = r.get("mean_body")
        r["mb_per_s"] = r["rate"] * body / 1e6 if body is not None and r.get("rate") is not None else None
    return ["%d clients, one request per connection, each for a file drawn from %s (%d files of 102 B to 900 KiB in "
            "%d directories, 102 MB, cached whole; the requests' mean body about 15 KB); MB/s: the answers' bodies; "
            "cpu: the server's CPU time per answer; ratio: against the row the web family takes each model against, "
            "in the same round; a visit during which part of the set left the cache while its disk read is flagged disk"
            % (CLIENTS, CACHED.name, CACHED.dirs * 36, CACHED.dirs)]


FILES_COLUMNS = (
    Column("model", lambda r: r["model"], 13, left=True, sep="   ", key="model"),
    Column("answers/s", lambda r: human_rate(r["rate"]), 10, key="rate"),
    Column("MB/s", lambda r: "%.0f" % r["mb_per_s"] if r.get("mb_per_s") is not None else "-", 7, key="mb_per_s"),
    Column("p50", lambda r: human_us(r["p50_us"]), 9, key="p50_us"),
    Column("p99", lambda r: human_us(r["p99_us"]), 9, key="p99_us"),
    Column("cpu", lambda r: "%.1f µs" % r["cpu_us"] if isinstance(r.get("cpu_us"), (int, float))
           else "-", 10, key="cpu_us"),
) + web.RATIO_COLUMNS


def cache_text(level):
    return "set cached" if level == 0 else "%d MiB cache" % level


def figure(fmt, key, scale=1.0):
    return lambda r: fmt % (r[key] * scale) if isinstance(r.get(key), (int, float)) else "-"


def past_rate(r):
    if r.get("not_measured"):
        return None
    if r.get("killed") and r["killed"] >= r.get("visits", 1):
        return "killed by the kernel (out of memory)"
    return human_rate(r["rate"]) if r.get("rate") is not None else "-"


def past_flag(r):
    text = flag_label(r.get("flag"), r.get("flag_why"))
    if r.get("killed") and r["killed"] < r.get("visits", 1):
        kills = "killed by the kernel (out of memory) in %d of %d rounds" % (r["killed"], r["visits"])
        text = "%s; %s" % (kills, text) if text else kills
    return text


def past_ratio(r):
    if r.get("ratio") is None:
        return ""
    return "%.2f× (%.2f–%.2f)" % (r["ratio"], r["ratio_lo"], r["ratio_hi"])


def past_bound(r):
    if not isinstance(r.get("bound"), (int, float)):
        return ""
    # The cached row's share is the one the capped rows are judged by.
    verdict = r.get("bound_verdict")
    return "%s (%s–%s), %.2f× (%.2f–%.2f)%s" % (
        human_rate(r["bound"]), human_rate(r["bound_lo"]), human_rate(r["bound_hi"]), r["of_bound"],
        r["of_bound_lo"], r["of_bound_hi"], ", " + verdict if verdict else "")


PAST_COLUMNS = (
    Column("model", lambda r: r["model"], 13, left=True, sep="   ", key="model"),
    Column("cache", lambda r: cache_text(r["level"]) if not r.get("not_measured") else
           "%s: not measured (%s)" % (cache_text(r["level"]), r["not_measured"]), 11, left=True),
    Column("answers/s", past_rate, 10, key="rate"),
    Column("vs cached", past_ratio, 20, left=True, sep="  "),
    Column("p99", lambda r: human_us(r["p99_us"]) if isinstance(r.get("p99_us"), (int, float)) else "-", 9),
    Column("cpu", figure("%.1f µs", "cpu_us"), 9, key="cpu_us"),
    Column("reads", figure("%.2f", "reads_per_answer"), 6, key="reads_per_answer"),
    Column("KiB read", figure("%.1f", "read_kib_per_answer"), 8, key="read_kib_per_answer"),
    Column("io wait", figure("%.0f %%", "iowait", 100), 7, key="iowait"),
    Column("limit hits", lambda r: str(r["limit_hits"]) if r.get("limit_hits") is not None else "-", 10,
           key="limit_hits"),
    Column("bound", past_bound, 40, left=True, sep="  "),
    Column("errors", errors_text, 10, left=True),
    Column("flag", past_flag),
)
# The past-cache runner's parameters: the set, the caches, the clients, the
# seconds of the warm-up that fills a capped cache before each visit and
# the shortest visit.
PAST_PARAMS = {"set": LARGE, "caches_mib": CACHES_MIB, "clients": CLIENTS, "warm_seconds": 2.0,
               "min_seconds": 3.0, "iterative": ITERATIVE}


def past_order(r):
    return (r["level"] != 0, -r["level"])


FIGURES = declare(Figure("mb_per_s", "", "row", "MB/s"),
                  Figure("bound_lo", "/s", "row", "lowest bound, by the slower probe beside a visit"),
                  Figure("bound_hi", "/s", "row", "highest bound, by the faster probe beside a visit"),
                  Figure("rate_lo", "/s", "row", "lowest rate"), Figure("rate_hi", "/s", "row", "highest rate"),
                  Figure("bound_verdict", "", "row", "rates against the bound's spread"),
                  Figure("bound_rounds", "", "row", "each round's rate, lowest and highest bound"))


FAMILIES = [
    Family("files", "web servers, many files: %d clients, each request for a file of a cached set of %d files"
           % (CLIENTS, CACHED.dirs * 36), unit="req/s", models=web.MODELS, programs=web.PROGRAMS, rows=files_rows,
           levels=lambda c: (CLIENTS,), rounds=lambda c: min(c.rounds, 3), file_sets=lambda c: [CACHED],
           derive=files_derive, columns=FILES_COLUMNS,
           level_text=lambda level: "a cached file set", summary="rank", figures=FIGURES),
    Family("past-cache", "web servers, a file set past the page cache: %d clients over %d files of 2.05 GB, each "
           "server's page cache capped by a memory control group" % (CLIENTS, LARGE.dirs * 36), models=web.MODELS,
           programs=web.PROGRAMS, rows=past_rows, borrowed=True, runner="past-cache", params=PAST_PARAMS,
           levels=lambda c: (0,) + CACHES_MIB, file_sets=lambda c: [LARGE], columns=PAST_COLUMNS,
           table_order=past_order, level_text=cache_text, summary="own", by_default=False,
           rounds=lambda c: min(c.rounds, 3), figures=FIGURES),
]
