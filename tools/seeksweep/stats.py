"""Statistics of repeated measurements: the spread of one cell's repetitions and a
two-sided Mann-Whitney U test between two cells' samples. Standard library only.

The repetitions of a cell are whole seekbench processes. Their figures do not follow a
normal distribution: on a shared machine they fall into a fast and a slow state, so the
tools here are rank-based (the median, the Mann-Whitney U test) and make no assumption
about the shape of the distribution.
"""

import functools
import math
import statistics
from typing import Dict, Hashable, List, NamedTuple, Optional, Sequence, Tuple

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


# Below this many figures the binomial sums are made term by term, exactly; above it from
# the regularized incomplete beta function, whose cost grows as the square root of the count
# at most, where the sum's grows with the count.
EXACT_BINOMIAL = 64


def log_beta(a: float, b: float) -> float:
    return math.lgamma(a) + math.lgamma(b) - math.lgamma(a + b)


def _beta_fraction(a: float, b: float, x: float) -> float:
    """The continued fraction of the incomplete beta function (modified Lentz's method)."""
    tiny, eps = 1e-300, 1e-15
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    h = d
    for m in range(1, 100000):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            h *= d * c
        if abs(d * c - 1.0) < eps:
            break
    return h


def regularized_beta(a: float, b: float, x: float) -> float:
    """I_x(a, b), the regularized incomplete beta function, for a, b > 0 and 0 <= x <= 1."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    front = math.exp(a * math.log(x) + b * math.log1p(-x) - log_beta(a, b))
    if x < (a + 1) / (a + b + 2):
        return min(1.0, front * _beta_fraction(a, b, x) / a)
    return max(0.0, 1.0 - front * _beta_fraction(b, a, 1.0 - x) / b)


def binomial_half_below(n: int, k: int) -> float:
    """P(Binomial(n, 1/2) <= k): summed exactly for up to EXACT_BINOMIAL trials, else from
    the incomplete beta function, P(X <= k) = I_(1/2)(n - k, k + 1)."""
    if k < 0:
        return 0.0
    if k >= n:
        return 1.0
    if n <= EXACT_BINOMIAL:
        return sum(math.comb(n, i) for i in range(k + 1)) / 2**n
    return regularized_beta(n - k, k + 1, 0.5)


def student_t_two_sided(t: float, df: float) -> float:
    """P(|T| >= |t|) for Student's t with df degrees of freedom."""
    return regularized_beta(df / 2, 0.5, df / (df + t * t)) if t else 1.0


@functools.lru_cache(maxsize=256)
def student_t_critical(df: float, alpha: float) -> float:
    """The c with P(|T| >= c) = alpha for Student's t with df degrees of freedom."""
    low, high = 0.0, 1.0
    while student_t_two_sided(high, df) > alpha:
        low, high = high, 2 * high
    for _ in range(100):
        middle = (low + high) / 2
        if student_t_two_sided(middle, df) > alpha:
            low = middle
        else:
            high = middle
    return high


def sign_test_p(diffs: Sequence[float]) -> float:
    """Two-sided exact p of the sign test that the median of diffs is 0; zeros are left out,
    as they favour neither side."""
    above = sum(1 for d in diffs if d > 0)
    below = sum(1 for d in diffs if d < 0)
    n = above + below
    if n == 0:
        return 1.0
    return min(1.0, 2 * binomial_half_below(n, min(above, below)))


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


# ----------------------------------------------------------------------------------------
# Pairs that come in visits
#
# The pairs of one visit share a sitting: in A/A comparisons their ratios agreed with each
# other more than with other visits' (a correlation of 0.2-0.7 within a visit), and an
# interval that counts them as independent is too narrow. The sign test's statistic S, the
# pairs above a median less those below, is a sum over the visits of each visit's own T_v;
# its variance is estimated from the visits themselves, G/(G - 1) times the sum over the G
# visits of (T_v - S m_v / n)^2 (m_v the visit's pairs, n all of them: the cluster-robust
# estimate, which holds whatever the pairs of a visit share), and S over its root is taken
# against Student's t with G - 1 degrees of freedom. The interval is the set of medians this
# test does not reject: wide while the visits are few or disagree, close to the plain sign
# test's when the pairs of a visit share nothing.


