"""The verdicts on a change, B against A: every rule by which a cell is called. First the
verdict of one cell from the interval of its change, shared by 'compare' and 'ab'; then the
verdicts of an A/B sweep's cells, which build on it (below).

Four verdicts, in the manner of a benchmark comparison that says when it cannot tell:
- faster, slower: the test separates the two sides at the false-discovery rate alpha over all
  the cells compared (Benjamini-Hochberg), and the interval lies on that side of 1 and is not
  inside the smallest change that matters;
- same: the interval lies inside +-precision, the smallest change that matters: whatever the
  change is, it is smaller than that. A same cell whose interval leaves out 1 has changed
  all the same, by less than the precision, and says by how much and which way;
- undecided: neither; the runs cannot tell. Each undecided cell says why, and how many runs a
  side would narrow its interval to +-precision at the spread its runs show.

A cell whose runs are too few for an interval is never `same`: it is undecided, whatever its
figures. Calls are made on q, not p, because a comparison tests hundreds of cells at once: at
p < 0.05 alone, two sweeps of one binary would see about one cell in twenty called.
"""

import argparse
import math
import statistics
from dataclasses import dataclass
from typing import Any, Dict, Hashable, Iterable, Mapping, Optional, Sequence, TypeVar

from .change import Change, Groups
from .intervals import false_discovery_adjusted, shift_change, u_critical
from .pairs import PairedCell, SlowSide, cell_change, cell_groups, fewest_pairs
from .runs import SIDES, Cell

FASTER, SLOWER, SAME, UNDECIDED = "faster", "slower", "same", "undecided"
VERDICTS = (FASTER, SLOWER, SAME, UNDECIDED)

K = TypeVar("K", bound=Hashable)

ALPHA = 0.05
PRECISION = 0.02


def precision_value(text: str) -> float:
    """--precision (also --min-change): the smallest change that matters, as a share (0.02:
    +-2 %), or as the ratio older scripts give (1.10: +-10 %)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"want a share such as 0.02 (or a ratio such as "
                                         f"1.02), not {text[:40]!r}") from None
    if 0 < value < 1:
        return value
    if 1 < value < 100:
        return round(value - 1, 12)  # 1.05 is 0.05, not 0.050000000000000044
    raise argparse.ArgumentTypeError("want a share between 0 and 1 such as 0.02 (+-2 %), or "
                                     "a ratio between 1 and 100 such as 1.02")


@dataclass(frozen=True)
class Rule:
    """How cells are judged: alpha, the false-discovery rate of the calls and one minus the
    intervals' confidence; precision, the smallest change that matters (0.02: 2 %)."""
    alpha: float = ALPHA
    precision: float = PRECISION

    @property
    def confidence(self) -> float:
        return 1 - self.alpha

    def inside(self, change: Change) -> bool:
        """The interval lies inside +-precision (symmetric in the ratio's logarithm)."""
        bound = 1 + self.precision
        return (change.low is not None and change.high is not None
                and change.low >= 1 / bound and change.high <= bound)


@dataclass(frozen=True)
class Verdict:
    change: Change | None
    q: float | None
    verdict: str
    why: str = ""        # why an undecided cell was not called
    needs: int | None = None  # runs a side that would narrow the interval to +-precision
    note: str = ""       # of a same cell whose interval leaves out 1: how far, which way
    groups: Groups | None = None  # the two groups of a cell changed in some runs only


def half_width(change: Change) -> float | None:
    """Half the width of the interval, as a factor: 0.03 for 0.97 .. 1.03."""
    if change.low is None or change.high is None:
        return None
    return math.exp((math.log(change.high) - math.log(change.low)) / 2) - 1


def runs_needed(change: Change, rule: Rule, fewest: int) -> int:
    """Runs a side at which the interval would be about +-precision, the width of an interval
    shrinking as one over the square root of the runs; at least one more than now."""
    now = min(change.n_a, change.n_b)
    width = half_width(change)
    if width is None:
        return max(fewest, now + 1)
    target = math.log(1 + rule.precision)
    return max(now + 1, fewest, math.ceil(now * (math.log(1 + width) / target) ** 2))


