"""Two results.csv files side by side: every cell present in both, with the ratio B/A, the
largest change first."""

import math
from pathlib import Path

from .results import read_csv, read_record
from .util import SweepError, warn


def compare_rows(a_rows, b_rows):
    """The table of the comparison as rows of text, the header first, and the counts of the
    cells only in A and only in B."""
    a = {(r["mode"], r["tbl_size"], r["method"]): r["ps_per_lookup"] for r in a_rows}
    b = {(r["mode"], r["tbl_size"], r["method"]): r["ps_per_lookup"] for r in b_rows}
    common = [k for k in a if k in b]

    def change(key):
        x, y = a[key], b[key]
        if x == y:
            return 0.0
        if x == 0 or y == 0:
            return math.inf
        return abs(math.log(y / x))

    common.sort(key=change, reverse=True)  # stable: ties keep the order of A
    table = [("mode", "tbl_size", "method", "A ps", "B ps", "B/A")]
    for key in common:
        x, y = a[key], b[key]
        ratio = f"{y / x:.3f}" if x else ("1.000" if y == 0 else "inf")
        table.append((key[0], str(key[1]), key[2], str(x), str(y), ratio))
    return table, len(a) - len(common), len(b) - len(common)


def warn_if_partial(csv_path):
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


def compare_files(a_path, b_path, out):
    """Prints the comparison of two results files to out."""
    rows = read_csv(a_path), read_csv(b_path)
    for path in (a_path, b_path):
        warn_if_partial(path)
    table, only_a, only_b = compare_rows(*rows)
    if len(table) == 1:
        raise SweepError(f"{a_path} and {b_path} have no (mode, tbl_size, method) in common")
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    print(f"A = {a_path}\nB = {b_path}", file=out)
    for row in table:
        print("  ".join(cell.ljust(w) if i < 3 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))).rstrip(), file=out)
    print(f"{len(table) - 1} cells in both; {only_a} only in A, {only_b} only in B", file=out)
