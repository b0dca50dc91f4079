"""tools/sweep ab: is B faster than A? Every cell measured by both binaries in pairs of short
runs, the two runs of a pair next to each other on one CPU (or at the same moment on two),
the sizes measured in visits of a warm-up pair and a few pairs in ABBA order (visits.py),
visited in turn for as long as a cell of a judged method is undecided and the budget in
minutes allows, and a verdict per cell with its interval.

Both binaries are read once at the start and run from private copies, made afresh for every
pair (copies.py): a binary replaced during the sweep cannot mix into its runs, and a state of
one file falls on one pair as noise.

Files, in DIR (out/ab by default): run.json (the settings, both binaries with their SHA-256
and build, the catalogue, every run with its side, visit and pair, and the verdicts' counts
at the end), ab.csv (one row per cell: both medians, the ratio B/A, its interval, p, q, the
verdict and why), ab.json (the verdicts for scripts), ab.md (for a pull request),
change-<mode>.png and .svg (B/A against table size), report.html (all of it on one page),
a/ and b/ holding each side's results.csv and run.json in a sweep's own form, which 'plot' and
'compare' read, and .cache/ holding the builds of the sides named as revisions or source trees
(builds.py).
"""

import argparse
import dataclasses
import json
import math
import shlex
import shutil
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Collection, Dict, List, Mapping, Optional, Sequence, Tuple, cast

from .. import (builds, charts, machine as machine_mod, pairs, report, resume, sentinel,
               side_conditions, summary, verdicts)
from ..keep_open import CALLED, note_calls, open_of
from ..ab_files import SideFiles, ab_files_in, write_ab_files, write_record_alone, write_report
from ..cells import cell_figures, results_of
from ..copies import PrivateCopies, copies_directory
from ..disturbance import disturbed_line, mark_disturbed
from ..execution import end_early, mark_end, signals_held
from ..files import check_writable, lock_directory, make_directory
from ..messages import (EXIT_FOUND, EXIT_OK, SweepError, fmt_bytes, fmt_seconds, now_iso, say,
                        warn)
from ..pairs import SIDES, Cell, PairedCell, Size, SlowSide
from ..pinning import Prefix, command_prefix, environment, leave_cpus
from ..places import find_binary, tool_name
from ..plan import PlanEntry, check_memory, describe_sizes, expected_seconds, plan_entry
from ..results import SweepFiles, format_record, record_has_room
from ..runner import SENTINEL_ENTRY, Runner, run_together, runner_record, sentinel_scores
from ..runs import Record, Run
from ..seekbench import Method, learn_catalogue, map_size_of
from ..settings import (RESUME_SAME, SharedSettings, cpu_value, nonnegative, number_between,
                        option, parse, positive_count, record_of)
from ..stats import Change, Groups
from ..values import MAX_RECORD_BYTES
from ..verdicts import (ALPHA, NOT_JUDGED, NOT_MEASURED, PRECISION, UNDECIDED, Rule, Verdict,
                        precision_value)
from ..visits import (FEWEST_PAIRS, TRIAL_LOOKUPS, VISIT_PAIRS, WARMUP_PAIRS, Visit,
                      next_visit, pairs_per_visit, runs_per_trial, visit_orders, visits_of)

DEFAULT_MINUTES = 15.0
DEFAULT_MAX_VISITS = 40
# The files are written after a visit when this many seconds have passed since they last
# were, and never more often than it takes twenty times as long as the last writing took.
WRITE_SECONDS = 10.0
# The sentinel runs after a visit when this many seconds have passed since it last ran: about
# a tenth of a second each, after every visit of a small table it would take half the time.
# Its scores before and after go to every run between its two runs.
SENTINEL_SECONDS = 5.0
FAIL_ON = ("slower", "faster", "change", "undecided")


MAX_MINUTES = 1e6