def judge(changes: Mapping[K, Change | None], rule: Rule, fewest: int) -> dict[K, Verdict]:
    """The verdict of every cell; fewest is the fewest runs a side that give an interval
    (6 pairs for a paired comparison at 95 %, 4 a side for two sweeps)."""
    keys = list(changes)
    qs = false_discovery_adjusted([c.p if c is not None else None
                                         for c in (changes[k] for k in keys)])
    tested = sum(1 for q in qs if q is not None)
    out: dict[K, Verdict] = {}
    for key, q in zip(keys, qs):
        change = changes[key]
        if change is None or q is None:
            out[key] = Verdict(None, None, UNDECIDED, "no figures on one side")
            continue
        if change.low is None or change.high is None:
            out[key] = Verdict(change, q, UNDECIDED,
                               f"{min(change.n_a, change.n_b)} runs a side: an interval at "
                               f"{rule.confidence * 100:g}% needs {fewest}",
                               runs_needed(change, rule, fewest))
            continue
        if rule.inside(change):
            out[key] = Verdict(change, q, SAME, note=within_note(change, rule))
            continue
        # Called when the test separates the sides across all the cells and the interval
        # of the median agrees on the side.
        beyond = change.low > 1 or change.high < 1
        if beyond and q < rule.alpha:
            out[key] = Verdict(change, q, SLOWER if change.low > 1 else FASTER)
            continue
        if beyond:
            why = (f"p {change.p:.3g} but q {q:.2g} over {tested} cells "
                   f"(calls at q < {rule.alpha:g})")
        elif q < rule.alpha:
            why = (f"the test separates the sides (q {q:.2g}) but the interval of the median "
                   f"{change.low:.3f} .. {change.high:.3f} holds 1")
        else:
            width = half_width(change) or 0.0
            if width > rule.precision:
                why = f"interval +-{width:.1%}, wider than +-{rule.precision:.1%}, holds 1"
            else:
                why = (f"interval {change.low:.3f} .. {change.high:.3f} holds 1 but reaches "
                       f"past +-{rule.precision:.1%}")
        out[key] = Verdict(change, q, UNDECIDED, why, runs_needed(change, rule, fewest))
    return out


def within_note(change: Change, rule: Rule) -> str:
    """What a same cell's interval says of a change smaller than the precision: '1.2 %
    slower, within +-2.0 %' when it leaves out 1, else ''."""
    if change.low is None or change.high is None or change.low <= 1 <= change.high:
        return ""
    way = "slower" if change.low > 1 else "faster"
    size = change.ratio - 1 if way == "slower" else 1 / change.ratio - 1
    return f"{size:.1%} {way}, within +-{rule.precision:.1%}"


def counts(verdicts: Mapping[K, Verdict]) -> dict[str, int]:
    tally = {v: 0 for v in VERDICTS}
    for v in verdicts.values():
        tally[v.verdict] += 1
    return tally


def callable_change(change: Change, rule: Rule) -> float | None:
    """The smallest change a cell with this interval's width could be called by: a change is
    called when its interval leaves out 1 and reaches past +-precision (one inside it is
    same), so, with the interval's half-width w around it (in the logarithm), it must exceed
    both w and the precision less w. None without an interval."""
    width = half_width(change)
    if width is None:
        return None
    w = math.log(1 + width)
    return math.exp(max(w, math.log(1 + rule.precision) - w)) - 1


def detectable(verdicts: Mapping[K, Verdict], rule: Rule) -> tuple[float, float] | None:
    """The smallest change the comparison could have called: the median and the 90th
    percentile over the cells of callable_change; None when no cell has an interval."""
    smallest = sorted(c for v in verdicts.values() if v.change is not None
                      for c in [callable_change(v.change, rule)] if c is not None)
    if not smallest:
        return None
    return statistics.median(smallest), smallest[math.ceil(0.9 * len(smallest)) - 1]


