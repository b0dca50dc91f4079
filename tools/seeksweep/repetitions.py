"""Repetitions of a sweep: every cell measured in several seekbench processes, each beside a
sentinel run that tells whether the machine was in its slow state, under a chosen layout;
and the figures of a cell drawn from its repetitions.

A repetition is one seekbench process for one (mode, table size); it gives one figure for
every method of the catalogue. The figure of a cell (mode, table size, method) is the
median of its repetitions, left out those run while the machine was disturbed.
"""

import contextlib
import math
import os
import re
import shlex
import statistics
import shutil
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from . import runs, sentinel, stats
from .plan import PlanEntry, plan_entry, run_timeout
from .runs import Method
from .settings import SharedSettings
from .files import read_text
from .messages import SweepError, warn

# The fewest clean repetitions a cell's figure is drawn from when others are disturbed;
# with fewer, every repetition counts and the cell is marked.
MIN_CLEAN = 3
# A process that had the CPU for less than this share of its wall time was shared with
# other work on the same CPU (alone it has 0.97 to 1.0; beside one other busy process on
# its CPU, 0.5). Runs shorter than MIN_JUDGED_SECONDS are not judged so: starting a process
# (loading it, faulting its pages in) waits as well, and weighs more the shorter the run.
MIN_CPU_SHARE = 0.8
MIN_JUDGED_SECONDS = 0.2
# What the kernel says of a run beside its CPU share. A run that the scheduler took its CPU
# from, for another process, more than MAX_SWITCH_RATE times a second (and MIN_SWITCHES times
# in all) shared that CPU: alone a run is switched out a few times a second at most (2 to 3
# here, for the kernel's own threads), beside one other busy process on its CPU 125 times;
# the wake-ups of idle processes that the scheduler puts on its CPU take it 10 to 25 times a
# second, for a few microseconds each, which moves no figure.
# A run whose CPU the hypervisor took for more than MAX_STEAL_SHARE of its time (the steal
# time of /proc/stat) ran on a CPU that was not all its own either.
MAX_SWITCH_RATE = 50.0
MIN_SWITCHES = 10
MAX_STEAL_SHARE = 0.05
# A run in the slow state of a process: every method of it slower, by a like factor, than in
# the other runs of its cell by the same binary. Its state is the median over its methods of
# each figure's ratio to the median of that method's figures in those runs (a change that
# one method has in every run of a binary leaves it alone), and above SLOW_RUN_RATIO the run
# was a slow process. On a busy machine one pair of runs in five had one such run, 1.3 to
# 1.9 times as slow in every method; the sentinel, a process of its own, marked a third of
# them.
SLOW_RUN_RATIO = 1.15
MIN_RUNS_FOR_STATE = 3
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


def leave_cpus(cpus: Sequence[Optional[int]]) -> None:
    """Moves this process (and what it starts unpinned) off the CPUs its runs are pinned to,
    where other CPUs are left to it: its own wake-ups (reading a run's output, timing it)
    would otherwise take the measured run's CPU from it now and then."""
    pinned = {cpu for cpu in cpus if cpu is not None}
    if not pinned or not hasattr(os, "sched_setaffinity"):
        return
    rest = os.sched_getaffinity(0) - pinned
    if rest:
        with contextlib.suppress(OSError):
            os.sched_setaffinity(0, rest)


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
    cpu: Optional[int] = None  # the CPU pinned to, when pinned

    @property
    def argv(self) -> List[str]:
        return list(self.pin + self.layout)


def command_prefix(settings: SharedSettings, cpu: Optional[int] = None) -> Prefix:
    """The prefix of the sweep's runs: pinned to cpu, or to the settings' CPU."""
    cpu = settings.taskset_cpu if cpu is None else cpu
    pin = tuple(pinning_prefix(cpu))
    return Prefix(pin, tuple(layout_prefix(settings.aslr_off)), cpu if pin else None)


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


CLOCK_TICKS = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


