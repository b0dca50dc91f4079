"""Repetitions of a sweep: every cell measured in several seekbench processes, each beside a
sentinel run that tells whether the machine was in its slow state, under a chosen layout;
and the figures of a cell drawn from its repetitions.

A repetition is one seekbench process for one (mode, table size); it gives one figure for
every method of the catalogue. The figure of a cell (mode, table size, method) is the
median of its repetitions, left out those run while the machine was disturbed.
"""

import os
import resource
import shlex
import shutil
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from . import runs, sentinel, stats
from .plan import PlanEntry, plan_entry, run_timeout
from .runs import Method
from .settings import SharedSettings
from .util import SweepError, warn

# The fewest clean repetitions a cell's figure is drawn from when others are disturbed;
# with fewer, every repetition counts and the cell is marked.
MIN_CLEAN = 3
# A process that had the CPU for less than this share of its wall time was shared with
# other work on the same CPU (alone it has 0.97 to 1.0; beside one other busy process on
# its CPU, 0.5). Runs shorter than MIN_JUDGED_SECONDS are not judged so: starting a process
# (loading it, faulting its pages in) waits as well, and weighs more the shorter the run.
MIN_CPU_SHARE = 0.8
MIN_JUDGED_SECONDS = 0.2
# The environment variable whose length moves the stack between repetitions.
PAD_VAR = "SEEKBENCH_SWEEP_PAD"
PAD_STEP = 16
PAD_SPAN = 4096

Run = Dict[str, Any]  # a run as run.json records it
Cells = Dict[Tuple[str, int, str], Dict[str, Any]]  # (mode, tbl_size, method) -> figures


# ----------------------------------------------------------------------------------------
# Pinning and layout


def pinning_prefix(cpu: Optional[int]) -> List[str]:
    """The command prefix that pins seekbench to cpu, or [] when taskset is missing."""
    if cpu is None:
        return []
    if shutil.which("taskset") is None:
        warn(f"taskset not found; seekbench runs unpinned instead of on CPU {cpu}")
        return []
    if hasattr(os, "sched_getaffinity") and cpu not in os.sched_getaffinity(0):
        raise SweepError(f"CPU {cpu} is not one this process may run on "
                         f"({sorted(os.sched_getaffinity(0))})")
    return ["taskset", "--cpu-list", str(cpu)]


def layout_prefix(aslr_off: bool) -> List[str]:
    """The command prefix that runs seekbench with address randomisation off, or []."""
    if not aslr_off:
        return []
    setarch = shutil.which("setarch")
    if setarch is None:
        warn("setarch not found; seekbench runs with address randomisation as the system "
             "sets it")
        return []
    probe = [setarch, os.uname().machine, "-R", "true"]
    try:
        ok = os.spawnv(os.P_WAIT, setarch, probe) == 0
    except OSError:
        ok = False
    if not ok:
        warn("setarch -R does not work here; seekbench runs with address randomisation as "
             "the system sets it")
        return []
    return ["setarch", os.uname().machine, "-R"]


@dataclass(frozen=True)
class Prefix:
    """What stands before seekbench on every command line of a sweep: the pinning to a CPU
    and the layout, as far as this machine has the tools for them."""

    pin: Tuple[str, ...]
    layout: Tuple[str, ...]

    @property
    def argv(self) -> List[str]:
        return list(self.pin + self.layout)


def command_prefix(settings: SharedSettings) -> Prefix:
    return Prefix(tuple(pinning_prefix(settings.taskset_cpu)),
                  tuple(layout_prefix(settings.aslr_off)))