def summary_line(verdicts: Mapping[K, Verdict], rule: Rule) -> str:
    """One line: the count of each verdict, and what the comparison could have seen."""
    tally = counts(verdicts)
    line = (f"B against A: {tally[FASTER]} faster, {tally[SLOWER]} slower, {tally[SAME]} same "
            f"(within +-{rule.precision:.1%}), {tally[UNDECIDED]} undecided; calls at a false "
            f"discovery rate of {rule.alpha:g} over {len(verdicts)} cells")
    seen = detectable(verdicts, rule)
    if seen is None:
        return line + "; no cell had runs enough for an interval, so no change could be seen"
    return (line + f"; smallest change it could call: about {seen[0]:.1%} in the median "
            f"cell, {seen[1]:.1%} in 90 % of cells (a change within +-{rule.precision:.1%} is "
            "called same)")


# ----------------------------------------------------------------------------------------
# The verdicts of an A/B sweep's cells
#
# A cell of paired runs is judged as above, then: a call whose estimate lies within
# +-precision is small; a cell whose pairs fall in two groups is intermittent; while one side
# is slow in some of its runs no cell is the same; a cell of a method not judged, or of the
# plan without pairs, says so.

NOT_JUDGED = "not judged"  # a cell of a method that --methods leaves out
NOT_MEASURED = "not measured"  # a judged cell of the plan of which no pair was made
# A change that the test is sure of but whose estimate lies within +-precision: the side is
# known, not that the change matters.
SMALL = "small"
# A cell whose pairs fall in two groups, a change in some of its runs only (group_split.two_groups).
INTERMITTENT = "intermittent"
# Every verdict a cell of an A/B sweep can have, in the order they are counted.
AB_VERDICTS = (FASTER, SLOWER, INTERMITTENT, SMALL, SAME, UNDECIDED, NOT_MEASURED)
# The verdicts that say B changed in a way that matters, and keep their size open until the
# call has held; a small change is said apart from them.
CALLS = (FASTER, SLOWER, INTERMITTENT)


def matters(groups: Groups, rule: Rule) -> bool:
    """Whether a cell's two groups show a change in some runs that matters: one group's ratio
    lies beyond +-precision."""
    return max(abs(math.log(groups.low_ratio)),
               abs(math.log(groups.high_ratio))) > math.log(1 + rule.precision)


def zero_reason(cell: PairedCell) -> str:
    sides = [side.upper() for side in SIDES if cell.zero[side]]
    return (f"{' and '.join(sides)} read 0 ps in {max(cell.zero.values())} of its pairs, "
            "every pair of the cell (a lookup shorter than a tick of the clock?)")


def way_of(ratio: float, rule: Rule) -> str:
    if 1 / (1 + rule.precision) <= ratio <= 1 + rule.precision:
        return SAME
    return SLOWER if ratio > 1 else FASTER


def changed_group(groups: Groups) -> tuple[float, float]:
    """(share, ratio) of the group further from 1, the change of some runs."""
    if abs(math.log(groups.high_ratio)) >= abs(math.log(groups.low_ratio)):
        return groups.high_share, groups.high_ratio
    return groups.low_share, groups.low_ratio


def groups_note(groups: Groups, rule: Rule) -> str:
    """'slower by 1.200x in 52 % of its pairs, same (1.003x) in the other 48 %'."""
    share, ratio = changed_group(groups)
    rest, other = ((groups.low_share, groups.low_ratio) if ratio == groups.high_ratio
                   else (groups.high_share, groups.high_ratio))
    rest_way = way_of(other, rule)
    rest_text = (f"same ({other:.3f}x) in the other {rest:.0%}" if rest_way == SAME
                 else f"{rest_way} by {other:.3f}x in the other {rest:.0%}")
    return (f"{way_of(ratio, rule)} by {ratio:.3f}x in {share:.0%} of its pairs, "
            f"{rest_text}: a change in some runs only, its median meaningless")


def small_note(change: Change, rule: Rule) -> str:
    way = "slower" if change.ratio > 1 else "faster"
    size = change.ratio - 1 if change.ratio > 1 else 1 / change.ratio - 1
    return (f"{size:.1%} {way}: the side is sure, but the estimate lies within "
            f"+-{rule.precision:.1%}, so it may not matter")


