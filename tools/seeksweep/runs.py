"""Running seekbench: the method catalogue learnt from the binary, the command line of one
run, the row of cells it prints, the plan of a sweep and its progress lines."""

import math
import os
import re
import shlex
import shutil
import subprocess
import time
from collections import namedtuple
from pathlib import Path

from .util import SweepError, fmt_bytes, fmt_seconds, read_text, run_child, say

REPO_ROOT = Path(__file__).resolve().parent.parent.parent
DEFAULT_BIN = REPO_ROOT / "build" / "seekbench"

FLAG_RAND, FLAG_VERBOSE, FLAG_TABLE, FLAG_NOSTAT, FLAG_NOSLOW = 1, 2, 4, 8, 16
MODES = ("cyclic", "random")
MAX_TBL_SIZE = 1 << 30  # the largest -t that seekbench accepts
RECORD_BYTES = 32
# Memory a run needs per record: the 32-byte record, the three indexes over it and allocator
# overhead (a run at 2^22 records peaks at about 165 bytes per record); the lookup map adds
# 4 bytes per entry.
BYTES_PER_RECORD = 150

# One entry of seekbench's method catalogue. Placeholders (measured False) always report 0
# and are left out of the CSV and the charts; slow entries close the row and are left out
# when NOSLOW is set.
Method = namedtuple("Method", "label measured slow")


def find_binary(arg):
    """The seekbench that --bin names; without it, that of the source tree's build/, else
    (when the tool runs installed) the one on PATH."""
    path = arg if arg is not None else DEFAULT_BIN
    if arg is None and not path.exists() and shutil.which("seekbench"):
        path = Path(shutil.which("seekbench"))
    if path.is_dir():
        path = path / "seekbench"
    path = path.resolve()
    if not path.exists():
        hint = ("" if arg is not None else
                "; build it with 'cmake -S . -B build && cmake --build build' or name it with "
                "--bin PATH")
        raise SweepError(f"no seekbench binary at {path}{hint}")
    if not path.is_file() or not os.access(path, os.X_OK):
        raise SweepError(f"{path} is not an executable file")
    return path


def run_binary(argv, timeout=None, env=None):
    """Runs argv to its end (in the environment env, or this one); returns its standard
    output and the seconds it took, or raises SweepError with its status and what it printed
    when it fails."""
    start = time.monotonic()
    try:
        returncode, stdout, stderr = run_child(argv, timeout=timeout, env=env)
    except OSError as e:
        raise SweepError(f"cannot run {shlex.join(argv)}: {e.strerror or e}") from None
    except subprocess.TimeoutExpired:
        raise SweepError(f"{shlex.join(argv)} did not end within {timeout} s") from None
    seconds = time.monotonic() - start
    if returncode != 0:
        if returncode < 0:
            status = f"was killed by signal {-returncode}"
            if -returncode == 9:
                status += " (out of memory?)"
        else:
            status = f"failed with exit status {returncode}"
            if returncode == 1:
                status += " (a command-line fault)"
            elif returncode == 2:
                status += " (out of memory)"
            elif returncode == 3:
                status += " (its output could not be written)"
        text = stderr.strip() or stdout.strip()
        if len(text) > 2000:
            text = text[:2000] + "..."
        where = "its standard error" if stderr.strip() else "its output"
        raise SweepError(f"{shlex.join(argv)} {status}"
                         + (f"; {where}:\n{text}" if text else "; it printed nothing"))
    return stdout, seconds


# ----------------------------------------------------------------------------------------
# The method catalogue


TRIAL_LINE = re.compile(r"td=[0-9]+ \([0-9]+\) sum=[0-9a-f]+")
REPORT_LINE = re.compile(r"(\S+): ([0-9]+) ps")


def report_methods(stdout, argv):
    """(label, measured) for each report line of a VERBOSE run without TABLE, in order. A
    measured method prints its trial lines before its report line, a placeholder none. (The
    figure alone cannot tell them apart: a measured method reports 0 when one lookup takes
    less than a tick of the clock.)"""
    methods = []
    trials = 0
    for line in stdout.splitlines():
        if TRIAL_LINE.fullmatch(line):
            trials += 1
        elif (m := REPORT_LINE.fullmatch(line)):
            methods.append((m.group(1), trials > 0))
            trials = 0
        elif not line.startswith("Param:"):
            raise SweepError(f"{shlex.join(argv)} printed a line that is neither a trial nor "
                             f"a method's report: {line[:200]!r}")
    if not methods:
        raise SweepError(f"{shlex.join(argv)} reported no methods")
    return methods


def learn_catalogue(binary):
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


def measured_labels(catalogue):
    return [m.label for m in catalogue if m.measured]


# ----------------------------------------------------------------------------------------
# One run


def map_size_of(tbl_size, mode):
    """The lookup map seekbench builds when -m is not given."""
    return 8 * tbl_size if mode == "random" else tbl_size


