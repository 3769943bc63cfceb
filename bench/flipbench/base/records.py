"""Plain records that the layers hand each other, from the families'
declarations to the report the exporters show. No behaviour beyond small
look-ups.

The rows and visits of a run are dicts, one key per figure; a figure a row
does not have is None there (base/figures.py). A row is one model at one
level of its family: "level" is what the family varies (the clients, for
most), "concurrency" the connections the generator held."""

from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Tuple

# The file every web server serves, as a request names it, and the query of
# every CGI request: the families ask for them, the document root holds
# them.
PAGE = "/bench.html"
CGI_ARGS = "bench=1&n=42"
# Idle connections a memory step holds open to measure what each one costs.
IDLE_CONNS = 200

# ---- what a family declares ----------------------------------------------


@dataclass(frozen=True)
class RowDecl:
    """One row of a family: a server of this build or a peer, the load the
    generator drives it with, and the row its ratio is taken against.

    args, load and the values of env may hold {port}, {site}, {page} (the
    served file), {cgi_response} (the answer a CGI request must get),
    {log_dir} and {model}; they are filled in when the row is started."""
    model: str
    kind: str = "model"                 # "model" or "reference"
    ref: Optional[str] = None           # the row its ratio is taken against
    program: Optional[str] = None       # a program of the build, started with args
    peer: Optional[Tuple[str, ...]] = None  # or a peer server and its settings, such as ("nginx", "4")
    args: Tuple[str, ...] = ("{port}",)
    # How it ends on Ctrl+C: "signal" (the default action of SIGINT),
    # "message" (prints the Ctrl+C line and exits 0) or "any" (a peer,
    # whose own way is not ours to check).
    stop_as: str = "signal"
    load: Tuple[str, ...] = ()          # the load generator's arguments
    cwd: str = "out"                    # "out" (the run's directory) or "site" (the document root)
    env: Tuple[Tuple[str, str], ...] = ()   # added to the server's environment
    probe: Optional[str] = None         # a per-visit figure the server's side gives (see the measurement layer)
    # More the sampler reads while the load runs: "pss" (proportional set
    # size) and "holds" (how long the server holds each connection, from
    # its connections as the kernel lists them: env/sockdiag.py).
    sample: Tuple[str, ...] = ()
    # The level of the reference row when it is not the row's own level
    # (a row measured against itself under another load).
    ref_level: Optional[int] = None


@dataclass(frozen=True)
class VisitShape:
    """What a visit at one level of a family is: the generator's
    connections, its arguments beside the row's, and, where they are not
    the command line's, the visit's duration, warm-up and time-out."""
    conns: int
    extra: Tuple[str, ...] = ()
    duration: Optional[float] = None
    warmup: Optional[float] = None
    timeout: Optional[float] = None
    # "fast": the row's rate and latency are those of the fast clients
    # alone, beside slow ones.
    group: Optional[str] = None


@dataclass(frozen=True)
class FileSetDecl:
    """A file set a family serves: dirs directories of 36 files in four size
    classes, made from seed (env/fileset.py), found in the document root
    under its name."""
    dirs: int
    seed: int

    @property
    def name(self):
        return "fileset-%dd-s%d" % (self.dirs, self.seed)


@dataclass(frozen=True)
class MemoryProbe:
    """A memory step: "idle", the resident pages per idle connection and
    where they lie, or "long-load", the resident pages over a long load."""
    model: str
    kind: str
    program: str
    args: Tuple[str, ...] = ("{port}",)
    stop_as: str = "signal"
    cwd: str = "out"
    load: Tuple[str, ...] = ()


# What a target of each kind takes beside its row, level, reference and
# goal (analysis/targets.py and analysis/tallyfan.py name the kind of each).


@dataclass(frozen=True)
class Named:
    """A target whose name its family gives, where the kind's own would not
    read right ("brisko, 1.0 MiB answers ≥ 1.0 × nginx-1w"); "" for the
    kind's own."""
    text: str = ""


