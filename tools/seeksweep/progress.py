"""The progress line of a sweep: one line per run on standard error, with what runs, the last
run's time and the time left, from the runs timed so far and the guessed cost of the others."""

import shlex
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from .messages import fmt_seconds, say
from .plan import PlanEntry, expected_seconds, second_level_cache


class Progress:
    """One line per run on standard error: what runs, the last run's time, the time left.

    A run of a cell timed before (an earlier round) is expected to take as long as it did
    then. Every other run is guessed from the plan (expected_seconds), scaled by how the
    runs timed so far compare with their guesses. The time beside the runs (the sentinel,
    the files) is the mean of what it has been so far. While some run of the plan has no
    timed run of its cell, the time left is said to be a guess.
    """

    def __init__(self, plan: Sequence[PlanEntry], machine: Optional[Mapping[str, Any]] = None,
                 beside: float = 0.0,
                 timed: Optional[Mapping[Tuple[str, int], Sequence[float]]] = None) -> None:
        """beside: the seconds guessed beside each run until one is timed; timed: the
        seconds of runs made before this plan, by cell."""
        self.plan = list(plan)
        self.l2_bytes = second_level_cache(machine)
        self.guessed_beside = beside
        self.seconds: Dict[int, float] = {}  # plan index -> seconds of the run
        self.beside: Dict[int, float] = {}  # plan index -> seconds spent beside the run
        self.by_cell: Dict[Tuple[str, int], List[float]] = {
            cell: list(seconds) for cell, seconds in (timed or {}).items()}

    def finished(self, j: int, seconds: float, beside: float = 0.0) -> None:
        self.seconds[j] = seconds
        self.beside[j] = beside
        self.by_cell.setdefault(self.plan[j].cell, []).append(seconds)

    def scale(self) -> float:
        guessed = sum(expected_seconds(self.plan[i], self.l2_bytes) for i in self.seconds)
        return sum(self.seconds.values()) / guessed if guessed > 0 else 1.0

    def left(self, j: int) -> Tuple[float, bool]:
        """The seconds from the start of run j to the end of the plan, and whether that is a
        guess (some of those runs have no timed run of their cell)."""
        scale = self.scale()
        total, guess = 0.0, False
        for entry in self.plan[j:]:
            timed = self.by_cell.get(entry.cell)
            if timed:
                total += sum(timed) / len(timed)
            else:
                total += scale * expected_seconds(entry, self.l2_bytes)
                guess = True
        beside = (sum(self.beside.values()) / len(self.beside) if self.beside
                  else self.guessed_beside)
        return total + beside * (len(self.plan) - j), guess

    def starting(self, j: int, argv_shown: Sequence[str]) -> None:
        entry = self.plan[j]
        what = f"{entry.mode} tbl_size={entry.tbl_size}"
        if entry.rounds > 1:
            what += f" round {entry.round}/{entry.rounds}"
        last = f"last run {fmt_seconds(self.seconds[j - 1])}" if j - 1 in self.seconds \
            else "first run"
        seconds, guess = self.left(j)
        left = f"about {fmt_seconds(seconds)} left" + (", a guess" if guess else "")
        say(f"[{j + 1}/{len(self.plan)}] {what}: {shlex.join(argv_shown)} | {last} | {left}")
