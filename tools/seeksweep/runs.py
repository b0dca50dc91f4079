"""What a sweep's files hold, as the rest of the program sees it: a run of run.json, the
record itself, a row of results.csv, the sides, sizes and cells an A/B sweep's runs are of,
and the marks a run can be given when it is judged disturbed. This module imports nothing of the program, so that the statistics and the
verdicts can name a run without the code that reads and writes the files."""

from typing import Any, Dict, FrozenSet, List, NamedTuple, Optional, Tuple, TypedDict

Row = Dict[str, Any]  # a row of results.csv, its values parsed
Record = Dict[str, Any]  # a run.json
SIDES = ("a", "b")  # the sides of an A/B sweep, as its runs name them
Size = Tuple[str, int]  # (mode, tbl_size)
Cell = Tuple[str, int, str]  # (mode, tbl_size, method)


class RunFields(TypedDict):
    """The fields every run of run.json has; a resume refuses a run without one of them."""

    mode: str
    tbl_size: int
    map_size: int
    round: int
    command: str
    seconds: float
    cells: List[int]  # one figure per method of the catalogue, in ps (0: a placeholder)


class Run(RunFields, total=False):
    """A run as run.json records it. Beside the fields every run has, what the kernel said of
    it where it said it (its CPU share, the CPU it was pinned to, its switches and migrations,
    the steal time of its CPU), the layout pad of its round, the sentinel scores before and
    after it (a sweep with the sentinel), when it started, its side and place in its pair, its
    visit, the pair's place in it and whether it is the visit's warm-up (an A/B sweep), and
    whether and why it was marked disturbed (set when the runs are judged).
    A record of an older sweep may lack any of them."""

    cpu_share: float
    cpu: int
    voluntary_switches: int
    involuntary_switches: int
    migrations: int
    steal_seconds: float
    layout_pad: int
    sentinel_before: Optional[float]
    sentinel_after: Optional[float]
    started: float
    side: str
    position: int
    visit: int
    pair: int
    warmup: bool
    disturbed: bool
    disturbed_by: List[str]


# The marks of a run judged disturbed, as its disturbed_by lists them: slow by its own
# figures, or marked by the sentinel, by its CPU share, by the CPU taken for other processes,
# or by the hypervisor's steal time.
SLOW_RUN = "slow run"
SENTINEL = "sentinel"
CPU_SHARE = "cpu share"
SWITCHES = "switches"
STEAL = "steal"


class Mark(NamedTuple):
    """A mark of a disturbed run: its name in disturbed_by, how the end of a sweep counts the
    runs it marked, and whether what it shows would have hit either side of a pair alike (the
    machine was slow or busy) or is the run's own (its figures alone, which a binary can
    earn)."""

    name: str
    counted: str
    both_sides: bool


# Every mark, in the order the end of a sweep counts them. An A/B sweep leaves out of its
# cells a pair with a mark that hits both sides on either run, and a pair with a mark of
# the run's own on both runs.
MARKS: Tuple[Mark, ...] = (
    Mark(SLOW_RUN, "by their own figures", both_sides=False),
    Mark(SENTINEL, "by the sentinel", both_sides=True),
    Mark(CPU_SHARE, "by their CPU share", both_sides=True),
    Mark(SWITCHES, "by the CPU taken for other processes", both_sides=True),
    Mark(STEAL, "by the hypervisor's steal time", both_sides=True),
)
# The marks of a run's own; any other mark, one this table does not know among them,
# counts as one that hits both sides.
OWN_MARKS: FrozenSet[str] = frozenset(m.name for m in MARKS if not m.both_sides)