@dataclass(frozen=True)
class CpuLimit:
    """Server CPU per answer at most limit_us, less a figure of the visit
    (less_key, named less_what) that is not the server's own work."""
    limit_us: float
    less_key: Optional[str] = None
    less_what: str = ""


@dataclass(frozen=True)
class Primitive:
    """A rate against what one of the primitives allows (key: the limits'
    figure, name: how the target names it)."""
    key: str
    name: str


@dataclass(frozen=True)
class PrimitivePlus:
    """Server CPU per answer against the reference's plus times one of the
    primitives."""
    key: str
    name: str
    times: float


@dataclass(frozen=True)
class FloorTimes:
    """A rate against the floor's 1-client rate times a count of cores or
    workers (why names them)."""
    times: int
    why: str


@dataclass(frozen=True)
class IdleLimit:
    """Resident memory per idle connection at most pages stack pages and kib
    KiB."""
    pages: int
    kib: float


@dataclass(frozen=True)
class FigureOver:
    """A figure of the row (key, in unit) against a fixed value
    (value_text)."""
    text: str
    key: str
    value: float
    value_text: str
    unit: str


@dataclass(frozen=True)
class TargetDecl:
    """A target as a family states it; the analysis judges it by its kind
    (analysis/targets.py has one rule a kind, a free function taking the
    kind's parameters, params, of the type the kind names). family may name
    more than one family that measures it. server_cpus: the server CPUs its
    goal assumes (0: any), below which it is not judged."""
    kind: str
    family: object                      # a family's name, or a tuple of them
    model: str = ""
    level: int = 0
    ref: str = ""                       # the row, limit or figure it is held to
    goal: float = 1.0
    unit: str = ""
    params: object = Named()
    server_cpus: int = 0


@dataclass(frozen=True)
class Column:
    """A column of a table, declared once for every format: the terminal,
    Markdown and report.html show its text, the CSV files and the JSON
    export the figure it shows. cell(row) gives the text (None ends the
    line there, for a row with nothing further to show); key names the
    figure (its raw value goes to CSV and JSON; without one, the text
    does). On the terminal the text is padded to width (FIT: to the widest
    cell; 0: not padded, text that ends the line), to the left when left,
    after sep; the header may be wider or narrower than the cells it stands
    over (head_width). The other formats align it as the terminal does."""
    head: str
    cell: Callable[[dict], Optional[str]]
    width: int = 0
    left: bool = False
    sep: str = " "
    head_width: Optional[int] = None
    key: Optional[str] = None

    def aligned_left(self):
        return self.left or not self.width


# A column's width that fits its widest cell or its header.
FIT = -1


