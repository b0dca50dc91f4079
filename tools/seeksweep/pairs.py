"""The figures of an A/B sweep: every cell measured by two binaries in pairs of runs, one of
each side next to each other, and the change B/A of every cell with its interval and verdict.

A pair is the run of A and the run of B of one (mode, table size) and round. The two runs of
a pair share the machine's state, so their ratio says what the binaries did and little of
what the machine did; the change of a cell is the median of its pairs' ratios. A pair in
which either run was disturbed is left out while enough clean pairs remain for an interval.
"""

import math
import statistics
from dataclasses import dataclass, field
from typing import Any, Iterable, Sequence

from . import stats, verdicts
from .results import Run
from .verdicts import FASTER, SAME, SLOWER, UNDECIDED, Rule, Verdict

SIDES = ("a", "b")

Cell = tuple[str, int, str]  # (mode, tbl_size, method)


@dataclass
class PairedCell:
    """The figures of one cell, pair by pair: a[i] and b[i] come from one round."""
    a: list[int] = field(default_factory=list)
    b: list[int] = field(default_factory=list)
    rounds: list[int] = field(default_factory=list)
    left_out: int = 0       # disturbed pairs left out
    disturbed_kept: int = 0  # disturbed pairs counted, for want of clean ones


def fewest_pairs(rule: Rule) -> int:
    """The fewest pairs that give a cell an interval at the rule's confidence."""
    return stats.smallest_paired_count(rule.confidence)


def pairs_of(runs: Iterable[Run]) -> dict[tuple[str, int], list[tuple[Run, Run]]]:
    """The complete pairs of every (mode, tbl_size), in the order of their rounds."""
    sides: dict[tuple[str, int, int], dict[str, Run]] = {}
    for run in runs:
        sides.setdefault((run["mode"], run["tbl_size"], run["round"]), {})[run["side"]] = run
    pairs: dict[tuple[str, int], list[tuple[Run, Run]]] = {}
    for (mode, size, _), both in sorted(sides.items(), key=lambda kv: kv[0][2]):
        if "a" in both and "b" in both:
            pairs.setdefault((mode, size), []).append((both["a"], both["b"]))
    return pairs


def paired_cells(runs: Iterable[Run], labels: Sequence[str | None],
                 fewest: int) -> dict[Cell, PairedCell]:
    """The pairs of every measured cell; labels holds each catalogue position's label, None
    for a placeholder. A pair whose figure is 0 on either side (a clock too coarse) is left
    out of that cell."""
    cells: dict[Cell, PairedCell] = {}
    for (mode, size), pairs in pairs_of(runs).items():
        clean = [p for p in pairs if not (p[0].get("disturbed") or p[1].get("disturbed"))]
        counted = clean if len(clean) >= min(fewest, len(pairs)) else pairs
        for i, label in enumerate(labels):
            if label is None:
                continue
            cell = PairedCell(left_out=len(pairs) - len(counted),
                              disturbed_kept=len(counted) - len(clean))
            for run_a, run_b in counted:
                if i < len(run_a["cells"]) and i < len(run_b["cells"]):
                    x, y = run_a["cells"][i], run_b["cells"][i]
                    if x > 0 and y > 0:
                        cell.a.append(x)
                        cell.b.append(y)
                        cell.rounds.append(run_a["round"])
            if cell.a:
                cells[(mode, size, label)] = cell
    return cells


def pair_verdicts(cells: dict[Cell, PairedCell], rule: Rule) -> dict[Cell, Verdict]:
    changes: dict[Cell, stats.Change | None] = {
        k: stats.paired_change(c.a, c.b, rule.confidence) for k, c in cells.items()}
    return verdicts.judge(changes, rule, fewest_pairs(rule))


def open_sizes(judged: dict[Cell, Verdict]) -> set[tuple[str, int]]:
    """(mode, tbl_size) with an undecided cell: the sizes another round is for."""
    return {(mode, size) for (mode, size, _), v in judged.items() if v.verdict == UNDECIDED}


ORDER = {FASTER: 0, SLOWER: 0, UNDECIDED: 1, SAME: 2}


def ordered(judged: dict[Cell, Verdict]) -> list[Cell]:
    """Changed cells first, the largest change first; then the undecided, then the same."""
    def key(cell: Cell) -> tuple[int, float]:
        v = judged[cell]
        size = abs(math.log(v.change.ratio)) if v.change else 0.0
        return ORDER[v.verdict], -size
    return sorted(judged, key=key)


AB_COLUMNS = ["mode", "tbl_size", "map_size", "method", "a_median", "b_median", "ratio", "low",
              "high", "p", "q", "verdict", "pairs", "disturbed_pairs", "disturbed_kept", "why",
              "needs"]


def ab_rows(cells: dict[Cell, PairedCell], judged: dict[Cell, Verdict],
            map_size_of: Any) -> list[dict[str, Any]]:
    """The rows of ab.csv, in the order of the table: one per cell."""
    rows = []
    for cell in ordered(judged):
        mode, size, label = cell
        c, v = cells[cell], judged[cell]
        ch = v.change
        rows.append({
            "mode": mode, "tbl_size": size, "map_size": map_size_of(size, mode),
            "method": label, "a_median": round(statistics.median(c.a)),
            "b_median": round(statistics.median(c.b)),
            "ratio": f"{ch.ratio:.4f}" if ch else "",
            "low": f"{ch.low:.4f}" if ch and ch.low is not None else "",
            "high": f"{ch.high:.4f}" if ch and ch.high is not None else "",
            "p": f"{ch.p:.4g}" if ch else "", "q": f"{v.q:.4g}" if v.q is not None else "",
            "verdict": v.verdict, "pairs": len(c.a), "disturbed_pairs": c.left_out,
            "disturbed_kept": c.disturbed_kept, "why": v.why,
            "needs": "" if v.needs is None else v.needs})
    return rows


def table_lines(rows: list[dict[str, Any]]) -> list[str]:
    """The comparison as aligned text: one line per cell, as in ab.csv."""
    head = ("mode", "tbl_size", "method", "A ps", "B ps", "B/A", "95% interval", "p", "q",
            "pairs", "verdict")
    body = []
    for r in rows:
        interval = f"{r['low']} .. {r['high']}" if r["low"] else "-"
        verdict = r["verdict"] + (f": {r['why']}; needs ~{r['needs']} pairs" if r["why"] else "")
        body.append((r["mode"], str(r["tbl_size"]), r["method"], str(r["a_median"]),
                     str(r["b_median"]), r["ratio"][:5], interval, r["p"], r["q"],
                     str(r["pairs"]), verdict))
    table = [head] + body
    widths = [max(len(row[i]) for row in table) for i in range(len(head))]
    right = {3, 4, 5, 7, 8, 9}
    return ["  ".join(cell.rjust(w) if i in right else cell.ljust(w)
                      for i, (cell, w) in enumerate(zip(row, widths))).rstrip() for row in table]
