"""Two results.csv files side by side: every cell present in both, with the ratio of the two
figures B/A (the medians, where the files have them), the changed cells first, and for each
cell what its runs can say: faster, slower, same or undecided.

With repetitions on both sides (the samples column), each cell's change B/A comes with the
95 % interval of the shift of a two-sided Mann-Whitney U test (from the pairwise differences
of the logarithms of the two sides' runs) and the test's p; the verdicts follow from them
(verdicts.sweep_verdicts): a cell is faster or slower when the test separates the sides at a
false discovery rate of alpha over all the cells compared and the interval lies outside
+-precision, same when the interval lies inside +-precision (the smallest change that
matters), and undecided otherwise, with the reason and the runs a side that would decide it.
A cell whose runs are too few for an interval (3 a side or fewer) is undecided, never same. A
cell whose figure counts runs made in the machine's slow state is not called either way.
Files without repetitions give the ratio alone, untested.

Below the table, what the two sweeps' run.json files say of the machine's state, the machine
and the build of each side (see side_conditions).
"""

import math
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, TextIO, Tuple

from .. import side_conditions, stats, verdicts
from ..messages import SweepError, escaped, warn
from ..results import read_csv, read_record
from ..runs import Record, Row
from ..settings import alpha_value, option, parse
from ..source_or_install import tool_name
from ..verdicts import (FASTER, SAME, SLOWER, SLOW_STATE, UNDECIDED, ZERO, Rule, Verdict,
                        fewest_runs, sweep_verdicts)

ALPHA = verdicts.ALPHA
PRECISION = verdicts.PRECISION
UNTESTED = "untested"
Cell = Tuple[str, int, str]  # (mode, tbl_size, method)


def figure(row: Mapping[str, Any]) -> int:
    """The figure a cell is compared by: the median of its runs, or in a file without
    repetitions its one figure."""
    return row.get("median", row["ps_per_lookup"])


@dataclass
class Comparison:
    """The cells of two files: those in both in the order of the table, the verdict of each
    tested one, and the counts of the cells only in A and only in B."""
    a: Dict[Cell, Mapping[str, Any]]
    b: Dict[Cell, Mapping[str, Any]]
    rule: Rule
    order: List[Cell] = field(default_factory=list)
    verdict_of: Dict[Cell, Verdict] = field(default_factory=dict)
    only_a: int = 0
    only_b: int = 0

    def verdict(self, cell: Cell) -> str:
        return self.verdict_of[cell].verdict if cell in self.verdict_of else UNTESTED


def size_of_change(a: Mapping[str, Any], b: Mapping[str, Any]) -> float:
    x, y = figure(a), figure(b)
    if x == y:
        return 0.0
    if x == 0 or y == 0:
        return math.inf
    return abs(math.log(y / x))


# The order of the table: the cells called changed first, then those that cannot be told,
# then the same; within each, the largest change first.
RANK = {FASTER: 0, SLOWER: 0, UNDECIDED: 1, UNTESTED: 1, SAME: 2}


def compare_rows(a_rows: Sequence[Mapping[str, Any]], b_rows: Sequence[Mapping[str, Any]],
                 rule: Rule = Rule()) -> Comparison:
    a = {(r["mode"], r["tbl_size"], r["method"]): r for r in a_rows}
    b = {(r["mode"], r["tbl_size"], r["method"]): r for r in b_rows}
    common = [k for k in a if k in b]
    comparison = Comparison(a, b, rule, only_a=len(a) - len(common),
                            only_b=len(b) - len(common))
    comparison.verdict_of = sweep_verdicts(a, b, common, rule)
    # sorted is stable: ties keep the order of A.
    comparison.order = sorted(common, key=lambda k: (RANK[comparison.verdict(k)],
                                                     -size_of_change(a[k], b[k])))
    return comparison


HEAD = ("mode", "tbl_size", "method", "A ps", "B ps", "B/A", "p", "verdict", "95% interval",
        "q", "why")
RATIO_COLUMNS = 6  # the columns of a comparison without repetitions anywhere


def why_of(v: Verdict, rule: Rule) -> str:
    """Why a cell was not called faster or slower, or '' when it was."""
    if v.verdict == SAME:
        return f"interval inside +-{rule.precision:.1%}"
    if v.verdict == UNDECIDED and v.needs and v.change is not None \
            and v.change.low is not None:
        return v.why + f"; ~{v.needs} runs a side to narrow it to +-{rule.precision:.1%}"
    return v.why


