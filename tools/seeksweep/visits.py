"""The visits of an A/B sweep: how its runs are made short, grouped and ordered, and which
table size is visited next.

Two runs of one binary a few seconds apart can differ by several per cent, and the machine
moves between levels (1.00, 1.08, 1.16, 1.25x) over seconds to minutes; runs less than a
second apart differ by a tenth of that. The first run at a table size after another size is
slower still (by up to half again in short runs). So an A/B sweep:

- makes its runs short by their passes: each trial looks up about TRIAL_LOOKUPS keys
  (seekbench's -r; the table, its map and its mode are the sweep's, so a cell means what it
  means in a sweep), and a run's figure is still its fastest trial;
- measures a size in visits: one warm-up pair, made and recorded but left out of the
  figures, then a few pairs back to back, AB BA AB BA ..., so that in every visit A and B
  come first equally often and every pair's two runs are a fraction of a second apart;
- visits every size once, then the open size whose runs have taken the least time so far,
  and never starts a visit that the time left cannot hold: the many sizes whose runs take
  milliseconds are visited often, the few whose runs take seconds now and then.

How many pairs a visit makes follows from what a pair of the size costs: many for the cheap
sizes, whose warm-up costs little, few for the large random maps, whose runs take seconds.
"""

import random
from dataclasses import dataclass
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from .runs import Run

Size = Tuple[str, int]  # (mode, tbl_size)

# Lookups of one trial in a run of an A/B sweep: seekbench's -r is TRIAL_LOOKUPS divided by
# the map's size, at least 1 (a map larger than that is looked up once per trial).
TRIAL_LOOKUPS = 1 << 14

# Pairs a visit makes after its warm-up, by the seconds one pair of its size takes: the
# first bound the pair's time is below gives the count; beyond the last, FEWEST_PAIRS. Each
# count is even, so that a visit puts A first as often as B.
VISIT_PAIRS = ((0.5, 8), (1.5, 6), (4.0, 4))
FEWEST_PAIRS = 2
WARMUP_PAIRS = 1


def runs_per_trial(map_size: int, trial_lookups: int = TRIAL_LOOKUPS) -> int:
    """seekbench's -r for a trial of about trial_lookups lookups over a map of map_size."""
    return max(1, trial_lookups // max(1, map_size))


def pairs_per_visit(pair_seconds: float) -> int:
    """The pairs of a visit after its warm-up, for pairs that take pair_seconds each."""
    for bound, pairs in VISIT_PAIRS:
        if pair_seconds < bound:
            return pairs
    return FEWEST_PAIRS


def visit_orders(seed: int, size: Size, visit: int, pairs: int) -> List[Tuple[str, str]]:
    """The order of the sides in each pair of a visit, the warm-up pair first: AB and BA in
    turn, the side that starts drawn from the seed, the size and the visit, so that which
    side runs first in a warm-up is neither always A nor always B."""
    first = random.Random(f"{seed}:{size[0]}:{size[1]}:{visit}").choice(("a", "b"))
    other = "b" if first == "a" else "a"
    return [(first, other) if n % 2 == 0 else (other, first)
            for n in range(WARMUP_PAIRS + pairs)]


@dataclass(frozen=True)
class Visit:
    """One visit: its size, its number among the visits of that size, the pairs after its
    warm-up, whether it runs the slow methods, and what it is guessed to take."""

    size: Size
    number: int
    pairs: int
    slow: bool
    seconds: float


def next_visit(open_sizes: Sequence[Size], visits_made: Mapping[Size, int],
               order: Sequence[Size], plan_visit: Callable[[Size], Visit],
               seconds_left: Optional[float], max_visits: int = 0,
               spent: Optional[Mapping[Size, float]] = None) -> Optional[Visit]:
    """The visit to make next, of the open sizes that have had fewer than max_visits (0: no
    limit) and whose visit fits in seconds_left (None: no limit): first every size not
    visited yet, in order; then the one whose runs have taken the least time so far (spent,
    in seconds; without it, the one visited least), so that a size whose runs take seconds
    does not hold back the many whose runs take milliseconds; None when none is left."""
    place = {size: n for n, size in enumerate(order)}

    def key(size: Size) -> Tuple[bool, float, int]:
        made = visits_made.get(size, 0)
        if not made:
            return False, 0.0, place.get(size, 0)
        return True, spent.get(size, 0.0) if spent is not None else made, place.get(size, 0)
    for size in sorted(open_sizes, key=key):
        if max_visits and visits_made.get(size, 0) >= max_visits:
            continue
        visit = plan_visit(size)
        if seconds_left is None or visit.seconds <= seconds_left:
            return visit
    return None


def visits_of(runs: Sequence[Run]) -> Dict[Size, int]:
    """The visits each size has had, from the runs recorded (each run names its visit)."""
    made: Dict[Size, int] = {}
    for run in runs:
        size = (run["mode"], run["tbl_size"])
        visit = run.get("visit")
        if isinstance(visit, int):
            made[size] = max(made.get(size, 0), visit)
    return made
