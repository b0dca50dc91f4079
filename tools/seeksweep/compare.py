"""Two results.csv files side by side: every cell present in both, with the ratio of the two
figures B/A (the medians, where the files have them), the largest change first, and whether
the change is beyond the noise.

With repetitions on both sides (the samples column), each cell's two samples go through a
two-sided Mann-Whitney U test: a cell is faster or slower when the test gives p below alpha
and the medians differ by more than the smallest change worth calling; otherwise it is
within the noise. Files without repetitions give the ratio alone, untested.
"""

import math
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, TextIO, Tuple

from . import stats
from .results import read_csv, read_record
from .util import SweepError, warn

ALPHA = 0.05
# Two medians closer than this are called unchanged even when the test separates them. With
# some 250 cells a test at 0.05 alone would call a dozen cells changed between two sweeps of
# one binary; and the machine's state shifts between two sweeps run one after the other, so
# that every run of a cell can be a few per cent slower in the second (up to 7.5 % here,
# with all five runs apart), which the test, comparing runs, rightly finds but which is not
# the binary's doing. Smaller changes want the two binaries' runs interleaved.
MIN_CHANGE = 1.10

FASTER, SLOWER, SAME, UNTESTED = "faster", "slower", "within noise", "untested"
# A cell whose figure counts runs made in the machine's slow state (too few clean runs were
# left) says more about the machine than about the binary: it is not called either way.
DISTURBED = "not called: slow-state runs"


def figure(row: Mapping[str, Any]) -> int:
    """The figure a cell is compared by: the median of its runs, or in a file without
    repetitions its one figure."""
    return row.get("median", row["ps_per_lookup"])


def verdict(a: Mapping[str, Any], b: Mapping[str, Any], alpha: float = ALPHA,
            min_change: float = MIN_CHANGE) -> Tuple[str, Optional[float]]:
    """(verdict, p) for one cell, a and b its rows; p is None when there is no test."""
    x, y = figure(a), figure(b)
    sa, sb = a.get("samples"), b.get("samples")
    if not sa or not sb or len(sa) < 2 or len(sb) < 2:
        return UNTESTED, None
    _, p = stats.mann_whitney(sb, sa)
    if a.get("disturbed_kept") or b.get("disturbed_kept"):
        return DISTURBED, p
    if p >= alpha or x == 0 or y == 0:
        return SAME, p
    ratio = y / x
    if ratio >= min_change:
        return SLOWER, p
    if ratio <= 1 / min_change:
        return FASTER, p
    return SAME, p


def compare_rows(a_rows: Sequence[Mapping[str, Any]], b_rows: Sequence[Mapping[str, Any]],
                 alpha: float = ALPHA, min_change: float = MIN_CHANGE
                 ) -> Tuple[List[Tuple[str, ...]], int, int, Dict[str, int]]:
    """The table of the comparison as rows of text, the header first; the counts of the
    cells only in A and only in B; and the count of each verdict."""
    a = {(r["mode"], r["tbl_size"], r["method"]): r for r in a_rows}
    b = {(r["mode"], r["tbl_size"], r["method"]): r for r in b_rows}
    common = [k for k in a if k in b]

    def change(key: Tuple[str, int, str]) -> float:
        x, y = figure(a[key]), figure(b[key])
        if x == y:
            return 0.0
        if x == 0 or y == 0:
            return math.inf
        return abs(math.log(y / x))

    common.sort(key=change, reverse=True)  # stable: ties keep the order of A
    table: List[Tuple[str, ...]] = [("mode", "tbl_size", "method", "A ps", "B ps", "B/A", "p", "")]
    counts = {FASTER: 0, SLOWER: 0, SAME: 0, DISTURBED: 0, UNTESTED: 0}
    for key in common:
        x, y = figure(a[key]), figure(b[key])
        ratio = f"{y / x:.3f}" if x else ("1.000" if y == 0 else "inf")
        said, p = verdict(a[key], b[key], alpha, min_change)
        counts[said] += 1
        table.append((key[0], str(key[1]), key[2], str(x), str(y), ratio,
                      "" if p is None else f"{p:.3f}", "" if said == UNTESTED else said))
    return table, len(a) - len(common), len(b) - len(common), counts


def summary_line(counts: Mapping[str, int], alpha: float = ALPHA,
                 min_change: float = MIN_CHANGE) -> str:
    tested = counts[FASTER] + counts[SLOWER] + counts[SAME] + counts[DISTURBED]
    line = (f"B against A: {counts[FASTER]} faster, {counts[SLOWER]} slower, "
            f"{counts[SAME]} unchanged (within noise: Mann-Whitney p >= {alpha:g} or medians "
            f"within {min_change:g}x)")
    if counts[DISTURBED]:
        line += (f"; {counts[DISTURBED]} not called, their figures counting runs made in the "
                 "machine's slow state (sweep those sizes again, with --settle)")
    if counts[UNTESTED]:
        line += (f"; {counts[UNTESTED]} untested (no repetitions on one side"
                 + ("" if tested else ": compare sweeps run with --repeat 2 or more") + ")")
    return line


def warn_if_partial(csv_path: Path) -> None:
    """Says so when the run.json beside a results file marks its sweep as not complete."""
    json_path = Path(csv_path).with_name("run.json")
    if not json_path.is_file():
        return
    try:
        status = read_record(json_path).get("status", "complete")
    except SweepError:
        return  # compare reads the CSV alone; a record it cannot read says nothing here
    if status != "complete":
        warn(f"{json_path} marks the sweep of {csv_path} {status}: some of its cells are "
             "missing or have fewer runs")


def compare_files(a_path: Path, b_path: Path, out: TextIO, alpha: float = ALPHA,
                  min_change: float = MIN_CHANGE) -> None:
    """Prints the comparison of two results files to out."""
    a_rows, b_rows = read_csv(a_path), read_csv(b_path)
    for path in (a_path, b_path):
        warn_if_partial(path)
    table, only_a, only_b, counts = compare_rows(a_rows, b_rows, alpha, min_change)
    if len(table) == 1:
        raise SweepError(f"{a_path} and {b_path} have no (mode, tbl_size, method) in common")
    if counts[UNTESTED] == len(table) - 1:
        table = [row[:6] for row in table]  # no test anywhere: the columns of the ratio only
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    print(f"A = {a_path}\nB = {b_path}", file=out)
    for row in table:
        print("  ".join(cell.ljust(w) if i < 3 or i == 7 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))).rstrip(), file=out)
    print(f"{len(table) - 1} cells in both; {only_a} only in A, {only_b} only in B", file=out)
    print(summary_line(counts, alpha, min_change), file=out)
    a = {(r["mode"], r["tbl_size"], r["method"]): r for r in a_rows}
    weak = sum(1 for r in b_rows if r.get("samples")
               and a.get((r["mode"], r["tbl_size"], r["method"]), {}).get("samples")
               and stats.smallest_p(len(r["samples"]), len(a[(r["mode"], r["tbl_size"],
                                                              r["method"])]["samples"]))
               >= alpha)
    if weak:
        print(f"note: {weak} cells have too few repetitions for the test to reach "
              f"p < {alpha:g} (3 against 3 or fewer); they cannot be called changed",
              file=out)
