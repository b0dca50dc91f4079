"""The figures of an A/B sweep: every cell measured by two binaries in pairs of runs, one of
each side next to each other, and the change B/A of every cell with its interval and verdict.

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
import statistics
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping, Optional, Sequence

from . import stats, verdicts
from .runs import OWN_MARKS, Run
from .verdicts import FASTER, SAME, SLOWER, UNDECIDED, Rule, Verdict

SIDES = ("a", "b")
NOT_JUDGED = "not judged"  # a cell of a method that --methods leaves out
NOT_MEASURED = "not measured"  # a judged cell of the plan of which no pair was made
# A change that the test is sure of but whose estimate lies within +-precision: the side is
# known, not that the change matters.
SMALL = "small"
# A cell whose pairs fall in two groups, a change in some of its runs only (stats.two_groups).
INTERMITTENT = "intermittent"
# Every verdict a cell of an A/B sweep can have, in the order they are counted.
AB_VERDICTS = (FASTER, SLOWER, INTERMITTENT, SMALL, SAME, UNDECIDED, NOT_MEASURED)
# The verdicts that say B changed in a way that matters, and keep their size open until the
# call has held; a small change is said apart from them.
CALLS = (FASTER, SLOWER, INTERMITTENT)

Cell = tuple[str, int, str]  # (mode, tbl_size, method)
Size = tuple[str, int]  # (mode, tbl_size)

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


def fewest_pairs(rule: Rule) -> int:
    """The fewest pairs that give a cell an interval at the rule's confidence."""
    return stats.smallest_paired_count(rule.confidence)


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
    cells: dict[Cell, PairedCell] = {}
    for (mode, size), pairs in pairs_of(runs).items():
        clean = [p for p in pairs if not left_out(p)]
        counted = clean if len(clean) >= min(fewest, len(pairs)) else pairs
        for i, label in enumerate(labels):
            if label is None:
                continue
            cell = PairedCell(left_out=len(pairs) - len(counted),
                              disturbed_kept=len(counted) - len(clean))
            for run_a, run_b in counted:
                if i < len(run_a["cells"]) and i < len(run_b["cells"]):
                    x, y = run_a["cells"][i], run_b["cells"][i]
                    cell.zero["a"] += x == 0
                    cell.zero["b"] += y == 0
                    if x > 0 and y > 0:
                        cell.a.append(x)
                        cell.b.append(y)
                        cell.rounds.append(run_a["round"])
                        cell.visits.append(run_a.get("visit", run_a["round"]))
            if cell.a or any(cell.zero.values()):
                cells[(mode, size, label)] = cell
    return cells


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
    logs = [math.log(b[i] / a[i]) for i in measured
            if i < len(a) and i < len(b) and a[i] > 0 and b[i] > 0]
    return statistics.median(logs) if logs else None


def pair_log_ratios(runs: Iterable[Run], labels: Sequence[str | None]) -> list[float]:
    """The log ratio (pair_log_ratio) of every pair of runs counted, of every size in runs."""
    measured = [i for i, label in enumerate(labels) if label is not None]
    logs = [pair_log_ratio(p, measured) for pairs in pairs_of(runs).values() for p in pairs
            if not left_out(p)]
    return [s for s in logs if s is not None]


def slow_side_of(log_ratios: Sequence[float], alpha: float) -> Optional[SlowSide]:
    """The side that is slow in some of its runs far more often than the other, or None:
    the pairs whose log ratio lies beyond SLOW_PAIR_RATIO either way, the one side's more than
    the other's by SLOW_SHARE of the pairs at least, and told apart at alpha by a test that
    may be made after every visit and every resume (stats.sequential_sign_p). A side slow in
    nearly every pair is slow throughout, which the cells show, and is not this."""
    bound = math.log(SLOW_PAIR_RATIO)
    slow = {"b": sum(1 for s in log_ratios if s > bound),
            "a": sum(1 for s in log_ratios if s < -bound)}
    side = "b" if slow["b"] > slow["a"] else "a"
    other = "a" if side == "b" else "b"
    if not log_ratios or slow[side] > THROUGHOUT * len(log_ratios):
        return None
    if slow[side] - slow[other] < SLOW_SHARE * len(log_ratios):
        return None
    p = stats.sequential_sign_p(slow[side], slow[other])
    return SlowSide(side, slow[side], slow[other], len(log_ratios), p) if p < alpha else None


# ----------------------------------------------------------------------------------------
# Verdicts


def planned_cells(sizes: Iterable[Size], labels: Sequence[str | None], slow: Iterable[str],
                  slow_limit: int) -> list[Cell]:
    """Every cell the plan has: each measured method at each (mode, tbl_size), the slow
    methods only up to the slow limit."""
    slow = set(slow)
    return [(mode, size, label) for mode, size in sizes for label in labels
            if label is not None and (label not in slow or size <= slow_limit)]


