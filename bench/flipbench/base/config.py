"""The configuration of one run: every option of the command line with its
default filled in, frozen once the command line is read."""

from dataclasses import dataclass
from typing import Optional, Tuple


@dataclass(frozen=True)
class Config:
    bin: str                        # directory of the built programs
    out: str                        # where the files of the run go
    families: Tuple[str, ...]       # the families measured, by name
    models: Tuple[str, ...]         # the rows kept (empty: every row)
    levels: Tuple[int, ...]         # the concurrency levels of the load families
    duration: float                 # seconds of one visit
    rounds: int                     # rounds of every level and row
    repeats: int                    # more rounds at most for rows flagged in too many
    seed: Optional[int]             # of the rounds' order; None: a new one
    warmup: float                   # seconds of each visit not counted
    size: int                       # toggle message size in bytes
    msgs: int                       # toggle messages per short session
    file_size: int                  # size of the served file in bytes
    timeout: float                  # seconds one request may take
    tallyfan_threads: Tuple[int, ...]
    tallyfan_log: Optional[int]     # values per block as a power of two; None: sized for the machine
    tallyfan_repeats: int           # rounds of tallyfan
    placement: str                  # "split", "shared" or "free"
    server_cpus: Optional[str]      # CPU lists as given, such as "0-3"
    loadgen_cpus: Optional[str]
    capacity: bool                  # also the capacity families
    slo: float                      # the capacity search's p99 goal in ms
    capacity_budget: float          # seconds the search may spend on one server
    full: bool
    no_charts: bool
    strict: bool
    argv: Tuple[str, ...] = ()      # the command line as given, for the report
    # Builds side by side: ((name, bin directory), ...), the first the one
    # the others are measured against; empty for one build.
    builds: Tuple[Tuple[str, str], ...] = ()
    levels_given: bool = False      # --levels was given: families with levels of their own take it too
    export_markdown: Optional[str] = None   # where the Markdown export goes; None: none
    export_json: Optional[str] = None       # where the JSON export goes; None: none
    # Not options: the short connections a second that this machine's load
    # generator drives and its CPUs, from the calibration at the start (0:
    # unknown), by which the families of slow clients size their load.
    drive: float = 0.0
    generator_cpus: int = 0

    def wanted(self, model):
        """Whether --models leaves this row in."""
        return not self.models or model in self.models

    def title_fields(self):
        """What a family's title is formatted with."""
        return dict(msgs=self.msgs, size=self.size, file_size=self.file_size)
