"""The plan of a sweep: its runs in order, what each is expected to cost (for the time left
and for the time limit of a run) and the memory its runs need."""

import math
import re
from dataclasses import dataclass
from typing import Any, List, Mapping, Optional, Sequence, Tuple

from .files import read_text
from .messages import SweepError, fmt_bytes
from .seekbench import lookups_per_trial, map_size_of

TRIALS = 5
# Memory a run needs per record: the 32-byte record, the three indexes over it and allocator
# overhead (a run at 2^22 records peaks at about 165 bytes per record); the lookup map adds
# 4 bytes per entry.
BYTES_PER_RECORD = 150


@dataclass(frozen=True)
class PlanEntry:
    """One run of the plan: a (mode, table size) in a round of the sweep, with seekbench's
    own passes over the map per trial (runs 0) or as many as runs says (seekbench's -r)."""

    mode: str
    tbl_size: int
    map_size: int
    slow: bool
    round: int
    rounds: int
    runs: int = 0

    @property
    def key(self) -> Tuple[str, int, int]:
        return (self.mode, self.tbl_size, self.round)

    @property
    def cell(self) -> Tuple[str, int]:
        return (self.mode, self.tbl_size)


def plan_entry(mode: str, tbl_size: int, slow_limit: int, round_no: int,
               rounds: int) -> PlanEntry:
    return PlanEntry(mode, tbl_size, map_size_of(tbl_size, mode), tbl_size <= slow_limit,
                     round_no, rounds)


def plan_runs(sizes: Sequence[int], modes: Sequence[str], repeat: int,
              slow_limit: int) -> List[PlanEntry]:
    """Size by size, the modes side by side, and every round over the whole sweep: noise
    from the rest of the machine is then spread over all cells rather than bunched in a
    few."""
    return [plan_entry(mode, size, slow_limit, round_no, repeat)
            for round_no in range(1, repeat + 1) for size in sizes for mode in modes]


def settle_round(plan: Sequence[PlanEntry], cells: Sequence[Tuple[str, int]],
                 round_no: int) -> List[PlanEntry]:
    """The runs of a settling round: the cells given, in the order of the plan's first
    round, as round round_no of as many."""
    wanted = set(cells)
    return [PlanEntry(e.mode, e.tbl_size, e.map_size, e.slow, round_no, round_no)
            for e in plan if e.round == 1 and e.cell in wanted]


def describe_sizes(sizes: Sequence[int]) -> str:
    """The table sizes as a sweep reads them, in records: '2^4 .. 2^6 = 16 .. 64 records'
    for consecutive powers of two, else the list ('4 records', '3, 100 records')."""
    exps = [s.bit_length() - 1 for s in sizes]
    powers = all(s == 1 << e for s, e in zip(sizes, exps))
    if len(sizes) > 1 and powers and exps == list(range(exps[0], exps[-1] + 1)):
        return f"2^{exps[0]} .. 2^{exps[-1]} = {sizes[0]} .. {sizes[-1]} records"
    shown = [str(s) for s in sizes[:8]] + (["..."] if len(sizes) > 8 else [])
    return f"{', '.join(shown)} records"


def describe_plan(sizes: Sequence[int], modes: Sequence[str], repeat: int,
                  paired: bool = False) -> str:
    """The plan in a line; paired, each round of a cell is a pair of runs."""
    def count(n: int, what: str) -> str:
        return f"{n} {what}{'' if n == 1 else 's'}"

    steps = len(sizes) * len(modes) * repeat
    made = f"{count(steps, 'pair')} ({count(2 * steps, 'run')})" if paired else count(steps, "run")
    return (f"{count(len(sizes), 'size')} ({describe_sizes(sizes)}) x "
            f"{count(len(modes), 'mode')} ({', '.join(modes)}) x "
            f"{count(repeat, 'pair round' if paired else 'round')}: {made}")


# ----------------------------------------------------------------------------------------
# What a run costs


