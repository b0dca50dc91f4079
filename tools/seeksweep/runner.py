"""The timed runs of a sweep: seekbench run for one entry of the plan under the sweep's
pinning and layout, alone or beside the runs of other binaries on CPUs of their own, each
followed by a sentinel run; what the kernel counted of each (its CPU share, its switches and
migrations, the steal time of its CPU), and the record of each run as run.json holds it."""

import os
import shlex
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Generator, List, Optional, Sequence, Tuple

from . import seekbench, sentinel
from .children import Finished, Planned
from .disturbance import MIN_CPU_SHARE
from .pinning import PAD_SPAN, PAD_STEP, PAD_VAR, Prefix, environment, pad_length
from .plan import PlanEntry, plan_entry, run_timeout
from .runs import Run
from .supervisor import steal_ticks
from .seekbench import Method
from .settings import SharedSettings

CLOCK_TICKS = os.sysconf("SC_CLK_TCK") if hasattr(os, "sysconf") else 100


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
    done = seekbench.run_binaries(argvs, timeout, envs)
    after = [steal_ticks(cpu) for cpu in cpus]
    return [measured_of(finished, slow, catalogue, b, a)
            for finished, slow, b, a in zip(done, slows, before, after)]


# The sentinel's run, for its time limit.
SENTINEL_ENTRY = plan_entry("cyclic", 256, 0, 1, 1)


def sentinel_score(cells: Sequence[int], catalogue: Sequence[Method]) -> Optional[float]:
    return sentinel.score({m.label: v for m, v in zip(catalogue, cells) if m.measured})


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
        extra = seekbench.seekbench_args(entry.mode, entry.tbl_size, self.settings.seed,
                                         entry.slow, entry.runs)
        return self.prefix.argv + [binary or str(self.binary)] + extra

    def shown(self, entry: PlanEntry) -> List[str]:
        return self.argv(entry, "seekbench")

    def prepare(self, entry: PlanEntry, binary: Optional[Path] = None) -> Prepared:
        """The command line and environment of entry's run (of binary, when given, in place
        of the runner's)."""
        pad = pad_length(entry.round, entry.rounds) if self.settings.vary_layout else None
        return Prepared(self.argv(entry, None if binary is None else str(binary)),
                        environment(pad), pad)

    def record(self, entry: PlanEntry, prepared: Prepared, m: Measured,
               before: Optional[float], after: Optional[float]) -> Run:
        record: Run = {"mode": entry.mode, "tbl_size": entry.tbl_size,
                       "map_size": entry.map_size, "round": entry.round,
                       "command": shlex.join(prepared.argv), "seconds": round(m.seconds, 3),
                       "cpu_share": round(m.cpu_share, 3), "cells": m.cells}
        if self.prefix.cpu is not None:
            record["cpu"] = self.prefix.cpu
        if m.voluntary is not None:
            record["voluntary_switches"] = m.voluntary
        if m.involuntary is not None:
            record["involuntary_switches"] = m.involuntary
        if m.migrations is not None:
            record["migrations"] = m.migrations
        if m.steal_seconds is not None:
            record["steal_seconds"] = round(m.steal_seconds, 2)
        if prepared.pad is not None:
            record["layout_pad"] = prepared.pad
        if self.settings.use_sentinel:
            record["sentinel_before"] = None if before is None else round(before)
            record["sentinel_after"] = None if after is None else round(after)
        return record

    def run(self, entry: PlanEntry) -> Run:
        """Runs one repetition; returns its record."""
        return run_together([(self, entry)])[0]