def steal_ticks(cpu: Optional[int]) -> Optional[int]:
    """The steal time of one CPU so far, in clock ticks, from its line of /proc/stat (the
    eighth figure: time the hypervisor ran something else on it); None where unknown."""
    if cpu is None:
        return None
    text = read_text("/proc/stat", 1 << 20) or ""
    m = re.search(rf"^cpu{cpu} ((?:[0-9]+ ?)+)$", text, re.M)
    figures = m.group(1).split() if m else []
    return int(figures[7]) if len(figures) > 7 else None


@dataclass(frozen=True)
class Measured:
    """One timed process: its row of cells, its wall seconds, its share of the CPU (its user
    and system time over its wall time, from its own resource usage), how often the kernel
    switched it out (voluntary: it waited; involuntary: the CPU was taken for another), how
    often it moved to another CPU, and the steal time of its CPU over it; None where the
    kernel did not say."""

    cells: List[int]
    seconds: float
    cpu_share: float
    voluntary: Optional[int]
    involuntary: Optional[int]
    steal_seconds: Optional[float]
    migrations: Optional[int] = None


def timed_runs(argvs: Sequence[Sequence[str]], envs: Sequence[Dict[str, str]],
               slows: Sequence[bool], catalogue: Sequence[Method], timeout: float,
               cpus: Sequence[Optional[int]]) -> List[Measured]:
    """Runs seekbench once for every argv, all at the same time (one each on the CPUs cpus,
    when pinned), and measures each."""
    before = [steal_ticks(cpu) for cpu in cpus]
    done = runs.run_binaries(argvs, timeout, envs)
    after = [steal_ticks(cpu) for cpu in cpus]
    measured = []
    for finished, slow, b, a in zip(done, slows, before, after):
        usage = finished.usage
        seconds = finished.seconds
        share = 1.0
        if usage is not None and seconds > 0:
            share = min(1.0, (usage.ru_utime + usage.ru_stime) / seconds)
        measured.append(Measured(
            runs.parse_row(finished.stdout, slow, catalogue), seconds, share,
            None if usage is None else usage.ru_nvcsw, None if usage is None else usage.ru_nivcsw,
            None if a is None or b is None else max(0, a - b) / CLOCK_TICKS,
            finished.migrations))
    return measured


def timed_run(argv: Sequence[str], env: Dict[str, str], slow: bool,
              catalogue: Sequence[Method], timeout: float) -> Tuple[List[int], float, float]:
    """Runs seekbench once: (cells, seconds, cpu share)."""
    m = timed_runs([argv], [env], [slow], catalogue, timeout, [None])[0]
    return m.cells, m.seconds, m.cpu_share


# The sentinel's run, for its time limit.
SENTINEL_ENTRY = plan_entry("cyclic", 256, 0, 1, 1)


def sentinel_score(cells: Sequence[int], catalogue: Sequence[Method]) -> Optional[float]:
    return sentinel.score({m.label: v for m, v in zip(catalogue, cells) if m.measured})


# ----------------------------------------------------------------------------------------
# Figures of the cells


def short_of_cpu(record: Run) -> bool:
    return (record.get("cpu_share", 1.0) < MIN_CPU_SHARE
            and record.get("seconds", 0) >= MIN_JUDGED_SECONDS)


def run_states(done_runs: Sequence[Run]) -> List[Optional[float]]:
    """Each run's state: the median over its methods of its figure's ratio to the median
    figure of that method in the runs of its cell by its binary (its side, in an A/B sweep);
    1 for a run like the others, 1.5 for one half as fast again in every method. None where
    the cell has fewer than MIN_RUNS_FOR_STATE runs."""
    groups: Dict[Tuple[Any, ...], List[int]] = {}
    for n, r in enumerate(done_runs):
        groups.setdefault((r.get("side"), r["mode"], r["tbl_size"]), []).append(n)
    states: List[Optional[float]] = [None] * len(done_runs)
    for members in groups.values():
        if len(members) < MIN_RUNS_FOR_STATE:
            continue
        rows = [done_runs[n]["cells"] for n in members]
        width = min(len(row) for row in rows)
        medians = [statistics.median(row[i] for row in rows) for i in range(width)]
        for n, row in zip(members, rows):
            logs = [math.log(row[i] / medians[i]) for i in range(width)
                    if row[i] > 0 and medians[i] > 0]
            if logs:
                states[n] = math.exp(statistics.median(logs))
    return states