@dataclass(frozen=True)
class Family:
    """A family of rows measured under one load. Every hook is a pure
    function of the configuration, the host's facts or the rows."""
    name: str
    title: str                          # formatted with msgs, size and file_size
    unit: Optional[str] = None          # a load family's rate unit; None for a family with its own table
    server: bool = True                 # its servers fork or start threads: the primitives' limits belong beside it
    models: Tuple[str, ...] = ()        # every name --models accepts for it
    programs: Tuple[str, ...] = ()      # the programs of the build it runs
    # rows(config, host) -> ([RowDecl], [note]): the rows, wanted ones only.
    rows: Optional[Callable] = None
    borrowed: bool = False              # its rows are another family's, whose notes and missing programs stay there
    runner: str = "rounds"              # "rounds": the interleaved rounds; else the runner that measures it
    params: Dict[str, object] = field(default_factory=dict)   # the runner's parameters
    twice_at: Tuple[int, ...] = ()      # levels visited twice a round
    # levels(config) -> its levels (the command line's when None); visit(
    # config, level, row) -> the VisitShape of a level for a RowDecl (level
    # clients when None); rounds(config) -> its rounds (the command line's
    # when None).
    levels: Optional[Callable] = None
    visit: Optional[Callable] = None
    rounds: Optional[Callable] = None
    # files(config) -> [(name, bytes)]: files of the document root it serves.
    files: Optional[Callable] = None
    # file_sets(config) -> [FileSetDecl]: file sets the document root links to.
    file_sets: Optional[Callable] = None
    memory: Optional[Callable] = None   # memory(config, host) -> [MemoryProbe]
    targets: Optional[Callable] = None  # targets(config, host) -> [TargetDecl]
    # derive(rows, config) -> [note]: figures of its rows worked out from
    # their others (a bound, a ratio to another row), in place.
    derive: Optional[Callable] = None
    columns: Optional[Tuple[Column, ...]] = None    # its own terminal table
    table_order: Optional[Callable] = None          # a sort key of that table's rows
    points_keys: Optional[Tuple[str, ...]] = None   # the columns of its runner's points file, if it has one
    # charts(rows, config, points) -> [Plot]: its own charts; points are
    # its runner's points (the capacity search's), if any.
    charts: Optional[Callable] = None
    by_default: bool = True
    # level_text(level) -> what a level is, as in "64 clients"; clients when
    # None.
    level_text: Optional[Callable] = None
    # Its rows' own figures (base/figures.py Figure, combine "row"), made
    # by derive or by its runner: every key of its rows is declared there, in
    # base/figures.py or as a figure of a visit.
    figures: Tuple[object, ...] = ()
    # What the summary says of it at each level: "rank" (its models by
    # their ratio to their reference; the default of a load family),
    # "bound" (each model's share of its bound), "own" (each model against
    # itself under the family's other load), or None (nothing, or lines of
    # its own).
    summary: Optional[str] = ""
    # summary_lines(rows, say) -> [SummaryLine]: lines of its own for what
    # the run shows, from its rows; say holds the summary's ways of writing
    # a ratio (say.ratio), the rows not ranked (say.unranked), a row's own
    # flag (say.own_flag) and a line (say.line).
    summary_lines: Optional[Callable] = None
    # absent(model, host) -> why a model it knows has no row in this run (a
    # peer not installed, a program not built), or None: for its targets
    # and those of every family that borrows its rows.
    absent: Optional[Callable] = None
    # record(outcome) -> {key: plain data}: what it measured its own way,
    # for the JSON export beside the rows and visits.
    record: Optional[Callable] = None

    def summary_kind(self):
        return ("rank" if self.unit else None) if self.summary == "" else self.summary

    def levels_of(self, config):
        return tuple(self.levels(config)) if self.levels else tuple(config.levels)

    def rounds_of(self, config):
        return self.rounds(config) if self.rounds else config.rounds


# ---- what the environment gives -------------------------------------------


@dataclass(frozen=True)
class Calibration:
    """What the load generator costs on this machine, measured at the start
    of a run: CPU time per answer of the generator and of the server it
    drove (short connections, one request each), and what follows for the
    placement: how many such answers a second the generator's CPUs drive."""
    server: str                         # the server it drove, such as "brisko"
    conns: int
    loadgen_us: float                   # the generator's CPU time per answer
    server_us: float                    # the server's
    seconds: float                      # what the calibration took, start and stop included
    loadgen_cpus: int = 0               # the generator's CPUs in the placement chosen
    drive: float = 0.0                  # answers a second those CPUs drive at most


@dataclass(frozen=True)
class Placement:
    server_cpus: frozenset              # empty: no pinning
    loadgen_cpus: frozenset
    allowed_cpus: Tuple[int, ...]       # every CPU the run was given, lowest first
    text: str
    note: str = ""
    calibration: Optional[Calibration] = None
    # What this machine can judge, from the calibration: the line said at
    # the start and in every export.
    judges: str = ""


@dataclass(frozen=True)
class Site:
    root: str                           # the document root every web server serves
    page_path: str                      # the served file
    cgi_response: Optional[str]         # what a CGI request must get back; None without the CGI program


