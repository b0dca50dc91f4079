"""An A/B sweep under way: its record, its two sides (each binary, its private copies, its
build and a sweep's files of its own), the figures and verdicts of each size, kept until its
runs change, and the writing of its files as the runs come."""

import dataclasses
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Collection, Dict, List, Optional, Sequence, Tuple

from . import machine as machine_mod, pairs, summary, verdicts
from .ab_files import SideFiles, ab_files_in, write_ab_files, write_record_alone
from .cells import cell_figures, results_of
from .copies import PrivateCopies
from .execution import mark_end
from .messages import SweepError
from .pairs import PairedCell, SlowSide
from .results import LineCache, SweepFiles, format_record
from .runs import Cell, Record, Run, Size
from .seekbench import Method, map_size_of
from .settings import SharedSettings
from .size_figures import FiguresBySize
from .verdicts import NOT_JUDGED, Rule, Verdict

# The files are written after a visit when this many seconds have passed since they last
# were, and never more often than it takes twenty times as long as the last writing took.
WRITE_SECONDS = 10.0


@dataclass
class Side:
    """One binary of the A/B sweep: its file, the private copies it runs from, its build,
    and a sweep's files of its own."""

    name: str
    binary: Path
    copies: PrivateCopies
    build: Dict[str, Any]
    files: SweepFiles
    # Where the binary came from when the side named a revision or a source tree (see
    # builds.record_of_origin): the text given, the commit, its changes, the build directory.
    origin: Dict[str, Any] = dataclasses.field(default_factory=dict)

    @property
    def shown(self) -> str:
        """The side as the lines name it: its binary, and the revision it was built from."""
        if not self.origin:
            return summary.printable(self.binary)
        return summary.printable(f"{self.origin['shown']}, built as {self.binary}")

    @property
    def sha256(self) -> str:
        return self.copies.sha256


def side_record(ab: Record, side: Side) -> Record:
    """The run.json of one side, in a sweep's own form (plot and compare read it): its runs
    but the warm-ups."""
    own = [r for r in ab["runs"] if r["side"] == side.name and not r.get("warmup")]
    return {**{k: v for k, v in ab.items() if k not in ("seekbench", "build", "runs",
                                                            "commands", "verdicts")},
            "tool": f"{ab['tool']}, side {side.name}",
            "seekbench": {"path": str(side.binary), "sha256": side.sha256, **side.origin},
            "build": side.build, "runs": own, "commands": [r["command"] for r in own]}


