"""When a table size of an A/B sweep stays open for another visit: while it has no pairs,
while a judged cell of it is undecided, and while a call of it has not yet held over the
visits that confirm it."""

from typing import Collection, Dict, List, Mapping, Sequence, Set

from .runs import Cell, Size
from .verdicts import CALLS, NOT_JUDGED, SMALL, UNDECIDED, Verdict, measured

# A cell called faster or slower keeps its size open until the call has held after this many
# visits of its size in a row: a call that more pairs would take back is not the last word
# because the size happened to close with it.
CONFIRMING_VISITS = 2
# The verdicts that keep their size open until they have held so: the calls, and a small
# change, which more pairs may yet make a call or the same.
CALLED = CALLS + (SMALL,)


def open_sizes(verdict_of: Mapping[Cell, Verdict]) -> Set[Size]:
    """(mode, tbl_size) with an undecided cell: the sizes another visit is for."""
    return {(mode, size) for (mode, size, _), v in verdict_of.items() if v.verdict == UNDECIDED}


def open_of(order: Sequence[Size], verdict_of: Mapping[Cell, Verdict],
            held: Mapping[Cell, int], stuck: Collection[Cell] = ()) -> List[Size]:
    """The sizes of the plan another visit is for: those with no pairs yet, those with an
    undecided cell of a judged method, and those with a call that has not yet held after
    CONFIRMING_VISITS visits of its size (held counts them). A cell in stuck (one that a
    side read as 0 ps in every pair, which more pairs of the same binaries do not mend)
    keeps no size open."""
    live = {c: v for c, v in verdict_of.items() if v.verdict != NOT_JUDGED and c not in stuck}
    undecided = open_sizes(live)
    unconfirmed = {c[:2] for c, v in live.items()
                   if v.verdict in CALLED and held.get(c, 0) < CONFIRMING_VISITS}
    have = {(mode, size) for (mode, size, _), v in verdict_of.items() if measured(v)}
    return [s for s in order if s in undecided or s in unconfirmed or s not in have]


def note_calls(held: Dict[Cell, int], verdict_of: Mapping[Cell, Verdict], size: Size) -> None:
    """After a visit of size: each of its cells called faster or slower has held one visit
    more; one that is not called has held none."""
    for cell, v in verdict_of.items():
        if cell[:2] == size:
            held[cell] = held.get(cell, 0) + 1 if v.verdict in CALLED else 0


def to_work_out(stale: Collection[Size], still_open: Collection[Size],
                verdict_of: Mapping[Cell, Verdict], held: Mapping[Cell, int]) -> Set[Size]:
    """Of the sizes whose figures are stale, those to work out afresh before the next
    decision: stale figures may keep a size open, never close one (a size not in
    still_open) or confirm a call (one of its cells called that has not yet held after
    CONFIRMING_VISITS visits). A call that has held needs no more confirming: its size's
    stale figures only keep it visited for its other cells, and working out a size with
    thousands of pairs at every visit of it would take time from the runs."""
    unconfirmed = {c[:2] for c, v in verdict_of.items()
                   if v.verdict in CALLED and held.get(c, 0) < CONFIRMING_VISITS}
    return {s for s in stale if s not in still_open or s in unconfirmed}
