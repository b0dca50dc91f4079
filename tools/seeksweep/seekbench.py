"""The interface to the seekbench binary: the method catalogue learnt from it, the command line
of one run, its runs to their ends, and the row of cells it prints, each checked with the
bounds of value_bounds.py."""

import re
import shlex
import subprocess
from pathlib import Path
from typing import Dict, Generator, List, NamedTuple, Optional, Sequence, Tuple

from . import children
from .children import Finished, Planned, run_children
from .messages import SweepError
from .value_bounds import cell_fault, label_fault

FLAG_RAND, FLAG_VERBOSE, FLAG_TABLE, FLAG_NOSTAT, FLAG_NOSLOW = 1, 2, 4, 8, 16
RECORD_BYTES = 32


class Method(NamedTuple):
    """One entry of seekbench's method catalogue. Placeholders (measured False) always report
    0 and are left out of the CSV and the charts; slow entries close the row and are left
    out when NOSLOW is set."""

    label: str
    measured: bool
    slow: bool


def failure_of(argv: Sequence[str], returncode: int, stdout: str, stderr: str) -> str:
    """What a failed run of argv says of itself."""
    if returncode < 0:
        status = f"was killed by signal {-returncode}"
        if -returncode == 9:
            status += " (out of memory?)"
    else:
        status = f"failed with exit status {returncode}"
        status += {1: " (a command-line fault)", 2: " (out of memory)",
                   3: " (its output could not be written)"}.get(returncode, "")
    text = stderr.strip() or stdout.strip()
    if len(text) > 2000:
        text = text[:2000] + "..."
    where = "its standard error" if stderr.strip() else "its output"
    return (f"{shlex.join(argv)} {status}"
            + (f"; {where}:\n{text}" if text else "; it printed nothing"))


def run_binaries(argvs: Sequence[Sequence[str]], timeout: Optional[float] = None,
                 envs: Optional[Sequence[Optional[Dict[str, str]]]] = None) -> List[Finished]:
    """Runs every argv at the same time to its end (each in the environment envs[i], or this
    one); returns how each ended, or raises SweepError with the status and what it printed
    of the first that fails, prints too much, or takes longer than timeout seconds."""
    try:
        done = run_children(argvs, timeout=timeout, envs=envs, to_files=True)
    except OSError as e:
        raise SweepError(f"cannot run {shlex.join(argvs[0])}: {e.strerror or e}") from None
    except subprocess.TimeoutExpired:
        shown = " and ".join(shlex.join(a) for a in argvs)
        raise SweepError(f"{shown} did not end within {timeout:g} s, and was ended (its "
                         "time limit; --run-timeout SECONDS sets another)") from None
    for argv, finished in zip(argvs, done):
        if finished.returncode != 0:
            raise SweepError(failure_of(argv, finished.returncode, finished.stdout,
                                        finished.stderr))
    return done


def run_series(groups: Sequence[Sequence[Planned]],
               timeout: Optional[float] = None) -> Generator[List[Finished], None, None]:
    """Runs the groups one after another, the binaries of a group at the same time (see
    children.run_series), and yields how each group's runs ended, or raises SweepError as
    run_binaries does."""
    series = children.run_series(groups, timeout)
    try:
        for group in groups:
            try:
                done = next(series)
            except StopIteration:
                return
            except OSError as e:
                raise SweepError(f"cannot run {shlex.join(group[0].argv)}: "
                                 f"{e.strerror or e}") from None
            except subprocess.TimeoutExpired:
                shown = " and ".join(shlex.join(one.argv) for one in group)
                raise SweepError(f"{shown} did not end within {timeout:g} s, and was ended "
                                 "(its time limit; --run-timeout SECONDS sets another)") from None
            for one, finished in zip(group, done):
                if finished.returncode != 0:
                    raise SweepError(failure_of(one.argv, finished.returncode,
                                                finished.stdout, finished.stderr))
            yield done
    finally:
        series.close()


def run_binary(argv: Sequence[str], timeout: Optional[float] = None,
               env: Optional[Dict[str, str]] = None) -> Tuple[str, float]:
    """Runs argv to its end (in the environment env, or this one); returns its standard
    output and the seconds it took, or raises SweepError as run_binaries does."""
    done = run_binaries([argv], timeout, [env])[0]
    return done.stdout, done.seconds


# ----------------------------------------------------------------------------------------
# The method catalogue


TRIAL_LINE = re.compile(r"td=[0-9]+ \([0-9]+\) sum=[0-9a-f]+")
REPORT_LINE = re.compile(r"(.+): ([0-9]+) ps")


