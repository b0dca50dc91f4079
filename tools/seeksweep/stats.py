"""Statistics of repeated measurements: the spread of one cell's repetitions and a
two-sided Mann-Whitney U test between two cells' samples. Standard library only.

The repetitions of a cell are whole seekbench processes. Their figures do not follow a
normal distribution: on a shared machine they fall into a fast and a slow state, so the
tools here are rank-based (the median, the Mann-Whitney U test) and make no assumption
about the shape of the distribution.
"""

import math
from typing import Dict, List, Sequence, Tuple

# A cell is unstable when the majority of its repetitions around the median spans more
# than this ratio (see majority_spread): its median is then in doubt.
UNSTABLE_RATIO = 1.25


def summary(samples: Sequence[int]) -> Dict[str, float]:
    """{median, min, max, reps, spread} of a non-empty list of whole figures; the median is
    integer_median's, spread is max/min (1.0 for a single repetition, inf when the fastest
    is 0 and the slowest is not)."""
    if not samples:
        raise ValueError("no samples")
    lo, hi = min(samples), max(samples)
    if lo > 0:
        spread = hi / lo
    else:
        spread = 1.0 if hi == 0 else math.inf
    return {"median": integer_median(samples), "min": lo, "max": hi, "reps": len(samples),
            "spread": spread}


def sorted_median(xs: Sequence[float]) -> float:
    """The median of a non-empty list of figures already sorted, as statistics.median gives
    it (the middle one, or the mean of the two middle ones), without sorting them again."""
    n = len(xs)
    if n % 2:
        return xs[n // 2]
    return (xs[n // 2 - 1] + xs[n // 2]) / 2


def integer_median(samples: Sequence[int]) -> int:
    """The median of a non-empty list of whole figures as a whole figure: the middle one, or
    between the two middle ones their mean rounded as round() rounds it (a half to the even
    neighbour), reckoned in integers, so that it lies between them however large they are
    (a float mean of two figures near 2^64 rounds to 2^64, past both)."""
    if not samples:
        raise ValueError("no samples")
    xs = sorted(samples)
    n = len(xs)
    if n % 2:
        return xs[n // 2]
    low, high = xs[n // 2 - 1], xs[n // 2]
    middle, half = divmod(high - low, 2)
    return low + middle + (half and (low + middle) % 2)


def is_unstable(samples: Sequence[float], threshold: float = UNSTABLE_RATIO) -> bool:
    """True when more than half of the samples do not agree within the threshold (see
    majority_spread); a single sample is never unstable."""
    return len(samples) > 1 and majority_spread(samples) > threshold


def ranks(values: Sequence[float]) -> List[float]:
    """Ranks 1..n of values, ties given the mean of the ranks they span (midranks)."""
    order = sorted(range(len(values)), key=values.__getitem__)
    result = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        mid = (i + j) / 2 + 1
        for k in range(i, j + 1):
            result[order[k]] = mid
        i = j + 1
    return result


# Above this total sample count the normal approximation replaces the exact distribution.
EXACT_LIMIT = 40


def _exact_p(rank_sum_a: float, all_ranks: Sequence[float], n_a: int) -> float:
    """Two-sided exact p-value of a rank sum: the share of the ways to choose n_a of the
    pooled ranks whose sum lies at least as far from the mean as rank_sum_a. Midranks are
    doubled to integers, so ties are handled exactly."""
    doubled = [round(2 * r) for r in all_ranks]
    target = round(2 * rank_sum_a)
    total = sum(doubled)
    n = len(doubled)
    # counts[k][s]: the number of subsets of k ranks, of those seen so far, summing to s.
    counts: List[Dict[int, int]] = [dict() for _ in range(n_a + 1)]
    counts[0][0] = 1
    for r in doubled:
        for k in range(min(n_a, n) - 1, -1, -1):
            for s, c in counts[k].items():
                counts[k + 1][s + r] = counts[k + 1].get(s + r, 0) + c
    mean2 = n_a * total / n  # twice the expected rank sum, doubled units
    far = abs(target - mean2)
    ways = counts[n_a]
    hits = sum(c for s, c in ways.items() if abs(s - mean2) >= far - 1e-9)
    return min(1.0, hits / math.comb(n, n_a))


def mann_whitney(a: Sequence[float], b: Sequence[float]) -> Tuple[float, float]:
    """Two-sided Mann-Whitney U test of two samples. Returns (u, p): u is the U statistic
    of a (the number of pairs in which a's figure is the larger, ties counting one half),
    p the probability of a U at least this far from its mean if both samples came from
    one distribution. Exact for up to EXACT_LIMIT figures in all (ties included), else
    the normal approximation with the tie correction and a continuity correction."""
    n_a, n_b = len(a), len(b)
    if n_a == 0 or n_b == 0:
        raise ValueError("both samples need at least one figure")
    pooled = list(a) + list(b)
    r = ranks(pooled)
    rank_sum_a = sum(r[:n_a])
    u = rank_sum_a - n_a * (n_a + 1) / 2
    n = n_a + n_b
    if len(set(pooled)) == 1:
        return u, 1.0
    if n <= EXACT_LIMIT:
        return u, _exact_p(rank_sum_a, r, n_a)
    mean = n_a * n_b / 2
    counts: Dict[float, int] = {}
    for v in pooled:
        counts[v] = counts.get(v, 0) + 1
    tie_term = sum(t**3 - t for t in counts.values())
    var = n_a * n_b / 12 * ((n + 1) - tie_term / (n * (n - 1)))
    z = max(0.0, abs(u - mean) - 0.5) / math.sqrt(var)
    return u, min(1.0, math.erfc(z / math.sqrt(2)))


def smallest_p(n_a: int, n_b: int) -> float:
    """The smallest two-sided p-value the test can give for these sample sizes (no ties):
    with 3 against 3 it is 0.1, so no difference can reach p < 0.05."""
    return min(1.0, 2 / math.comb(n_a + n_b, n_a))


def majority_spread(samples: Sequence[float]) -> float:
    """max/min of the tightest run of more than half of the samples, taken in sorted order:
    how closely the majority around the median agrees. Slow outliers in a minority leave it
    small, so it says whether the median is firm; max/min says how far the runs spread."""
    if not samples:
        raise ValueError("no samples")
    xs = sorted(samples)
    k = len(xs) // 2 + 1
    best = math.inf
    for i in range(len(xs) - k + 1):
        lo, hi = xs[i], xs[i + k - 1]
        ratio = hi / lo if lo > 0 else (1.0 if hi == 0 else math.inf)
        best = min(best, ratio)
    return best
