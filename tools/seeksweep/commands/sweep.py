"""The sweep itself: the runs of its plan, each beside a sentinel, its files rewritten after
every run, the settling rounds and the topping up, the summary and the charts.

Its pieces: open_sweep_directory (the directory made, locked and checked), start_sweep (the
record, with the runs of an earlier sweep on --resume), Sweep (the record and its files) and
SweepStep (which makes and records each run for the loops of execution)."""

import shlex
import shutil
import sys
import time
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Set, Tuple

from .. import intervals, machine as machine_mod, report, resume, sentinel, sweep_charts
from ..cells import MIN_CLEAN, Cells, cell_figures, results_of, unsettled
from ..disturbance import disturbance_note, disturbed_line, mark_disturbed
from ..execution import MoreRounds, add_rounds, end_early, execute_plan, mark_end
from ..files import check_writable, lock_directory, make_directory, written_through
from ..gnuplot import GNUPLOT_INSTALL
from ..messages import EXIT_OK, SweepError, fmt_seconds, now_iso, say, warn
from ..pinning import Prefix, command_prefix, leave_cpus
from ..plan import PlanEntry, check_memory, describe_plan, expected_seconds, plan_runs
from ..progress import Progress
from ..results import SweepFiles
from ..runner import SENTINEL_ENTRY, Runner, runner_record
from ..runs import Record, Row, Run
from ..seekbench import Method, learn_catalogue
from ..settings import SharedSettings, option, parse, record_of
from ..source_or_install import default_binary_text, find_binary, tool_name
from ..value_bounds import MODES

Key = Tuple[str, int, int]  # (mode, tbl_size, round)


# ----------------------------------------------------------------------------------------
# The settings


@dataclass(frozen=True)
class SweepSettings(SharedSettings):
    """The settings of a sweep of one binary."""

    bin: Optional[Path] = option(
        "--bin", default=None, type=Path, metavar="PATH",
        help="the seekbench binary, or a build directory holding it (default "
        f"{default_binary_text()})")


def sweep_description() -> Tuple[str, str]:
    name = tool_name()
    return ("Run seekbench across table sizes and draw ps per lookup against table size, one "
            "chart per lookup-map mode.",
            f"Other commands: '{name} ab --a A --b B' measures two binaries (or revisions) in "
            f"pairs of runs and says of every cell whether B is faster; '{name} compare A.csv "
            "B.csv' "
            "compares two results.csv files; "
            f"'{name} plot DIR' draws the charts again from DIR/results.csv; '{name} "
            "cachegrind' counts instructions and simulated cache misses per lookup; "
            f"'{name} spread -- ARGS' runs one seekbench command line several times. "
            "Exit status: 0 done, 1 failed, 2 bad command line, 3 'ab --fail-on' found what it "
            "names, 128+N ended by signal N (130 Ctrl-C, 143 SIGTERM), 141 the reader of the "
            "output has gone.")


def parse_sweep(argv: Sequence[str]) -> SweepSettings:
    description, epilog = sweep_description()
    return parse(SweepSettings, argv, tool_name(), description, epilog)


# ----------------------------------------------------------------------------------------
# The figures of the runs made so far


def cells_of(done_runs: Sequence[Run], catalogue: Sequence[Method], threshold: float,
             use_sentinel: bool, use_kernel: bool = True) -> Cells:
    """The figures of every cell from the runs made so far, the disturbed runs judged and
    marked in place first."""
    mark_disturbed(done_runs, use_sentinel, use_kernel=use_kernel)
    return cell_figures(done_runs, catalogue, threshold)


