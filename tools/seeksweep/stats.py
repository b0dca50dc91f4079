"""Statistics of repeated measurements: the spread of one cell's repetitions and a
two-sided Mann-Whitney U test between two cells' samples. Standard library only.

The repetitions of a cell are whole seekbench processes. Their figures do not follow a
normal distribution: on a shared machine they fall into a fast and a slow state, so the
tools here are rank-based (the median, the Mann-Whitney U test) and make no assumption
about the shape of the distribution.
"""

import math
import statistics
from typing import Dict, List, NamedTuple, Sequence, Tuple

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


# ----------------------------------------------------------------------------------------
# Intervals of a change
#
# A change between two binaries is a ratio of figures, B/A, and is handled as the difference
# of logarithms, so that 1.05 and 1/1.05 lie equally far from 1. Both intervals below are
# exact and distribution-free: they assume no shape of the figures' distribution, only that
# the runs are independent, which the fast and slow states of a shared machine make the
# right choice.
#
# Paired runs (one run of A and one of B next to each other, A first in half of the pairs):
# the estimate is the median of the pairs' log ratios and its interval the order-statistic
# interval of the median, the inversion of the sign test. It asks no symmetry of the log
# ratios, which a slow state falling on one run of a pair makes skewed, and one wild pair
# moves it by one rank at most. The p is the sign test's, the test that interval inverts, so
# that the call and the interval it reports agree: the interval at confidence 1 - a leaves
# out 1 just when p is at most a (pairs that read alike on both sides aside). The
# signed-rank test, which weighs a pair by how far it lies, let one wild pair against eleven
# agreeing ones hold back a call that the interval made plain (11 pairs at 1.066 to 1.082
# and one at 0.855: p 0.034, where the sign test gives 0.006). With A first in half of the
# pairs of every visit, a first run of a pair slower or faster than the second puts half the
# pairs to each side of 0 by it.
#
# Two independent samples (two sweeps): the interval of the shift of the Mann-Whitney U test
# (Hodges-Lehmann), from the order statistics of all pairwise log differences, with the
# exact critical value of U for small samples.


def sign_test_p(diffs: Sequence[float]) -> float:
    """Two-sided exact p of the sign test that the median of diffs is 0; zeros are left out,
    as they favour neither side."""
    above = sum(1 for d in diffs if d > 0)
    below = sum(1 for d in diffs if d < 0)
    n = above + below
    if n == 0:
        return 1.0
    tail = sum(math.comb(n, i) for i in range(min(above, below) + 1))
    return min(1.0, 2 * tail / 2**n)


def median_interval_rank(n: int, confidence: float = 0.95) -> int | None:
    """The largest k with which the k-th smallest and the k-th largest of n figures cover
    their median with at least this confidence; None when n is too small for any (5 pairs
    cannot give a 95 % interval: the widest one, from the smallest to the largest, covers
    the median with 1 - 2/32 = 93.75 %)."""
    tail_allowed = (1 - confidence) / 2
    k, below = 0, 0.0  # below: P(Binomial(n, 1/2) <= k - 1)
    while k < n:
        with_k = below + math.comb(n, k) / 2**n
        if with_k > tail_allowed:
            break
        below, k = with_k, k + 1
    return k if k >= 1 and k <= n - k + 1 else None


def smallest_paired_count(confidence: float = 0.95) -> int:
    """The fewest pairs that give an interval of the median at this confidence (6 at 95 %)."""
    n = 1
    while median_interval_rank(n, confidence) is None:
        n += 1
    return n


class Change(NamedTuple):
    """A change B/A with its interval: estimate, low and high as ratios (low and high None
    when the runs are too few for an interval), p of the test, and the counts it rests on."""
    ratio: float
    low: float | None
    high: float | None
    p: float
    n_a: int
    n_b: int


