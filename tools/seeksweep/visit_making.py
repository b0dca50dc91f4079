"""The making of an A/B sweep's visits: what a visit of a size costs, and its runs: its
warm-up pair and its pairs, A and B one after the other on one CPU (or at once on two,
swapping every pair), fresh copies of the binaries for every pair, and the sentinel now and
then, its scores given to the runs made since it last ran."""

import dataclasses
import statistics
import time
from typing import Dict, List, Mapping, Optional, Tuple

from . import sentinel
from .ab_sweep import AbSweep
from .pinning import Prefix, environment
from .plan import PlanEntry, expected_seconds, plan_entry
from .runner import SENTINEL_ENTRY, Job, Runner, run_in_turn, sentinel_scores
from .runs import Cell, Run, Size
from .verdicts import UNDECIDED, Verdict
from .visits import WARMUP_PAIRS, Visit, pairs_per_visit, runs_per_trial, visit_orders, visits_of

# The sentinel runs after a visit when this many seconds have passed since it last ran: about
# a tenth of a second each, after every visit of a small table it would take half the time.
# Its scores before and after go to every run between its two runs.
SENTINEL_SECONDS = 5.0
# The runs of a size whose median is the time of its next run.
RECENT_RUNS = 64


class VisitMaker:
    """The visits of an A/B sweep: what each costs, and making one: its warm-up pair and its
    pairs, A and B one after the other on one CPU (or at once on two, swapping every pair),
    the sentinel now and then, fresh copies of the binaries for every pair."""

    def __init__(self, ab_sweep: AbSweep, runners: Dict[Tuple[str, int], Runner],
                 prefixes: List[Prefix], together: bool, trial_lookups: int) -> None:
        self.ab_sweep = ab_sweep
        self.runners = runners
        self.prefixes = prefixes
        self.together = together
        self.trial_lookups = trial_lookups  # the lookups of one trial (--trial-lookups)
        self.settings = ab_sweep.settings
        self.visits_made = visits_of(ab_sweep.runs)
        self.pending: List[Optional[float]] = [None] * len(prefixes)  # sentinel before
        self.sentinel_seconds: List[float] = []
        self.sentinel_at = 0.0
        self.unscored: List[Run] = []  # runs made since the sentinel last ran

    def entry(self, size: Size, slow: bool, round_no: int = 1) -> PlanEntry:
        mode, tbl_size = size
        base = plan_entry(mode, tbl_size, self.settings.slow_limit, round_no, round_no)
        return dataclasses.replace(base, slow=base.slow and slow,
                                   runs=runs_per_trial(base.map_size,
                                                       self.trial_lookups))

    def run_seconds(self, entry: PlanEntry) -> float:
        """What one run of entry takes: the median of the last RECENT_RUNS runs of its size
        with the same methods (not of them all, whose sort grew with the record), else the
        plan's guess scaled as those guesses have turned out."""
        width = len(self.ab_sweep.catalogue) if entry.slow else sum(
            1 for m in self.ab_sweep.catalogue if not m.slow)
        timed: List[float] = []
        for r in reversed(self.ab_sweep.sizes.by_size.get(entry.cell, [])):
            if len(r["cells"]) == width:
                timed.append(r["seconds"])
                if len(timed) == RECENT_RUNS:
                    break
        timed.sort()
        if timed:
            return float(timed[len(timed) // 2])
        return expected_seconds(entry) * self.scale()

    def scale(self) -> float:
        """How the runs made so far compare with the plan's guesses of them."""
        guessed = made = 0.0
        for (mode, tbl_size), runs in self.ab_sweep.sizes.by_size.items():
            for r in runs:
                entry = self.entry((mode, tbl_size), len(r["cells"]) == len(
                    self.ab_sweep.catalogue))
                guessed += expected_seconds(entry)
                made += r["seconds"]
        return made / guessed if guessed > 0 else 1.0

    def slow_open(self, size: Size, verdict_of: Mapping[Cell, Verdict]) -> bool:
        """Whether a visit of size runs the slow methods: on its first visit, and while a
        judged cell of one is undecided."""
        if not self.visits_made.get(size):
            return True
        slow = {m.label for m in self.ab_sweep.catalogue if m.slow}
        return any(v.verdict == UNDECIDED for (mode, tbl_size, label), v in verdict_of.items()
                   if (mode, tbl_size) == size and label in slow)

    def plan(self, size: Size, verdict_of: Mapping[Cell, Verdict]) -> Visit:
        entry = self.entry(size, self.slow_open(size, verdict_of))
        pair = self.run_seconds(entry) * (1 if self.together else 2)
        count = pairs_per_visit(pair)
        runs = (count + WARMUP_PAIRS) * pair
        beside = (statistics.mean(self.sentinel_seconds) if self.sentinel_seconds else
                  expected_seconds(SENTINEL_ENTRY, lookups_per_pass=sentinel.SENTINEL_LOOKUPS))
        if self.settings.use_sentinel:  # its share of the sentinel, which runs now and then
            runs += beside * min(1.0, runs / SENTINEL_SECONDS)
        return Visit(size, self.visits_made.get(size, 0) + 1, count, entry.slow, runs)

    def renew_copies(self) -> None:
        for side in self.ab_sweep.sides.values():
            path = side.copies.renew()
            for (name, _), runner in self.runners.items():
                if name == side.name:
                    runner.binary = path
        for runner in self.runners.values():
            runner.sentinel_binary = self.ab_sweep.sides["a"].copies.path()

    def make(self, visit: Visit) -> None:
        """Makes the runs of a visit and hands each pair to the sweep as it is made (so that
        an interrupt keeps the pairs made); then the sentinel, when it is time."""
        self.visits_made[visit.size] = visit.number
        round_no = self.ab_sweep.sizes.last_round.get(visit.size, 0)
        made: List[Run] = []
        orders = visit_orders(self.settings.seed, visit.size, visit.number, visit.pairs)
        for copies in (s.copies for s in self.ab_sweep.sides.values()):
            copies.prepare(len(orders))  # every copy of the visit before its runs
        sides: List[List[str]] = []
        groups: List[List[Job]] = []
        for n, order in enumerate(orders):
            self.renew_copies()
            round_no += 1
            entry = self.entry(visit.size, visit.slow, round_no)
            jobs: List[Job] = [(runner, entry, runner.binary) for runner in (
                self.runners[(side, (n + (side == "b")) % 2 if self.together else 0)]
                for side in order)]
            sides.append(list(order))
            groups += [jobs] if self.together else [[job] for job in jobs]
        # The runs one after another, each started as the one before ends: the work on a
        # pair goes on while the next run runs.
        ran = run_in_turn(groups)
        try:
            for n, pair_sides in enumerate(sides):
                runs = next(ran) if self.together else next(ran) + next(ran)
                for side, run, position in zip(pair_sides, runs, (1, 2)):
                    run.update({"side": side, "position": position, "visit": visit.number,
                                "pair": n, "warmup": n < WARMUP_PAIRS})
                made += runs
                self.ab_sweep.add(runs, write=False)
                if n == 0:  # the rest of the visit runs meanwhile
                    self.ab_sweep.sizes.work_ahead(visit.size, 2 * len(sides))
        finally:
            ran.close()
        for copies in (s.copies for s in self.ab_sweep.sides.values()):
            copies.drop_used()  # and the used ones removed after them
        self.unscored += made
        if time.monotonic() - self.sentinel_at >= SENTINEL_SECONDS:
            self.score_unscored()
        self.ab_sweep.add([], write=True)

    def score_unscored(self) -> None:
        """The sentinel after the runs made since it last ran, if any (and if it runs)."""
        if self.settings.use_sentinel and self.unscored:
            self.sentinel_after(self.unscored)
            for size in {(r["mode"], r["tbl_size"]) for r in self.unscored}:
                self.ab_sweep.sizes.forget(size)
            self.ab_sweep.sizes.take_scores(self.unscored)
        self.unscored = []

    def sentinel_after(self, made: List[Run]) -> None:
        """The sentinel after the runs made since it last ran, on every CPU they ran on: its
        score and the one before them go to every one of those runs."""
        binary = self.ab_sweep.sides["a"].copies.path()
        scores, spent = sentinel_scores([(p, binary) for p in self.prefixes],
                                        [environment(None)] * len(self.prefixes),
                                        self.ab_sweep.catalogue)
        self.sentinel_at = time.monotonic()
        self.sentinel_seconds.append(spent)
        cpu_of = {p.cpu: n for n, p in enumerate(self.prefixes)}
        for run in made:
            n = cpu_of.get(run.get("cpu"), 0)
            before, after = self.pending[n], scores[n]
            run["sentinel_before"] = None if before is None else round(before)
            run["sentinel_after"] = None if after is None else round(after)
        self.pending = scores
