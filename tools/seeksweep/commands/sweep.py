"""The sweep of one binary: its settings, the runs of its plan, each beside a sentinel, the
settling rounds and the topping up, the summary, the report and the charts.

Its pieces below it: binary_sweep (the record and its files, the directory opened and the
record begun before the first run) and sweep_summary (what the sweep says as it goes and at its
end); here SweepStep makes and records each run for the loops of execution."""

import shutil
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

from .. import intervals, report, sentinel, sweep_charts
from ..binary_sweep import Sweep, new_record, open_sweep_directory, remove_old_charts, start_sweep
from ..cells import unsettled
from ..execution import MoreRounds, add_rounds, end_early, execute_plan
from ..gnuplot import GNUPLOT_INSTALL
from ..messages import EXIT_OK, say, warn
from ..pinning import command_prefix, leave_cpus
from ..plan import PlanEntry, check_memory, describe_plan, expected_seconds, plan_runs
from ..progress import Progress
from ..runner import SENTINEL_ENTRY, Runner
from ..seekbench import learn_catalogue
from ..settings import SharedSettings, option, parse
from ..source_or_install import default_binary_text, find_binary, tool_name
from ..sweep_summary import made_line, report_run, summarise, zero_warnings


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