def pair_verdicts(cells: Mapping[Cell, PairedCell], rule: Rule,
                  judged_methods: Optional[Iterable[str]] = None,
                  slow: Optional[SlowSide] = None,
                  changes: Optional[Mapping[Cell, Change | None]] = None,
                  planned: Iterable[Cell] = (),
                  groups: Optional[Mapping[Cell, Groups | None]] = None
                  ) -> dict[Cell, Verdict]:
    """The verdict of every cell: the cells of the judged methods (all, when judged_methods
    is None) judged and corrected for together, the others given their change and NOT_JUDGED. A call
    whose estimate lies within +-precision is SMALL; a cell whose pairs fall in two groups
    is INTERMITTENT, with the share and ratio of each. While one side is slow in some of its
    runs (slow), no cell is the same. The cells of planned that have no pairs are
    NOT_MEASURED (NOT_JUDGED, when their method is not judged). changes and groups hold the
    cells' changes and groups when they are worked out already."""
    wanted = None if judged_methods is None else set(judged_methods)
    if changes is None:
        changes = {k: cell_change(c, rule.confidence) for k, c in cells.items()}
    if groups is None:
        groups = {k: cell_groups(c, rule.precision) for k, c in cells.items()}
    judged_changes = {k: ch for k, ch in changes.items() if wanted is None or k[2] in wanted}
    fewest = fewest_pairs(rule.confidence)
    out = judge(judged_changes, rule, fewest)
    for k, v in out.items():
        found = groups.get(k)
        if found is not None and not matters(found, rule):
            found = None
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


def ab_counts(verdict_of: Mapping[Cell, Verdict]) -> dict[str, int]:
    """How many cells have each verdict of AB_VERDICTS."""
    tally = {v: 0 for v in AB_VERDICTS}
    for v in verdict_of.values():
        tally[v.verdict] = tally.get(v.verdict, 0) + 1
    return tally


# ----------------------------------------------------------------------------------------
# The verdicts of two sweeps' cells
#
# A cell with repetitions on both sides is judged as above from the shift of the two sides'
# runs; one with a figure of 0 on a side, or whose figure counts runs of the machine's slow
# state, is undecided whatever its test says.

# Why a cell whose figure counts runs of the machine's slow state (too few clean runs were
# left) is not called: it says more about the machine than about the binary.
SLOW_STATE = "slow-state runs on a side"
ZERO = "a figure of 0 ps on a side (too fast for the clock)"


def fewest_runs(rule: Rule) -> int:
    """The fewest runs a side that give the interval of the shift at the rule's confidence
    (4 at 95 %: 3 against 3 cannot give one)."""
    n = 1
    while u_critical(n, n, rule.confidence) < 1:
        n += 1
    return n


def tested(a: Mapping[str, Any], b: Mapping[str, Any]) -> bool:
    """Both sides have repetitions: two runs or more."""
    return len(a.get("samples") or ()) >= 2 and len(b.get("samples") or ()) >= 2


def change_of(a: Mapping[str, Any], b: Mapping[str, Any], rule: Rule) -> Optional[Change]:
    """The change B/A of a cell with repetitions on both sides; None when a figure is 0."""
    if min(a["samples"]) <= 0 or min(b["samples"]) <= 0:
        return None
    return shift_change(a["samples"], b["samples"], rule.confidence)


def sweep_verdicts(a: Mapping[Cell, Mapping[str, Any]], b: Mapping[Cell, Mapping[str, Any]],
                   cells: Sequence[Cell], rule: Rule) -> Dict[Cell, Verdict]:
    """The verdict of every cell with repetitions on both sides. All of them are one family
    for the false discovery rate, those with slow-state runs too; these are then undecided
    whatever their test says."""
    changes = {c: change_of(a[c], b[c], rule) for c in cells if tested(a[c], b[c])}
    verdict_of = judge(changes, rule, fewest_runs(rule))
    for cell, v in verdict_of.items():
        if changes[cell] is None:
            verdict_of[cell] = Verdict(None, None, UNDECIDED, ZERO)
        elif a[cell].get("disturbed_kept") or b[cell].get("disturbed_kept"):
            verdict_of[cell] = Verdict(v.change, v.q, UNDECIDED, SLOW_STATE)
    return verdict_of
