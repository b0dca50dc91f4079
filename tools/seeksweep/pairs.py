"""The figures of an A/B sweep: every cell measured by two binaries in pairs of runs, one of
each side next to each other, and the change B/A of every cell with its interval (the
verdicts on them are verdicts.py's).

A pair is the run of A and the run of B of one (mode, table size) and round. The two runs of
a pair share the machine's state, so their ratio says what the binaries did and little of
what the machine did; the change of a cell is the median of its pairs' ratios. The warm-up
pair of every visit is left out (see visits.py).

A pair is left out only for what would have hit either side alike: the sentinel read the
machine slow around it, the kernel counted one of its runs short of its CPU, switched out or
robbed by the hypervisor, or both of its runs were slow by their own figures (a slow state
of the machine that both shared). A run slow by its own figures whose partner is not is
kept: leaving it out would hide a binary that is slow in some of its runs. Such a binary is
a finding of its own (slow_side_of): while one side is slow in far more pairs than the other,
no cell is called the same.
"""

import math
from dataclasses import dataclass, field
from typing import Iterable, Optional, Sequence

from . import intervals
from .change import Change, Groups
from .group_split import two_groups
from .runs import OWN_MARKS, Cell, Run, Size
from .stats import sorted_median

# A pair whose B run reads more than this many times its A run, by the median over its
# methods, is a pair in which B was slow (and A, the other way round).
SLOW_PAIR_RATIO = 1.10
# One side slow in more than this share of the pairs is slow throughout: the cells say so.
THROUGHOUT = 0.8


@dataclass
class PairedCell:
    """The figures of one cell, pair by pair: a[i] and b[i] come from one round; the pairs
    left out, those counted for want of clean ones, and those in which a side read 0 ps."""
    a: list[int] = field(default_factory=list)
    b: list[int] = field(default_factory=list)
    rounds: list[int] = field(default_factory=list)
    visits: list[int] = field(default_factory=list)  # the visit of each pair
    left_out: int = 0       # disturbed pairs left out
    disturbed_kept: int = 0  # disturbed pairs counted, for want of clean ones
    zero: dict[str, int] = field(default_factory=lambda: {"a": 0, "b": 0})


def fewest_pairs(confidence: float) -> int:
    """The fewest pairs that give a cell an interval at this confidence."""
    return intervals.smallest_paired_count(confidence)


def pairs_of(runs: Iterable[Run]) -> dict[Size, list[tuple[Run, Run]]]:
    """The complete pairs of every (mode, tbl_size), in the order of their rounds, the
    warm-up pairs left out."""
    sides: dict[tuple[str, int, int], dict[str, Run]] = {}
    for run in runs:
        if not run.get("warmup"):
            sides.setdefault((run["mode"], run["tbl_size"], run["round"]), {})[run["side"]] = run
    pairs: dict[Size, list[tuple[Run, Run]]] = {}
    for (mode, size, _), both in sorted(sides.items(), key=lambda kv: kv[0][2]):
        if "a" in both and "b" in both:
            pairs.setdefault((mode, size), []).append((both["a"], both["b"]))
    return pairs


def left_out(pair: tuple[Run, Run]) -> bool:
    """Whether a pair is left out of its cells: a mark that would have hit either side alike
    on one of its runs, or a mark of the run's own (slow by its own figures) on both."""
    marks = [set(run.get("disturbed_by") or ()) for run in pair]
    return bool((marks[0] | marks[1]) - OWN_MARKS) or all(m & OWN_MARKS for m in marks)


def paired_cells(runs: Iterable[Run], labels: Sequence[str | None],
                 fewest: int) -> dict[Cell, PairedCell]:
    """The pairs of every measured cell; labels holds each catalogue position's label, None
    for a placeholder. A pair whose figure is 0 on either side (a clock too coarse) is left
    out of that cell and counted; a cell whose every pair is so is kept, with no figures."""
    return paired_figures(runs, labels, fewest)[0]


def paired_figures(runs: Iterable[Run], labels: Sequence[str | None],
                   fewest: int) -> tuple[dict[Cell, PairedCell], list[float]]:
    """The cells of paired_cells and the log ratios of pair_log_ratios, from one pass over
    the pairs."""
    cells: dict[Cell, PairedCell] = {}
    named = [(i, label) for i, label in enumerate(labels) if label is not None]
    measured = [i for i, _ in named]
    log_ratios: list[float] = []
    for (mode, size), pairs in pairs_of(runs).items():
        clean = [p for p in pairs if not left_out(p)]
        for pair in clean:
            ratio = pair_log_ratio(pair, measured)
            if ratio is not None:
                log_ratios.append(ratio)
        counted = clean if len(clean) >= min(fewest, len(pairs)) else pairs
        left, kept = len(pairs) - len(counted), len(counted) - len(clean)
        figures = [(run_a["cells"], run_b["cells"], run_a["round"],
                    run_a.get("visit", run_a["round"])) for run_a, run_b in counted]
        for i, label in named:
            cell = PairedCell(left_out=left, disturbed_kept=kept)
            both = [(a[i], b[i], round_no, visit) for a, b, round_no, visit in figures
                    if i < len(a) and i < len(b)]
            cell.zero["a"] = sum(1 for x, _, _, _ in both if x == 0)
            cell.zero["b"] = sum(1 for _, y, _, _ in both if y == 0)
            for x, y, round_no, visit in both:
                if x > 0 and y > 0:
                    cell.a.append(x)
                    cell.b.append(y)
                    cell.rounds.append(round_no)
                    cell.visits.append(visit)
            if cell.a or any(cell.zero.values()):
                cells[(mode, size, label)] = cell
    return cells, log_ratios


