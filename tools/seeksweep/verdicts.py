"""The verdict on a change of one cell, B against A, from the interval of the change.

Four verdicts, in the manner of a benchmark comparison that says when it cannot tell:
- faster, slower: the test separates the two sides at the false-discovery rate alpha over all
  the cells compared (Benjamini-Hochberg), and the interval lies on that side of 1 and is not
  inside the smallest change that matters;
- same: the interval lies inside +-precision, the smallest change that matters: whatever the
  change is, it is smaller than that;
- undecided: neither; the runs cannot tell. Each undecided cell says why, and how many runs a
  side would narrow its interval to +-precision at the spread its runs show.

A cell whose runs are too few for an interval is never `same`: it is undecided, whatever its
figures. Calls are made on q, not p, because a comparison tests hundreds of cells at once: at
p < 0.05 alone, two sweeps of one binary would see about one cell in twenty called.
"""

import math
import statistics
from dataclasses import dataclass
from typing import Hashable, Mapping, TypeVar

from . import stats

FASTER, SLOWER, SAME, UNDECIDED = "faster", "slower", "same", "undecided"
VERDICTS = (FASTER, SLOWER, SAME, UNDECIDED)

K = TypeVar("K", bound=Hashable)

ALPHA = 0.05
PRECISION = 0.02


@dataclass(frozen=True)
class Rule:
    """How cells are judged: alpha, the false-discovery rate of the calls and one minus the
    intervals' confidence; precision, the smallest change that matters (0.02: 2 %)."""
    alpha: float = ALPHA
    precision: float = PRECISION

    @property
    def confidence(self) -> float:
        return 1 - self.alpha

    def inside(self, change: stats.Change) -> bool:
        """The interval lies inside +-precision (symmetric in the ratio's logarithm)."""
        bound = 1 + self.precision
        return (change.low is not None and change.high is not None
                and change.low >= 1 / bound and change.high <= bound)


@dataclass(frozen=True)
class Verdict:
    change: stats.Change | None
    q: float | None
    verdict: str
    why: str = ""        # why an undecided cell was not called
    needs: int | None = None  # runs a side that would narrow the interval to +-precision


def half_width(change: stats.Change) -> float | None:
    """Half the width of the interval, as a factor: 0.03 for 0.97 .. 1.03."""
    if change.low is None or change.high is None:
        return None
    return math.exp((math.log(change.high) - math.log(change.low)) / 2) - 1


def runs_needed(change: stats.Change, rule: Rule, fewest: int) -> int:
    """Runs a side at which the interval would be about +-precision, the width of an interval
    shrinking as one over the square root of the runs; at least one more than now."""
    now = min(change.n_a, change.n_b)
    width = half_width(change)
    if width is None:
        return max(fewest, now + 1)
    target = math.log(1 + rule.precision)
    return max(now + 1, fewest, math.ceil(now * (math.log(1 + width) / target) ** 2))


def judge(changes: Mapping[K, stats.Change | None], rule: Rule, fewest: int) -> dict[K, Verdict]:
    """The verdict of every cell; fewest is the fewest runs a side that give an interval
    (6 pairs for a paired comparison at 95 %, 4 a side for two sweeps)."""
    keys = list(changes)
    qs = stats.false_discovery_adjusted([c.p if c is not None else None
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
            out[key] = Verdict(change, q, SAME)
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


def counts(verdicts: Mapping[K, Verdict]) -> dict[str, int]:
    tally = {v: 0 for v in VERDICTS}
    for v in verdicts.values():
        tally[v.verdict] += 1
    return tally


def detectable(verdicts: Mapping[K, Verdict]) -> tuple[float, float] | None:
    """The smallest change the comparison could have detected: the median and the 90th
    percentile of its intervals' half-widths; None when no cell has an interval."""
    widths = sorted(w for v in verdicts.values() if v.change is not None
                    for w in [half_width(v.change)] if w is not None)
    if not widths:
        return None
    return statistics.median(widths), widths[math.ceil(0.9 * len(widths)) - 1]


def summary_line(verdicts: Mapping[K, Verdict], rule: Rule) -> str:
    """One line: the count of each verdict, and what the comparison could have seen."""
    tally = counts(verdicts)
    line = (f"B against A: {tally[FASTER]} faster, {tally[SLOWER]} slower, {tally[SAME]} same "
            f"(within +-{rule.precision:.1%}), {tally[UNDECIDED]} undecided; calls at a false "
            f"discovery rate of {rule.alpha:g} over {len(verdicts)} cells")
    seen = detectable(verdicts)
    if seen is None:
        return line + "; no cell had runs enough for an interval, so no change could be seen"
    return (line + f"; smallest change it could detect: about {seen[0]:.1%} "
            f"(the median cell's interval; 90 % of cells within +-{seen[1]:.1%})")