def switched_out(record: Run) -> bool:
    """The scheduler took the run's CPU for another process often: it shared its CPU."""
    n, seconds = record.get("involuntary_switches"), record.get("seconds", 0)
    return (isinstance(n, int) and n >= MIN_SWITCHES and seconds > 0
            and n / seconds > MAX_SWITCH_RATE)


def stolen(record: Run) -> bool:
    """The hypervisor took the run's CPU for a share of its time."""
    steal, seconds = record.get("steal_seconds"), record.get("seconds", 0)
    return (isinstance(steal, (int, float)) and seconds >= MIN_JUDGED_SECONDS
            and steal / seconds > MAX_STEAL_SHARE)


def slow_both_sides(record: Run, base: Optional[float],
                    ratio: float = sentinel.SLOW_RATIO) -> bool:
    sides = [record.get(k) for k in ("sentinel_before", "sentinel_after")]
    known = [v for v in sides if v is not None]
    return bool(known) and all(sentinel.disturbed(v, base, ratio) for v in known)


def judge(done_runs: Sequence[Run], use_sentinel: bool = True,
          ratio: float = sentinel.SLOW_RATIO, use_kernel: bool = True) -> Optional[float]:
    """Marks every run in place: 'disturbed' when its figures show it a slow process (see
    run_states), when the sentinel runs on both sides of it (the one after it alone for the
    first run) read slow against the sweep's best sentinel, and, with use_kernel, when it had
    too small a share of its CPU, when the scheduler took its CPU for others often, or when
    the hypervisor stole its CPU's time; 'disturbed_by' says which."""
    scores = [r.get("sentinel_before") for r in done_runs]
    scores += [r.get("sentinel_after") for r in done_runs]
    base = sentinel.baseline(scores) if use_sentinel else None
    states = run_states(done_runs)
    for n, r in enumerate(done_runs):
        reasons = []
        state = states[n]
        if state is not None and state > SLOW_RUN_RATIO:
            reasons.append("slow run")
        if use_sentinel and slow_both_sides(r, base, ratio):
            reasons.append("sentinel")
        if use_kernel:
            if short_of_cpu(r):
                reasons.append("cpu share")
            if switched_out(r):
                reasons.append("switches")
            if stolen(r):
                reasons.append("steal")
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
    if "slow run" in record.get("disturbed_by", []):
        notes.append("slower in every method than its cell's other runs")
    if short_of_cpu(record):
        notes.append(f"had {record['cpu_share']:.0%} of its CPU")
    if switched_out(record):
        notes.append(f"switched out {record['involuntary_switches']} times")
    if stolen(record):
        notes.append(f"{record['steal_seconds']:.2f} s of its CPU's time stolen")
    if base and slow_both_sides(record, base, ratio):
        shown = [f"{record[k] / base:.2f}x" for k in ("sentinel_before", "sentinel_after")
                 if record.get(k) is not None]
        notes.append(f"sentinel {' and '.join(shown)} its best")
    return "; ".join(notes)


# ----------------------------------------------------------------------------------------
# The runs


class SentinelChain:
    """The sentinel score taken after the last run on one CPU, which is the score before the
    next run there: the runners of a CPU share one."""

    def __init__(self) -> None:
        self.pending: Optional[float] = None


@dataclass(frozen=True)
class Prepared:
    argv: List[str]
    env: Dict[str, str]
    pad: Optional[int]