def zero_reason(cell: PairedCell) -> str:
    sides = [side.upper() for side in SIDES if cell.zero[side]]
    return (f"{' and '.join(sides)} read 0 ps in {max(cell.zero.values())} of its pairs, "
            "every pair of the cell (a lookup shorter than a tick of the clock?)")


def cell_change(cell: PairedCell, rule: Rule) -> Optional[stats.Change]:
    """The change of a cell over its pairs, its interval one whose unit is the visit as well
    (stats.paired_change); None without pairs."""
    return stats.paired_change(cell.a, cell.b, rule.confidence, cell.visits) if cell.a else None


def cell_groups(cell: PairedCell, rule: Rule) -> Optional[stats.Groups]:
    """The two groups a cell's pairs fall in, a change in some runs only; None when they do
    not, or when neither group's ratio lies beyond +-precision."""
    matters = math.log(1 + rule.precision)
    found = stats.two_groups([math.log(y / x) for x, y in zip(cell.a, cell.b)], matters)
    if found is None or max(abs(math.log(found.low_ratio)),
                            abs(math.log(found.high_ratio))) <= matters:
        return None
    return found


def way_of(ratio: float, rule: Rule) -> str:
    if 1 / (1 + rule.precision) <= ratio <= 1 + rule.precision:
        return SAME
    return SLOWER if ratio > 1 else FASTER


def changed_group(groups: stats.Groups) -> tuple[float, float]:
    """(share, ratio) of the group further from 1, the change of some runs."""
    if abs(math.log(groups.high_ratio)) >= abs(math.log(groups.low_ratio)):
        return groups.high_share, groups.high_ratio
    return groups.low_share, groups.low_ratio


def groups_note(groups: stats.Groups, rule: Rule) -> str:
    """'slower by 1.200x in 52 % of its pairs, same (1.003x) in the other 48 %'."""
    share, ratio = changed_group(groups)
    rest, other = ((groups.low_share, groups.low_ratio) if ratio == groups.high_ratio
                   else (groups.high_share, groups.high_ratio))
    rest_way = way_of(other, rule)
    rest_text = (f"same ({other:.3f}x) in the other {rest:.0%}" if rest_way == SAME
                 else f"{rest_way} by {other:.3f}x in the other {rest:.0%}")
    return (f"{way_of(ratio, rule)} by {ratio:.3f}x in {share:.0%} of its pairs, "
            f"{rest_text}: a change in some runs only, its median meaningless")


def small_note(change: stats.Change, rule: Rule) -> str:
    way = "slower" if change.ratio > 1 else "faster"
    size = change.ratio - 1 if change.ratio > 1 else 1 / change.ratio - 1
    return (f"{size:.1%} {way}: the side is sure, but the estimate lies within "
            f"+-{rule.precision:.1%}, so it may not matter")


def pair_verdicts(cells: Mapping[Cell, PairedCell], rule: Rule,
                  judged: Optional[Iterable[str]] = None, slow: Optional[SlowSide] = None,
                  changes: Optional[Mapping[Cell, stats.Change | None]] = None,
                  planned: Iterable[Cell] = (),
                  groups: Optional[Mapping[Cell, stats.Groups | None]] = None
                  ) -> dict[Cell, Verdict]:
    """The verdict of every cell: the cells of the judged methods (all, when judged is None)
    judged and corrected for together, the others given their change and NOT_JUDGED. A call
    whose estimate lies within +-precision is SMALL; a cell whose pairs fall in two groups
    is INTERMITTENT, with the share and ratio of each. While one side is slow in some of its
    runs (slow), no cell is the same. The cells of planned that have no pairs are
    NOT_MEASURED (NOT_JUDGED, when their method is not judged). changes and groups hold the
    cells' changes and groups when they are worked out already."""
    wanted = None if judged is None else set(judged)
    if changes is None:
        changes = {k: cell_change(c, rule) for k, c in cells.items()}
    if groups is None:
        groups = {k: cell_groups(c, rule) for k, c in cells.items()}
    judged_cells = {k: ch for k, ch in changes.items() if wanted is None or k[2] in wanted}
    fewest = fewest_pairs(rule)
    out = verdicts.judge(judged_cells, rule, fewest)
    for k, v in out.items():
        found = groups.get(k)
        if v.change is None:
            out[k] = Verdict(None, None, UNDECIDED, zero_reason(cells[k]))
        elif found is not None:
            out[k] = Verdict(v.change, v.q, INTERMITTENT, note=groups_note(found, rule),
                             groups=found)
        elif v.verdict in (FASTER, SLOWER) and way_of(v.change.ratio, rule) == SAME:
            out[k] = Verdict(v.change, v.q, SMALL, note=small_note(v.change, rule))
        elif slow is not None and v.verdict == SAME:
            out[k] = Verdict(v.change, v.q, UNDECIDED,
                             f"{slow.side.upper()} is slower in {slow.slow} of {slow.pairs} "
                             "runs (bimodal): no cell is the same while that holds",
                             v.needs)
        elif (v.verdict == UNDECIDED and v.change.low is None
              and min(v.change.n_a, v.change.n_b) >= fewest):
            visits = len(set(cells[k].visits))
            out[k] = Verdict(v.change, v.q, UNDECIDED,
                             f"its pairs come from {visits} visit{'s' * (visits != 1)}, too "
                             "few to bound an interval that allows for what a visit's pairs "
                             "share", v.needs)
    for k, ch in changes.items():
        if k not in out:
            out[k] = Verdict(ch, None, NOT_JUDGED)
    for k in planned:
        if k not in out:
            out[k] = Verdict(None, None, NOT_MEASURED if wanted is None or k[2] in wanted
                             else NOT_JUDGED, NO_PAIRS)
    return out


