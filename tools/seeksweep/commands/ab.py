"""tools/sweep ab: is B faster than A? Every cell measured by both binaries in pairs of runs,
the two runs of a pair next to each other on one CPU, A first in one round of every two (or at
the same moment on two CPUs, which they swap every round), rounds added for the sizes whose
cells are still undecided, and a verdict per cell with its interval.

Files, in DIR (out/ab by default): run.json (the settings, both binaries with their SHA-256
and build, the catalogue, every run with its side, and the verdicts' counts at the end),
ab.csv (one row per cell: both medians, the ratio B/A, its interval, p, q, the verdict and
why), and a/ and b/ holding each side's results.csv and run.json in a sweep's own form, which
'plot' and 'compare' read.
"""

import argparse
import csv
import io
import random
import shlex
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from .. import machine as machine_mod, pairs, resume, sentinel, states
from ..cells import cell_figures, results_of
from ..disturbance import disturbed_line, mark_disturbed
from ..execution import OUT_OF_ROUNDS, MoreRounds, add_rounds, end_early, execute_plan, mark_end
from ..files import check_writable, lock_directory, make_directory, replace_files
from ..messages import EXIT_OK, SweepError, fmt_seconds, now_iso, say
from ..pairs import SIDES
from ..pinning import command_prefix, leave_cpus
from ..places import find_binary, tool_name
from ..plan import PlanEntry, check_memory, describe_plan, expected_seconds, plan_runs
from ..progress import Progress
from ..results import Record, Run, SweepFiles, format_csv, format_record, read_record
from ..runner import SENTINEL_ENTRY, Runner, SentinelChain, run_together, runner_record
from ..seekbench import Method, learn_catalogue, map_size_of
from ..settings import (RESUME_FREE, RESUME_SAME, SharedSettings, cpu_value, number_between,
                        option, parse, positive_count, record_of, resume_conflict)
from ..values import is_count
from ..verdicts import ALPHA, PRECISION, Rule, Verdict, counts, summary_line

DEFAULT_MAX_REPEAT = 20
# Six pairs are the fewest that give the median of their ratios a 95 % interval.
DEFAULT_AB_REPEAT = 6

precision_value = number_between(0, 1, "a share", "0.02")


@dataclass(frozen=True)
class AbSettings(SharedSettings):
    """The settings of an A/B sweep: those of a sweep, two binaries instead of one, and how
    precise the verdicts should be."""

    repeat: int = option(
        "--repeat", default=DEFAULT_AB_REPEAT, type=positive_count, metavar="N",
        resume=RESUME_FREE,
        help=f"rounds every cell gets before any is judged (default {DEFAULT_AB_REPEAT}, the "
        "fewest pairs that give an interval at 95 %%)")
    # A sweep's settling rounds and charts have no place here: its rounds follow the verdicts,
    # and each side's files are there for 'plot'.
    settle: int = option("--settle", default=0, type=positive_count, metavar="N",
                         help=argparse.SUPPRESS)
    charts: bool = option("--no-charts", default=False, action="store_false",
                          help=argparse.SUPPRESS)
    out: Path = option("--out", default=Path("out/ab"), type=Path, metavar="DIR",
                       help="directory for run.json, ab.csv and each side's files in a/ and "
                       "b/ (default out/ab)")
    a: Optional[Path] = option("--a", default=None, type=Path, metavar="BIN_A",
                               help="binary A, the baseline (or a build directory)")
    b: Optional[Path] = option("--b", default=None, type=Path, metavar="BIN_B",
                               help="binary B, the one judged against A")
    second_cpu: Optional[int] = option(
        "--second-cpu", default=None, type=cpu_value, metavar="CPU", resume=RESUME_SAME,
        help="run A and B at the same moment, one on --taskset's CPU and one on this one, "
        "swapping them every round (default: one after the other on one CPU)")
    precision: float = option(
        "--precision", default=PRECISION, type=precision_value, metavar="P",
        help="the smallest change that matters: a cell whose interval lies inside +-P is "
        "'same', and rounds are added for the sizes of undecided cells until every interval "
        f"is decided or the budget is spent (default {PRECISION})")
    alpha: float = option(
        "--alpha", default=ALPHA, type=number_between(0, 1, "a p-value", "0.05"),
        metavar="Q", help="the false-discovery rate of the calls, and one minus the "
        f"intervals' confidence (default {ALPHA})")