def minutes_value(text: str) -> float:
    """--minutes: a number of minutes from 0 (no limit) up to MAX_MINUTES."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0 <= value <= MAX_MINUTES:
        raise argparse.ArgumentTypeError(f"want a number of minutes from 0 (no limit) to "
                                         f"{MAX_MINUTES:g}, such as 15, not {text[:40]!r}")
    return value + 0.0  # -0 is 0


def methods_value(text: str) -> Tuple[str, ...]:
    methods = tuple(dict.fromkeys(m.strip() for m in text.split(",") if m.strip()))
    if not methods:
        raise argparse.ArgumentTypeError("want one or more method labels, such as "
                                         "DpaHashSearch,StdUMapSearch")
    return methods


def fail_on_value(text: str) -> str:
    """--fail-on: one of FAIL_ON, or several with commas (slower,undecided)."""
    wanted = [w.strip() for w in text.split(",")]
    if not all(w in FAIL_ON for w in wanted):
        raise argparse.ArgumentTypeError(f"want one of {', '.join(FAIL_ON)} (or several, "
                                         f"with commas), not {text[:40]!r}")
    return ",".join(dict.fromkeys(wanted))


@dataclass(frozen=True)
class AbSettings(SharedSettings):
    """The settings of an A/B sweep: those of a sweep, two binaries instead of one, the
    budget, and how precise the verdicts should be. A sweep's rounds have no place here: the
    visits follow the verdicts."""

    repeat: int = option("--repeat", default=1, type=positive_count, help=argparse.SUPPRESS)
    settle: int = option("--settle", default=0, type=positive_count, help=argparse.SUPPRESS)
    max_repeat: int = option("--max-repeat", default=0, type=nonnegative,
                             help=argparse.SUPPRESS)
    max_minutes: float = option(
        "--minutes", default=DEFAULT_MINUTES,
        type=minutes_value, metavar="M",
        help="the budget: start no visit that would end after M minutes in all (0: no limit), "
        "counting the time of the sweep resumed; it stops sooner, as soon as every cell "
        f"judged is decided (default {DEFAULT_MINUTES:g})")
    max_visits: int = option(
        "--max-visits", default=DEFAULT_MAX_VISITS, type=nonnegative, metavar="N",
        help=f"the most visits any size gets (0: no limit; default {DEFAULT_MAX_VISITS})")
    trial_lookups: int = option(
        "--trial-lookups", default=TRIAL_LOOKUPS, type=positive_count, metavar="N",
        resume=RESUME_SAME,
        help="the lookups of one trial: each run is seekbench -r N/map_size (at least 1), so "
        f"that a pair's two runs lie close together in time (default {TRIAL_LOOKUPS})")
    methods: Tuple[str, ...] = option(
        "--methods", default=(), type=methods_value, metavar="LIST",
        help="judge only these methods (comma list of labels): their cells alone are "
        "corrected for together and keep sizes visited; the others are still measured and "
        "written, marked not judged (default: every measured method)")
    charts: bool = option("--no-charts", default=True, action="store_false",
                          help="draw no charts of the change (change-<mode>.png and .svg)")
    out: Path = option("--out", default=Path("out/ab"), type=Path, metavar="DIR",
                       help="directory for run.json, ab.csv, ab.json, ab.md, the charts, "
                       "report.html, each side's files in a/ and b/ and the builds of the sides "
                       f"in {builds.CACHE_DIR}/ (default out/ab)")
    a: Optional[str] = option(
        "--a", default=None, metavar="A",
        help="side A, the baseline: a seekbench binary, a build directory holding one, a "
        "source tree to build as it stands (. for this checkout's working tree), or a git "
        f"revision of this checkout (main, HEAD~1, a commit) to check out and build under "
        f"DIR/{builds.CACHE_DIR}; a path that exists is taken as a path")
    b: Optional[str] = option("--b", default=None, metavar="B",
                              help="side B, the one judged against A, named as A is")
    second_cpu: Optional[int] = option(
        "--second-cpu", default=None, type=cpu_value, metavar="CPU", resume=RESUME_SAME,
        help="run A and B at the same moment, one on --taskset's CPU and one on this one, "
        "swapping them every pair (default: one after the other on one CPU)")
    precision: float = option(
        "--precision", "--min-change", default=PRECISION, type=precision_value, metavar="P",
        help="the smallest change that matters: a cell whose interval lies inside +-P is "
        "'same', and sizes are visited again while a judged cell is undecided; a share such "
        f"as 0.02 or a ratio such as 1.02 (default {PRECISION})")
    alpha: float = option(
        "--alpha", default=ALPHA, type=number_between(0, 1, "a p-value", "0.05"),
        metavar="Q", help="the false-discovery rate of the calls, and one minus the "
        f"intervals' confidence (default {ALPHA})")
    json: bool = option("--json", default=False, action="store_true",
                        help="print the verdicts as JSON (as ab.json holds them) instead of "
                        "the lines and the table")
    fail_on: Optional[str] = option(
        "--fail-on", default=None, type=fail_on_value, metavar="WHAT",
        help=f"exit with status {EXIT_FOUND} when a judged cell is called slower, faster, or "
        "either (change; intermittent cells count by their changed runs, small changes do "
        "not count), or when the answer is partial (undecided: a judged cell undecided or not "
        "measured); several with commas; one side slow in some of its runs counts as that "
        "side slower")


def parse_ab(argv: Sequence[str]) -> AbSettings:
    name = tool_name()
    return parse(AbSettings, argv, f"{name} ab",
                 "Measure every cell with two seekbench binaries, their runs paired and "
                 "interleaved in visits to each size, and say of every cell whether B is "
                 "faster, slower, the same (within +-precision) or undecided, with the ratio "
                 "B/A and its 95 % interval; then a line per method.",
                 f"Example: {name} ab --a main --b . --sizes 4..12 --taskset 3 --minutes 5 "
                 "(main built from a checkout of its own under DIR/.cache, against this "
                 "working tree as it stands). Exit status: 0 done, 1 failed, 2 bad "
                 f"command line, {EXIT_FOUND} found what --fail-on names, 128+N ended by "
                 "signal N.")


# ----------------------------------------------------------------------------------------
# The two sides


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


@dataclass
class SizeFigures:
    """What the runs of one size give, worked out again only when they change: its pairs'
    cells and their changes, the log ratio B/A of each pair counted, and the runs they are of
    (stale once the size has more)."""

    cells: Dict[Cell, PairedCell]
    changes: Dict[Cell, Optional[Change]]
    groups: Dict[Cell, Optional[Groups]]
    log_ratios: List[float]
    runs: int
    stale: bool = False


# While the visits go on, the figures of a size with many runs are worked out again once its
# runs have grown by this share since they last were, not after each visit: a visit adds a
# few pairs to hundreds, which moves no verdict far, and working out every figure of a size
# again costs time in its runs. Stale figures only keep a size visited; the sweep works a
# size's figures out afresh before it closes the size, confirms a call, or writes the files.
STALE_GROWTH = 0.125
STALE_FLOOR = 200  # runs of a size below which its figures are always fresh


class AbSweep:
    """An A/B sweep under way: its record, both sides and the files; the figures of each
    size kept until its runs change."""

    def __init__(self, settings: AbSettings, catalogue: List[Method], record: Record,
                 sides: Dict[str, Side], directory: Path, earlier_seconds: float = 0.0) -> None:
        self.settings = settings
        self.catalogue = catalogue
        self.record = record
        self.sides = sides
        self.files = ab_files_in(directory)
        self.clock = time.monotonic() - earlier_seconds
        self.rule = Rule(settings.alpha, settings.precision)
        self.labels = [m.label if m.measured else None for m in catalogue]
        self.judged_methods = tuple(settings.methods) or tuple(m for m in self.labels if m)
        self.by_size: Dict[Size, List[Run]] = {}
        self.spent: Dict[Size, float] = {}
        for run in self.runs:
            self.take(run)
        self.figures: Dict[Size, SizeFigures] = {}
        self.base: Optional[float] = None
        self.take_scores(self.runs)
        self.written = 0.0
        self.write_took = 0.0
        self.written_runs = len(self.runs)  # the runs the files on disk hold
        self.record_bytes = 0  # the length of run.json as last written
        self.not_measured: List[Size] = []  # sizes the budget left without a visit
        self.kept_alone = False  # run.json written at the end without the other files

    @property
    def runs(self) -> List[Run]:
        runs: List[Run] = self.record["runs"]
        return runs

    def take(self, run: Run) -> None:
        size = (run["mode"], run["tbl_size"])
        self.by_size.setdefault(size, []).append(run)
        self.spent[size] = self.spent.get(size, 0.0) + run["seconds"]

    def planned(self) -> List[Cell]:
        """Every cell of the plan, measured or not."""
        sizes = [(mode, size) for size in self.settings.sizes for mode in self.settings.modes]
        return pairs.planned_cells(sizes, self.labels,
                                   [m.label for m in self.catalogue if m.slow],
                                   self.settings.slow_limit)

    def seconds_by_size(self) -> Dict[Size, float]:
        """The time the runs of each size have taken, warm-ups and all."""
        return self.spent

    def measured_runs(self) -> List[Run]:
        return [r for r in self.runs if not r.get("warmup")]

    def size_figures(self, size: Size, stale_ok: bool = False) -> SizeFigures:
        """The figures of one size, its runs marked first (against the best sentinel of all
        the runs); with stale_ok, those worked out before its last runs while they have not
        grown by STALE_GROWTH."""
        known = self.figures.get(size)
        runs_now = len(self.by_size.get(size, []))
        if known is not None and known.stale and not (
                stale_ok and STALE_FLOOR <= known.runs
                and runs_now < known.runs * (1 + STALE_GROWTH)):
            known = None
        if known is None:
            runs = [r for r in self.by_size.get(size, []) if not r.get("warmup")]
            # The sentinel's best of all the runs is self.base, kept as the runs come: the
            # runs of one size are marked against it without a pass over every run.
            best = cast(Run, {"sentinel_before": self.base})
            mark_disturbed(runs, self.settings.use_sentinel,
                           use_kernel=self.settings.use_kernel_marks, scores_from=[best])
            cells = pairs.paired_cells(runs, self.labels,
                                       pairs.fewest_pairs(self.rule.confidence))
            changes = {k: pairs.cell_change(c, self.rule.confidence) for k, c in cells.items()}
            groups = {k: pairs.cell_groups(c, self.rule.precision) for k, c in cells.items()}
            self.figures[size] = SizeFigures(cells, changes, groups,
                                             pairs.pair_log_ratios(runs, self.labels), runs_now)
        return self.figures[size]

    def forget(self, size: Size) -> None:
        """The runs of size changed: its figures are worked out again when next asked."""
        if size in self.figures:
            self.figures[size].stale = True

    def take_scores(self, scored: Sequence[Run]) -> None:
        """The runs scored have new sentinel scores: when they lower the sentinel's best,
        which marks the runs of every size, every size's figures are worked out again."""
        base = sentinel.baseline([self.base] + [r.get("sentinel_before") for r in scored]
                                 + [r.get("sentinel_after") for r in scored])
        if base != self.base:
            self.base = base
            self.figures.clear()

    def stale_sizes(self) -> List[Size]:
        return [size for size, figures in self.figures.items() if figures.stale]

    def cell_verdicts(self, stale_ok: Collection[Size] = ()
               ) -> Tuple[Dict[Cell, PairedCell], Dict[Cell, Verdict], Optional[SlowSide]]:
        """Every cell with its verdict, and the side slow in some runs (or None): the
        figures of the sizes in stale_ok as size_figures gives them with stale_ok, the
        others' fresh."""
        cells: Dict[Cell, PairedCell] = {}
        changes: Dict[Cell, Optional[Change]] = {}
        groups: Dict[Cell, Optional[Groups]] = {}
        log_ratios: List[float] = []
        for size in self.by_size:
            figures = self.size_figures(size, size in stale_ok)
            cells.update(figures.cells)
            changes.update(figures.changes)
            groups.update(figures.groups)
            log_ratios += figures.log_ratios
        slow = pairs.slow_side_of(log_ratios, self.rule.alpha)
        verdict_of = verdicts.pair_verdicts(cells, self.rule, self.judged_methods, slow,
                                            changes, self.planned(), groups)
        return cells, verdict_of, slow

    def outcome(self) -> Tuple[List[Dict[str, Any]], summary.Outcome]:
        cells, verdict_of, slow = self.cell_verdicts()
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
                "fail_on": self.settings.fail_on,
                "not_measured": [{"mode": m, "tbl_size": s} for m, s in self.not_measured]}

    def write(self) -> None:
        start = time.monotonic()
        rows, outcome = self.outcome()
        heading = f"seekbench A/B: B {self.sides['b'].shown} against A {self.sides['a'].shown}"
        record = format_record(self.record)
        sides = [SideFiles(side.files, side_record(self.record, side), self.side_rows(side.name))
                 for side in self.sides.values()]
        write_ab_files(self.files, record, sides, rows, outcome, self.facts(), heading)
        self.written_runs = len(self.runs)
        self.record_bytes = len(record)
        self.written = time.monotonic()
        self.write_took = self.written - start

    def add(self, made: Sequence[Run], write: bool = True) -> None:
        """Takes runs just made into the record; with write, writes the files when it is time
        (see WRITE_SECONDS)."""
        self.runs.extend(made)
        self.record["commands"].extend(r["command"] for r in made)
        for run in made:
            self.take(run)
        for size in {(r["mode"], r["tbl_size"]) for r in made}:
            self.forget(size)
        self.take_scores(made)
        self.record["seconds"] = round(time.monotonic() - self.clock, 1)
        since = time.monotonic() - self.written
        if write and since >= max(WRITE_SECONDS, 20 * self.write_took):
            self.write()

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