NO_PAIRS = "no pair of its size was made"


def measured(v: Verdict) -> bool:
    """Whether a cell's verdict rests on pairs made (not a cell of the plan without any)."""
    return v.verdict != NOT_MEASURED and v.why != NO_PAIRS


def counts(judged: Mapping[Cell, Verdict]) -> dict[str, int]:
    """How many cells have each verdict of AB_VERDICTS."""
    tally = {v: 0 for v in AB_VERDICTS}
    for v in judged.values():
        tally[v.verdict] = tally.get(v.verdict, 0) + 1
    return tally


def open_sizes(judged: Mapping[Cell, Verdict]) -> set[Size]:
    """(mode, tbl_size) with an undecided cell: the sizes another visit is for."""
    return {(mode, size) for (mode, size, _), v in judged.items() if v.verdict == UNDECIDED}


ORDER = {FASTER: 0, SLOWER: 0, INTERMITTENT: 0, SMALL: 1, UNDECIDED: 2, NOT_MEASURED: 3,
         SAME: 4, NOT_JUDGED: 5}


def ordered(judged: Mapping[Cell, Verdict], labels: Sequence[str | None] = ()) -> list[Cell]:
    """Changed cells first, the largest change first (an intermittent cell by its changed
    group's); then the small changes, the undecided, those not measured, the same, and the
    cells not judged, each group by mode, table size and the place of its method in labels
    (the catalogue)."""
    place = {label: n for n, label in enumerate(labels) if label is not None}

    def key(cell: Cell) -> tuple[int, float, str, int, int]:
        v = judged[cell]
        if v.verdict in CALLS and v.change:
            ratio = changed_group(v.groups)[1] if v.groups else v.change.ratio
            return ORDER[v.verdict], -abs(math.log(ratio)), "", 0, 0
        return ORDER[v.verdict], 0.0, cell[0], cell[1], place.get(cell[2], len(place))
    return sorted(judged, key=key)


# The columns of ab.csv; those after "needs" came later, and a reader of the older file finds
# its columns where they were.
AB_COLUMNS = ["mode", "tbl_size", "map_size", "method", "a_median", "b_median", "ratio", "low",
              "high", "p", "q", "verdict", "pairs", "disturbed_pairs", "disturbed_kept", "why",
              "needs", "judged", "note", "visits", "groups"]


def ab_rows(cells: Mapping[Cell, PairedCell], judged: Mapping[Cell, Verdict],
            map_size_of: Any, labels: Sequence[str | None] = ()) -> list[dict[str, Any]]:
    """The rows of ab.csv, in the order of the table (see ordered): one per cell."""
    rows = []
    for cell in ordered(judged, labels):
        mode, size, label = cell
        c, v = cells.get(cell) or PairedCell(), judged[cell]
        ch = v.change
        rows.append({
            "mode": mode, "tbl_size": size, "map_size": map_size_of(size, mode),
            "method": label,
            "a_median": stats.integer_median(c.a) if c.a else "",
            "b_median": stats.integer_median(c.b) if c.b else "",
            "ratio": f"{ch.ratio:.4f}" if ch else "",
            "low": f"{ch.low:.4f}" if ch and ch.low is not None else "",
            "high": f"{ch.high:.4f}" if ch and ch.high is not None else "",
            "p": f"{ch.p:.4g}" if ch else "", "q": f"{v.q:.4g}" if v.q is not None else "",
            "verdict": v.verdict, "pairs": len(c.a), "disturbed_pairs": c.left_out,
            "disturbed_kept": c.disturbed_kept, "why": v.why,
            "needs": "" if v.needs is None else v.needs,
            "judged": int(v.verdict != NOT_JUDGED), "note": v.note,
            "visits": len(set(c.visits)),
            "groups": "" if v.groups is None else (
                f"{v.groups.low_share:.3f}:{v.groups.low_ratio:.4f} "
                f"{v.groups.high_share:.3f}:{v.groups.high_ratio:.4f}")})
    return rows
