"""The disturbance sentinel: a short seekbench run of one small table, timed beside every
repetition of a sweep, that tells whether the machine was in its slow state.

On a shared machine whole stretches of time run slow: work on the same CPU or on the other
hardware thread of its core takes cache, branch predictor and load ports from the measured
process. Such stretches slow branchy, load-heavy lookups most, so the sentinel runs that
kind of work: the hash table and search lookups of a 256-record table, in the first-level
cache, at 2^18 lookups a trial (about 0.1 s in all): trials long enough to span several of
the scheduler's time slices, so that a process sharing the CPU shows in them (at 2^16 a trial
fitted inside one slice and the sentinel missed most of a shared CPU). Its score is the
geometric mean of the figures of the methods that move most with the machine's state.
"""

import math
from typing import Iterable, Mapping, Optional

# seekbench -f 28 (TABLE, NOSTAT, NOSLOW) -t 256 -r 1024: 12 cells, 262144 lookups a trial.
SENTINEL_ARGS = ["-f", "28", "-t", "256", "-r", "1024"]
SENTINEL_LOOKUPS = 256 * 1024
SENTINEL_METHODS = ("StdMapSearch", "StdUMapSearch", "StdBinarySearch", "DpaHashSearch")
# A sentinel score this many times the sweep's best marks its repetition as disturbed.
SLOW_RATIO = 1.2


def score(figures: Mapping[str, int]) -> Optional[float]:
    """Geometric mean of the sentinel methods' figures ({label: ps}), or of every figure
    when the catalogue has none of them; None when a figure is 0 (a clock too coarse for
    so short a trial)."""
    values = [figures[label] for label in SENTINEL_METHODS if label in figures]
    if not values:
        values = list(figures.values())
    if not values or any(v <= 0 for v in values):
        return None
    return math.exp(sum(math.log(v) for v in values) / len(values))


def baseline(scores: Iterable[Optional[float]]) -> Optional[float]:
    """The fast state's score: the lowest score seen (None when there is none)."""
    known = [s for s in scores if s is not None]
    return min(known) if known else None


def disturbed(score_value: Optional[float], base: Optional[float],
              ratio: float = SLOW_RATIO) -> bool:
    """True when a score is more than ratio times the baseline; unknown scores never are."""
    return score_value is not None and base is not None and score_value > base * ratio