def parse_ab(argv: Sequence[str]) -> AbSettings:
    name = tool_name()
    return parse(AbSettings, argv, f"{name} ab",
                 "Measure every cell with two seekbench binaries, their runs paired and "
                 "interleaved, and say of every cell whether B is faster, slower, the same "
                 "(within +-precision) or undecided, with the ratio B/A and its 95 % interval.",
                 f"Example: {name} ab --a build-old/seekbench --b build/seekbench --taskset 3. "
                 "Exit status: 0 done, 1 failed, 2 bad command line, 128+N ended by signal N.")


# ----------------------------------------------------------------------------------------
# The two sides


@dataclass
class Side:
    """One binary of the A/B sweep: its runs go into the record's list with its name, and
    into a sweep's files of its own."""

    name: str
    binary: Path
    sha256: str
    build: Dict[str, Any]
    files: SweepFiles


def side_record(ab: Record, side: Side) -> Record:
    """The run.json of one side, in a sweep's own form (plot and compare read it)."""
    return {**{k: v for k, v in ab.items() if k not in ("seekbench", "build", "runs",
                                                            "commands", "verdicts")},
            "tool": f"{ab['tool']}, side {side.name}",
            "seekbench": {"path": str(side.binary), "sha256": side.sha256},
            "build": side.build,
            "runs": [r for r in ab["runs"] if r["side"] == side.name],
            "commands": [r["command"] for r in ab["runs"] if r["side"] == side.name]}