class Runner:
    """Runs the repetitions of one binary under the sweep's pinning and layout, a sentinel
    beside every one; returns each run's record. The sentinel is a run of sentinel_binary
    (the binary itself unless told), so that two binaries compared side by side are judged by
    one yardstick. Making one costs nothing: a sweep of two binaries makes one for each
    binary and CPU, with the runners of a CPU sharing a chain."""

    def __init__(self, binary: Path, catalogue: Sequence[Method], settings: SharedSettings,
                 prefix: Prefix, sentinel_binary: Optional[Path] = None,
                 chain: Optional[SentinelChain] = None) -> None:
        self.binary = binary
        self.catalogue = list(catalogue)
        self.settings = settings
        self.prefix = prefix
        self.sentinel_binary = sentinel_binary or binary
        self.chain = chain or SentinelChain()
        self.sentinel_seconds = 0.0

    def argv(self, entry: PlanEntry, binary: Optional[str] = None) -> List[str]:
        """The command line of entry's run (binary standing for the binary's path)."""
        extra = runs.seekbench_args(entry.mode, entry.tbl_size, self.settings.seed,
                                    entry.slow)
        return self.prefix.argv + [binary or str(self.binary)] + extra

    def shown(self, entry: PlanEntry) -> List[str]:
        return self.argv(entry, "seekbench")

    def prepare(self, entry: PlanEntry) -> Prepared:
        pad = pad_length(entry.round, entry.rounds) if self.settings.vary_layout else None
        return Prepared(self.argv(entry), environment(pad), pad)

    def record(self, entry: PlanEntry, prepared: Prepared, m: Measured,
               before: Optional[float], after: Optional[float]) -> Run:
        record: Run = {"mode": entry.mode, "tbl_size": entry.tbl_size,
                       "map_size": entry.map_size, "round": entry.round,
                       "command": shlex.join(prepared.argv), "seconds": round(m.seconds, 3),
                       "cpu_share": round(m.cpu_share, 3), "cells": m.cells}
        if self.prefix.cpu is not None:
            record["cpu"] = self.prefix.cpu
        for key, value in (("voluntary_switches", m.voluntary),
                           ("involuntary_switches", m.involuntary),
                           ("migrations", m.migrations),
                           ("steal_seconds", None if m.steal_seconds is None
                            else round(m.steal_seconds, 2))):
            if value is not None:
                record[key] = value
        if prepared.pad is not None:
            record["layout_pad"] = prepared.pad
        if self.settings.use_sentinel:
            record["sentinel_before"] = None if before is None else round(before)
            record["sentinel_after"] = None if after is None else round(after)
        return record

    def run(self, entry: PlanEntry) -> Run:
        """Runs one repetition; returns its record."""
        return run_together([(self, entry)])[0]


def run_together(jobs: Sequence[Tuple[Runner, PlanEntry]]) -> List[Run]:
    """Runs each job's entry with its runner, all at the same time (each runner pinned to a
    CPU of its own), then their sentinels, all at the same time; returns the runs' records.
    The sentinel after one run is the one before the next on its CPU; the first run has none
    before it, so that a seekbench that cannot run fails on the sweep's own command."""
    prepared = [runner.prepare(entry) for runner, entry in jobs]
    before = [runner.chain.pending for runner, _ in jobs]
    started = round(time.time(), 2)
    timeout = max(run_timeout(entry, runner.settings.run_timeout) for runner, entry in jobs)
    measured = timed_runs([p.argv for p in prepared], [p.env for p in prepared],
                          [entry.slow for _, entry in jobs], jobs[0][0].catalogue, timeout,
                          [runner.prefix.cpu for runner, _ in jobs])
    after: List[Optional[float]] = [None] * len(jobs)
    watched = [n for n, (runner, _) in enumerate(jobs) if runner.settings.use_sentinel]
    if watched:
        start = time.monotonic()
        done = timed_runs(
            [jobs[n][0].prefix.argv + [str(jobs[n][0].sentinel_binary)] + sentinel.SENTINEL_ARGS
             for n in watched], [prepared[n].env for n in watched], [False] * len(watched),
            jobs[0][0].catalogue, run_timeout(SENTINEL_ENTRY),
            [jobs[n][0].prefix.cpu for n in watched])
        spent = time.monotonic() - start
        for n, m in zip(watched, done):
            after[n] = sentinel_score(m.cells, jobs[n][0].catalogue)
            jobs[n][0].sentinel_seconds += spent / len(watched)
    for (runner, _), score in zip(jobs, after):
        runner.chain.pending = score
    made = [runner.record(entry, p, m, b, a)
            for (runner, entry), p, m, b, a in zip(jobs, prepared, measured, before, after)]
    for run in made:
        run["started"] = started  # seconds since the epoch, to set beside other logs
    return made
