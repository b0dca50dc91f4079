"""The interval of the median of paired figures that come in visits.

The pairs of one visit share a sitting: in A/A comparisons their ratios agreed with each
other more than with other visits' (a correlation of 0.2-0.7 within a visit), and an
interval that counts them as independent is too narrow. The sign test's statistic S, the
pairs above a median less those below, is a sum over the visits of each visit's own T_v;
its variance is estimated from the visits themselves, G/(G - 1) times the sum over the G
visits of (T_v - S m_v / n)^2 (m_v the visit's pairs, n all of them: the cluster-robust
estimate, which holds whatever the pairs of a visit share), and S over its root is taken
against Student's t with G - 1 degrees of freedom. The interval is the set of medians this
test does not reject: wide while the visits are few or disagree, close to the plain sign
test's when the pairs of a visit share nothing.
"""

import math
from typing import Hashable, Sequence

from .distributions import student_t_critical, student_t_two_sided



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
    bound = c * c
    group_of = [groups[visits[i]] for i in order]
    for k in range(n + 1):
        s = n - 2 * k
        share = s / n  # variance(s, t_squares, t_by_size), written out in this hot loop
        if s * s <= bound * (scale * (t_squares - 2 * share * t_by_size
                                      + share * share * size_squares)):
            accepted.append(k)
        if k < n:
            g = group_of[k]
            t_squares += (t[g] - 2) ** 2 - t[g] ** 2
            t_by_size -= 2 * sizes[g]
            t[g] -= 2
    if not accepted:
        return None, None, p_at_zero()
    first, last = accepted[0], accepted[-1]
    low = diffs[order[first - 1]] if first >= 1 else None
    high = diffs[order[last]] if last <= n - 1 else None
    return low, high, p_at_zero()
