"""A sweep of one binary under way: its record (the runs made, those kept from an earlier
sweep among them), its files rewritten after every run, and the figures of its cells from the
runs so far; the directory made and the record begun before the first run."""

import shlex
import sys
import time
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Set, Tuple

from . import machine as machine_mod, resume
from .cells import Cells, cell_figures, results_of
from .disturbance import mark_disturbed
from .execution import mark_end
from .files import check_writable, lock_directory, make_directory, written_through
from .messages import SweepError, now_iso
from .pinning import Prefix
from .plan import PlanEntry
from .results import SweepFiles
from .runner import runner_record
from .runs import Record, Row, Run
from .seekbench import Method
from .settings import SharedSettings, record_of
from .value_bounds import MODES

Key = Tuple[str, int, int]  # (mode, tbl_size, round)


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
