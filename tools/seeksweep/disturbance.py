"""Which runs were disturbed: a run slower in every method than the other runs of its cell
(a slow process), a run with slow sentinels on both sides of it, and what the kernel counted
of it (too small a share of its CPU, its CPU taken for other processes often, its CPU's time
stolen by the hypervisor); each run marked in place, and the notes and counts of them."""

import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import sentinel
from .stats import sorted_median
from .runs import CPU_SHARE, MARKS, SENTINEL, SLOW_RUN, STEAL, SWITCHES, Run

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
# the other runs of its cell by the same binary. Its slowness is the median over its methods of
# each figure's ratio to the median of that method's figures in those runs (a change that
# one method has in every run of a binary leaves it alone), and above SLOW_RUN_RATIO the run
# was a slow process. On a busy machine one pair of runs in five had one such run, 1.3 to
# 1.9 times as slow in every method; the sentinel, a process of its own, marked a third of
# them.
SLOW_RUN_RATIO = 1.15
MIN_RUNS_FOR_SLOWNESS = 3


def short_of_cpu(record: Run) -> bool:
    return (record.get("cpu_share", 1.0) < MIN_CPU_SHARE
            and record.get("seconds", 0) >= MIN_JUDGED_SECONDS)


def run_slowness(done_runs: Sequence[Run]) -> List[Optional[float]]:
    """Each run's slowness: the median over its methods of its figure's ratio to the median
    figure of that method in the runs of its cell by its binary (its side, in an A/B sweep);
    1 for a run like the others, 1.5 for one half as fast again in every method. None where
    the cell has fewer than MIN_RUNS_FOR_SLOWNESS runs."""
    groups: Dict[Tuple[Any, ...], List[int]] = {}
    for n, r in enumerate(done_runs):
        groups.setdefault((r.get("side"), r["mode"], r["tbl_size"]), []).append(n)
    slowness: List[Optional[float]] = [None] * len(done_runs)
    log, exp = math.log, math.exp
    for members in groups.values():
        if len(members) < MIN_RUNS_FOR_SLOWNESS:
            continue
        rows = [done_runs[n]["cells"] for n in members]
        # zip stops at the shortest row: the methods every run of the cell has.
        medians = [sorted_median(sorted(column)) for column in zip(*rows)]
        kept = [i for i, m in enumerate(medians) if m > 0]
        for n, row in zip(members, rows):
            logs = sorted([log(row[i] / medians[i]) for i in kept if row[i] > 0])
            if logs:
                slowness[n] = exp(sorted_median(logs))
    return slowness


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
    sides = [record.get("sentinel_before"), record.get("sentinel_after")]
    known = [v for v in sides if v is not None]
    return bool(known) and all(sentinel.disturbed(v, base, ratio) for v in known)


def mark_disturbed(done_runs: Sequence[Run], use_sentinel: bool = True,
                   ratio: float = sentinel.SLOW_RATIO, use_kernel: bool = True,
                   scores_from: Optional[Sequence[Run]] = None) -> Optional[float]:
    """Marks every run in place: 'disturbed' when its figures show it a slow process (see
    run_slowness), when the sentinel runs on both sides of it (the one after it alone for the
    first run) read slow against the sweep's best sentinel, and, with use_kernel, when it had
    too small a share of its CPU, when the scheduler took its CPU for others often, or when
    the hypervisor stole its CPU's time; 'disturbed_by' says which. The sentinel's best is
    taken from the runs scores_from (done_runs unless given: a sweep that marks the runs of
    one cell again judges them against the best of all its runs)."""
    scored = done_runs if scores_from is None else scores_from
    scores = [r.get("sentinel_before") for r in scored]
    scores += [r.get("sentinel_after") for r in scored]
    base = sentinel.baseline(scores) if use_sentinel else None
    slowness = run_slowness(done_runs)
    for n, r in enumerate(done_runs):
        reasons = []
        slow = slowness[n]
        if slow is not None and slow > SLOW_RUN_RATIO:
            reasons.append(SLOW_RUN)
        if use_sentinel and slow_both_sides(r, base, ratio):
            reasons.append(SENTINEL)
        if use_kernel:
            if short_of_cpu(r):
                reasons.append(CPU_SHARE)
            if switched_out(r):
                reasons.append(SWITCHES)
            if stolen(r):
                reasons.append(STEAL)
        r["disturbed"] = bool(reasons)
        r["disturbed_by"] = reasons
    return base


def disturbance_note(record: Run, base: Optional[float], ratio: float = sentinel.SLOW_RATIO) -> str:
    """A short note for the progress output on a run that looks disturbed, or ''."""
    notes = []
    if SLOW_RUN in record.get("disturbed_by", []):
        notes.append("slower in every method than its cell's other runs")
    if short_of_cpu(record):
        notes.append(f"had {record['cpu_share']:.0%} of its CPU")
    if switched_out(record):
        notes.append(f"switched out {record['involuntary_switches']} times")
    if stolen(record):
        notes.append(f"{record['steal_seconds']:.2f} s of its CPU's time stolen")
    if base and slow_both_sides(record, base, ratio):
        shown = [f"{v / base:.2f}x" for v in (record.get("sentinel_before"),
                                               record.get("sentinel_after")) if v is not None]
        notes.append(f"sentinel {' and '.join(shown)} its best")
    return "; ".join(notes)


def disturbed_line(done_runs: Sequence[Run]) -> str:
    """How many runs were judged disturbed, and by which signals (a run may show several)."""
    marked = [r for r in done_runs if r.get("disturbed")]
    by = [f"{sum(1 for r in marked if mark.name in r['disturbed_by'])} {mark.counted}"
          for mark in MARKS]
    return f"{len(marked)} of {len(done_runs)} runs disturbed ({', '.join(by)})"
