"""The web family: one request per connection for the same small file, the
brisko drivers and filehaven beside nginx, lighttpd and busybox httpd."""

from ..base.records import (Column, Family, IdleLimit, MemoryProbe, Named, PAGE, Primitive, PrimitivePlus, RowDecl,
                            TargetDecl)
from ..base.rules import errors_text, flag_label

BRISKO_MODELS = [
    ("brisko", "iterative", "message"),
    # The parent of briskofork has no handler: it ends by the signal, and
    # only children serving a request at that moment print the message.
    ("briskofork", "process per connection", "signal"),
    ("briskothread", "thread per connection", "message"),
]
HTTP10 = ("--proto", "http10", "--path", PAGE, "--body-file", "{page}")
HTTP11 = ("--proto", "http11", "--path", PAGE, "--body-file", "{page}")
CRLF, LF = ("--line-ends", "crlf"), ("--line-ends", "lf")
# The peers and models of the web family, in the order of its rows.
MODELS = tuple(n for n, _, _ in BRISKO_MODELS) + ("filehaven", "nginx-1w", "nginx-4w", "lighttpd", "busybox")
PROGRAMS = tuple(n for n, _, _ in BRISKO_MODELS) + ("filehaven",)
# What an idle connection of a thread per connection may keep resident: the
# pages its thread's stack touches, and about 1 KiB for the hand-over record
# and the thread's allocation cache.
IDLE_LIMIT = IdleLimit(pages=3, kib=1.0)
# filehaven's load of its memory step: the web load, counted.
FILEHAVEN_LOAD = HTTP11 + LF
# Fast clients of the families that measure what holds a server rather
# than its rate (mixed senders, answer sizes): 16, two a generator thread
# on a generator of 8 CPUs; on fewer CPUs one a CPU, since a generator
# thread with one client waits for each answer and stays well below
# saturation (about half busy on a CPU of its own against filehaven, where
# two to a thread keep it four fifths busy), while more clients than that
# would measure its speed instead.
FAST_CLIENTS = 16
FAST_CLIENTS_CPUS = 8
# A connection request that finds a listener's backlog full is dropped, and
# the client's kernel sends it again only this many seconds later, which
# keeps such clients in step for the rest of a short visit. The families of
# slow clients measure a row whose clients may overflow its backlog after
# that first retry, and every other row as soon as its clients have arrived.
FIRST_RETRY = 1.0
# The listen backlogs shorter than nginx's 511 (lighttpd and the brisko
# drivers listen with 1024): busybox httpd's fixed 9 and filehaven's 64.
BACKLOG = {"busybox": 9, "filehaven": 64}
LONG_BACKLOG = 511

# The last columns of a web family's own table: each row against its
# reference in the same round, its spread, its errors and its flag.
RATIO_COLUMNS = (
    Column("ratio", lambda r: "%.2f× %s" % (r["ratio"], r["ratio_to"]) if r.get("ratio") is not None
           else ("reference" if r["kind"] == "reference" else ""), 20, left=True, sep="  "),
    Column("spread", lambda r: "%.2f–%.2f" % (r["ratio_lo"], r["ratio_hi"]) if r.get("ratio") is not None
           else "", 11, left=True),
    Column("errors", errors_text, 10, left=True),
    Column("flag", lambda r: flag_label(r.get("flag"), r.get("flag_why"))),
)


def fast_clients(config):
    """The fast clients a family of slow clients or large answers drives."""
    n = config.generator_cpus
    return FAST_CLIENTS if not n or n >= FAST_CLIENTS_CPUS else n


def retry_wait(model, waiting):
    """The seconds a slow-client visit of model waits beyond its clients'
    arrival before it counts: the kernel's first retry where waiting, the
    clients that may wait for an accept at once, overflow the model's
    listen backlog; none where the backlog holds them."""
    return FIRST_RETRY if waiting > BACKLOG.get(model, LONG_BACKLOG) else 0.0


