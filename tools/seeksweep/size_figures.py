"""The figures of each size of an A/B sweep, kept as its runs come and worked out again only
when they change: its runs marked (against the sentinel's best of all the runs), its pairs'
cells, their changes and groups, and the log ratio of each pair counted."""

from dataclasses import dataclass
from typing import Collection, Dict, List, Optional, Sequence, cast

from . import pairs, sentinel
from .change import Change, Groups
from .disturbance import mark_disturbed
from .pairs import PairedCell
from .runs import Cell, Run, Size
from .settings import SharedSettings
from .verdicts import Rule


@dataclass
class SizeFigures:
    """What the runs of one size give, worked out again only when they change: its pairs'
    cells and their changes, the counts of the pairs in which a side was slow (from the log
    ratio B/A of each pair counted), and the runs they are of (stale once the size has
    more)."""

    cells: Dict[Cell, PairedCell]
    changes: Dict[Cell, Optional[Change]]
    groups: Dict[Cell, Optional[Groups]]
    slow: pairs.SlowCounts
    runs: int
    stale: bool = False


# While the visits go on, the figures of a size with many runs are worked out again once its
# runs have grown by this share since they last were, not after each visit: a visit adds a
# few pairs to hundreds, which moves no verdict far, and working out every figure of a size
# again costs time in its runs. Stale figures only keep a size visited (and fill the files
# written while the visits go on); the sweep works a size's figures out afresh before it
# closes the size or confirms a call, and every size's for the files of the end.
STALE_GROWTH = 0.125
STALE_FLOOR = 200  # runs of a size below which its figures are always fresh


class FiguresBySize:
    """The runs of each size, the time they took, and the figures of each size worked out
    from them; the sentinel's best score over all the runs (base), which marks them."""

    def __init__(self, settings: SharedSettings, rule: Rule,
                 labels: Sequence[Optional[str]]) -> None:
        self.settings = settings
        self.rule = rule
        self.labels = labels
        self.by_size: Dict[Size, List[Run]] = {}
        self.spent: Dict[Size, float] = {}
        self.last_round: Dict[Size, int] = {}  # the highest round of each size's runs
        self.figures: Dict[Size, SizeFigures] = {}
        self.base: Optional[float] = None

    def take(self, run: Run) -> None:
        size = (run["mode"], run["tbl_size"])
        self.by_size.setdefault(size, []).append(run)
        self.spent[size] = self.spent.get(size, 0.0) + run["seconds"]
        self.last_round[size] = max(self.last_round.get(size, 0), run["round"])

    def seconds_by_size(self) -> Dict[Size, float]:
        """The time the runs of each size have taken, warm-ups and all."""
        return self.spent

    def size_figures(self, size: Size, stale_ok: bool = False) -> SizeFigures:
        """The figures of one size, its runs marked first (against the best sentinel of all
        the runs); with stale_ok, those worked out before its last runs while they have not
        grown by STALE_GROWTH."""
        known = self.figures.get(size)
        runs_now = len(self.by_size.get(size, []))
        if known is not None and known.stale and not (
                stale_ok and STALE_FLOOR <= known.runs
                and runs_now < known.runs * (1 + STALE_GROWTH)):
            known = None
        if known is None:
            runs = [r for r in self.by_size.get(size, []) if not r.get("warmup")]
            # The sentinel's best of all the runs is self.base, kept as the runs come: the
            # runs of one size are marked against it without a pass over every run.
            best = cast(Run, {"sentinel_before": self.base})
            mark_disturbed(runs, self.settings.use_sentinel,
                           use_kernel=self.settings.use_kernel_marks, scores_from=[best])
            cells, log_ratios = pairs.paired_figures(runs, self.labels,
                                                     pairs.fewest_pairs(self.rule.confidence))
            changes = {k: pairs.cell_change(c, self.rule.confidence) for k, c in cells.items()}
            groups = {k: pairs.cell_groups(c, self.rule.precision) for k, c in cells.items()}
            self.figures[size] = SizeFigures(cells, changes, groups,
                                             pairs.slow_counts(log_ratios), runs_now)
        return self.figures[size]

    def forget(self, size: Size) -> None:
        """The runs of size changed: its figures are worked out again when next asked."""
        if size in self.figures:
            self.figures[size].stale = True

    def take_scores(self, scored: Sequence[Run]) -> None:
        """The runs scored have new sentinel scores: when they lower the sentinel's best,
        which marks the runs of every size, every size's figures are worked out again."""
        base = sentinel.baseline([self.base] + [r.get("sentinel_before") for r in scored]
                                 + [r.get("sentinel_after") for r in scored])
        if base != self.base:
            self.base = base
            self.figures.clear()

    def stale_sizes(self) -> List[Size]:
        return [size for size, figures in self.figures.items() if figures.stale]

    def work_ahead(self, busy: Size, coming: int) -> None:
        """Works out afresh, while a visit of busy runs (whose runs change meanwhile), the
        figures of the other sizes that the next decisions would work out between two
        visits: those not worked out since a lower sentinel best, and the stale ones of
        fewer than STALE_FLOOR runs or that a visit of coming runs more would take past
        STALE_GROWTH. The tool does this work on its own CPU while the runs go on, in place
        of the time between visits, which no run uses."""
        for size, runs in self.by_size.items():
            known = self.figures.get(size)
            if size == busy or (known is not None and not known.stale):
                continue
            if known is None or (len(runs) > known.runs and (
                    known.runs < STALE_FLOOR
                    or len(runs) + coming >= known.runs * (1 + STALE_GROWTH))):
                self.size_figures(size)

    def every_size(self, stale_ok: Collection[Size] = ()) -> SizeFigures:
        """The figures of every size together: those of the sizes in stale_ok as
        size_figures gives them with stale_ok, the others' fresh."""
        every = SizeFigures({}, {}, {}, pairs.SlowCounts(), 0)
        for size in self.by_size:
            figures = self.size_figures(size, size in stale_ok)
            every.cells.update(figures.cells)
            every.changes.update(figures.changes)
            every.groups.update(figures.groups)
            every.slow += figures.slow
            every.runs += figures.runs
        return every