@dataclass
class Sweep:
    """A sweep under way: its settings and catalogue, the record run.json holds (the runs
    made, those kept from an earlier sweep among them) and the files it is written to."""

    settings: SharedSettings
    catalogue: List[Method]
    record: Record
    files: SweepFiles
    kept: int = 0
    outside: str = ""
    clock: float = field(default_factory=time.monotonic)
    measured: float = 0.0

    @property
    def runs(self) -> List[Run]:
        runs: List[Run] = self.record["runs"]
        return runs

    def seconds_by_cell(self) -> Dict[Tuple[str, int], List[float]]:
        timed: Dict[Tuple[str, int], List[float]] = {}
        for r in self.runs:
            timed.setdefault((r["mode"], r["tbl_size"]), []).append(r["seconds"])
        return timed

    def done(self) -> Dict[Key, Run]:
        return {(r["mode"], r["tbl_size"], r["round"]): r for r in self.runs}

    def cells(self) -> Cells:
        return cells_of(self.runs, self.catalogue, self.settings.unstable_ratio,
                        self.settings.use_sentinel, self.settings.use_kernel_marks)

    def rows(self) -> List[Row]:
        return results_of(self.cells(), self.catalogue, self.settings.modes)

    def write(self) -> None:
        self.files.write(self.record, self.rows())

    def add(self, run: Run) -> None:
        """Takes a run just made into the record, and writes both files."""
        self.runs.append(run)
        self.record["commands"].append(run["command"])
        self.record["seconds"] = round(time.monotonic() - self.clock, 1)
        self.measured += run["seconds"]
        self.write()

    def end(self, status: str, error: Optional[str] = None) -> None:
        mark_end(self.record, status, error, self.clock)
        self.write()


# ----------------------------------------------------------------------------------------
# A run of the plan


class SweepStep:
    """A step of a sweep of one binary: its runner makes the run, the sweep takes it."""

    def __init__(self, sweep: Sweep, runner: Runner) -> None:
        self.sweep = sweep
        self.runner = runner
        self.made = self.sweep.done()

    def done_seconds(self, entry: PlanEntry) -> Optional[float]:
        run = self.made.get(entry.key)
        return None if run is None else float(run["seconds"])

    def shown(self, entry: PlanEntry) -> List[str]:
        return self.runner.shown(entry)

    def run(self, entry: PlanEntry) -> float:
        run = self.runner.run(entry)
        self.made[entry.key] = run
        self.sweep.add(run)
        report_run(run, self.sweep)
        return float(run["seconds"])


# ----------------------------------------------------------------------------------------
# Before the first run


SWEEP_FILES = ("results.csv", "run.json")


def open_sweep_directory(out: Path) -> SweepFiles:
    """The output directory made, locked against every other sweep into it (kept until the
    process ends), and found writable, before any run."""
    make_directory(out)
    lock_directory(out, "sweep into another directory")
    check_writable(out, SWEEP_FILES)
    return SweepFiles(out)


def remove_old_charts(out_dir: Path) -> None:
    """Charts of an earlier sweep in out_dir would be taken for this one's until it draws
    its own. Only files and links are removed: a device or a FIFO there (or a link to one)
    is where the charts are written through, and anything else is no chart."""
    for mode in MODES:
        for suffix in (".png", ".svg"):
            path = out_dir / (mode + suffix)
            if not (path.is_symlink() or path.is_file()) or written_through(path):
                continue
            try:
                path.unlink()
            except FileNotFoundError:
                pass
            except OSError as e:
                raise SweepError(f"cannot remove {path}, which an earlier sweep drew: "
                                 f"{e.strerror or e}") from None


def new_record(settings: SharedSettings, argv: Sequence[str], binary: Path,
               catalogue: Sequence[Method], prefix: Prefix, plan_size: int) -> Record:
    """run.json of a sweep about to start: what was built and where it runs, taken before
    the runs, nearer to the build; the settings whole, as the runs were made with them."""
    effective = replace(settings, aslr_off=bool(prefix.layout))
    return {
        "tool": "tools/sweep",
        "sweep_command": shlex.join([sys.argv[0]] + list(argv)),
        "status": "running",
        "date": now_iso(),
        "finished": None,
        "seconds": 0.0,
        "planned_runs": plan_size,
        "settings": {**record_of(effective), **runner_record(settings, prefix)},
        "seekbench": {"path": str(binary), "sha256": machine_mod.sha256_of(binary)},
        "catalogue": resume.catalogue_record(catalogue),
        "machine": machine_mod.machine_info(),
        "build": machine_mod.build_info(binary),
        "commands": [],
        "runs": [],
    }