class AbSweep:
    """An A/B sweep under way: its record, both sides and the files; the figures of each
    size (sizes) kept until its runs change."""

    def __init__(self, settings: SharedSettings, rule: Rule, judged_methods: Sequence[str],
                 fail_on: Optional[str], catalogue: List[Method], record: Record,
                 sides: Dict[str, Side], directory: Path, earlier_seconds: float = 0.0) -> None:
        self.settings = settings
        self.rule = rule
        self.fail_on = fail_on  # what --fail-on names, as ab.json says it
        self.catalogue = catalogue
        self.record = record
        self.sides = sides
        self.files = ab_files_in(directory)
        self.clock = time.monotonic() - earlier_seconds
        self.labels = [m.label if m.measured else None for m in catalogue]
        # the methods given (every measured one when none is)
        self.judged_methods = tuple(judged_methods) or tuple(m for m in self.labels if m)
        self.sizes = FiguresBySize(settings, rule, self.labels)
        for run in self.runs:
            self.sizes.take(run)
        self.sizes.take_scores(self.runs)
        self.written = 0.0
        self.write_took = 0.0
        self.written_runs = len(self.runs)  # the runs the files on disk hold
        self.record_bytes = 0  # the length of run.json as last written
        self.lines = LineCache()  # the lines of the runs in the files, from one writing to the next
        self.not_measured: List[Size] = []  # sizes the budget left without a visit
        self.kept_alone = False  # run.json written at the end without the other files

    @property
    def runs(self) -> List[Run]:
        runs: List[Run] = self.record["runs"]
        return runs

    def planned(self) -> List[Cell]:
        """Every cell of the plan, measured or not."""
        sizes = [(mode, size) for size in self.settings.sizes for mode in self.settings.modes]
        return pairs.planned_cells(sizes, self.labels,
                                   [m.label for m in self.catalogue if m.slow],
                                   self.settings.slow_limit)

    def measured_runs(self) -> List[Run]:
        return [r for r in self.runs if not r.get("warmup")]

    def cell_verdicts(self, stale_ok: Collection[Size] = ()
                      ) -> Tuple[Dict[Cell, PairedCell], Dict[Cell, Verdict], Optional[SlowSide]]:
        """Every cell with its verdict, and the side slow in some runs (or None): the
        figures of the sizes in stale_ok as FiguresBySize.size_figures gives them with
        stale_ok, the others' fresh."""
        every = self.sizes.every_size(stale_ok)
        slow = pairs.slow_side_from(every.slow, self.rule.alpha)
        verdict_of = verdicts.pair_verdicts(every.cells, self.rule, self.judged_methods, slow,
                                            every.changes, self.planned(), every.groups)
        return every.cells, verdict_of, slow

    def outcome(self, stale_ok: Collection[Size] = ()
                ) -> Tuple[List[Dict[str, Any]], summary.Outcome]:
        """The rows of ab.csv and the outcome, from the figures cell_verdicts gives with
        stale_ok."""
        cells, verdict_of, slow = self.cell_verdicts(stale_ok)
        rows = summary.ab_rows(cells, verdict_of, map_size_of, self.labels)
        return rows, summary.Outcome(verdict_of, self.judged_methods, self.rule, slow)

    def side_rows(self, side: str) -> List[Dict[str, Any]]:
        own = [r for r in self.measured_runs() if r["side"] == side]
        return results_of(cell_figures(own, self.catalogue, self.settings.unstable_ratio),
                          self.catalogue, self.settings.modes)

    def facts(self) -> Dict[str, Any]:
        """What ab.json says of the sweep besides its verdicts."""
        return {"tool": self.record["tool"], "status": self.record["status"],
                "seconds": self.record["seconds"],
                "a": self.record["seekbench"]["a"], "b": self.record["seekbench"]["b"],
                "machine": machine_mod.cpu_title(self.record["machine"]),
                "compiler": {s: b.get("compiler_version") for s, b in self.record["build"].items()},
                "fail_on": self.fail_on,
                "not_measured": [{"mode": m, "tbl_size": s} for m, s in self.not_measured]}

    def write(self, stale_ok: Collection[Size] = (), sides_too: bool = True) -> None:
        """Writes the files, the figures of the sizes in stale_ok as the visits have left
        them (see cell_verdicts), the others' worked out afresh; each side's own files
        (drawn from run.json's runs) only with sides_too."""
        start = time.monotonic()
        rows, outcome = self.outcome(stale_ok)
        heading = f"seekbench A/B: B {self.sides['b'].shown} against A {self.sides['a'].shown}"
        record = format_record(self.record, self.lines)
        sides = [SideFiles(side.files, side_record(self.record, side), self.side_rows(side.name))
                 for side in self.sides.values() if sides_too]
        write_ab_files(self.files, record, sides, rows, outcome, self.facts(), heading,
                       self.lines)
        self.written_runs = len(self.runs)
        self.record_bytes = len(record)
        self.written = time.monotonic()
        self.write_took = self.written - start

    def write_due(self) -> bool:
        """Whether the files are to be written (see WRITE_SECONDS)."""
        since = time.monotonic() - self.written
        return since >= max(WRITE_SECONDS, 20 * self.write_took)

    def add(self, made: Sequence[Run], write: bool = True) -> None:
        """Takes runs just made into the record; with write, writes the files when it is time
        (see WRITE_SECONDS), from the figures the visits go by: those of a size are worked
        out again as its runs grow (FiguresBySize.size_figures with stale_ok), not for every
        writing, which would take time between visits from the runs; and without each
        side's files, a copy of the runs in run.json in a sweep's own form, which the start
        and the end write. The files of the end hold every figure afresh."""
        self.runs.extend(made)
        self.record["commands"].extend(r["command"] for r in made)
        for run in made:
            self.sizes.take(run)
        for size in {(r["mode"], r["tbl_size"]) for r in made}:
            self.sizes.forget(size)
        self.sizes.take_scores(made)
        self.record["seconds"] = round(time.monotonic() - self.clock, 1)
        if write and self.write_due():
            self.write(stale_ok=list(self.sizes.by_size), sides_too=False)

    def end(self, status: str, error: Optional[str] = None) -> None:
        """Marks the record ended and writes the files. When they cannot all be written (a
        full disk, a file turned into a directory), run.json alone is tried, so that the runs
        made are kept for --resume whatever keeps the other files from being written; the
        error of the files is raised all the same."""
        mark_end(self.record, status, error, self.clock)
        if status == "complete":
            verdict_of = self.cell_verdicts()[1]
            self.record["verdicts"] = verdicts.ab_counts({c: v for c, v in verdict_of.items()
                                                          if v.verdict != NOT_JUDGED})
        try:
            self.write()
        except SweepError as e:
            try:
                write_record_alone(self.files, self.record)
            except SweepError:
                raise e from None
            self.written_runs = len(self.runs)
            self.kept_alone = True
            raise