def lookups_per_trial(map_size):
    """runs x map_size, with runs at seekbench's default of 1048576 / map_size (at least 1)."""
    runs = 1048576 // map_size if map_size <= 1048576 else 1
    return runs * map_size


def seekbench_args(mode, tbl_size, seed, slow):
    flags = FLAG_TABLE | FLAG_NOSTAT
    if mode == "random":
        flags |= FLAG_RAND
    if not slow:
        flags |= FLAG_NOSLOW
    args = ["-f", str(flags)]
    if mode == "random":
        args += ["-s", str(seed)]
    return args + ["-t", str(tbl_size)]


def parse_row(stdout, slow, catalogue):
    """The cells of one TABLE+NOSTAT row, checked against the catalogue."""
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
            f"row: {lines[0].strip()}")
    values = [int(c) for c in cells]
    for method, value in zip(entries, values):
        if not method.measured and value != 0:
            raise SweepError(
                f"seekbench's row does not follow its catalogue: the cell of {method.label}, "
                f"which always reports 0, is {value}\nrow: {lines[0].strip()}")
    return values


def run_seekbench(argv, slow, catalogue):
    stdout, seconds = run_binary(argv)
    return parse_row(stdout, slow, catalogue), seconds


# ----------------------------------------------------------------------------------------
# The plan of a sweep


def plan_runs(args):
    # Size by size, the modes side by side, and every round over the whole sweep: noise from
    # the rest of the machine is then spread over all cells rather than bunched in a few.
    plan = []
    for round_no in range(1, args.repeat + 1):
        for size in args.sizes:
            for mode in args.modes:
                plan.append({"mode": mode, "tbl_size": size,
                             "map_size": map_size_of(size, mode),
                             "slow": size <= args.slow_limit,
                             "round": round_no, "rounds": args.repeat})
    return plan


class Progress:
    """One line per run on standard error: what runs, the last run's time, the time left.

    A run repeated from an earlier round is expected to take as long as it did then. Other
    runs are scaled from the latest run most like them (same mode and the same methods, else
    the same methods, else the same mode) by their work: lookups per trial times log2 of the
    table size, plus a term linear in the size for runs with the linear searches. It leaves
    out cache misses, so it runs low at large sizes; it improves as the sweep goes on.
    """

    def __init__(self, plan):
        self.plan = plan
        self.seconds = {}  # plan index -> seconds

    @staticmethod
    def work(entry):
        lookups = lookups_per_trial(entry["map_size"])
        size = entry["tbl_size"]
        return lookups * (math.log2(size + 1) + 2 + (size / 48 if entry["slow"] else 0))

    def predict(self, j):
        entry = self.plan[j]
        same = [s for i, s in self.seconds.items()
                if self.plan[i]["mode"] == entry["mode"]
                and self.plan[i]["tbl_size"] == entry["tbl_size"]]
        if same:
            return sum(same) / len(same)
        done = sorted(self.seconds)
        for matches in (lambda p: p["mode"] == entry["mode"] and p["slow"] == entry["slow"],
                        lambda p: p["slow"] == entry["slow"],
                        lambda p: p["mode"] == entry["mode"],
                        lambda p: True):
            refs = [i for i in done if matches(self.plan[i])]
            if refs:
                ref = refs[-1]
                return self.seconds[ref] * self.work(entry) / self.work(self.plan[ref])
        return None

    def starting(self, j, argv_shown):
        entry = self.plan[j]
        what = f"{entry['mode']} tbl_size={entry['tbl_size']}"
        if entry["rounds"] > 1:
            what += f" round {entry['round']}/{entry['rounds']}"
        last = f"last run {fmt_seconds(self.seconds[j - 1])}" if j else "first run"
        guesses = [self.predict(i) for i in range(j, len(self.plan))]
        left = ("time left unknown" if None in guesses
                else f"about {fmt_seconds(sum(guesses))} left")
        say(f"[{j + 1}/{len(self.plan)}] {what}: {shlex.join(argv_shown)} | {last} | {left}")

    def finished(self, j, seconds):
        self.seconds[j] = seconds



def check_memory(plan):
    meminfo = read_text("/proc/meminfo") or ""
    m = re.search(r"^MemAvailable:\s*(\d+) kB", meminfo, re.M)
    if not m:
        return
    available = int(m.group(1)) * 1024
    too_big = sorted({(p["mode"], p["tbl_size"], p["tbl_size"] * BYTES_PER_RECORD
                       + p["map_size"] * 4) for p in plan
                      if p["tbl_size"] * BYTES_PER_RECORD + p["map_size"] * 4 > available})
    if too_big:
        lines = "\n".join(f"  {mode} tbl_size={size}: about {fmt_bytes(need)}"
                          for mode, size, need in too_big)
        raise SweepError(f"these runs need more memory than the {fmt_bytes(available)} "
                         f"available; leave their sizes out of --sizes:\n{lines}")