def report_methods(stdout: str, argv: Sequence[str]) -> List[Tuple[str, bool]]:
    """(label, measured) for each report line of a VERBOSE run without TABLE, in order. A
    measured method prints its trial lines before its report line, a placeholder none. (The
    figure alone cannot tell them apart: a measured method reports 0 when one lookup takes
    less than a tick of the clock.) A label is one the readers of the sweep's files take."""
    methods = []
    trials = 0
    for line in stdout.splitlines():
        if TRIAL_LINE.fullmatch(line):
            trials += 1
        elif (m := REPORT_LINE.fullmatch(line)):
            fault = label_fault(m.group(1))
            if fault or " " in m.group(1):
                raise SweepError(f"{shlex.join(argv)} reported a method whose label "
                                 f"{fault or f'{m.group(1)[:100]!r} holds a blank'}")
            methods.append((m.group(1), trials > 0))
            trials = 0
        elif not line.startswith("Param:"):
            raise SweepError(f"{shlex.join(argv)} printed a line that is neither a trial nor "
                             f"a method's report: {line[:200]!r}")
    if not methods:
        raise SweepError(f"{shlex.join(argv)} reported no methods")
    return methods


def learn_catalogue(binary: Path) -> List[Method]:
    """seekbench's catalogue from two short runs of the binary on a one-record table, with
    VERBOSE and NOSTAT: every method in order, and those still there when NOSLOW is set."""
    reports = []
    for extra in (0, FLAG_NOSLOW):
        argv = [str(binary), "-t", "1", "-r", "1",
                "-f", str(FLAG_VERBOSE | FLAG_NOSTAT | extra)]
        stdout, _ = run_binary(argv, timeout=60)
        reports.append(report_methods(stdout, argv))
    full, fast = reports
    if full[:len(fast)] != fast:
        raise SweepError(f"{binary}: the methods reported with NOSLOW set "
                         f"({', '.join(label for label, _ in fast)}) are not the first of "
                         f"those reported without it ({', '.join(label for label, _ in full)})")
    labels = [label for label, _ in full]
    if len(set(labels)) != len(labels):
        raise SweepError(f"{binary} reports a method twice: {', '.join(labels)}")
    return [Method(label, measured, i >= len(fast))
            for i, (label, measured) in enumerate(full)]


# ----------------------------------------------------------------------------------------
# One run


def map_size_of(tbl_size: int, mode: str) -> int:
    """The lookup map seekbench builds when -m is not given."""
    return 8 * tbl_size if mode == "random" else tbl_size


def lookups_per_trial(map_size: int) -> int:
    """runs x map_size, with runs at seekbench's default of 1048576 / map_size (at least 1)."""
    runs = 1048576 // map_size if map_size <= 1048576 else 1
    return runs * map_size


def seekbench_args(mode: str, tbl_size: int, seed: int, slow: bool,
                   runs: int = 0) -> List[str]:
    """The options of one run: TABLE and NOSTAT, RAND and the seed for a random map, NOSLOW
    unless slow, and -r runs when runs is not 0 (seekbench's own default)."""
    flags = FLAG_TABLE | FLAG_NOSTAT
    if mode == "random":
        flags |= FLAG_RAND
    if not slow:
        flags |= FLAG_NOSLOW
    args = ["-f", str(flags)]
    if mode == "random":
        args += ["-s", str(seed)]
    if runs:
        args += ["-r", str(runs)]
    return args + ["-t", str(tbl_size)]


def parse_row(stdout: str, slow: bool, catalogue: Sequence[Method]) -> List[int]:
    """The cells of one TABLE+NOSTAT row, checked against the catalogue: one per entry
    (without the slow ones unless slow), each a 64-bit figure, 0 for the placeholders."""
    entries = [m for m in catalogue if slow or not m.slow]
    lines = stdout.splitlines()
    shown = stdout if len(stdout) <= 400 else stdout[:400] + "..."
    if len(lines) != 1:
        raise SweepError(f"seekbench printed {len(lines)} lines where one row of cells was "
                         f"expected:\n{shown}")
    cells = lines[0].split()
    if not all(re.fullmatch(r"[0-9]+", c) for c in cells):
        raise SweepError(f"seekbench printed a row that is not all numbers:\n{shown}")
    if len(cells) != len(entries):
        raise SweepError(
            f"seekbench printed a row of {len(cells)} cells; its catalogue has {len(entries)}"
            f"{'' if slow else ' with NOSLOW'} "
            f"({', '.join(m.label for m in entries)})\n"
            f"row: {shown.strip()}")
    for method, cell in zip(entries, cells):
        fault = cell_fault(cell)
        if fault:
            raise SweepError(f"seekbench's row has a cell that no run of it prints: the "
                             f"{fault}, for {method.label}")
    values = [int(c) for c in cells]
    for method, value in zip(entries, values):
        if not method.measured and value != 0:
            raise SweepError(
                f"seekbench's row does not follow its catalogue: the cell of {method.label}, "
                f"which always reports 0, is {value}\nrow: {shown.strip()}")
    return values