def table_rows(comparison: Comparison) -> List[Tuple[str, ...]]:
    """The table as rows of text, the header first: the old columns (mode .. B/A, p and the
    verdict) in their places, the interval, q and why after them."""
    table: List[Tuple[str, ...]] = [HEAD]
    for key in comparison.order:
        x, y = figure(comparison.a[key]), figure(comparison.b[key])
        ratio = f"{y / x:.3f}" if x else ("1.000" if y == 0 else "inf")
        cells: Tuple[str, ...] = (key[0], str(key[1]), key[2], str(x), str(y), ratio)
        v = comparison.verdict_of.get(key)
        if v is None:
            table.append(cells + ("", "", "", "", "no repetitions on one side"))
            continue
        ch = v.change
        interval = (f"{ch.low:.3f}..{ch.high:.3f}"
                    if ch is not None and ch.low is not None and ch.high is not None else "-")
        table.append(cells + ("" if ch is None else f"{ch.p:.3f}", v.verdict, interval,
                              "" if v.q is None else f"{v.q:.3f}",
                              why_of(v, comparison.rule)))
    if not comparison.verdict_of:
        table = [row[:RATIO_COLUMNS] for row in table]  # no test anywhere: the ratio only
    return table


def cause(comparison: Comparison, cell: Cell) -> str:
    """What kept an undecided cell from a call, in a word: few (no interval), wide (the
    interval spans 1 and more than +-precision), family (apart, but not over all the
    cells), slow-state, zero."""
    v = comparison.verdict_of[cell]
    if v.why in (SLOW_STATE, ZERO):
        return v.why
    ch = v.change
    if ch is None or ch.low is None or ch.high is None:
        return "few"
    return "family" if ch.low > 1 or ch.high < 1 else "wide"


def runs_a_side(comparison: Comparison, cells: Sequence[Cell]) -> List[int]:
    """The runs a side each of the cells would want, fewest first."""
    return sorted(comparison.verdict_of[c].needs or 0 for c in cells)