@dataclass(frozen=True)
class Host:
    """What this run has: where it runs, the peers installed, the programs
    built, the document root, where its files go and the machine."""
    placement: Placement
    peers: Dict[str, Optional[str]]     # "nginx", "lighttpd", "busybox" -> path, or None when missing
    programs: frozenset                 # the programs the bin directory has
    site: Site
    out: str
    log_dir: str
    machine: Dict[str, object]          # cpu, cores, kernel, argv, made, revision and modified (None: unknown)

    def built(self, name):
        return name in self.programs

    def all_cpus(self):
        """Every CPU this run may use, server CPUs included."""
        return set(self.placement.allowed_cpus) | set(self.placement.server_cpus)


@dataclass
class RowPlan:
    """A row as the executor runs it: its server's command line ({port}
    filled in at the start), the load generator's arguments, how often a
    round visits it at each level, and the probe hooks of its visits."""
    family: str
    model: str
    ref: Optional[str]
    argv: List[str]
    stop_as: str
    extra: List[str]
    kind: str
    cwd: Optional[str] = None
    prepare: Optional[Callable] = None  # called with the port before the start
    env: Optional[dict] = None
    passes: Dict[int, int] = field(default_factory=dict)   # level -> visits a round, when not 1
    probe: Optional[str] = None         # the per-visit probe of its declaration
    levels: Tuple[int, ...] = ()
    at: Dict[int, "VisitShape"] = field(default_factory=dict)   # level -> what a visit there is
    rounds: int = 1
    sample: Tuple[str, ...] = ()
    ref_level: Optional[int] = None
    # before_visit() -> a mark, and after_visit(mark, row) -> {figure:
    # value}: figures of the visit that the server's side gives.
    before_visit: Optional[Callable] = None
    after_visit: Optional[Callable] = None

    def passes_at(self, level):
        return self.passes.get(level, 1)

    def visit_at(self, level):
        return self.at.get(level) or VisitShape(level)


# ---- what a run measured ----------------------------------------------------


@dataclass
class Results:
    """Everything a run measured, as it was measured."""
    visits: list = field(default_factory=list)      # one dict per visit of the load generator
    rows: list = field(default_factory=list)        # rows of the families that measure themselves
    notes: dict = field(default_factory=dict)       # family -> [text]
    missing: dict = field(default_factory=dict)     # family -> [(model, why)]
    stops: dict = field(default_factory=dict)       # (family, model) -> how its server ended
    bad: int = 0                                    # runs with errors or servers that did not stop as they should
    limit_runs: list = field(default_factory=list)  # modelcost's figures, one per round
    limits_why: str = "the limits need a server family in --families"
    limits_broken: bool = False
    limits_wanted: bool = False
    memory: dict = field(default_factory=dict)      # model -> figures of the memory step, or {"why": ...}
    tallyfan: dict = field(default_factory=dict)    # the tallyfan runner's runs and probes
    points: dict = field(default_factory=dict)      # family -> the capacity search's points
    configs: list = field(default_factory=list)     # the peers' configuration files
    ran: list = field(default_factory=list)         # the families measured, in order
    # Where the run's time went: seconds by part, "in all", "other" and
    # "expected" (the estimate at its start).
    spent: dict = field(default_factory=dict)

    def note(self, family, text):
        self.notes.setdefault(family, []).append(text)

    def lack(self, family, model, why):
        self.missing.setdefault(family, []).append((model, why))


@dataclass(frozen=True)
class Verdict:
    """A target's verdict: its kind, one of VERDICTS, and the reason beside
    it (why it was not judged or not measured, the errors that failed it,
    the range that left it unsure, a note on what it took)."""
    kind: str
    reason: str = ""

    @property
    def text(self):
        """As the tables write it: "met", "not judged (brisko at 64
        clients disturbed: steal)"."""
        return "%s (%s)" % (self.kind, self.reason) if self.reason else self.kind

    def __str__(self):
        return self.text


# The kinds of verdict, in the order they are counted.
VERDICTS = ("met", "not met", "unsure", "not judged", "not measured")


@dataclass
class Target:
    families: Tuple[str, ...]
    target: str
    goal: float
    at_most: bool
    figure: Optional[float]
    figure_text: str
    reference: Optional[float]
    reference_text: str
    ratio: Optional[float]
    ratio_lo: Optional[float]
    ratio_hi: Optional[float]
    flag: str
    verdict: Verdict


