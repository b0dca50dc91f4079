"""The distributions the tests of a change are read against: the regularized incomplete beta
function, the binomial sums of a half that the sign tests need, and Student's t. Standard
library only."""

import functools
import math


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