def sentinel_scores(jobs: Sequence[Tuple[Prefix, Path]], envs: Sequence[Dict[str, str]],
                    catalogue: Sequence[Method]) -> Tuple[List[Optional[float]], float]:
    """Runs the sentinel once for each (prefix, binary) of jobs, all at the same time (each
    pinned as its prefix says); returns their scores and the seconds they took."""
    start = time.monotonic()
    done = timed_runs([prefix.argv + [str(binary)] + sentinel.SENTINEL_ARGS
                       for prefix, binary in jobs], envs, [False] * len(jobs), catalogue,
                      run_timeout(SENTINEL_ENTRY), [prefix.cpu for prefix, _ in jobs])
    return [sentinel_score(m.cells, catalogue) for m in done], time.monotonic() - start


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
        scores, spent = sentinel_scores(
            [(jobs[n][0].prefix, jobs[n][0].sentinel_binary) for n in watched],
            [prepared[n].env for n in watched], jobs[0][0].catalogue)
        for n, score in zip(watched, scores):
            after[n] = score
            jobs[n][0].sentinel_seconds += spent / len(watched)
    for (runner, _), score in zip(jobs, after):
        runner.chain.pending = score
    made = [runner.record(entry, p, m, b, a)
            for (runner, entry), p, m, b, a in zip(jobs, prepared, measured, before, after)]
    for run in made:
        run["started"] = started  # seconds since the epoch, to set beside other logs
    return made


def measured_of(finished: Finished, slow: bool, catalogue: Sequence[Method],
                before: Optional[int], after: Optional[int]) -> Measured:
    """What the kernel and the run's row say of one finished run; before and after: the
    steal time of its CPU around it, in clock ticks."""
    usage = finished.usage
    seconds = finished.seconds
    share = 1.0
    if usage is not None and seconds > 0:
        share = min(1.0, (usage.ru_utime + usage.ru_stime) / seconds)
    return Measured(
        seekbench.parse_row(finished.stdout, slow, catalogue), seconds, share,
        None if usage is None else usage.ru_nvcsw, None if usage is None else usage.ru_nivcsw,
        None if after is None or before is None else max(0, after - before) / CLOCK_TICKS,
        finished.migrations)


Job = Tuple[Runner, PlanEntry, Optional[Path]]


def shares_cpu(cpu: Optional[int]) -> bool:
    """Whether a run pinned to cpu (None: not pinned) may run on a CPU of this process."""
    if cpu is None:
        return True
    return not hasattr(os, "sched_getaffinity") or cpu in os.sched_getaffinity(0)


def run_one_group(group: Sequence[Job]) -> List[Run]:
    """run_together of a group's jobs, each with its own binary."""
    kept = [runner.binary for runner, _, _ in group]
    try:
        for runner, _, binary in group:
            if binary is not None:
                runner.binary = binary
        return run_together([(runner, entry) for runner, entry, _ in group])
    finally:
        for (runner, _, _), binary in zip(group, kept):
            runner.binary = binary


def run_in_turn(groups: Sequence[Sequence[Job]]) -> Generator[List[Run], None, None]:
    """Runs the jobs of each group at the same time (each runner pinned to a CPU of its own,
    each job's binary in place of its runner's when given), the groups one after another,
    each started by the supervisor the moment the one before has ended; yields each group's
    records as it ends, so that the tool's work on them goes on while the next group runs.
    Each run's steal time is read by the supervisor over the run itself. The groups are run
    by run_together, one by one, when a runner runs a sentinel after every run, or when a
    run may share a CPU with this process (not pinned, or pinned to one this process may
    run on): the work on a run would then take the CPU from the next one."""
    if any(runner.settings.use_sentinel or shares_cpu(runner.prefix.cpu)
           for group in groups for runner, _, _ in group):
        for group in groups:
            yield run_one_group(group)
        return
    prepared = [[runner.prepare(entry, binary) for runner, entry, binary in group]
                for group in groups]
    timeout = max(run_timeout(entry, runner.settings.run_timeout)
                  for group in groups for runner, entry, _ in group)
    planned = [[Planned(p.argv, p.env, runner.prefix.cpu) for p, (runner, _, _) in zip(ps, group)]
             for ps, group in zip(prepared, groups)]
    series = seekbench.run_series(planned, timeout)
    try:
        for group, ps, done in zip(groups, prepared, series):
            made = []
            for (runner, entry, _), p, finished in zip(group, ps, done):
                m = measured_of(finished, entry.slow, runner.catalogue, 0,
                                finished.steal_ticks)
                made.append(runner.record(entry, p, m, None, None))
            started = min((f.started_at for f in done if f.started_at is not None),
                          default=time.time())
            for run in made:
                run["started"] = round(started, 2)  # seconds since the epoch
            yield made
    finally:
        series.close()
