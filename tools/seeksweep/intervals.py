"""The intervals of a change and their tests: over pairs of runs (the sign test and the
interval of the median, and the test that holds however often it is looked at), over two
independent samples (the shift of the Mann-Whitney U test), and the false-discovery rate over
the cells. Standard library only.

A change between two binaries is a ratio of figures, B/A, and is handled as the difference
of logarithms, so that 1.05 and 1/1.05 lie equally far from 1. Both intervals below are
exact and distribution-free: they assume no shape of the figures' distribution, only that
the runs are independent, which the fast and slow states of a shared machine make the
right choice.

Paired runs (one run of A and one of B next to each other, A first in half of the pairs):
the estimate is the median of the pairs' log ratios and its interval the order-statistic
interval of the median, the inversion of the sign test. It asks no symmetry of the log
ratios, which a slow state falling on one run of a pair makes skewed, and one wild pair
moves it by one rank at most. The p is the sign test's, the test that interval inverts, so
that the call and the interval it reports agree: the interval at confidence 1 - a leaves
out 1 just when p is at most a (pairs that read alike on both sides aside). The
signed-rank test, which weighs a pair by how far it lies, let one wild pair against eleven
agreeing ones hold back a call that the interval made plain (11 pairs at 1.066 to 1.082
and one at 0.855: p 0.034, where the sign test gives 0.006). With A first in half of the
pairs of every visit, a first run of a pair slower or faster than the second puts half the
pairs to each side of 0 by it.

Two independent samples (two sweeps): the interval of the shift of the Mann-Whitney U test
(Hodges-Lehmann), from the order statistics of all pairwise log differences, with the
exact critical value of U for small samples.
"""

import bisect
import functools
import math
import statistics
from typing import Hashable, Optional, Sequence

from .change import Change
from .distributions import binomial_half_below, log_beta
from .stats import EXACT_LIMIT, mann_whitney, sorted_median
from .visit_interval import visit_interval



def sign_test_p(diffs: Sequence[float]) -> float:
    """Two-sided exact p of the sign test that the median of diffs is 0; zeros are left out,
    as they favour neither side."""
    above = sum(1 for d in diffs if d > 0)
    below = sum(1 for d in diffs if d < 0)
    n = above + below
    if n == 0:
        return 1.0
    return min(1.0, 2 * binomial_half_below(n, min(above, below)))


def sorted_sign_test_p(diffs: Sequence[float]) -> float:
    """sign_test_p of diffs already sorted: the pairs either side of 0 found by bisection."""
    below = bisect.bisect_left(diffs, 0)
    above = len(diffs) - bisect.bisect_right(diffs, 0)
    n = above + below
    if n == 0:
        return 1.0
    return min(1.0, 2 * binomial_half_below(n, min(above, below)))


@functools.lru_cache(maxsize=1024)
def median_interval_rank(n: int, confidence: float = 0.95) -> int | None:
    """The largest k with which the k-th smallest and the k-th largest of n figures cover
    their median with at least this confidence; None when n is too small for any (5 pairs
    cannot give a 95 % interval: the widest one, from the smallest to the largest, covers
    the median with 1 - 2/32 = 93.75 %)."""
    tail_allowed = (1 - confidence) / 2
    # k is allowed while P(Binomial(n, 1/2) <= k - 1) <= tail_allowed, which grows with k.
    low, high = 0, (n + 1) // 2 + 1  # low is allowed (k = 0 trivially), high is not
    while high - low > 1:
        middle = (low + high) // 2
        if binomial_half_below(n, middle - 1) <= tail_allowed:
            low = middle
        else:
            high = middle
    k = low
    return k if k >= 1 and k <= n - k + 1 else None


def smallest_paired_count(confidence: float = 0.95) -> int:
    """The fewest pairs that give an interval of the median at this confidence (6 at 95 %)."""
    n = 1
    while median_interval_rank(n, confidence) is None:
        n += 1
    return n


def sequential_sign_p(k: int, other: int) -> float:
    """A p of k pairs one way against other the other way, when each pair goes either way
    with a half under the null hypothesis, that holds however often it is worked out as pairs
    are added: one over the likelihood ratio of a Binomial(k + other, theta), theta drawn
    uniformly from 0 .. 1, against theta = 1/2. That ratio is a martingale under the null
    hypothesis, so it ever reaches 1/alpha with a chance of alpha at most, however many looks
    (Ville's inequality); a sign test repeated after every visit has no such bound."""
    m = k + other
    log_ratio = m * math.log(2) + log_beta(k + 1, other + 1)
    return 1.0 if log_ratio <= 0 else math.exp(-log_ratio)


def paired_change(a: Sequence[float], b: Sequence[float], confidence: float = 0.95,
                  visits: Optional[Sequence[Hashable]] = None) -> Change:
    """The change B/A over pairs (a[i], b[i]) of positive figures: the median of the paired
    ratios, the order-statistic interval of that median and the sign test's p. With visits
    (the visit of each pair), the interval is also one whose unit is the visit (see
    visit_interval) and the wider of the two is taken, with the larger p, so that pairs that
    agree because they shared a sitting do not narrow it; an end that the visits leave open
    is None, as is an interval of too few pairs."""
    if len(a) != len(b) or not a:
        raise ValueError("want one or more pairs")
    if min(a) <= 0 or min(b) <= 0:
        raise ValueError("paired figures must be positive")
    logs = [math.log(y / x) for x, y in zip(a, b)]
    diffs = sorted(logs)
    k = median_interval_rank(len(diffs), confidence)
    low = diffs[k - 1] if k else None
    high = diffs[-k] if k else None
    p = sorted_sign_test_p(diffs)
    if visits is not None and len(visits) != len(logs):
        raise ValueError("want one visit for every pair")
    if visits is not None and low is not None and high is not None \
            and len(set(visits)) < len(visits):  # a visit of one pair shares nothing
        v_low, v_high, v_p = visit_interval(logs, visits, confidence)
        low = None if v_low is None else min(low, v_low)
        high = None if v_high is None else max(high, v_high)
        p = max(p, v_p)
    return Change(math.exp(sorted_median(diffs)), None if low is None else math.exp(low),
                  None if high is None else math.exp(high), p, len(a), len(b))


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