def start_sweep(settings: SharedSettings, record: Record, files: SweepFiles,
                catalogue: Sequence[Method], plan: Sequence[PlanEntry]) -> Sweep:
    """The sweep of record, with every run of the earlier sweep in its directory when it
    resumes one; its files not written yet."""
    sweep = Sweep(settings, list(catalogue), record, files)
    if settings.resume:
        earlier = resume.earlier_sweep_runs(files.json, record["settings"],
                                      record["seekbench"]["sha256"], catalogue,
                                      settings.slow_limit)
        planned: Set[Key] = {e.key for e in plan}
        sweep.kept = len(earlier)
        sweep.outside = resume.outside_plan(earlier, planned)
        record["runs"] = list(earlier)
        record["commands"] = [run["command"] for run in earlier]
        record["planned_runs"] += sum(1 for r in earlier
                                      if (r["mode"], r["tbl_size"], r["round"]) not in planned)
    return sweep


# ----------------------------------------------------------------------------------------
# Notes during the sweep and at its end


def report_run(run: Run, sweep: Sweep) -> None:
    """Progress notes after a run: a run that looks disturbed, and the cells of its size
    that are unstable so far (from the third round on)."""
    done_runs = sweep.runs
    base = sentinel.baseline([r.get("sentinel_before") for r in done_runs]
                             + [r.get("sentinel_after") for r in done_runs])
    note = disturbance_note(run, base)
    if note:
        say(f"  disturbed? {note}")
    same = [r for r in done_runs if (r["mode"], r["tbl_size"]) == (run["mode"], run["tbl_size"])]
    if len(same) < 3:
        return
    cells = cell_figures(same, sweep.catalogue, sweep.settings.unstable_ratio)
    shaky = [f"{label} {c['min']}..{c['max']} ps" for (_, _, label), c in cells.items()
             if c["unstable"]]
    if shaky:
        say(f"  UNSTABLE so far: {', '.join(shaky)}")


def zero_warnings(done_runs: Sequence[Run], catalogue: Sequence[Method]) -> None:
    zeros: Dict[str, Set[Tuple[str, int]]] = {}  # method -> (mode, size) where it gave 0
    for run in done_runs:
        for method, value in zip(catalogue, run["cells"]):
            if method.measured and value == 0:
                zeros.setdefault(method.label, set()).add((run["mode"], run["tbl_size"]))
    for label, where in zeros.items():
        sizes = ", ".join(f"{m} {s}" for m, s in sorted(where))
        warn(f"{label} reported 0 ps ({sizes}); those points are left out of the charts")


def summarise(cells: Cells, done_runs: Sequence[Run], unstable_ratio: float) -> List[str]:
    """The end of the progress output: the unstable cells and the disturbed repetitions,
    said and returned for the report."""
    lines = summary_lines(cells, done_runs, unstable_ratio)
    for line in lines:
        say(line)
    return lines


def summary_lines(cells: Cells, done_runs: Sequence[Run], unstable_ratio: float) -> List[str]:
    shaky = sorted(((k, c) for k, c in cells.items() if c["unstable"]),
                   key=lambda kc: -kc[1]["spread"])
    lines = [disturbed_line(done_runs) + f"; left out of the figures where {MIN_CLEAN} clean "
             "ones remain"]
    slow = sorted({(mode, size) for (mode, size, _), c in cells.items() if c["disturbed_kept"]})
    if slow:
        lines.append(f"{len(slow)} sizes kept disturbed runs in their figures, for want of "
                     f"{MIN_CLEAN} clean ones ({', '.join(f'{m} {s}' for m, s in slow)}): "
                     "their figures are the slow state's; run them again with --settle N")
    if not shaky:
        lines.append(f"no unstable cells: in every cell more than half of the repetitions "
                     f"agree within {unstable_ratio}x")
        return lines
    lines.append(f"{len(shaky)} unstable cells (more than half of the repetitions not within "
                 f"{unstable_ratio}x; marked in results.csv):")
    for (mode, size, label), c in shaky:
        lines.append(f"  {mode} tbl_size={size} {label}: median {c['median']} ps, "
                     f"{c['min']}..{c['max']} ps ({c['spread']:.2f}x) over {c['reps']} runs")
    return lines


