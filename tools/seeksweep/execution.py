"""The execution of a plan, for every command that sweeps (one binary, or two in pairs): the
loop over the plan's entries with a progress line before each, the one loop that adds rounds
for the sizes that are not settled yet until they are or the budget is spent, and the end of
the record, also when an interrupt, a signal or a failure ends the work early. Each command
gives the loops a Step that makes and records the runs of one entry."""

import signal
import time
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Callable, Iterator, List, Optional, Protocol, Sequence, Tuple

from .messages import SweepError, Terminated, now_iso, say
from .plan import PlanEntry, settle_round
from .progress import Progress
from .runs import Record

Size = Tuple[str, int]  # (mode, tbl_size)


# ----------------------------------------------------------------------------------------
# The plan's loop


class Step(Protocol):
    """What execute_plan does for each entry of a plan."""

    def done_seconds(self, entry: PlanEntry) -> Optional[float]:
        """The seconds of entry's run when it is made already (kept from before), else
        None."""

    def shown(self, entry: PlanEntry) -> List[str]:
        """The command line the progress line shows for entry."""

    def run(self, entry: PlanEntry) -> float:
        """Makes entry's run (or runs), records it, and returns its measured seconds."""


def execute_plan(plan: Sequence[PlanEntry], step: Step, progress: Progress) -> None:
    """Runs every entry of plan that is not made yet, with a progress line before each."""
    for j, entry in enumerate(plan):
        seconds = step.done_seconds(entry)
        if seconds is not None:
            progress.finished(j, seconds)
            continue
        progress.starting(j, step.shown(entry))
        start = time.monotonic()
        seconds = step.run(entry)
        progress.finished(j, seconds, max(0.0, time.monotonic() - start - seconds))


# ----------------------------------------------------------------------------------------
# Rounds added until the sizes are settled


# How the added rounds ended: no size left open, the time limit reached, every round allowed
# made.
SETTLED, OUT_OF_TIME, OUT_OF_ROUNDS = "settled", "out of time", "out of rounds"


@dataclass(frozen=True)
class MoreRounds:
    """What a command adds rounds for, and their budget. rounds: the numbers of the rounds it
    may add, in order; open_sizes: the sizes that want another round, in the plan's order
    (none when all are settled); round_line: the line said before a round, from its number,
    its sizes and how many of its entries were made before (kept from an earlier sweep);
    max_minutes: no round starts once this many minutes have passed since clock (a
    time.monotonic() reading; 0: no limit), and time_line is said then, from the sizes still
    open; runs_per_entry: the runs each entry makes, for the record's planned runs; progress:
    the progress lines of a round's entries."""

    rounds: range
    open_sizes: Callable[[], List[Size]]
    round_line: Callable[[int, List[Size], int], str]
    progress: Callable[[List[PlanEntry]], Progress]
    max_minutes: float = 0.0
    clock: float = 0.0
    time_line: Callable[[List[Size]], str] = lambda sizes: ""
    runs_per_entry: int = 1


def add_rounds(plan: Sequence[PlanEntry], step: Step, record: Record, more: MoreRounds) -> str:
    """Rounds for the open sizes, one at a time, each made of the entries of the plan's first
    round for those sizes; until no size is open (SETTLED), the time limit is reached
    (OUT_OF_TIME) or every round allowed is made (OUT_OF_ROUNDS). A run kept from before is
    not made again."""
    for round_no in more.rounds:
        sizes = more.open_sizes()
        if not sizes:
            return SETTLED
        if more.max_minutes and time.monotonic() - more.clock > 60 * more.max_minutes:
            say(more.time_line(sizes))
            return OUT_OF_TIME
        again = settle_round(plan, sizes, round_no)
        kept = sum(1 for e in again if step.done_seconds(e) is not None)
        say(more.round_line(round_no, sizes, kept))
        record["planned_runs"] += more.runs_per_entry * (len(again) - kept)
        execute_plan(again, step, more.progress(again))
    return OUT_OF_ROUNDS


# ----------------------------------------------------------------------------------------
# The end


def mark_end(record: Record, status: str, error: Optional[str], clock: float) -> None:
    """Marks a sweep's record as ended: its status, the error that ended it (if one did),
    when, and its seconds since clock (a time.monotonic() reading)."""
    record["status"] = status
    if error is not None:
        record["error"] = error
    record["finished"] = now_iso()
    record["seconds"] = round(time.monotonic() - clock, 1)


@contextmanager
def signals_held() -> Iterator[None]:
    """Holds SIGINT, SIGTERM and SIGHUP back while the files are written for the last time."""
    held = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)


def end_early(end: Callable[[str, Optional[str]], None], e: BaseException, what: str,
              kept: Callable[[str], str]) -> None:
    """Ends the files of what (a sweep of either kind) that exception e ends early, as
    interrupted or failed, with the error's text, and gives e a note for its last line: what
    kept says of the runs kept, or that the files are not up to date."""
    with signals_held():
        status = "interrupted" if isinstance(e, (KeyboardInterrupt, Terminated)) else "failed"
        try:
            end(status, str(e) if isinstance(e, SweepError) else None)
        except SweepError as write_error:
            note = f"the files of {what} are not up to date: {write_error}"
        else:
            note = kept(status)
        setattr(e, "sweep_note", note)