# A guess at the seconds a run takes, before any run of the sweep is timed: a process start
# and the building of the table and its indexes, then five trials of every method, whose
# lookups cost more with the size of the table (the searches go deeper) and far more once
# the table and the map outgrow the second-level cache, most with the random map; the
# linear searches cost in proportion to the table. The time left, and ab's guess of a size
# not yet visited, scale them by the runs timed so far, so that the guess must hold across
# sizes: fitted (least squares of the log ratios, the build term kept) to the median run of
# every cell of a sweep of 2^4 .. 2^20 records (tests/eta_sweep_run.json) and to ab's short
# runs of 2^4 and 2^5 records, on the AMD EPYC Zen 5 VM (family 26 model 2), g++ 12.2. The
# start of 75 ms and 8 ns a level of before put a sweep's runs of 2^4 records at 1.7-1.9
# times their time and ab's (3-4 ms) at 19-26 times, and the scale that ab took from those
# then put a large size's first visit at a fraction of its time.
START_SECONDS = 0.0015
BUILD_SECONDS_PER_RECORD = 1.2e-6
LOOKUP_NS_PER_LEVEL = 6.2
MISS_FACTOR = {"random": 2.06, "cyclic": 0.25}
SCAN_NS_PER_RECORD = 0.34
DEFAULT_L2_BYTES = 1 << 20


def second_level_cache(machine: Optional[Mapping[str, Any]]) -> int:
    """The size of the machine's second-level cache, or the common 1 MiB."""
    caches = (machine or {}).get("caches") or []
    sizes = [c["size_bytes"] for c in caches
             if isinstance(c, dict) and c.get("level") == 2 and c.get("type") != "Instruction"
             and isinstance(c.get("size_bytes"), int) and c["size_bytes"] > 0]
    return max(sizes) if sizes else DEFAULT_L2_BYTES


def expected_seconds(entry: PlanEntry, l2_bytes: int = DEFAULT_L2_BYTES,
                     lookups_per_pass: Optional[int] = None) -> float:
    """What entry's run is guessed to take (see the constants above), at its own lookups per
    trial (seekbench's default, or the entry's runs) or at lookups_per_pass."""
    footprint = entry.tbl_size * BYTES_PER_RECORD + entry.map_size * 4
    misses = max(0.0, math.log2(footprint / l2_bytes))
    per_lookup = (LOOKUP_NS_PER_LEVEL * math.log2(entry.tbl_size + 2)
                  * (1 + MISS_FACTOR.get(entry.mode, 1.0) * misses))
    if entry.slow:
        per_lookup += SCAN_NS_PER_RECORD * entry.tbl_size
    per_pass = lookups_per_pass or (entry.runs * entry.map_size if entry.runs
                                    else lookups_per_trial(entry.map_size))
    lookups = TRIALS * per_pass
    return (START_SECONDS + BUILD_SECONDS_PER_RECORD * entry.tbl_size
            + lookups * per_lookup * 1e-9)


# The time limit of a run: this many times its guessed time, and never less than
# MIN_TIMEOUT_SECONDS (process start on a loaded machine, a slow disk).
TIMEOUT_FACTOR = 20
MIN_TIMEOUT_SECONDS = 300.0


def run_timeout(entry: PlanEntry, given: float = 0.0,
                lookups_per_pass: Optional[int] = None) -> float:
    """The seconds after which a run is ended: given, when it is set (not 0), else a
    generous multiple of what the run is guessed to take (at lookups_per_pass, when given,
    as expected_seconds takes it)."""
    if given > 0:
        return given
    return max(MIN_TIMEOUT_SECONDS,
               TIMEOUT_FACTOR * expected_seconds(entry, lookups_per_pass=lookups_per_pass))


def check_memory(plan: Sequence[PlanEntry]) -> None:
    meminfo = read_text("/proc/meminfo") or ""
    m = re.search(r"^MemAvailable:\s*(\d+) kB", meminfo, re.M)
    if not m:
        return
    available = int(m.group(1)) * 1024
    too_big = sorted({(p.mode, p.tbl_size, p.tbl_size * BYTES_PER_RECORD + p.map_size * 4)
                      for p in plan
                      if p.tbl_size * BYTES_PER_RECORD + p.map_size * 4 > available})
    if too_big:
        lines = "\n".join(f"  {mode} tbl_size={size}: about {fmt_bytes(need)}"
                          for mode, size, need in too_big)
        raise SweepError(f"these runs need more memory than the {fmt_bytes(available)} "
                         f"available; leave their sizes out of --sizes:\n{lines}")