def pad_length(round_no: int, rounds: int) -> int:
    """The environment pad of a round when the layout varies: spread evenly over 0 ..
    PAD_SPAN bytes in steps of PAD_STEP, a different length in every round."""
    slots = PAD_SPAN // PAD_STEP
    step = max(1, slots // max(1, rounds))
    return ((round_no - 1) * step % slots) * PAD_STEP


def environment(pad: Optional[int]) -> Dict[str, str]:
    env = dict(os.environ)
    env.pop(PAD_VAR, None)
    if pad is not None:
        env[PAD_VAR] = "x" * pad
    return env


def runner_record(settings: SharedSettings, prefix: Prefix) -> Dict[str, Any]:
    """What run.json says of how the runs were made, beyond the settings: the pinning and
    the layout as they were had, and the sentinel's command and bounds."""
    return {"aslr_off": bool(prefix.layout), "pinned": bool(prefix.pin),
            "layout_prefix": list(prefix.layout),
            "layout_pad": ({"variable": PAD_VAR, "step": PAD_STEP, "span": PAD_SPAN}
                           if settings.vary_layout else None),
            "sentinel": ({"command": shlex.join(["seekbench"] + sentinel.SENTINEL_ARGS),
                          "methods": list(sentinel.SENTINEL_METHODS),
                          "slow_ratio": sentinel.SLOW_RATIO,
                          "min_cpu_share": MIN_CPU_SHARE}
                         if settings.use_sentinel else None)}


# ----------------------------------------------------------------------------------------
# One timed process


def timed_run(argv: Sequence[str], env: Dict[str, str], slow: bool,
              catalogue: Sequence[Method], timeout: float) -> Tuple[List[int], float, float]:
    """Runs seekbench once: (cells, seconds, cpu share). The CPU share is the child's user
    and system time over its wall time, from the operating system's accounting."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    stdout, _ = runs.run_binary(argv, env=env, timeout=timeout)
    seconds = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    share = min(1.0, cpu / seconds) if seconds > 0 else 1.0
    return runs.parse_row(stdout, slow, catalogue), seconds, share


# The sentinel's run, for its time limit.
SENTINEL_ENTRY = plan_entry("cyclic", 256, 0, 1, 1)


def sentinel_run(argv: Sequence[str], env: Dict[str, str],
                 catalogue: Sequence[Method]) -> Optional[float]:
    """One sentinel run of argv (the binary and its prefix): its score, or None when it
    cannot be scored."""
    cells, _, _ = timed_run(list(argv) + sentinel.SENTINEL_ARGS, env, False, catalogue,
                            run_timeout(SENTINEL_ENTRY))
    return sentinel.score({m.label: v for m, v in zip(catalogue, cells) if m.measured})


# ----------------------------------------------------------------------------------------
# Figures of the cells


def short_of_cpu(record: Run) -> bool:
    return (record.get("cpu_share", 1.0) < MIN_CPU_SHARE
            and record.get("seconds", 0) >= MIN_JUDGED_SECONDS)


def slow_both_sides(record: Run, base: Optional[float],
                    ratio: float = sentinel.SLOW_RATIO) -> bool:
    sides = [record.get(k) for k in ("sentinel_before", "sentinel_after")]
    known = [v for v in sides if v is not None]
    return bool(known) and all(sentinel.disturbed(v, base, ratio) for v in known)


def judge(done_runs: Sequence[Run], use_sentinel: bool = True,
          ratio: float = sentinel.SLOW_RATIO) -> Optional[float]:
    """Marks every run in place: 'disturbed' when the sentinel runs on both sides of it
    (the one after it alone for the first run) read slow against the sweep's best sentinel,
    or when it had too small a share of its CPU; 'disturbed_by' says which."""
    scores = [r.get("sentinel_before") for r in done_runs]
    scores += [r.get("sentinel_after") for r in done_runs]
    base = sentinel.baseline(scores) if use_sentinel else None
    for r in done_runs:
        reasons = []
        if use_sentinel and slow_both_sides(r, base, ratio):
            reasons.append("sentinel")
        if short_of_cpu(r):
            reasons.append("cpu share")
        r["disturbed"] = bool(reasons)
        r["disturbed_by"] = reasons
    return base


def cell_figures(done_runs: Sequence[Run], catalogue: Sequence[Method],
                 threshold: float = stats.UNSTABLE_RATIO) -> Cells:
    """{(mode, tbl_size, method): figures} over the runs: median, min, max, reps, spread,
    unstable, disturbed (repetitions left out), disturbed_kept (disturbed repetitions counted
    all the same, for want of MIN_CLEAN clean ones), clean and samples (those counted)."""
    grouped: Dict[Tuple[str, int], List[Run]] = {}
    for r in done_runs:
        grouped.setdefault((r["mode"], r["tbl_size"]), []).append(r)
    cells: Cells = {}
    for (mode, size), group in grouped.items():
        clean = [r for r in group if not r.get("disturbed")]
        counted = clean if len(clean) >= min(MIN_CLEAN, len(group)) else group
        left_out = len(group) - len(counted)
        for i, method in enumerate(catalogue):
            if not method.measured:
                continue
            samples = [r["cells"][i] for r in counted if i < len(r["cells"])]
            if not samples:
                continue
            s = stats.summary(samples)
            cells[(mode, size, method.label)] = {
                "median": round(s["median"]), "min": s["min"], "max": s["max"],
                "reps": s["reps"], "spread": s["spread"],
                "unstable": stats.is_unstable(samples, threshold),
                "disturbed": left_out,
                "disturbed_kept": len(counted) - len(clean) if counted is group else 0,
                "clean": len(clean),
                "samples": samples,
            }
    return cells


def unsettled(cells: Cells, repeat: int) -> Set[Tuple[str, int]]:
    """(mode, tbl_size) whose cells want another repetition: an unstable method, or fewer
    clean repetitions than asked for."""
    want = set()
    for (mode, size, _), c in cells.items():
        if c["unstable"] or c["clean"] < repeat:
            want.add((mode, size))
    return want


def describe(record: Run, base: Optional[float], ratio: float = sentinel.SLOW_RATIO) -> str:
    """A short note for the progress output on a run that looks disturbed, or ''."""
    notes = []
    if short_of_cpu(record):
        notes.append(f"had {record['cpu_share']:.0%} of its CPU")
    if base and slow_both_sides(record, base, ratio):
        shown = [f"{record[k] / base:.2f}x" for k in ("sentinel_before", "sentinel_after")
                 if record.get(k) is not None]
        notes.append(f"sentinel {' and '.join(shown)} its best")
    return "; ".join(notes)


# ----------------------------------------------------------------------------------------
# The runs


class Runner:
    """Runs the repetitions of one binary, a sentinel of the same binary beside every one,
    under the sweep's pinning and layout; returns each run's record. Making one costs
    nothing: a sweep of two binaries makes one for each, with one Prefix."""

    def __init__(self, binary: Path, catalogue: Sequence[Method], settings: SharedSettings,
                 prefix: Prefix) -> None:
        self.binary = binary
        self.catalogue = list(catalogue)
        self.settings = settings
        self.prefix = prefix
        self.sentinel_seconds = 0.0
        self.pending: Optional[float] = None  # the sentinel score taken after the last run

    def _sentinel(self, env: Dict[str, str]) -> Optional[float]:
        if not self.settings.use_sentinel:
            return None
        start = time.monotonic()
        score = sentinel_run(self.prefix.argv + [str(self.binary)], env, self.catalogue)
        self.sentinel_seconds += time.monotonic() - start
        return score

    def argv(self, entry: PlanEntry, binary: Optional[str] = None) -> List[str]:
        """The command line of entry's run (binary standing for the binary's path)."""
        extra = runs.seekbench_args(entry.mode, entry.tbl_size, self.settings.seed,
                                    entry.slow)
        return self.prefix.argv + [binary or str(self.binary)] + extra

    def shown(self, entry: PlanEntry) -> List[str]:
        return self.argv(entry, "seekbench")

    def run(self, entry: PlanEntry) -> Run:
        """Runs one repetition; returns its record."""
        argv = self.argv(entry)
        pad = pad_length(entry.round, entry.rounds) if self.settings.vary_layout else None
        env = environment(pad)
        # The sentinel after one run is the one before the next; the first run has none
        # before it, so that a seekbench that cannot run fails on the sweep's own command.
        before = self.pending
        values, seconds, share = timed_run(argv, env, entry.slow, self.catalogue,
                                           run_timeout(entry, self.settings.run_timeout))
        after = self._sentinel(env)
        self.pending = after
        record: Run = {"mode": entry.mode, "tbl_size": entry.tbl_size,
                       "map_size": entry.map_size, "round": entry.round,
                       "command": shlex.join(argv), "seconds": round(seconds, 3),
                       "cpu_share": round(share, 3), "cells": values}
        if pad is not None:
            record["layout_pad"] = pad
        if self.settings.use_sentinel:
            record["sentinel_before"] = None if before is None else round(before)
            record["sentinel_after"] = None if after is None else round(after)
        return record