@dataclass
class Outcome:
    """A run after the analysis: every row with its statistics, the limits
    combined over the rounds, the targets judged."""
    config: object
    host: Host
    results: Results
    rows: list
    limits: Optional[dict]
    targets: List[Target]
    notes: dict                         # the results' notes and the analysis's own
    tallyfan_limit: Optional[dict] = None
    builds: list = field(default_factory=list)  # each later build's rows against the first's
    # tallyfan's runs as the analysis marked them (a copy: the results keep
    # them as they were measured).
    tallyfan_runs: Optional[dict] = None


# ---- what the exporters show -------------------------------------------------


@dataclass
class Table:
    """A table as every exporter shows it: its columns' texts and, for the
    CSV files and the JSON export, the figures behind them. name is the
    stem of its CSV file; classes, a row's state for report.html ("",
    "flagged" or "errors")."""
    columns: List[Column]
    rows: List[List[Optional[str]]]
    title: str = ""
    name: str = ""
    classes: List[str] = field(default_factory=list)
    values: List[list] = field(default_factory=list)


@dataclass
class Plot:
    """A gnuplot chart: its data files ({dir} in the plot clauses is the
    directory they are written to) and how it is drawn. scale: "lin" (log x,
    linear y from 0), "log-y" (log x and y base 10) or "log" (both base 2)."""
    base: str                           # file name without extension
    title: str
    xlabel: str
    ylabel: str
    data: List[Tuple[str, str]]         # (file name, text)
    plots: List[str]
    scale: str = "lin"


@dataclass
class Chart:
    """An SVG chart of the report: for each series (name, colour, marker,
    [(level, y, lo, hi, state)]) a point at each level."""
    title: str
    subtitle: str
    series: list
    levels: List[int]
    ylabel: str
    log_y: bool


@dataclass
class Section:
    """A family's part of the report."""
    name: str
    title: str
    table: Optional[Table]
    charts: List[Chart]                 # drawn into the page
    missing: List[Tuple[str, str]]
    notes: List[str]
    plots: List[Plot] = field(default_factory=list)    # its own gnuplot charts, inlined as gnuplot drew them


@dataclass
class CsvTable:
    name: str                           # its file name
    keys: List[str]
    rows: List[list]                    # the cells as written
    listed: bool = True                 # named among the run's figures at the end


@dataclass(frozen=True)
class SummaryLine:
    """A line of what a run shows: where it holds ("web, 64 clients",
    "collapses", "targets") and what it says there. kind: "rank" (the
    models of a load family at a level), "collapse", "speed-up" (tallyfan),
    "targets" (the verdicts counted) or "not met" (one such target)."""
    kind: str
    where: str
    text: str


@dataclass
class Summary:
    """The answer first: a few lines that name the winners, the collapses
    and the verdicts, each with the reference, ratio and spread it rests
    on (analysis/summary.py)."""
    title: str
    note: str                           # how its ratios are read
    lines: List[SummaryLine]


@dataclass
class Report:
    sections: List[Section]
    load_note: bool                     # the note on how to read the load tables
    limits: Optional[dict]              # what the limits section shows, or None when not wanted
    memory: Optional[dict]              # what the memory sections show, or None
    targets: List[Target]               # the targets of the families in the run
    left_out: List[str]                 # families whose targets are left out
    csv: List[CsvTable]
    plots: List[Plot]
    facts: dict                         # the run's last lines and the report's head: placement, machine...
    no_charts: bool = False
    builds: list = field(default_factory=list)  # the builds' comparisons (analysis/builds.py)
    summary: Optional[Summary] = None
    # The whole run as plain data (lists, dicts, strings, numbers, None),
    # for a program to read: what the JSON export writes.
    record: dict = field(default_factory=dict)
    # The tables beside the families' (limits, memory, builds, targets):
    # {"limits", "idle", "long", "builds", "targets"} -> Table, each there
    # when the run has it.
    tables: Dict[str, Table] = field(default_factory=dict)
