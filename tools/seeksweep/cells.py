"""The figures of the cells of a sweep: each (mode, table size, method) drawn from its runs,
the runs marked disturbed left out while enough clean ones remain; the sizes that want
another round; and the rows of results.csv drawn from the cells."""

from typing import Any, Dict, List, Sequence, Set, Tuple

from . import stats
from .runs import Row, Run
from .seekbench import Method, map_size_of

# The fewest clean repetitions a cell's figure is drawn from when others are disturbed;
# with fewer, every repetition counts and the cell is marked.
MIN_CLEAN = 3
Cells = Dict[Tuple[str, int, str], Dict[str, Any]]  # (mode, tbl_size, method) -> figures


def cell_figures(done_runs: Sequence[Run], catalogue: Sequence[Method],
                 threshold: float = stats.UNSTABLE_RATIO) -> Cells:
    """{(mode, tbl_size, method): figures} over the runs: median, min, max, reps, spread,
    unstable, disturbed (repetitions left out), disturbed_kept (disturbed repetitions counted
    all the same, for want of MIN_CLEAN clean ones), clean and samples (those counted)."""
    grouped: Dict[Tuple[str, int], List[Run]] = {}
    for r in done_runs:
        grouped.setdefault((r["mode"], r["tbl_size"]), []).append(r)
    cells: Cells = {}
    for (mode, size), group in grouped.items():
        clean = [r for r in group if not r.get("disturbed")]
        counted = clean if len(clean) >= min(MIN_CLEAN, len(group)) else group
        left_out = len(group) - len(counted)
        for i, method in enumerate(catalogue):
            if not method.measured:
                continue
            samples = [r["cells"][i] for r in counted if i < len(r["cells"])]
            if not samples:
                continue
            s = stats.summary(samples)
            cells[(mode, size, method.label)] = {
                "median": s["median"], "min": s["min"], "max": s["max"],
                "reps": s["reps"], "spread": s["spread"],
                "unstable": stats.is_unstable(samples, threshold),
                "disturbed": left_out,
                "disturbed_kept": len(counted) - len(clean) if counted is group else 0,
                "clean": len(clean),
                "samples": samples,
            }
    return cells


def unsettled(cells: Cells, repeat: int) -> Set[Tuple[str, int]]:
    """(mode, tbl_size) whose cells want another repetition: an unstable method, or fewer
    clean repetitions than asked for."""
    want = set()
    for (mode, size, _), c in cells.items():
        if c["unstable"] or c["clean"] < repeat:
            want.add((mode, size))
    return want


def results_of(cells: Cells, catalogue: Sequence[Method], modes: Sequence[str]) -> List[Row]:
    """The rows of results.csv: each measured method's median and spread per (mode,
    tbl_size), in the order of the modes, the sizes and the catalogue."""
    index = {m.label: i for i, m in enumerate(catalogue)}
    order = sorted(cells, key=lambda k: (modes.index(k[0]) if k[0] in modes else len(modes),
                                         k[1], index[k[2]]))
    return [{"mode": mode, "tbl_size": size, "map_size": map_size_of(size, mode),
             "method": label, "ps_per_lookup": cells[(mode, size, label)]["min"],
             **cells[(mode, size, label)]}
            for mode, size, label in order]
