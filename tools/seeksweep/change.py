"""A change of a cell, B against A, as the statistics give it and the verdicts read it:
its ratio with its interval and test (Change), and the two groups of pairs of a change in
some runs only (Groups)."""

from typing import NamedTuple


class Change(NamedTuple):
    """A change B/A with its interval: estimate, low and high as ratios (low and high None
    when the runs are too few for an interval), p of the test, and the counts it rests on."""
    ratio: float
    low: float | None
    high: float | None
    p: float
    n_a: int
    n_b: int


class Groups(NamedTuple):
    """Pairs in two groups: the share of the pairs in the lower group and in the upper one,
    and each group's median ratio."""
    low_share: float
    low_ratio: float
    high_share: float
    high_ratio: float