def visit_interval(diffs: Sequence[float], visits: Sequence[Hashable],
                   confidence: float = 0.95) -> tuple[float | None, float | None, float]:
    """The interval of the median of diffs whose pairs come in visits (visits[i] is the
    visit of diffs[i]), from the sign test made robust to what the pairs of a visit share,
    and its p at 0; the ends are None where the test rejects no median that far out (fewer
    than two visits reject none)."""
    groups = {v: n for n, v in enumerate(dict.fromkeys(visits))}
    g_count, n = len(groups), len(diffs)
    if g_count < 2 or n == 0:
        return None, None, 1.0
    c = student_t_critical(g_count - 1, 1 - confidence)
    scale = g_count / (g_count - 1)
    sizes = [0] * g_count
    for v in visits:
        sizes[groups[v]] += 1
    size_squares = sum(m * m for m in sizes)

    def variance(s: int, t_squares: float, t_by_size: float) -> float:
        share = s / n
        return scale * (t_squares - 2 * share * t_by_size + share * share * size_squares)

    def p_at_zero() -> float:
        t = [0] * g_count
        for d, v in zip(diffs, visits):
            t[groups[v]] += (d > 0) - (d < 0)
        s = sum(t)
        var = variance(s, sum(x * x for x in t), sum(x * m for x, m in zip(t, sizes)))
        if s == 0:
            return 1.0
        return 0.0 if var <= 0 else student_t_two_sided(s / math.sqrt(var), g_count - 1)

    # Below every diff, each visit's T_v is its count of pairs; each diff passed takes 2 from
    # its visit's, and the statistic S = n - 2k after k of them.
    order = sorted(range(n), key=diffs.__getitem__)
    t = list(sizes)
    t_squares = float(size_squares)
    t_by_size = float(size_squares)
    accepted = []
    for k in range(n + 1):
        s = n - 2 * k
        if s * s <= c * c * variance(s, t_squares, t_by_size):
            accepted.append(k)
        if k < n:
            g = groups[visits[order[k]]]
            t_squares += (t[g] - 2) ** 2 - t[g] ** 2
            t_by_size -= 2 * sizes[g]
            t[g] -= 2
    if not accepted:
        return None, None, p_at_zero()
    first, last = accepted[0], accepted[-1]
    low = diffs[order[first - 1]] if first >= 1 else None
    high = diffs[order[last]] if last <= n - 1 else None
    return low, high, p_at_zero()


class Change(NamedTuple):
    """A change B/A with its interval: estimate, low and high as ratios (low and high None
    when the runs are too few for an interval), p of the test, and the counts it rests on."""
    ratio: float
    low: float | None
    high: float | None
    p: float
    n_a: int
    n_b: int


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
    if any(x <= 0 for x in list(a) + list(b)):
        raise ValueError("paired figures must be positive")
    logs = [math.log(y / x) for x, y in zip(a, b)]
    diffs = sorted(logs)
    k = median_interval_rank(len(diffs), confidence)
    low = diffs[k - 1] if k else None
    high = diffs[-k] if k else None
    p = sign_test_p(diffs)
    if visits is not None and len(visits) != len(logs):
        raise ValueError("want one visit for every pair")
    if visits is not None and low is not None and high is not None \
            and len(set(visits)) < len(visits):  # a visit of one pair shares nothing
        v_low, v_high, v_p = visit_interval(logs, visits, confidence)
        low = None if v_low is None else min(low, v_low)
        high = None if v_high is None else max(high, v_high)
        p = max(p, v_p)
    return Change(math.exp(statistics.median(diffs)), None if low is None else math.exp(low),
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


# ----------------------------------------------------------------------------------------
# Pairs in two groups
#
# A change that a binary shows in some of its runs only (a hash table's layout drawn at the
# start of a process, a state of its file) puts a cell's pair ratios in two groups: one near
# 1 and one at the change. Their median lands anywhere between the two, wherever the share
# of the runs puts it, and means nothing. The wild pairs far outside the quartiles (beyond
# three times the interquartile range) are set aside; the rest is split in two where the split
# leaves the least squared distance to the two groups' means (the best split of a line in
# two), and the split is told from one spread-out group by a robust Ashman's D: the distance
# of the two groups' medians over their pooled spread, each group's from its median absolute
# deviation. Pairs in which either binary alone was slow now and then fall on both sides of
# the group near 1, alike: a group is a change of B only when its mirror image across the
# other group holds a quarter of its pairs or fewer, and fewer by the sign test at 0.01. On
# made-up pairs of one group (normal, two-sided exponential, a slow state on either side, one
# pair in ten wild, coarse ties, Cauchy) and of three (each side slow by 5 % or 10 % in a
# quarter to 40 % of its runs), 2 cells in 500 or fewer were split at 30 pairs, none at 60 or
# 300; two groups 1.2x apart, each spread by 2 %, with one pair in ten wild, were found in 406
# of 500 cells of 30 pairs and 459 of 60. Of real pairs (seekbench under a wrapper that made
# B's StdMapSearch 1.2 times slower in every other run, on the Zen 5 machine), 6 of
# StdMapSearch's 12 cells, and no cell of another method.
GROUPS_FEWEST = 30
GROUPS_SHARE = 0.2
GROUPS_SEPARATION = 6.0
GROUPS_MIRROR = 0.25
GROUPS_MIRROR_P = 0.01  # and fewer than the far group's by the sign test at this level
GROUPS_FENCE = 3.0


class Groups(NamedTuple):
    """Pairs in two groups: the share of the pairs in the lower group and in the upper one,
    and each group's median ratio."""
    low_share: float
    low_ratio: float
    high_share: float
    high_ratio: float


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

    def spread(i: int, j: int) -> float:  # the squared distance to the mean of xs[i:j]
        s = sums[j] - sums[i]
        return max(0.0, squares[j] - squares[i] - s * s / (j - i))

    split = min(range(least, n - least + 1), key=lambda j: spread(0, j) + spread(j, n))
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
        far, mirrored = high, sum(1 for x in every
                                  if low_median - 1.5 * distance <= x < low_median - distance / 2)
    else:
        far, mirrored = low, sum(1 for x in every
                                 if high_median + distance / 2 < x <= high_median + 1.5 * distance)
    if mirrored > GROUPS_MIRROR * len(far) \
            or binomial_half_below(len(far) + mirrored, mirrored) > GROUPS_MIRROR_P:
        return None
    return Groups(len(low) / n, math.exp(low_median), len(high) / n, math.exp(high_median))