def made_line(sweep: Sweep, plan_size: int, sentinel_seconds: float) -> str:
    """The line on the runs made: how many, how long, and what was kept from before."""
    total = time.monotonic() - sweep.clock
    made = len(sweep.runs) - sweep.kept
    line = f"{made} runs in {fmt_seconds(total)}"
    if made:
        line += (f" (seekbench {fmt_seconds(sweep.measured)}, sentinel "
                 f"{fmt_seconds(sentinel_seconds)}; a round of the sweep "
                 f"{fmt_seconds(total / made * plan_size / sweep.settings.repeat)})")
    if sweep.kept:
        line += f"; {sweep.kept} kept from the earlier sweep"
        if sweep.outside:
            line += f" ({sweep.outside})"
    return line


# ----------------------------------------------------------------------------------------
# The sweep from start to end


def note_failure(sweep: Sweep, e: BaseException, plan_size: int) -> None:
    """Whatever ends the sweep early, the files say how far it came, and the exception
    carries a note that says where they are."""
    end_early(sweep.end, e, "the sweep",
              lambda status: f"{len(sweep.runs)} of {plan_size} runs done, kept in "
              f"{sweep.files.csv} and {sweep.files.json} (marked {status}); to go on, run the "
              "same command with --resume")


def sizes_said(sizes: Sequence[Tuple[str, int]]) -> str:
    return ", ".join(f"{m} {s}" for m, s in sizes)


def settle(sweep: Sweep, plan: Sequence[PlanEntry], step: SweepStep) -> None:
    """The settling rounds: the sizes whose cells are unstable or short of clean runs, again,
    one round at a time; a round kept from an earlier sweep is not made again."""
    settings = sweep.settings

    def line(round_no: int, sizes: List[Tuple[str, int]], kept: int) -> str:
        return (f"settling round {round_no - settings.repeat}/{settings.settle}: "
                f"{len(sizes)} sizes again ({sizes_said(sizes)})"
                + (f", {kept} of them kept from the earlier sweep" if kept else ""))

    add_rounds(plan, step, sweep.record, MoreRounds(
        range(settings.repeat + 1, settings.repeat + settings.settle + 1),
        lambda: sorted(unsettled(sweep.cells(), settings.repeat)), line,
        lambda again: Progress(again, sweep.record["machine"], timed=sweep.seconds_by_cell())))


def rounds_allowed(settings: SharedSettings, default_extra: int) -> int:
    """The most rounds a cell gets: --max-repeat, else --repeat and default_extra more."""
    return settings.max_repeat or settings.repeat + default_extra


TOP_UP_EXTRA = 3


def top_up(sweep: Sweep, plan: Sequence[PlanEntry], step: SweepStep) -> None:
    """Rounds for the sizes whose cells have fewer clean runs than a comparison of two
    sweeps needs (too few for any interval, they could never be told apart from another
    sweep), one round at a time, up to the rounds allowed or the time limit. A sweep asked
    for fewer rounds than that (--repeat 1 for a single pass) is not topped up."""
    settings = sweep.settings
    fewest = intervals.smallest_sample_count()
    if settings.repeat < fewest:
        return
    last = max([settings.repeat + settings.settle] + [r["round"] for r in sweep.runs])

    def short() -> List[Tuple[str, int]]:
        return sorted({(mode, size) for (mode, size, _), c in sweep.cells().items()
                       if c["clean"] < fewest})

    def line(round_no: int, sizes: List[Tuple[str, int]], kept: int) -> str:
        return (f"topping up, round {round_no}: {len(sizes)} sizes have cells with fewer than "
                f"{fewest} clean runs ({sizes_said(sizes)})")

    def out_of_time(sizes: List[Tuple[str, int]]) -> str:
        return (f"time limit of {settings.max_minutes:g} minutes reached: {len(sizes)} sizes "
                f"keep fewer than {fewest} clean runs")

    add_rounds(plan, step, sweep.record, MoreRounds(
        range(last + 1, rounds_allowed(settings, TOP_UP_EXTRA) + 1), short, line,
        lambda again: Progress(again, sweep.record["machine"], timed=sweep.seconds_by_cell()),
        settings.max_minutes, sweep.clock, out_of_time))


