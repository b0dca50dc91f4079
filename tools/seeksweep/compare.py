"""Two results.csv files side by side: every cell present in both, with the ratio B/A, the
largest change first."""

import math

from .results import read_csv
from .util import SweepError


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


def compare_files(a_path, b_path, out):
    """Prints the comparison of two results files to out."""
    table, only_a, only_b = compare_rows(read_csv(a_path), read_csv(b_path))
    if len(table) == 1:
        raise SweepError(f"{a_path} and {b_path} have no (mode, tbl_size, method) in common")
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    print(f"A = {a_path}\nB = {b_path}", file=out)
    for row in table:
        print("  ".join(cell.ljust(w) if i < 3 else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))).rstrip(), file=out)
    print(f"{len(table) - 1} cells in both; {only_a} only in A, {only_b} only in B", file=out)