def cause_text(comparison: Comparison, cause_name: str, cells: Sequence[Cell]) -> str:
    """The undecided cells of one cause, counted, with what would help."""
    rule, n = comparison.rule, len(cells)
    wanted = runs_a_side(comparison, cells)
    median_wants = wanted[len(wanted) // 2]
    if cause_name == "few":
        return (f"{n} with too few runs for an interval (fewer than {fewest_runs(rule)} a "
                f"side)")
    if cause_name == "wide":
        return (f"{n} whose interval spans 1 and reaches past +-{rule.precision:.1%} (the "
                f"median one would want ~{median_wants} runs a side)")
    if cause_name == "family":
        reachable = min(stats.smallest_p(ch.n_a, ch.n_b) for c in cells
                        for ch in [comparison.verdict_of[c].change] if ch is not None)
        return (f"{n} apart at p < {rule.alpha:g} but not at a false discovery rate of "
                f"{rule.alpha:g} over all {len(comparison.verdict_of)} cells (their runs can give "
                f"no p below {reachable:.2g}; more runs give smaller ones)")
    if cause_name == SLOW_STATE:
        return (f"{n} counting runs of the machine's slow state, for want of clean ones "
                "(sweep those sizes again, with --settle)")
    return f"{n} with {ZERO}"


def undecided_line(comparison: Comparison) -> Optional[str]:
    """The undecided cells counted by what kept them from a call, the largest group first."""
    causes: Dict[str, List[Cell]] = {}
    for cell, v in comparison.verdict_of.items():
        if v.verdict == UNDECIDED:
            causes.setdefault(cause(comparison, cell), []).append(cell)
    if not causes:
        return None
    groups = sorted(causes.items(), key=lambda kv: -len(kv[1]))
    return "undecided: " + "; ".join(cause_text(comparison, name, cells)
                                     for name, cells in groups)


def summary_lines(comparison: Comparison) -> List[str]:
    untested = len(comparison.order) - len(comparison.verdict_of)
    lines = [f"{len(comparison.order)} cells in both; {comparison.only_a} only in A, "
             f"{comparison.only_b} only in B"]
    if comparison.verdict_of:
        lines.append(verdicts.summary_line(comparison.verdict_of, comparison.rule))
        undecided = undecided_line(comparison)
        if undecided:
            lines.append(undecided)
    if untested:
        lines.append(f"{untested} untested: no repetitions on one side, the ratio alone"
                     + ("" if comparison.verdict_of else
                        f" (compare sweeps run with --repeat {fewest_runs(comparison.rule)} "
                        "or more: the default 5 gives an interval)"))
    return lines


def record_beside(csv_path: Path) -> Optional[Record]:
    """The run.json beside a results file, or None when there is none or it cannot be read
    (compare reads the CSV alone then); says so when it marks its sweep not complete."""
    json_path = Path(csv_path).with_name("run.json")
    if not json_path.is_file():
        return None
    try:
        record = read_record(json_path)
    except SweepError as e:
        warn(f"{e}; the machine's state of that sweep is left out")
        return None
    status = record.get("status", "complete")
    if status != "complete":
        warn(f"{json_path} marks the sweep of {csv_path} {status}: some of its cells are "
             "missing or have fewer runs")
    return record


def print_table(table: Sequence[Tuple[str, ...]], out: TextIO) -> None:
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    left = {0, 1, 2, 7, 8, 10}
    for row in table:
        print("  ".join(cell.ljust(w) if i in left else cell.rjust(w)
                        for i, (cell, w) in enumerate(zip(row, widths))).rstrip(), file=out)


def results_file(path: Path) -> Path:
    """The results file that path names: path itself, or the results.csv of the sweep
    directory it is. Raises SweepError for a directory without one."""
    if not path.is_dir():
        return path
    if (path / "results.csv").is_file():
        return path / "results.csv"
    hint = (f"; it holds an A/B sweep, whose sides are {path / 'a'} and {path / 'b'}"
            if (path / "ab.csv").exists() else "")
    raise SweepError(f"{escaped(str(path), lines=False)} is a directory without a "
                     f"results.csv: name a sweep's results.csv or its directory{hint}")


def compare_files(a_path: Path, b_path: Path, out: TextIO, rule: Rule = Rule()) -> None:
    """Prints the comparison of two results files (or the sweep directories that hold
    them) to out, with what their run.json files say of the two sweeps' machines and
    states."""
    a_path, b_path = results_file(Path(a_path)), results_file(Path(b_path))
    a_rows: List[Row] = read_csv(a_path)
    b_rows: List[Row] = read_csv(b_path)
    records = [record_beside(path) for path in (a_path, b_path)]
    comparison = compare_rows(a_rows, b_rows, rule)
    if not comparison.order:
        raise SweepError(f"{a_path} and {b_path} have no (mode, tbl_size, method) in common")
    print(f"A = {escaped(str(a_path), lines=False)}\nB = {escaped(str(b_path), lines=False)}",
          file=out)
    print_table(table_rows(comparison), out)
    for line in summary_lines(comparison):
        print(line, file=out)
    if records[0] is not None and records[1] is not None:
        for line in side_conditions.notes(records[0], records[1], rule):
            print(line, file=out)
    else:
        missing = " and ".join(escaped(str(Path(p).with_name("run.json")), lines=False)
                               for p, r in zip((a_path, b_path), records) if r is None)
        print(f"state: no {missing}: the machine's state of the two sweeps cannot be compared",
              file=out)


# ----------------------------------------------------------------------------------------
# The command


@dataclass(frozen=True)
class CompareSettings:
    a: Path = option("a", default=None, type=Path, metavar="A.csv",
                     help="the results.csv of sweep A, or its directory")
    b: Path = option("b", default=None, type=Path, metavar="B.csv",
                     help="the results.csv of sweep B, or its directory")
    alpha: float = option("--alpha", default=ALPHA, type=alpha_value, metavar="Q",
                          help="the false discovery rate of the calls over all cells, and one "
                          "minus the confidence of the intervals "
                          f"(default {ALPHA})")
    precision: float = option(
        "--min-change", "--precision", default=PRECISION,
        type=verdicts.precision_value, metavar="P",
        help="the smallest change that matters, +-P: a cell whose interval lies inside it is "
        "'same', and one called faster or slower has its interval outside it; a share such "
        f"as 0.05 or, as older scripts give it, a ratio such as 1.05 (default "
        f"{PRECISION})")


def cmd_compare(argv: Sequence[str]) -> int:
    settings = parse(CompareSettings, argv, f"{tool_name()} compare",
                     "For every (mode, tbl_size, method) in both files, print the two figures "
                     "(the medians, with repetitions) and their ratio B/A, the changed cells "
                     "first; with repetitions on both sides, the 95% interval of the change "
                     "and a verdict: faster, slower, same (the interval inside +-P) or "
                     "undecided (with why, and the runs a side that would decide). Then what "
                     "the run.json beside each file says of the machine's state, the machine "
                     "and the build of the two sweeps.")
    compare_files(settings.a, settings.b, sys.stdout,
                          Rule(settings.alpha, settings.precision))
    return 0