def rows(config, host, path=PAGE, body="{page}"):
    """Every web model and peer, each fetching path, whose answer's body is
    the file body; without a path, the families that say at each level what
    is fetched add it there."""
    peers = host.peers
    fetch = ("--path", path, "--body-file", body) if path else ()
    http10 = ("--proto", "http10") + fetch
    http11 = ("--proto", "http11") + fetch
    out = []
    if peers.get("nginx") and config.wanted("nginx-1w"):
        out.append(RowDecl("nginx-1w", "reference", peer=("nginx", "1"), stop_as="any", load=http10 + CRLF))
    if peers.get("nginx") and config.wanted("nginx-4w"):
        out.append(RowDecl("nginx-4w", "reference", peer=("nginx", "4"), stop_as="any", load=http11 + CRLF))
    if peers.get("lighttpd") and config.wanted("lighttpd"):
        out.append(RowDecl("lighttpd", "reference", peer=("lighttpd",), stop_as="any", load=http10 + CRLF))
    if peers.get("busybox") and config.wanted("busybox"):
        out.append(RowDecl("busybox", "reference", peer=("busybox",), stop_as="any", load=http10))
    fork_ref = "busybox" if peers.get("busybox") else "nginx-1w"
    for name, what, stop_as in BRISKO_MODELS:
        if config.wanted(name):
            out.append(RowDecl(name, "model", fork_ref if name == "briskofork" else "nginx-1w", program=name,
                               stop_as=stop_as, load=http10 + CRLF, cwd="site"))
    if config.wanted("filehaven"):
        out.append(RowDecl("filehaven", "model", "nginx-4w", program="filehaven", args=("{port}", "{site}"),
                           stop_as="message", load=http11 + LF))
    notes = []
    if not peers.get("nginx"):
        notes.append("nginx is not installed (apt-get install nginx): its reference rows are skipped")
    if not peers.get("lighttpd"):
        notes.append("lighttpd is not installed (apt-get install lighttpd): its reference row is skipped")
    if not peers.get("busybox"):
        notes.append("busybox is not installed (apt-get install busybox): the fork model is compared with "
                     "nginx-1w instead")
    return out, notes


def memory(config, host):
    if "web" not in config.families:
        return []

    def ready(name):
        return config.wanted(name) and host.built(name)
    probes = []
    if ready("briskothread"):
        probes.append(MemoryProbe("briskothread", "idle", "briskothread", stop_as="message", cwd="site"))
    if ready("filehaven"):
        probes.append(MemoryProbe("filehaven", "long-load", "filehaven", args=("{port}", "{site}"),
                                  stop_as="message", load=FILEHAVEN_LOAD))
    return probes


def targets(config, host):
    return [
        # One nginx worker keeps to one CPU; a thread per connection spreads
        # over the server CPUs, and a third more needs a second one.
        TargetDecl("versus", "web", "briskothread", 64, "nginx-1w", 1.3, "req/s", server_cpus=2),
        # A thread per connection costs brisko's answer and a thread:
        # creating and joining one alone costs more than brisko's whole
        # answer, so a share of brisko's is a goal no build can meet.
        TargetDecl("cpu_plus_primitive", "web", "briskothread", 64, "brisko", 1.0,
                   params=PrimitivePlus("thread_create_join_us", "thread create + join", 1.5)),
        TargetDecl("cpu_versus", "web", "brisko", 64, "lighttpd", 1.0),
        TargetDecl("versus", "web", "filehaven", 64, "nginx-4w", 1.0, "req/s"),
        TargetDecl("versus", "web", "brisko", 1, "nginx-1w", 1.0, "req/s"),
        TargetDecl("versus", "web", "briskofork", 64, "busybox", 1.0, "req/s"),
        # The parent forks, exits and waits for every connection, and also
        # accepts and closes it: fork() alone is no limit it can reach. Its
        # children answer beside it, on a CPU of their own.
        TargetDecl("primitive", "web", "briskofork", 64, "", 0.8, "req/s",
                   Primitive("fork_exit_wait_us", "fork+exit+wait"), server_cpus=2),
        TargetDecl("idle_memory", "web", "briskothread", params=IDLE_LIMIT),
        TargetDecl("memory_flat", "web", "filehaven", params=Named("filehaven, RSS flat over 100,000 requests")),
    ]


def absent(model, host):
    """Why a peer has no row: not installed."""
    for name, peer in (("nginx", "nginx"), ("lighttpd", "lighttpd"), ("busybox", "busybox httpd")):
        if (model == name or model.startswith(name + "-")) and not host.peers.get(name):
            return "%s is not installed" % peer
    return None


FAMILIES = [
    Family("web", "web servers, one request per connection for the same {file_size}-byte file", unit="req/s",
           models=MODELS, programs=PROGRAMS, rows=rows, memory=memory, targets=targets,
           absent=absent),
]