# ----------------------------------------------------------------------------------------
# A visit


class VisitMaker:
    """The visits of an A/B sweep: what each costs, and making one: its warm-up pair and its
    pairs, A and B one after the other on one CPU (or at once on two, swapping every pair),
    the sentinel now and then, fresh copies of the binaries for every pair."""

    def __init__(self, ab_sweep: AbSweep, runners: Dict[Tuple[str, int], Runner],
                 prefixes: List[Prefix], together: bool) -> None:
        self.ab_sweep = ab_sweep
        self.runners = runners
        self.prefixes = prefixes
        self.together = together
        self.settings = ab_sweep.settings
        self.visits_made = visits_of(ab_sweep.runs)
        self.pending: List[Optional[float]] = [None] * len(prefixes)  # sentinel before
        self.sentinel_seconds: List[float] = []
        self.sentinel_at = 0.0
        self.unscored: List[Run] = []  # runs made since the sentinel last ran

    def entry(self, size: Size, slow: bool, round_no: int = 1) -> PlanEntry:
        mode, tbl_size = size
        base = plan_entry(mode, tbl_size, self.settings.slow_limit, round_no, round_no)
        return dataclasses.replace(base, slow=base.slow and slow,
                                   runs=runs_per_trial(base.map_size,
                                                       self.settings.trial_lookups))

    def run_seconds(self, entry: PlanEntry) -> float:
        """What one run of entry takes: the median of the runs of its size made so far with
        the same methods, else the plan's guess scaled as those guesses have turned out."""
        width = len(self.ab_sweep.catalogue) if entry.slow else sum(
            1 for m in self.ab_sweep.catalogue if not m.slow)
        timed = sorted(r["seconds"] for r in self.ab_sweep.by_size.get(entry.cell, [])
                       if len(r["cells"]) == width)
        if timed:
            return float(timed[len(timed) // 2])
        return expected_seconds(entry) * self.scale()

    def scale(self) -> float:
        """How the runs made so far compare with the plan's guesses of them."""
        guessed = made = 0.0
        for (mode, tbl_size), runs in self.ab_sweep.by_size.items():
            for r in runs:
                entry = self.entry((mode, tbl_size), len(r["cells"]) == len(
                    self.ab_sweep.catalogue))
                guessed += expected_seconds(entry)
                made += r["seconds"]
        return made / guessed if guessed > 0 else 1.0

    def slow_open(self, size: Size, verdict_of: Mapping[Cell, Verdict]) -> bool:
        """Whether a visit of size runs the slow methods: on its first visit, and while a
        judged cell of one is undecided."""
        if not self.visits_made.get(size):
            return True
        slow = {m.label for m in self.ab_sweep.catalogue if m.slow}
        return any(v.verdict == UNDECIDED for (mode, tbl_size, label), v in verdict_of.items()
                   if (mode, tbl_size) == size and label in slow)

    def plan(self, size: Size, verdict_of: Mapping[Cell, Verdict]) -> Visit:
        entry = self.entry(size, self.slow_open(size, verdict_of))
        pair = self.run_seconds(entry) * (1 if self.together else 2)
        count = pairs_per_visit(pair)
        runs = (count + WARMUP_PAIRS) * pair
        beside = (statistics.mean(self.sentinel_seconds) if self.sentinel_seconds else
                  expected_seconds(SENTINEL_ENTRY, lookups_per_pass=sentinel.SENTINEL_LOOKUPS))
        if self.settings.use_sentinel:  # its share of the sentinel, which runs now and then
            runs += beside * min(1.0, runs / SENTINEL_SECONDS)
        return Visit(size, self.visits_made.get(size, 0) + 1, count, entry.slow, runs)

    def renew_copies(self) -> None:
        for side in self.ab_sweep.sides.values():
            path = side.copies.renew()
            for (name, _), runner in self.runners.items():
                if name == side.name:
                    runner.binary = path
        for runner in self.runners.values():
            runner.sentinel_binary = self.ab_sweep.sides["a"].copies.path()

    def make(self, visit: Visit) -> None:
        """Makes the runs of a visit and hands each pair to the sweep as it is made (so that
        an interrupt keeps the pairs made); then the sentinel, when it is time."""
        self.visits_made[visit.size] = visit.number
        done = self.ab_sweep.by_size.get(visit.size, [])
        round_no = max([r["round"] for r in done], default=0)
        made: List[Run] = []
        orders = visit_orders(self.settings.seed, visit.size, visit.number, visit.pairs)
        for copies in (s.copies for s in self.ab_sweep.sides.values()):
            copies.prepare(len(orders))  # every copy of the visit before its runs
        for n, order in enumerate(orders):
            self.renew_copies()
            round_no += 1
            entry = self.entry(visit.size, visit.slow, round_no)
            jobs = [(side, self.runners[(side, (n + (side == "b")) % 2 if self.together
                                         else 0)]) for side in order]
            if self.together:
                runs = run_together([(runner, entry) for _, runner in jobs])
            else:
                runs = [run_together([(runner, entry)])[0] for _, runner in jobs]
            for (side, _), run, position in zip(jobs, runs, (1, 2)):
                run.update({"side": side, "position": position, "visit": visit.number,
                            "pair": n, "warmup": n < WARMUP_PAIRS})
            made += runs
            self.ab_sweep.add(runs, write=False)
        for copies in (s.copies for s in self.ab_sweep.sides.values()):
            copies.drop_used()  # and the used ones removed after them
        self.unscored += made
        if time.monotonic() - self.sentinel_at >= SENTINEL_SECONDS:
            self.score_unscored()
        self.ab_sweep.add([], write=True)

    def score_unscored(self) -> None:
        """The sentinel after the runs made since it last ran, if any (and if it runs)."""
        if self.settings.use_sentinel and self.unscored:
            self.sentinel_after(self.unscored)
            for size in {(r["mode"], r["tbl_size"]) for r in self.unscored}:
                self.ab_sweep.forget(size)
            self.ab_sweep.take_scores(self.unscored)
        self.unscored = []

    def sentinel_after(self, made: List[Run]) -> None:
        """The sentinel after the runs made since it last ran, on every CPU they ran on: its
        score and the one before them go to every one of those runs."""
        binary = self.ab_sweep.sides["a"].copies.path()
        scores, spent = sentinel_scores([(p, binary) for p in self.prefixes],
                                        [environment(None)] * len(self.prefixes),
                                        self.ab_sweep.catalogue)
        self.sentinel_at = time.monotonic()
        self.sentinel_seconds.append(spent)
        cpu_of = {p.cpu: n for n, p in enumerate(self.prefixes)}
        for run in made:
            n = cpu_of.get(run.get("cpu"), 0)
            before, after = self.pending[n], scores[n]
            run["sentinel_before"] = None if before is None else round(before)
            run["sentinel_after"] = None if after is None else round(after)
        self.pending = scores


# ----------------------------------------------------------------------------------------
# Before the first visit


def same_catalogue(a: Sequence[Method], b: Sequence[Method], bin_a: Path, bin_b: Path) -> None:
    if list(a) != list(b):
        def shown(c: Sequence[Method]) -> str:
            return ", ".join(m.label + ("" if m.measured else " (placeholder)") for m in c)
        raise SweepError(f"{summary.printable(bin_a)} and {summary.printable(bin_b)} report "
                         "different method catalogues, so their figures cannot be paired: "
                         f"A has {shown(a)}; B has {shown(b)}")


def check_methods(methods: Sequence[str], catalogue: Sequence[Method]) -> None:
    measured = [m.label for m in catalogue if m.measured]
    unknown = [m for m in methods if m not in measured]
    if unknown:
        raise SweepError(f"--methods names {', '.join(summary.printable(m) for m in unknown)}, "
                         f"which the binaries do not measure; they measure {', '.join(measured)}")


def visit_facts(settings: AbSettings) -> Dict[str, Any]:
    """What run.json says of the shape of the visits."""
    return {"visits": {"trial_lookups": settings.trial_lookups,
                       "runs_per_trial": "trial_lookups / map_size, at least 1",
                       "warmup_pairs": WARMUP_PAIRS,
                       "pairs_by_pair_seconds": [list(b) for b in VISIT_PAIRS],
                       "fewest_pairs": FEWEST_PAIRS, "order": "AB and BA in turn",
                       "new_copies": "for every pair"}}


def new_record(settings: AbSettings, argv: Sequence[str], sides: Dict[str, Side],
               catalogue: Sequence[Method], facts: Dict[str, Any]) -> Record:
    return {
        "tool": resume.AB_TOOL,
        "sweep_command": shlex.join([sys.argv[0], "ab"] + list(argv)),
        "status": "running", "date": now_iso(), "finished": None, "seconds": 0.0,
        "settings": {**record_of(settings), **facts, **visit_facts(settings)},
        "seekbench": {s.name: {"path": str(s.binary), "sha256": s.sha256, **s.origin}
                      for s in sides.values()},
        "catalogue": resume.catalogue_record(catalogue),
        "machine": machine_mod.machine_info(),
        "build": {s.name: s.build for s in sides.values()},
        "commands": [], "runs": [],
    }


def open_ab_directory(out: Path) -> Dict[str, SweepFiles]:
    """The directory and each side's, made, locked against every other sweep (a sweep into
    a side's directory would write over the side's files) and checked writable before any
    run."""
    make_directory(out)
    lock_directory(out, "compare into another directory")
    check_writable(out, ("run.json", "ab.csv", "ab.json", "ab.md"))
    files = {}
    for side in SIDES:
        make_directory(out / side)
        lock_directory(out / side, f"sweep into another directory than {out}'s sides")
        check_writable(out / side, ("run.json", "results.csv"))
        files[side] = SweepFiles(out / side)
    return files


def make_runners(settings: AbSettings, sides: Dict[str, Side], catalogue: Sequence[Method],
                 ) -> Tuple[Dict[Tuple[str, int], Runner], List[Prefix], Dict[str, Any]]:
    """A runner for each side and CPU, and the CPUs' prefixes, with what run.json says of how
    the runs were made. The runners run no sentinel of their own: a visit runs one after it,
    a run of A, so that both sides are judged by one yardstick."""
    together = settings.second_cpu is not None
    if together and settings.taskset_cpu is None:
        raise SweepError("--second-cpu needs --taskset CPU for the first of the two")
    if together and settings.second_cpu == settings.taskset_cpu:
        raise SweepError("--second-cpu must name another CPU than --taskset's")
    cpus = [settings.taskset_cpu] + ([settings.second_cpu] if together else [])
    prefixes = [command_prefix(settings, cpu) for cpu in cpus]
    if together and not all(p.pin for p in prefixes):
        raise SweepError("running A and B at once needs taskset, to keep them on CPUs of "
                         "their own")
    leave_cpus([p.cpu for p in prefixes])
    quiet = dataclasses.replace(settings, use_sentinel=False)
    runners = {(side, n): Runner(sides[side].copies.path(), catalogue, quiet, prefixes[n])
               for side in SIDES for n in range(len(cpus))}
    facts: Dict[str, Any] = {**runner_record(settings, prefixes[0]),
                             "pairing": "at once on two CPUs, swapped every pair" if together
                             else "one after the other on one CPU, AB and BA in turn",
                             "sentinel_binary": "a"}
    if facts["sentinel"]:
        facts["sentinel"] = {**facts["sentinel"], "when": "after every visit"}
    return runners, prefixes, facts


# ----------------------------------------------------------------------------------------
# The visits, until every judged cell is decided or the budget is spent


def progress_line(visit: Visit, n: int, elapsed: float, budget: Optional[float],
                  open_cells: int, judged_cells: int, open_sizes: int, shown: str) -> str:
    mode, size = visit.size
    spent = (f"{fmt_seconds(elapsed)} of {fmt_seconds(budget)}, at most "
             f"{fmt_seconds(max(0.0, budget - elapsed))} left" if budget
             else f"{fmt_seconds(elapsed)} so far")
    return (f"[visit {n}] {mode} tbl_size={size}, its visit {visit.number}: {WARMUP_PAIRS} + "
            f"{visit.pairs} pairs{'' if visit.slow else ' (NOSLOW)'}: {shown} | {spent} | "
            f"{open_cells} of {judged_cells} judged cells open, in {open_sizes} sizes")


def visit_until_decided(ab_sweep: AbSweep, maker: VisitMaker, order: Sequence[Size]) -> str:
    """Visits the open sizes in turn until none is open, no visit fits in the budget, or
    every open size has had its visits; returns the line that says which."""
    settings = ab_sweep.settings
    budget = 60 * settings.max_minutes if settings.max_minutes > 0 else None
    n = 0
    held: Dict[Cell, int] = {}
    visited: Optional[Size] = None
    while True:
        # Stale figures may keep a size open, never close one or confirm a call: a size they
        # would close, or in which they show a call, is worked out afresh before that.
        cells, verdict_of, _ = ab_sweep.cell_verdicts(stale_ok=order)
        stale = [s for s in ab_sweep.stale_sizes() if ab_sweep.figures[s].runs < len(
            ab_sweep.by_size.get(s, []))]
        if stale:
            zero = {c for c, cell in cells.items() if not cell.a and any(cell.zero.values())}
            still = set(open_of(order, verdict_of, held, zero))
            called = {c[:2] for c, v in verdict_of.items() if v.verdict in CALLED}
            if any(s not in still or s in called for s in stale):
                keep = {s for s in stale if s in still and s not in called}
                cells, verdict_of, _ = ab_sweep.cell_verdicts(stale_ok=keep)
        fresh = visited is not None and not ab_sweep.figures[visited].stale
        if visited is not None and fresh:
            note_calls(held, verdict_of, visited)
        zero = {c for c, cell in cells.items() if not cell.a and any(cell.zero.values())}
        open_sizes = open_of(order, verdict_of, held, zero)
        live = {c: v for c, v in verdict_of.items() if v.verdict != NOT_JUDGED and c not in zero}
        open_cells = sum(1 for v in live.values() if v.verdict in (UNDECIDED, NOT_MEASURED))
        elapsed = time.monotonic() - ab_sweep.clock
        if not open_sizes:
            zeros = sum(1 for c in zero if verdict_of[c].verdict != NOT_JUDGED)
            but = (f" but {zeros} that a side read as 0 ps in every pair, which more pairs "
                   "cannot decide" if zeros else "")
            return f"every judged cell decided{but} after {fmt_seconds(elapsed)}"
        left = None if budget is None else budget - elapsed
        # The first visit is held to the budget as every other is: a size whose first
        # visit alone would not fit is left unmeasured, and said so at the end.
        visit = next_visit(open_sizes, maker.visits_made, order,
                           lambda size: maker.plan(size, verdict_of), left,
                           settings.max_visits, ab_sweep.seconds_by_size())
        where = ", ".join(f"{m} {s}" for m, s in open_sizes[:6]) + (
            ", ..." if len(open_sizes) > 6 else "")
        if visit is not None and not record_has_room(
                ab_sweep.record_bytes, ab_sweep.written_runs, len(ab_sweep.runs),
                2 * (WARMUP_PAIRS + visit.pairs)):
            return (f"run.json holds {len(ab_sweep.runs)} runs, near the most its readers take "
                    f"({fmt_bytes(MAX_RECORD_BYTES)}): {open_cells} judged cells open, in "
                    f"{len(open_sizes)} sizes ({where}); sweep them into another directory "
                    "for more pairs")
        if visit is None:
            maxed = settings.max_visits and all(maker.visits_made.get(s, 0) >= settings.max_visits
                                                for s in open_sizes)
            why = (f"the open sizes have had their {settings.max_visits} visits (--max-visits)"
                   if maxed else f"the budget of {fmt_seconds(budget or 0)} is spent")
            unvisited = [s for s in open_sizes if not maker.visits_made.get(s)]
            ab_sweep.not_measured = unvisited
            if unvisited:
                first = maker.plan(unvisited[0], verdict_of)
                why += (f"; not measured: {', '.join(f'{m} {s}' for m, s in unvisited)}, "
                        f"whose first visit ({WARMUP_PAIRS} + {first.pairs} pairs, about "
                        f"{fmt_seconds(first.seconds)} for {unvisited[0][0]} "
                        f"{unvisited[0][1]}) did not fit in the time left")
            return f"{why}: {open_cells} judged cells open, in {len(open_sizes)} sizes ({where})"
        n += 1
        shown = shlex.join(maker.runners[("a", 0)].shown(maker.entry(visit.size, visit.slow)))
        say(progress_line(visit, n, elapsed, budget, open_cells, len(live),
                          len(open_sizes), shown))
        maker.make(visit)
        visited = visit.size


# ----------------------------------------------------------------------------------------
# The end


def state_lines(ab_sweep: AbSweep) -> List[str]:
    """How the machine's state fell on the two sides, as compare says it of two sweeps: the
    sentinel after each visit (a run of A, so that it reads the machine and not the
    binaries), the time the hypervisor took, the switches; and how the two builds differ."""
    records = [side_record(ab_sweep.record, ab_sweep.sides[s]) for s in SIDES]
    a, b = (side_conditions.side_state(once_a_visit(r)) for r in records)
    side_by_side = builds.settings_lines(ab_sweep.record["seekbench"], ab_sweep.record["build"])
    return (side_conditions.sentinel_lines(a, b, ab_sweep.rule, same_binary=True,
                                           sides=side_conditions.ONE_AB)
            + side_conditions.kernel_lines(a, b, ab_sweep.rule)
            + (side_by_side or side_conditions.build_lines(*records)))


def once_a_visit(record: Record) -> Record:
    """A side's record with each visit's sentinel score on one of its runs only: every run
    of a visit carries the scores around the visit, which are one reading, not one a run."""
    seen = set()
    runs = []
    for run in reversed(record["runs"]):
        key = (run["mode"], run["tbl_size"], run.get("visit"))
        if key in seen:
            run = {**run, "sentinel_before": None, "sentinel_after": None}
        seen.add(key)
        runs.append(run)
    return {**record, "runs": runs[::-1]}


def print_outcome(ab_sweep: AbSweep, rows: List[Dict[str, Any]],
                  outcome: summary.Outcome) -> None:
    if ab_sweep.settings.json:
        document = summary.json_document(outcome, rows, ab_sweep.facts())
        print(json.dumps(document, indent=1))
        sys.stdout.flush()
        return
    sides = ab_sweep.sides
    print(f"A = {sides['a'].shown}\nB = {sides['b'].shown}")
    for line in summary.wrapped(summary.method_lines(outcome) + [summary.rule_line(outcome)]):
        print(line)
    for line in summary.table_lines(rows):
        print(line)
    for line in state_lines(ab_sweep):
        print(line)
    sys.stdout.flush()


def change_points(rows: Sequence[Mapping[str, Any]],
                  methods: Sequence[str]) -> Dict[str, Dict[str, List[charts.ChangePoint]]]:
    """The judged cells with a ratio, by mode and method, for the charts of the change (a
    cell without an interval too, as a point of its own)."""
    points: Dict[str, Dict[str, List[charts.ChangePoint]]] = {}
    for method in methods:
        for row in rows:
            if row["method"] == method and row["ratio"] and row["verdict"] != NOT_JUDGED:
                points.setdefault(row["mode"], {}).setdefault(method, []).append(
                    charts.ChangePoint(int(row["tbl_size"]), float(row["ratio"]),
                                       float(row["low"]) if row["low"] else None,
                                       float(row["high"]) if row["high"] else None,
                                       row["verdict"]))
    for by_method in points.values():
        for cells in by_method.values():
            cells.sort(key=lambda p: p.tbl_size)
    return points


def draw_change(ab_sweep: AbSweep, rows: Sequence[Mapping[str, Any]]) -> None:
    if shutil.which("gnuplot") is None:
        warn(f"gnuplot not found: no charts of the change ({charts.GNUPLOT_INSTALL})")
        return
    record = ab_sweep.record
    facts = charts.chart_facts({**record, "build": record["build"].get("b")})
    about = ", ".join(x for x in (machine_mod.machine_title(record["machine"]),
                                  facts.get("compiler"), facts.get("date")) if x)
    written = charts.draw_change_charts(
        ab_sweep.settings.out, change_points(rows, ab_sweep.judged_methods),
        f"seekbench A/B: time per lookup of B over A\n{charts.inert(about)}",
        ab_sweep.settings.precision)
    if written:
        say(f"wrote {', '.join(written)}")


def report_page(ab_sweep: AbSweep, outcome: summary.Outcome) -> report.Page:
    """What report.html shows of an A/B sweep: the two sides, the machine and the budget, the
    line per method, the state of the machine, the charts of the change and every cell."""
    record, settings, sides = ab_sweep.record, ab_sweep.settings, ab_sweep.sides
    facts = [(f"{s.name.upper()}", f"{s.shown} (SHA-256 {s.sha256[:16]}...)")
             for s in sides.values()]
    compilers = {s: (b or {}).get("compiler_version") or "unknown"
                 for s, b in record["build"].items()}
    facts += [("machine", machine_mod.machine_title(record["machine"])),
              ("compiler", str(compilers["a"]) if compilers["a"] == compilers["b"]
               else f"A {compilers['a']}, B {compilers['b']}"),
              ("budget", plan_budget(settings)),
              ("ran", f"{record['date']}, {fmt_seconds(record['seconds'])}, {record['status']}"),
              ("command", summary.printable(record["sweep_command"]))]
    charts_drawn = [settings.out / f"change-{mode}.svg" for mode in settings.modes]
    return report.Page(
        "seekbench A/B: is B faster than A?", facts,
        [("Summary", summary.method_lines(outcome) + [summary.rule_line(outcome)]),
         ("State of the machine and the builds", state_lines(ab_sweep))],
        ab_sweep.files.csv, "Every cell (as in ab.csv)",
        [c for c in charts_drawn if c.exists()] if settings.charts else [],
        "no charts of the change: --no-charts" if not settings.charts
        else "no charts of the change (gnuplot missing, or no cell with an interval)")


def note_failure(ab_sweep: AbSweep, e: BaseException) -> None:
    """Ends the record as interrupted or failed and gives e the line on what its files keep:
    every run, or, when not even run.json could be written, how many runs it lacks."""
    end_early(ab_sweep.end, e, "the A/B sweep", lambda status: kept_line(ab_sweep, status))
    if not isinstance(getattr(e, "sweep_note", None), str):
        return
    if ab_sweep.kept_alone:
        setattr(e, "sweep_note", kept_line(ab_sweep, "failed") + " (the other files are "
                "as they were before)")
    elif ab_sweep.written_runs < len(ab_sweep.runs):
        lost = len(ab_sweep.runs) - ab_sweep.written_runs
        setattr(e, "sweep_note", f"{lost} of the {len(ab_sweep.runs)} runs made are lost: "
                f"{ab_sweep.files.json} holds the {ab_sweep.written_runs} runs it was last written "
                "with; make room for its files, then run the same command with --resume to "
                "go on from those")


def kept_line(ab_sweep: AbSweep, status: str) -> str:
    return (f"{len(ab_sweep.runs)} runs done, kept in {ab_sweep.files.json} (marked {status}); to "
            "go on, run the same command with --resume")


def changed_files(sides: Mapping[str, Side]) -> None:
    for side in sides.values():
        if side.copies.changed():
            warn(f"{summary.printable(side.binary)} (binary {side.name.upper()}) changed during "
                 "the sweep; its runs were all made from the copy read at the start "
                 f"(SHA-256 {side.sha256[:16]}...)")


def start_sides(settings: AbSettings, files: Dict[str, SweepFiles]) -> Dict[str, Side]:
    """Both sides, each binary found or built (a revision or a source tree, see builds) and
    read into its private copies. Both are named before either is built, so that a
    misspelt B is said before A's build."""
    assert settings.a is not None and settings.b is not None  # run_ab has checked
    origins = {"a": builds.origin_of(settings.a, "--a"), "b": builds.origin_of(settings.b, "--b")}
    binaries = builds.binaries_of(origins, settings.out, find_binary)
    directory = copies_directory(settings.out)
    sides = {}
    for name, (binary, origin) in binaries.items():
        sides[name] = Side(name, binary, PrivateCopies(binary, directory, name),
                           machine_mod.build_info(binary), files[name], origin)
        if sides[name].copies.data.startswith(b"#!"):
            warn(f"binary {name.upper()}, {summary.printable(binary)}, is a script: its private "
                 "copies are of the script alone, so that the binary it runs is read from its "
                 "own file at every run, and a new build of it during the sweep, or before a "
                 "--resume, goes unnoticed")
    return {name: sides[name] for name in SIDES}


def refuse_rounds(settings: AbSettings) -> None:
    """A sweep's rounds have no meaning in an A/B sweep: say what takes their place."""
    for flag, value, default in (("--repeat", settings.repeat, 1), ("--settle", settings.settle, 0),
                                 ("--max-repeat", settings.max_repeat, 0)):
        if value != default:
            raise SweepError(f"{flag} counts a sweep's rounds, and ab makes none: it visits the "
                             "sizes for as long as a judged cell is undecided; give its budget "
                             "with --minutes M, or the most visits of a size with --max-visits N")


def run_ab(settings: AbSettings, argv: Sequence[str]) -> int:
    if settings.a is None or settings.b is None:
        raise SweepError(f"{tool_name()} ab needs both --a A and --b B (each a binary, a build "
                         "directory, a source tree or a git revision)")
    refuse_rounds(settings)
    order = [(mode, size) for size in settings.sizes for mode in settings.modes]
    check_memory([plan_entry(m, s, settings.slow_limit, 1, 1) for m, s in order])
    files = open_ab_directory(settings.out)
    sides = start_sides(settings, files)
    try:
        return compare_sides(settings, argv, sides, order)
    finally:
        for side in sides.values():
            side.copies.drop()
        shutil.rmtree(sides["a"].copies.directory, ignore_errors=True)


def plan_budget(settings: AbSettings) -> str:
    return (f"a budget of {fmt_seconds(60 * settings.max_minutes)}" if settings.max_minutes
            else "no time limit")


def plan_line(settings: AbSettings, order: Sequence[Size], pairing: str) -> str:
    """The line that says, before the first visit, what the sweep will do."""
    budget = plan_budget(settings)
    judging = (f"judging {', '.join(settings.methods)}" if settings.methods
               else "judging every method")
    return (f"{len(order)} sizes ({describe_sizes(settings.sizes)}, {', '.join(settings.modes)}) "
            f"in visits of a warm-up pair and {FEWEST_PAIRS}-{max(p for _, p in VISIT_PAIRS)} "
            f"pairs, {pairing}, trials of about {settings.trial_lookups} lookups; "
            f"{judging} at +-{settings.precision:.1%}, {budget}")


def catalogue_of(side: Side) -> List[Method]:
    """The catalogue of a side, learnt from its private copy. A script that fails there is
    said in one line with the likely reason: its copy is the script alone, so that one that
    finds its binary by its own place ($0) looks for it next to the copy."""
    try:
        return learn_catalogue(side.copies.path())
    except SweepError as e:
        if not side.copies.data.startswith(b"#!"):
            raise
        said = " ".join(str(e).split())
        raise SweepError(
            f"binary {side.name.upper()}, {summary.printable(side.binary)}, is a script, and "
            f"run from its private copy it failed: {said[:400]}; a private copy is of the "
            "script alone, not of what the script runs, so name the binary it runs by an "
            "absolute path, not by the script's own place ($0)") from None


def start_sweep(settings: AbSettings, argv: Sequence[str], sides: Dict[str, Side],
                order: Sequence[Size]) -> VisitMaker:
    """The sweep with its record (and the runs of the earlier one on --resume), its files
    written, and the visits ready to make."""
    catalogue = catalogue_of(sides["a"])
    same_catalogue(catalogue, catalogue_of(sides["b"]), sides["a"].binary, sides["b"].binary)
    check_methods(settings.methods, catalogue)
    runners, prefixes, facts = make_runners(settings, sides, catalogue)
    record = new_record(settings, argv, sides, catalogue, facts)
    earlier = 0.0
    if settings.resume:
        record["runs"], earlier = resume.earlier_ab_runs(settings.out / "run.json", record,
                                                         catalogue)
        record["commands"] = [r["command"] for r in record["runs"]]
    ab_sweep = AbSweep(settings, catalogue, record, sides, settings.out, earlier)
    ab_sweep.write()
    say(plan_line(settings, order, facts["pairing"]))
    return VisitMaker(ab_sweep, runners, prefixes, settings.second_cpu is not None)


def finish(ab_sweep: AbSweep, ending: str) -> int:
    """The end, the files marked complete already: what was made, the verdicts shown and
    drawn; the exit status, EXIT_FOUND when --fail-on's finding is there."""
    settings = ab_sweep.settings
    measured = ab_sweep.measured_runs()
    warmups = (len(ab_sweep.runs) - len(measured)) // 2
    say(ending)
    say(f"{len(ab_sweep.runs)} runs in {fmt_seconds(time.monotonic() - ab_sweep.clock)} "
        f"({warmups} warm-up pairs left out); " + disturbed_line(measured))
    rows, outcome = ab_sweep.outcome()
    print_outcome(ab_sweep, rows, outcome)
    changed_files(ab_sweep.sides)
    if settings.charts:
        draw_change(ab_sweep, rows)
    write_report(settings.out, ab_sweep.files, report_page(ab_sweep, outcome))
    finding = outcome.finding(settings.fail_on) if settings.fail_on else None
    if finding:
        say(f"found {finding}: exit status {EXIT_FOUND} (--fail-on {settings.fail_on})")
        return EXIT_FOUND
    return EXIT_OK


def compare_sides(settings: AbSettings, argv: Sequence[str], sides: Dict[str, Side],
                  order: List[Size]) -> int:
    maker = start_sweep(settings, argv, sides, order)
    try:
        ending = visit_until_decided(maker.ab_sweep, maker, order)
        maker.score_unscored()
        # The files are marked complete inside the try: a signal or a failing write here
        # ends the record as interrupted or failed with every run in it, as in a visit.
        with signals_held():
            maker.ab_sweep.end("complete")
    except BaseException as e:
        note_failure(maker.ab_sweep, e)
        raise
    return finish(maker.ab_sweep, ending)


def cmd_ab(argv: Sequence[str]) -> int:
    return run_ab(parse_ab(argv), argv)