# ----------------------------------------------------------------------------------------
# One side slow in some of its runs


@dataclass(frozen=True)
class SlowSide:
    """A side slower than the other in every method in a share of the pairs, far more often
    than the other side is: slow in `slow` pairs against `other` the other way round, of
    `pairs` counted, with the p of that difference (sequential_sign_p's, valid however often
    the record is looked at)."""
    side: str
    slow: int
    other: int
    pairs: int
    p: float

    def line(self) -> str:
        name, other = self.side.upper(), "B" if self.side == "a" else "A"
        return (f"{name} is slower in {self.slow} of {self.pairs} runs: bimodal (in those "
                f"runs slower than {other}'s by more than {SLOW_PAIR_RATIO - 1:.0%} in every "
                f"method; {other} so in {self.other}); no cell is called same while that "
                "holds")


# The smallest share of the pairs by which one side must be slow more often than the other
# for it to be said: a binary slow in a few runs in a hundred more than the other moves no
# cell's median, and over thousands of pairs a test alone would find so small a difference.
SLOW_SHARE = 0.05


def pair_log_ratio(pair: tuple[Run, Run], measured: Sequence[int]) -> Optional[float]:
    """The log of B's figures over A's in one pair, the median over the measured methods
    both runs have; None when none has a figure on both sides."""
    a, b = pair[0]["cells"], pair[1]["cells"]
    logs = sorted([math.log(b[i] / a[i]) for i in measured
                   if i < len(a) and i < len(b) and a[i] > 0 and b[i] > 0])
    return sorted_median(logs) if logs else None


def pair_log_ratios(runs: Iterable[Run], labels: Sequence[str | None]) -> list[float]:
    """The log ratio (pair_log_ratio) of every pair of runs counted, of every size in runs."""
    return paired_figures(runs, labels, 0)[1]


def slow_side_of(log_ratios: Sequence[float], alpha: float) -> Optional[SlowSide]:
    """The side that is slow in some of its runs far more often than the other, or None:
    the pairs whose log ratio lies beyond SLOW_PAIR_RATIO either way, the one side's more than
    the other's by SLOW_SHARE of the pairs at least, and told apart at alpha by a test that
    may be made after every visit and every resume (intervals.sequential_sign_p). A side slow in
    nearly every pair is slow throughout, which the cells show, and is not this."""
    return slow_side_from(slow_counts(log_ratios), alpha)


@dataclass(frozen=True)
class SlowCounts:
    """Of the pairs counted, how many had B slow (a log ratio beyond SLOW_PAIR_RATIO), how
    many A slow, and how many there were: what slow_side_of reads of their log ratios,
    summed over sizes as their pairs are."""
    b: int = 0
    a: int = 0
    pairs: int = 0

    def __add__(self, other: "SlowCounts") -> "SlowCounts":
        return SlowCounts(self.b + other.b, self.a + other.a, self.pairs + other.pairs)


def slow_counts(log_ratios: Sequence[float]) -> SlowCounts:
    bound = math.log(SLOW_PAIR_RATIO)
    return SlowCounts(sum(1 for s in log_ratios if s > bound),
                      sum(1 for s in log_ratios if s < -bound), len(log_ratios))


def slow_side_from(counts: SlowCounts, alpha: float) -> Optional[SlowSide]:
    """slow_side_of from the counts of its log ratios."""
    slow = {"b": counts.b, "a": counts.a}
    side = "b" if slow["b"] > slow["a"] else "a"
    other = "a" if side == "b" else "b"
    if not counts.pairs or slow[side] > THROUGHOUT * counts.pairs:
        return None
    if slow[side] - slow[other] < SLOW_SHARE * counts.pairs:
        return None
    p = intervals.sequential_sign_p(slow[side], slow[other])
    return SlowSide(side, slow[side], slow[other], counts.pairs, p) if p < alpha else None


# ----------------------------------------------------------------------------------------
# The cells of the plan and their changes


def planned_cells(sizes: Iterable[Size], labels: Sequence[str | None], slow: Iterable[str],
                  slow_limit: int) -> list[Cell]:
    """Every cell the plan has: each measured method at each (mode, tbl_size), the slow
    methods only up to the slow limit."""
    slow = set(slow)
    return [(mode, size, label) for mode, size in sizes for label in labels
            if label is not None and (label not in slow or size <= slow_limit)]


def cell_change(cell: PairedCell, confidence: float) -> Optional[Change]:
    """The change of a cell over its pairs, its interval one whose unit is the visit as well
    (intervals.paired_change); None without pairs."""
    return intervals.paired_change(cell.a, cell.b, confidence, cell.visits) if cell.a else None


def cell_groups(cell: PairedCell, precision: float) -> Optional[Groups]:
    """The two groups a cell's pairs fall in, a change in some runs only (group_split.two_groups,
    told apart at the smallest change that matters); None when they do not."""
    return two_groups([math.log(y / x) for x, y in zip(cell.a, cell.b)],
                            math.log(1 + precision))
