"""The split of a cell's pairs in two groups: a change in some of its runs only.

A change that a binary shows in some of its runs only (a hash table's layout drawn at the
start of a process, a state of its file) puts a cell's pair ratios in two groups: one near
1 and one at the change. Their median lands anywhere between the two, wherever the share
of the runs puts it, and means nothing. The wild pairs far outside the quartiles (beyond
three times the interquartile range) are set aside; the rest is split in two where the split
leaves the least squared distance to the two groups' means (the best split of a line in
two), and the split is told from one spread-out group by a robust Ashman's D: the distance
of the two groups' medians over their pooled spread, each group's from its median absolute
deviation. Pairs in which either binary alone was slow now and then fall on both sides of
the group near 1, alike: a group is a change of B only when its mirror image across the
other group holds a quarter of its pairs or fewer, and fewer by the sign test at 0.01. On
made-up pairs of one group (normal, two-sided exponential, a slow state on either side, one
pair in ten wild, coarse ties, Cauchy) and of three (each side slow by 5 % or 10 % in a
quarter to 40 % of its runs), 2 cells in 500 or fewer were split at 30 pairs, none at 60 or
300; two groups 1.2x apart, each spread by 2 %, with one pair in ten wild, were found in 406
of 500 cells of 30 pairs and 459 of 60. Of real pairs (seekbench under a wrapper that made
B's StdMapSearch 1.2 times slower in every other run, on the Zen 5 machine), 6 of
StdMapSearch's 12 cells, and no cell of another method.
"""

import bisect
import math
import statistics
from typing import Optional, Sequence

from .change import Groups
from .distributions import binomial_half_below

GROUPS_FEWEST = 30
GROUPS_SHARE = 0.2
GROUPS_SEPARATION = 6.0
GROUPS_MIRROR = 0.25
GROUPS_MIRROR_P = 0.01  # and fewer than the far group's by the sign test at this level
GROUPS_FENCE = 3.0


def _quantile(xs: Sequence[float], f: float) -> float:
    at = f * (len(xs) - 1)
    i = int(at)
    return xs[i] + (xs[min(i + 1, len(xs) - 1)] - xs[i]) * (at - i)


def two_groups(logs: Sequence[float], matters: float) -> Optional[Groups]:
    """The two groups that log ratios fall in, or None when they fall in one: GROUPS_FEWEST
    pairs at least, each group GROUPS_SHARE of those within the fences, a robust Ashman's D
    of GROUPS_SEPARATION or more (each group's spread no less than half of matters), the
    groups' medians further apart than matters (a log ratio), and the group further from 0
    not mirrored across the other."""
    if len(logs) < GROUPS_FEWEST:
        return None
    every = sorted(logs)
    q1, q3 = _quantile(every, 0.25), _quantile(every, 0.75)
    fence = GROUPS_FENCE * (q3 - q1)
    xs = [x for x in every if q1 - fence <= x <= q3 + fence]
    n = len(xs)
    least = max(2, math.ceil(GROUPS_SHARE * n))
    if n - least < least:
        return None
    sums, squares = [0.0], [0.0]
    for x in xs:
        sums.append(sums[-1] + x)
        squares.append(squares[-1] + x * x)
    # At each split j, the squared distance of xs[:j] and of xs[j:] to their means.
    total, total_squares = sums[n], squares[n]
    cost = [max(0.0, squares[j] - sums[j] * sums[j] / j)
            + max(0.0, total_squares - squares[j] - (total - sums[j]) * (total - sums[j]) / (n - j))
            for j in range(least, n - least + 1)]
    split = least + min(range(len(cost)), key=cost.__getitem__)
    low, high = xs[:split], xs[split:]
    low_median, high_median = statistics.median(low), statistics.median(high)
    distance = high_median - low_median
    if distance <= matters:
        return None

    def robust_spread(group: Sequence[float], middle: float) -> float:
        return max(1.4826 * statistics.median(abs(x - middle) for x in group), matters / 2)
    pooled = math.hypot(robust_spread(low, low_median), robust_spread(high, high_median))
    if math.sqrt(2) * distance / pooled < GROUPS_SEPARATION:
        return None
    # The group further from 0 is the change; its mirror image, the pairs as far beyond the
    # other group on its other side.
    if abs(low_median) <= abs(high_median):
        far, mirrored = high, (bisect.bisect_left(every, low_median - distance / 2)
                               - bisect.bisect_left(every, low_median - 1.5 * distance))
    else:
        far, mirrored = low, (bisect.bisect_right(every, high_median + 1.5 * distance)
                              - bisect.bisect_right(every, high_median + distance / 2))
    if mirrored > GROUPS_MIRROR * len(far) \
            or binomial_half_below(len(far) + mirrored, mirrored) > GROUPS_MIRROR_P:
        return None
    return Groups(len(low) / n, math.exp(low_median), len(high) / n, math.exp(high_median))