class AbSweep:
    """An A/B sweep under way: its record, both sides and the files, written after every pair
    of runs."""

    def __init__(self, settings: AbSettings, catalogue: List[Method], record: Record,
                 sides: Dict[str, Side], directory: Path) -> None:
        self.settings = settings
        self.catalogue = catalogue
        self.record = record
        self.sides = sides
        self.json = directory / "run.json"
        self.csv = directory / "ab.csv"
        self.clock = time.monotonic()
        self.rule = Rule(settings.alpha, settings.precision)
        self.labels = [m.label if m.measured else None for m in catalogue]

    @property
    def runs(self) -> List[Run]:
        runs: List[Run] = self.record["runs"]
        return runs

    def judged(self) -> Tuple[Dict[pairs.Cell, pairs.PairedCell], Dict[pairs.Cell, Verdict]]:
        mark_disturbed(self.runs, self.settings.use_sentinel,
              use_kernel=self.settings.use_kernel_marks)
        cells = pairs.paired_cells(self.runs, self.labels, pairs.fewest_pairs(self.rule))
        return cells, pairs.pair_verdicts(cells, self.rule)

    def side_rows(self, side: str) -> List[Dict[str, Any]]:
        # The runs are judged together (one sentinel binary, one yardstick), then each
        # side's cells drawn from its own runs.
        mark_disturbed(self.runs, self.settings.use_sentinel,
              use_kernel=self.settings.use_kernel_marks)
        own = [r for r in self.runs if r["side"] == side]
        return results_of(cell_figures(own, self.catalogue, self.settings.unstable_ratio),
                          self.catalogue, self.settings.modes)

    def write(self) -> None:
        cells, judged = self.judged()
        rows = pairs.ab_rows(cells, judged, map_size_of)
        text = io.StringIO()
        writer = csv.DictWriter(text, fieldnames=pairs.AB_COLUMNS, lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
        files: List[Tuple[Any, bytes]] = [(self.json, format_record(self.record))]
        for side in self.sides.values():
            files.append((side.files.json, format_record(side_record(self.record, side))))
            files.append((side.files.csv, format_csv(self.side_rows(side.name)).encode()))
        files.append((self.csv, text.getvalue().encode()))
        replace_files(files)

    def add(self, made: Sequence[Run]) -> None:
        self.runs.extend(made)
        self.record["commands"].extend(r["command"] for r in made)
        self.record["seconds"] = round(time.monotonic() - self.clock, 1)
        self.write()

    def end(self, status: str, error: Optional[str] = None) -> None:
        mark_end(self.record, status, error, self.clock)
        if status == "complete":
            self.record["verdicts"] = counts(self.judged()[1])
        self.write()


# ----------------------------------------------------------------------------------------
# A pair of runs


class PairStep:
    """A step of the plan for an A/B sweep: the pair of runs of one (mode, size, round), A
    and B one after the other on one CPU, A first in one round of every two, or at once on two
    CPUs, A on the first in odd rounds and on the second in even ones."""

    def __init__(self, ab_sweep: AbSweep, runners: Dict[Tuple[str, int], Runner],
                 together: bool) -> None:
        self.ab_sweep = ab_sweep
        self.runners = runners
        self.together = together
        self.made = {(r["mode"], r["tbl_size"], r["round"], r["side"]): r
                     for r in ab_sweep.runs}

    def order(self, entry: PlanEntry) -> List[str]:
        """The sides in the order they run. Rounds come in twos, the second the first's
        reverse, and which side starts a two is drawn from the seed: a cell's pairs then
        start with A and with B alike (within one, when a size stops after an odd round).
        The first run of a pair is often slower or faster than the second, by up to a few
        per cent for some methods and more for a process that falls into a slow state; a
        drawn order that happened to put A first in 15 of 20 pairs made that effect a
        verdict."""
        two = (entry.round + 1) // 2
        sides = list(SIDES)
        random.Random(f"{self.ab_sweep.settings.seed}:{entry.mode}:{entry.tbl_size}:"
                      f"{two}").shuffle(sides)
        return sides if entry.round % 2 else sides[::-1]

    def cpu_of(self, side: str, entry: PlanEntry) -> int:
        """The index of the CPU of side's run of entry: A's is the first in odd rounds."""
        return 0 if not self.together else (entry.round - 1 + (side == "b")) % 2

    def done_seconds(self, entry: PlanEntry) -> Optional[float]:
        both = [self.made.get((*entry.key, side)) for side in SIDES]
        if any(r is None for r in both):
            return None
        seconds = [float(r["seconds"]) for r in both if r is not None]
        return max(seconds) if self.together else sum(seconds)

    def shown(self, entry: PlanEntry) -> List[str]:
        first = self.order(entry)[0]
        return self.runners[(first, self.cpu_of(first, entry))].shown(entry) + [
            f"(A and B, {'at once' if self.together else first.upper() + ' first'})"]

    def run(self, entry: PlanEntry) -> float:
        sides = self.order(entry)
        jobs = [(side, self.runners[(side, self.cpu_of(side, entry))]) for side in sides]
        if self.together:
            made = run_together([(runner, entry) for _, runner in jobs])
        else:
            made = [run_together([(runner, entry)])[0] for _, runner in jobs]
        for (side, _), run, position in zip(jobs, made, range(len(jobs))):
            run["side"] = side
            run["position"] = position + 1
        self.ab_sweep.add(made)
        for run in made:
            self.made[(run["mode"], run["tbl_size"], run["round"], run["side"])] = run
        seconds = [float(r["seconds"]) for r in made]
        return max(seconds) if self.together else sum(seconds)


# ----------------------------------------------------------------------------------------
# Before the first pair


def same_catalogue(a: Sequence[Method], b: Sequence[Method], bin_a: Path, bin_b: Path) -> None:
    if list(a) != list(b):
        def shown(c: Sequence[Method]) -> str:
            return ", ".join(m.label + ("" if m.measured else " (placeholder)") for m in c)
        raise SweepError(f"{bin_a} and {bin_b} report different method catalogues, so their "
                         f"figures cannot be paired: A has {shown(a)}; B has {shown(b)}")


def new_record(settings: AbSettings, argv: Sequence[str], sides: Dict[str, Side],
               catalogue: Sequence[Method], facts: Dict[str, Any], plan_size: int) -> Record:
    return {
        "tool": "tools/sweep ab",
        "sweep_command": shlex.join([sys.argv[0], "ab"] + list(argv)),
        "status": "running", "date": now_iso(), "finished": None, "seconds": 0.0,
        "planned_runs": 2 * plan_size,
        "settings": {**record_of(settings), **facts},
        "seekbench": {s.name: {"path": str(s.binary), "sha256": s.sha256}
                      for s in sides.values()},
        "catalogue": resume.catalogue_record(catalogue),
        "machine": machine_mod.machine_info(),
        "build": {s.name: s.build for s in sides.values()},
        "commands": [], "runs": [],
    }


def earlier_ab_runs(path: Path, record: Record, catalogue: Sequence[Method],
                    slow_limit: int) -> List[Run]:
    """The runs of the A/B sweep recorded at path, for --resume: refused unless it compared
    the same two binaries with the same settings for the figures and every run is one this
    sweep makes; a run whose pair was not finished is left out (a pair needs both)."""
    if not path.exists():
        raise SweepError(f"nothing to resume: there is no {path}")
    before = read_record(path)

    def refuse(why: str) -> SweepError:
        return SweepError(f"cannot resume the A/B sweep in {path.parent}: {why}; sweep into "
                          "another directory, or without --resume to start afresh")

    why = _another_sweep(before, record, catalogue)
    if why:
        raise refuse(why)
    runs = before.get("runs")
    if not isinstance(runs, list):
        raise refuse("run.json has no list of runs")
    why, seen = _run_faults(runs, catalogue, slow_limit)
    if why:
        raise refuse(why)
    complete = [r for r in runs
                if (r["mode"], r["tbl_size"], r["round"], "b" if r["side"] == "a" else "a")
                in seen]
    if len(complete) < len(runs):
        say(f"{len(runs) - len(complete)} runs of the earlier sweep had no partner and are "
            "made again with it")
    return complete


def _another_sweep(before: Mapping[str, Any], record: Record,
                   catalogue: Sequence[Method]) -> Optional[str]:
    """Why the recorded sweep is not this one (another binary, setting or catalogue), or
    None."""
    binaries = before.get("seekbench")
    for side in SIDES:
        had = binaries.get(side) if isinstance(binaries, dict) else None
        if not isinstance(had, dict) or had.get("sha256") != record["seekbench"][side]["sha256"]:
            return f"its binary {side.upper()} was another"
    settings = before.get("settings")
    if not isinstance(settings, dict):
        return "run.json has no settings"
    conflict = resume_conflict(settings, record["settings"])
    if conflict is None and settings.get("second_cpu") != record["settings"]["second_cpu"]:
        conflict = (f"its second_cpu was {settings.get('second_cpu')!r}, this one's is "
                    f"{record['settings']['second_cpu']!r}")
    if conflict:
        return conflict
    if before.get("catalogue") != resume.catalogue_record(catalogue):
        return "its catalogue of methods is not these binaries'"
    return None


def _run_faults(runs: Sequence[Any], catalogue: Sequence[Method],
                slow_limit: int) -> Tuple[Optional[str], Dict[Tuple[Any, ...], int]]:
    """The first fault among the recorded runs (a run this sweep would not make, or one made
    twice), or None; and each run's place by (mode, size, round, side)."""
    cells = {True: len(catalogue), False: sum(1 for m in catalogue if not m.slow)}
    seen: Dict[Tuple[Any, ...], int] = {}
    for n, run in enumerate(runs):
        fault = resume.run_fault(run, cells, slow_limit)
        if fault is None and run.get("side") not in SIDES:
            fault = f"has side {run.get('side')!r}, not a or b"
        if fault is None and not is_count(run.get("position"), 1, 2):
            fault = f"has position {run.get('position')!r}, not 1 or 2"
        if fault:
            return f"its run {n + 1} {fault}", seen
        key = (run["mode"], run["tbl_size"], run["round"], run["side"])
        if key in seen:
            return (f"its run {n + 1} is {key[0]} {key[1]} round {key[2]} side {key[3]} "
                    f"again (run {seen[key] + 1})"), seen
        seen[key] = n
    return None, seen


def open_ab_directory(out: Path) -> Dict[str, SweepFiles]:
    """The directory and each side's, made, locked against every other sweep and checked
    writable before any run."""
    make_directory(out)
    lock_directory(out, "compare into another directory")
    check_writable(out, ("run.json", "ab.csv"))
    files = {}
    for side in SIDES:
        make_directory(out / side)
        check_writable(out / side, ("run.json", "results.csv"))
        files[side] = SweepFiles(out / side)
    return files


def make_runners(settings: AbSettings, sides: Dict[str, Side], catalogue: Sequence[Method],
                 ) -> Tuple[Dict[Tuple[str, int], Runner], bool, Dict[str, Any]]:
    """A runner for each side and CPU, the sentinel of every one a run of A, and whether the
    pairs run at once on two CPUs; with what run.json says of how the runs were made."""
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
    chains = [SentinelChain() for _ in cpus]
    runners = {(side, n): Runner(sides[side].binary, catalogue, settings, prefixes[n],
                                 sentinel_binary=sides["a"].binary, chain=chains[n])
               for side in SIDES for n in range(len(cpus))}
    facts = {**runner_record(settings, prefixes[0]),
             "pairing": "at once on two CPUs, swapped every round" if together
             else "one after the other on one CPU, A first in one round of every two",
             "sentinel_binary": "a"}
    return runners, together, facts


# ----------------------------------------------------------------------------------------
# Rounds for the undecided


class Undecided:
    """The sizes of an A/B sweep's undecided cells, and the lines of its added rounds, from
    the verdicts of the runs made so far."""

    def __init__(self, ab_sweep: AbSweep, limit: int) -> None:
        self.ab_sweep = ab_sweep
        self.limit = limit
        self.judged: Dict[pairs.Cell, Verdict] = {}

    def count(self) -> int:
        return sum(1 for v in self.judged.values() if v.verdict == "undecided")

    def open_sizes(self) -> List[Tuple[str, int]]:
        _, self.judged = self.ab_sweep.judged()
        return sorted(pairs.open_sizes(self.judged))

    def round_line(self, round_no: int, sizes: List[Tuple[str, int]], kept: int) -> str:
        return (f"round {round_no} of at most {self.limit}: {self.count()} of "
                f"{len(self.judged)} cells undecided, in {len(sizes)} sizes")

    def time_line(self, sizes: List[Tuple[str, int]]) -> str:
        return (f"time limit of {self.ab_sweep.settings.max_minutes:g} minutes reached with "
                f"{self.count()} cells undecided")


def more_rounds(ab_sweep: AbSweep, plan: Sequence[PlanEntry], step: PairStep) -> None:
    """Rounds for the sizes with undecided cells, one at a time, until none is left or the
    budget (--max-repeat rounds, --max-minutes) is spent."""
    settings = ab_sweep.settings
    limit = settings.max_repeat or max(DEFAULT_MAX_REPEAT, settings.repeat)
    last = max([settings.repeat] + [r["round"] for r in ab_sweep.runs])
    undecided = Undecided(ab_sweep, limit)
    ending = add_rounds(plan, step, ab_sweep.record, MoreRounds(
        range(last + 1, limit + 1), undecided.open_sizes, undecided.round_line,
        lambda again: Progress(again, ab_sweep.record["machine"]), settings.max_minutes,
        ab_sweep.clock, undecided.time_line, runs_per_entry=2))
    if ending == OUT_OF_ROUNDS:
        undecided.open_sizes()
        if undecided.count():
            say(f"{undecided.count()} cells still undecided after {limit} rounds "
                "(--max-repeat N allows more)")


# ----------------------------------------------------------------------------------------
# The end


def state_lines(ab_sweep: AbSweep) -> List[str]:
    """How the machine's state fell on the two sides, as compare says it of two sweeps: the
    sentinel after each side's runs (all of them runs of A, so that they read the machine and
    not the binaries), the time the hypervisor took, the switches; and how the two builds
    differ."""
    records = [side_record(ab_sweep.record, ab_sweep.sides[s]) for s in SIDES]
    a, b = (states.side_state(r) for r in records)
    return (states.sentinel_lines(a, b, ab_sweep.rule, same_binary=True, sides=states.ONE_AB)
            + states.kernel_lines(a, b, ab_sweep.rule) + states.build_lines(*records))


def print_table(ab_sweep: AbSweep) -> None:
    cells, judged = ab_sweep.judged()
    rows = pairs.ab_rows(cells, judged, map_size_of)
    sides = ab_sweep.sides
    print(f"A = {sides['a'].binary}\nB = {sides['b'].binary}")
    for line in pairs.table_lines(rows):
        print(line)
    print(summary_line(judged, ab_sweep.rule))
    for line in state_lines(ab_sweep):
        print(line)
    sys.stdout.flush()


def note_failure(ab_sweep: AbSweep, e: BaseException) -> None:
    end_early(ab_sweep.end, e, "the A/B sweep",
              lambda status: f"{len(ab_sweep.runs)} runs done, kept in {ab_sweep.json} "
              f"(marked {status}); to go on, run the same command with --resume")


def run_ab(settings: AbSettings, argv: Sequence[str]) -> int:
    if settings.a is None or settings.b is None:
        raise SweepError(f"{tool_name()} ab needs both --a BIN_A and --b BIN_B")
    binaries = {"a": find_binary(settings.a), "b": find_binary(settings.b)}
    plan = plan_runs(settings.sizes, settings.modes, settings.repeat, settings.slow_limit)
    check_memory(plan)
    catalogue = learn_catalogue(binaries["a"])
    same_catalogue(catalogue, learn_catalogue(binaries["b"]), binaries["a"], binaries["b"])
    files = open_ab_directory(settings.out)
    sides = {name: Side(name, path, machine_mod.sha256_of(path), machine_mod.build_info(path),
                        files[name]) for name, path in binaries.items()}
    runners, together, facts = make_runners(settings, sides, catalogue)
    record = new_record(settings, argv, sides, catalogue, facts, len(plan))
    if settings.resume:
        record["runs"] = earlier_ab_runs(settings.out / "run.json", record, catalogue,
                                      settings.slow_limit)
        record["commands"] = [r["command"] for r in record["runs"]]
    ab_sweep = AbSweep(settings, catalogue, record, sides, settings.out)
    ab_sweep.write()
    say(describe_plan(settings.sizes, settings.modes, settings.repeat, paired=True) +
        f" first, {facts['pairing']}; then more rounds for the "
        f"sizes of undecided cells (precision +-{settings.precision:.1%})")
    step = PairStep(ab_sweep, runners, together)
    beside = (expected_seconds(SENTINEL_ENTRY, lookups_per_pass=sentinel.SENTINEL_LOOKUPS)
              if settings.use_sentinel else 0.0)
    try:
        execute_plan(plan, step, Progress(plan, record["machine"], 2 * beside))
        more_rounds(ab_sweep, plan, step)
    except BaseException as e:
        note_failure(ab_sweep, e)
        raise
    made = len(ab_sweep.runs)
    say(f"{made} runs in {fmt_seconds(time.monotonic() - ab_sweep.clock)}; "
        + disturbed_line(ab_sweep.runs))
    ab_sweep.end("complete")
    print_table(ab_sweep)
    say(f"wrote {ab_sweep.json}, {ab_sweep.csv}, and each side's results.csv and run.json "
        f"in {settings.out / 'a'} and {settings.out / 'b'}")
    return EXIT_OK


def cmd_ab(argv: Sequence[str]) -> int:
    return run_ab(parse_ab(argv), argv)