def paired_change(a: Sequence[float], b: Sequence[float], confidence: float = 0.95) -> Change:
    """The change B/A over pairs (a[i], b[i]) of positive figures: the median of the paired
    ratios, the order-statistic interval of that median and the sign test's p."""
    if len(a) != len(b) or not a:
        raise ValueError("want one or more pairs")
    if any(x <= 0 for x in list(a) + list(b)):
        raise ValueError("paired figures must be positive")
    diffs = sorted(math.log(y / x) for x, y in zip(a, b))
    k = median_interval_rank(len(diffs), confidence)
    low = math.exp(diffs[k - 1]) if k else None
    high = math.exp(diffs[-k]) if k else None
    return Change(math.exp(statistics.median(diffs)), low, high, sign_test_p(diffs),
                  len(a), len(b))


def u_distribution(n_a: int, n_b: int) -> list[int]:
    """counts[u]: the number of the C(n_a + n_b, n_a) orderings of two tie-free samples in
    which a's U statistic is u."""
    # ways[i][j][u] over the first i figures of a and j of b, rolled over j.
    ways = [[[1]] + [[] for _ in range(n_b)] for _ in range(n_a + 1)]
    for i in range(n_a + 1):
        for j in range(n_b + 1):
            if i == 0 or j == 0:
                ways[i][j] = [1]
                continue
            # The largest figure is a's (it beats all j of b's) or b's.
            from_a, from_b = ways[i - 1][j], ways[i][j - 1]
            counts = [0] * (i * j + 1)
            for u, c in enumerate(from_a):
                counts[u + j] += c
            for u, c in enumerate(from_b):
                counts[u] += c
            ways[i][j] = counts
    return ways[n_a][n_b]


def u_critical(n_a: int, n_b: int, confidence: float = 0.95) -> int:
    """The largest c with P(U < c) <= (1 - confidence) / 2 under the null hypothesis, exact up
    to EXACT_LIMIT figures in all and by the normal approximation beyond; 0 when the samples
    are too small for an interval at this confidence."""
    tail_allowed = (1 - confidence) / 2
    if n_a + n_b <= EXACT_LIMIT:
        counts = u_distribution(n_a, n_b)
        total = math.comb(n_a + n_b, n_a)
        c, below = 0, 0
        while c < len(counts) and (below + counts[c]) / total <= tail_allowed:
            below += counts[c]
            c += 1
        return c
    z = statistics.NormalDist().inv_cdf(1 - tail_allowed)
    mean = n_a * n_b / 2
    sd = math.sqrt(n_a * n_b * (n_a + n_b + 1) / 12)
    return max(0, math.floor(mean - z * sd + 0.5))


def shift_change(a: Sequence[float], b: Sequence[float], confidence: float = 0.95) -> Change:
    """The change B/A between two independent samples of positive figures: the ratio of their
    medians, the interval of the shift of the U test (of the logarithms) and its p."""
    if not a or not b:
        raise ValueError("both samples need at least one figure")
    if any(x <= 0 for x in list(a) + list(b)):
        raise ValueError("figures must be positive")
    diffs = sorted(math.log(y) - math.log(x) for x in a for y in b)
    c = u_critical(len(a), len(b), confidence)
    low = math.exp(diffs[c - 1]) if c >= 1 else None
    high = math.exp(diffs[-c]) if c >= 1 else None
    _, p = mann_whitney(b, a)
    return Change(statistics.median(b) / statistics.median(a), low, high, p, len(a), len(b))


def false_discovery_adjusted(ps: Sequence[float | None]) -> list[float | None]:
    """Benjamini-Hochberg adjusted p-values (q) of a family of tests, None where a test is
    missing: a cell is called at q < alpha, which keeps the expected share of false calls
    among all calls at alpha, and the chance of any false call at alpha when nothing changed
    at all."""
    known = sorted((p, i) for i, p in enumerate(ps) if p is not None)
    m = len(known)
    adjusted: list[float | None] = [None] * len(ps)
    running = 1.0
    for rank in range(m, 0, -1):
        p, i = known[rank - 1]
        running = min(running, p * m / rank)
        adjusted[i] = min(1.0, running)
    return adjusted


def smallest_sample_count(confidence: float = 0.95) -> int:
    """The fewest runs a side that give two samples an interval of their shift at this
    confidence (4 at 95 %: with 3 against 3 no shift is ever told from noise)."""
    n = 1
    while u_critical(n, n, confidence) < 1:
        n += 1
    return n