def finish(sweep: Sweep, plan: Sequence[PlanEntry], runner: Runner) -> List[str]:
    """The end of the sweep: what it made, the warnings and the summary, the files marked
    complete; returns the lines said of the runs, for the report."""
    made = made_line(sweep, len(plan), runner.sentinel_seconds)
    say(made)
    zero_warnings(sweep.runs, sweep.catalogue)
    lines = summarise(sweep.cells(), sweep.runs, sweep.settings.unstable_ratio)
    sweep.end("complete")
    say(f"wrote {sweep.files.csv} and {sweep.files.json}")
    return [made] + lines


def budget_text(settings: SharedSettings) -> str:
    """The rounds and the time limit of a sweep, as its report says them."""
    rounds = f"{settings.repeat} rounds"
    if settings.settle:
        rounds += f", up to {settings.settle} more for unstable or disturbed sizes"
    limit = (f"no topping up after {settings.max_minutes:g} minutes" if settings.max_minutes
             else "no time limit")
    return f"{rounds}; topping up to {rounds_allowed(settings, TOP_UP_EXTRA)} rounds a cell; {limit}"


def write_report(sweep: Sweep, run_lines: Sequence[str]) -> None:
    settings = sweep.settings
    page = report.sweep_page(sweep.record, settings.out, sweep.files.csv, settings.modes,
                             sweep.rows(), run_lines, budget_text(settings),
                             settings.charts)
    say(f"wrote {report.write_report(settings.out, page)}")


def draw(sweep: Sweep) -> None:
    written = sweep_charts.draw_charts(sweep.files.directory, sweep.rows(),
                                       sweep.record["machine"], tool=tool_name(),
                                       **sweep_charts.chart_facts(sweep.record))
    if written:
        say(f"wrote {', '.join(written)}")


def run_sweep(settings: SweepSettings, argv: Sequence[str]) -> int:
    binary = find_binary(settings.bin)
    prefix = command_prefix(settings)
    leave_cpus([prefix.cpu])
    if settings.charts and shutil.which("gnuplot") is None:
        warn(f"gnuplot not found: the sweep writes results.csv and run.json but cannot draw "
             f"the charts ({GNUPLOT_INSTALL})")
    plan = plan_runs(settings.sizes, settings.modes, settings.repeat, settings.slow_limit)
    check_memory(plan)
    catalogue = learn_catalogue(binary)
    files = open_sweep_directory(settings.out)
    runner = Runner(binary, catalogue, settings, prefix)
    record = new_record(settings, argv, binary, catalogue, prefix, len(plan))
    sweep = start_sweep(settings, record, files, catalogue, plan)
    # From here on the directory holds this sweep: the files of an earlier one are replaced
    # before the first run, and then after every run.
    remove_old_charts(settings.out)
    sweep.write()
    say(describe_plan(settings.sizes, settings.modes, settings.repeat)
        + (" (with a sentinel run beside each)" if settings.use_sentinel else ""))
    step = SweepStep(sweep, runner)
    beside = (expected_seconds(SENTINEL_ENTRY, lookups_per_pass=sentinel.SENTINEL_LOOKUPS)
              if settings.use_sentinel else 0.0)
    try:
        execute_plan(plan, step, Progress(plan, record["machine"], beside))
        settle(sweep, plan, step)
        top_up(sweep, plan, step)
    except BaseException as e:
        note_failure(sweep, e, record["planned_runs"])
        raise
    run_lines = finish(sweep, plan, runner)
    if settings.charts:
        draw(sweep)
    write_report(sweep, run_lines)
    return EXIT_OK


def cmd_sweep(argv: Sequence[str]) -> int:
    return run_sweep(parse_sweep(argv), argv)
