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
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from .. import (builds, change_charts, machine as machine_mod, report, resume, side_conditions,
               summary)
from ..ab_files import write_report
from ..ab_sweep import AbSweep, Side, side_record
from ..chart_script import inert
from ..copies import PrivateCopies, copies_directory
from ..disturbance import disturbed_line
from ..execution import end_early, signals_held
from ..files import check_writable, lock_directory, make_directory
from ..gnuplot import GNUPLOT_INSTALL
from ..keep_open import note_calls, open_of, to_work_out
from ..messages import (EXIT_FOUND, EXIT_OK, SweepError, fmt_bytes, fmt_seconds, now_iso, say,
                        warn)
from ..pinning import Prefix, command_prefix, leave_cpus
from ..plan import check_memory, describe_sizes, plan_entry
from ..results import SweepFiles, record_has_room
from ..runner import Runner, runner_record
from ..runs import SIDES, Cell, Record, Size
from ..seekbench import Method, learn_catalogue
from ..settings import (RESUME_SAME, SharedSettings, cpu_value, nonnegative, number_between,
                        option, parse, positive_count, record_of)
from ..source_or_install import find_binary, tool_name
from ..sweep_charts import chart_facts
from ..value_bounds import MAX_RECORD_BYTES
from ..verdicts import (ALPHA, NOT_JUDGED, NOT_MEASURED, PRECISION, UNDECIDED, Rule,
                        precision_value)
from ..visit_making import VisitMaker
from ..visits import FEWEST_PAIRS, TRIAL_LOOKUPS, VISIT_PAIRS, WARMUP_PAIRS, Visit, next_visit

DEFAULT_MINUTES = 15.0
DEFAULT_MAX_VISITS = 40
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


def visit_until_decided(settings: AbSettings, ab_sweep: AbSweep, maker: VisitMaker,
                        order: Sequence[Size]) -> str:
    """Visits the open sizes in turn until none is open, no visit fits in the budget, or
    every open size has had its visits; returns the line that says which."""
    budget = 60 * settings.max_minutes if settings.max_minutes > 0 else None
    n = 0
    held: Dict[Cell, int] = {}
    visited: Optional[Size] = None
    while True:
        # Stale figures may keep a size open, never close one or confirm a call: a size they
        # would close, or in which they show a call not yet confirmed, is worked out afresh
        # before that (keep_open.to_work_out).
        cells, verdict_of, _ = ab_sweep.cell_verdicts(stale_ok=order)
        sizes = ab_sweep.sizes
        stale = [s for s in sizes.stale_sizes()
                 if sizes.figures[s].runs < len(sizes.by_size.get(s, []))]
        if stale:
            zero = {c for c, cell in cells.items() if not cell.a and any(cell.zero.values())}
            afresh = to_work_out(stale, set(open_of(order, verdict_of, held, zero)),
                                 verdict_of, held)
            if afresh:
                keep = {s for s in stale if s not in afresh}
                cells, verdict_of, _ = ab_sweep.cell_verdicts(stale_ok=keep)
        fresh = visited is not None and not ab_sweep.sizes.figures[visited].stale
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
                           settings.max_visits, ab_sweep.sizes.seconds_by_size())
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


def print_outcome(settings: AbSettings, ab_sweep: AbSweep, rows: List[Dict[str, Any]],
                  outcome: summary.Outcome) -> None:
    if settings.json:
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
                  methods: Sequence[str]) -> Dict[str, Dict[str, List[change_charts.ChangePoint]]]:
    """The judged cells with a ratio, by mode and method, for the charts of the change (a
    cell without an interval too, as a point of its own)."""
    points: Dict[str, Dict[str, List[change_charts.ChangePoint]]] = {}
    for method in methods:
        for row in rows:
            if row["method"] == method and row["ratio"] and row["verdict"] != NOT_JUDGED:
                points.setdefault(row["mode"], {}).setdefault(method, []).append(
                    change_charts.ChangePoint(int(row["tbl_size"]), float(row["ratio"]),
                                       float(row["low"]) if row["low"] else None,
                                       float(row["high"]) if row["high"] else None,
                                       row["verdict"]))
    for by_method in points.values():
        for cells in by_method.values():
            cells.sort(key=lambda p: p.tbl_size)
    return points


def draw_change(settings: AbSettings, ab_sweep: AbSweep,
                rows: Sequence[Mapping[str, Any]]) -> None:
    if shutil.which("gnuplot") is None:
        warn(f"gnuplot not found: no charts of the change ({GNUPLOT_INSTALL})")
        return
    record = ab_sweep.record
    facts = chart_facts({**record, "build": record["build"].get("b")})
    about = ", ".join(x for x in (machine_mod.machine_title(record["machine"]),
                                  facts.get("compiler"), facts.get("date")) if x)
    written = change_charts.draw_change_charts(
        settings.out, change_points(rows, ab_sweep.judged_methods),
        f"seekbench A/B: time per lookup of B over A\n{inert(about)}",
        settings.precision)
    if written:
        say(f"wrote {', '.join(written)}")


def report_page(settings: AbSettings, ab_sweep: AbSweep, outcome: summary.Outcome) -> report.Page:
    """What report.html shows of an A/B sweep: the two sides, the machine and the budget, the
    line per method, the state of the machine, the charts of the change and every cell."""
    record, sides = ab_sweep.record, ab_sweep.sides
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
    ab_sweep = AbSweep(settings, Rule(settings.alpha, settings.precision), settings.methods,
                       settings.fail_on, catalogue, record, sides, settings.out, earlier)
    ab_sweep.write()
    say(plan_line(settings, order, facts["pairing"]))
    return VisitMaker(ab_sweep, runners, prefixes, settings.second_cpu is not None,
                      settings.trial_lookups)


def finish(settings: AbSettings, ab_sweep: AbSweep, ending: str) -> int:
    """The end, the files marked complete already: what was made, the verdicts shown and
    drawn; the exit status, EXIT_FOUND when --fail-on's finding is there."""
    measured = ab_sweep.measured_runs()
    warmups = (len(ab_sweep.runs) - len(measured)) // 2
    say(ending)
    say(f"{len(ab_sweep.runs)} runs in {fmt_seconds(time.monotonic() - ab_sweep.clock)} "
        f"({warmups} warm-up pairs left out); " + disturbed_line(measured))
    rows, outcome = ab_sweep.outcome()
    print_outcome(settings, ab_sweep, rows, outcome)
    changed_files(ab_sweep.sides)
    if settings.charts:
        draw_change(settings, ab_sweep, rows)
    write_report(settings.out, ab_sweep.files, report_page(settings, ab_sweep, outcome))
    finding = outcome.finding(settings.fail_on) if settings.fail_on else None
    if finding:
        say(f"found {finding}: exit status {EXIT_FOUND} (--fail-on {settings.fail_on})")
        return EXIT_FOUND
    return EXIT_OK


def compare_sides(settings: AbSettings, argv: Sequence[str], sides: Dict[str, Side],
                  order: List[Size]) -> int:
    maker = start_sweep(settings, argv, sides, order)
    try:
        ending = visit_until_decided(settings, maker.ab_sweep, maker, order)
        maker.score_unscored()
        # The files are marked complete inside the try: a signal or a failing write here
        # ends the record as interrupted or failed with every run in it, as in a visit.
        with signals_held():
            maker.ab_sweep.end("complete")
    except BaseException as e:
        note_failure(maker.ab_sweep, e)
        raise
    return finish(settings, maker.ab_sweep, ending)


def cmd_ab(argv: Sequence[str]) -> int:
    return run_ab(parse_ab(argv), argv)
