"""What an A/B sweep says at its end: a line per judged method, then a table of its cells
narrow enough for a terminal of 100 columns, the reasons below it as numbered notes; and the
same verdicts as the rows of ab.csv, for scripts (a JSON document) and for a pull request
(Markdown)."""

import math
import re
import textwrap
from dataclasses import dataclass
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from . import stats
from .messages import escaped
from .pairs import PairedCell, SlowSide
from .runs import Cell
from .verdicts import (CALLS, FASTER, INTERMITTENT, NOT_JUDGED, NOT_MEASURED, SAME, SLOWER, SMALL,
                       UNDECIDED, Rule, Verdict, ab_counts, changed_group, detectable, way_of)

CHANGED = (SLOWER, FASTER)
# The verdicts that leave the answer incomplete.
OPEN = (UNDECIDED, NOT_MEASURED)
# The width of a terminal that the lines of the end fit.
WIDTH = 100


def wrapped(lines: Sequence[str], indent: str = "  ") -> List[str]:
    """Each line broken at blanks to fit WIDTH columns, the rest of it indented."""
    return [part for line in lines
            for part in textwrap.wrap(line, WIDTH, subsequent_indent=indent,
                                      break_long_words=False, break_on_hyphens=False) or [""]]


def fmt_ratio(ratio: float) -> str:
    """A ratio as the table shows it: three decimals, or three figures when it is far from
    1 (3.22e+14, never the first characters of a longer number)."""
    return f"{ratio:.3f}" if 1e-3 <= ratio < 1e3 else f"{ratio:.3g}"


def printable(text: object) -> str:
    """text as one line of the end's output: its control characters (a newline, an escape
    sequence) shown escaped, so that a path or a label moves no cursor."""
    return escaped(str(text), lines=False)


def sizes_text(sizes: Sequence[int]) -> str:
    """Table sizes in words: '4096 records', '16 .. 512 records'."""
    low, high = min(sizes), max(sizes)
    return f"{low} records" if low == high else f"{low} .. {high} records"


@dataclass(frozen=True)
class Outcome:
    """The verdicts of an A/B sweep as its end shows them: every cell's (those not judged
    too), the judged methods in the catalogue's order, the rule, and one side slow in some of
    its runs (or None)."""
    verdict_of: Mapping[Cell, Verdict]
    judged_methods: Tuple[str, ...]
    rule: Rule
    slow: Optional[SlowSide] = None

    def of_method(self, label: str) -> List[Tuple[Cell, Verdict]]:
        return [(c, v) for c, v in self.verdict_of.items() if c[2] == label]

    def judged_verdicts(self) -> Dict[Cell, Verdict]:
        """The verdicts of the cells of the judged methods alone."""
        return {c: v for c, v in self.verdict_of.items() if v.verdict != NOT_JUDGED}

    def way(self, v: Verdict) -> str:
        """A cell's verdict as --fail-on counts it: an intermittent cell by its changed
        runs' side."""
        if v.verdict == INTERMITTENT and v.groups is not None:
            return way_of(changed_group(v.groups)[1], self.rule)
        return v.verdict

    def status(self) -> str:
        """'complete' when every judged cell is decided, else 'partial'."""
        return ("partial" if any(v.verdict in OPEN for v in self.judged_verdicts().values())
                else "complete")

    def found(self, what: str) -> bool:
        return self.finding(what) is not None

    def finding(self, what: str) -> Optional[str]:
        """What the sweep found of those --fail-on names (a comma list of slower, faster,
        change and undecided), in words, or None: a cell called slower, faster, or either
        ('change'), an intermittent one by its changed runs, one side slow in some of its
        runs as that side slower (a small change is none of these); a judged cell undecided
        or not measured ('undecided')."""
        wanted: set[str] = set()
        for word in what.split(","):
            wanted |= {"slower": {SLOWER}, "faster": {FASTER}, "change": {SLOWER, FASTER},
                       "undecided": set(OPEN)}[word]
        judged_verdicts = self.judged_verdicts().values()
        for way in (SLOWER, FASTER):
            if way in wanted and any(self.way(v) == way and v.verdict in (way, INTERMITTENT)
                                     for v in judged_verdicts):
                return f"a cell {way}"
        if self.slow is not None and (SLOWER if self.slow.side == "b" else FASTER) in wanted:
            return f"{self.slow.side.upper()} slower in some of its runs"
        left = sum(1 for v in judged_verdicts if v.verdict in OPEN)
        if left and UNDECIDED in wanted:
            return f"the answer partial ({left} judged cells undecided or not measured)"
        return None


def called_part(way: str, cells: List[Tuple[Cell, Verdict]], of: int) -> str:
    """'slower in 14 of 18 cells, 1.02-1.38x (random 65536: 1.382 [1.361, 1.394])'."""
    ratios = [v.change.ratio for _, v in cells if v.change]
    (mode, size, _), top = max(cells, key=lambda cv: abs(math.log(cv[1].change.ratio))
                               if cv[1].change else 0.0)
    assert top.change is not None and top.change.low is not None
    assert top.change.high is not None
    low, high = f"{min(ratios):.2f}", f"{max(ratios):.2f}"
    span = low if low == high else f"{low}-{high}"
    return (f"{way} in {len(cells)} of {of} cells, {span}x ({mode} {size}: "
            f"{fmt_ratio(top.change.ratio)} [{fmt_ratio(top.change.low)}, "
            f"{fmt_ratio(top.change.high)}])")


def intermittent_part(cells: List[Tuple[Cell, Verdict]], of: int) -> str:
    """'intermittent in 26 of 30 cells: slower by 1.19-1.21x in 45-55 % of their pairs'."""
    changed = [changed_group(v.groups) for _, v in cells if v.groups is not None]
    ways = sorted({SLOWER if r > 1 else FASTER for _, r in changed})
    ratios = [r for _, r in changed]
    shares = [s for s, _ in changed]

    def span(low: str, high: str) -> str:
        return low if low == high else f"{low}-{high}"
    return (f"intermittent in {len(cells)} of {of} cells: {' or '.join(ways)} by "
            f"{span(f'{min(ratios):.2f}', f'{max(ratios):.2f}')}x in "
            f"{span(f'{min(shares):.0%}', f'{max(shares):.0%}')} of their pairs")


def method_lines(outcome: Outcome) -> List[str]:
    """A line for each judged method that changed, then one for those that did not; the
    side slow in some of its runs first, when there is one."""
    lines = [outcome.slow.line()] if outcome.slow else []
    quiet = {SAME: 0, UNDECIDED: 0, SMALL: 0, NOT_MEASURED: 0}
    changed = 0
    for label in outcome.judged_methods:
        cells = outcome.of_method(label)
        by = {verdict: [(c, v) for c, v in cells if v.verdict == verdict]
              for verdict in (SLOWER, FASTER, INTERMITTENT, SMALL, SAME, UNDECIDED,
                              NOT_MEASURED)}
        if not by[SLOWER] and not by[FASTER] and not by[INTERMITTENT]:
            for verdict in quiet:
                quiet[verdict] += len(by[verdict])
            continue
        changed += 1
        parts = [called_part(way, by[way], len(cells)) for way in CHANGED if by[way]]
        if by[INTERMITTENT]:
            parts.append(intermittent_part(by[INTERMITTENT], len(cells)))
        if by[SMALL]:
            parts.append(f"{len(by[SMALL])} changed within +-{outcome.rule.precision:.1%}")
        if by[SAME]:
            parts.append(f"same in {len(by[SAME])} "
                         f"({sizes_text([c[1] for c, _ in by[SAME]])})")
        if by[UNDECIDED]:
            parts.append(f"{len(by[UNDECIDED])} undecided")
        if by[NOT_MEASURED]:
            parts.append(f"{len(by[NOT_MEASURED])} not measured")
        lines.append(f"{label}: " + "; ".join(parts))
    if len(outcome.judged_methods) > changed:
        rest = f"no {'other ' if changed else ''}method changed: {quiet[SAME]} same, "
        if quiet[SMALL]:
            rest += (f"{quiet[SMALL]} changed within +-{outcome.rule.precision:.1%} (small), ")
        rest += f"{quiet[UNDECIDED]} undecided"
        if quiet[NOT_MEASURED]:
            rest += f", {quiet[NOT_MEASURED]} not measured"
        lines.append(rest)
    return lines


def rule_line(outcome: Outcome) -> str:
    """How the calls were made, and the smallest change the sweep could call."""
    judged_verdicts = outcome.judged_verdicts()
    tally = ab_counts(judged_verdicts)
    rule = outcome.rule
    line = (f"{tally[FASTER]} faster, {tally[SLOWER]} slower, ")
    if tally[INTERMITTENT]:
        line += f"{tally[INTERMITTENT]} intermittent, "
    line += (f"{tally[SMALL]} small, {tally[SAME]} same, {tally[UNDECIDED]} undecided, "
             f"{tally[NOT_MEASURED]} not measured of {len(judged_verdicts)} cells judged "
             f"({outcome.status()}); calls at a false discovery rate of {rule.alpha:g}; a "
             f"change within +-{rule.precision:.1%} is same, or small when the test is sure "
             "of it")
    seen = detectable(judged_verdicts, rule)
    if seen is None:
        return line + "; no cell had pairs enough for an interval"
    return line + (f"; smallest change it could call: {seen[0]:.1%} in the median cell, "
                   f"{seen[1]:.1%} in 90 % of cells")


# ----------------------------------------------------------------------------------------
# The table


HEAD = ("mode", "size", "method", "A ps", "B ps", "B/A", "95% interval", "pairs", "verdict")
RIGHT = {1, 3, 4, 5, 7}


def row_cells(row: Mapping[str, Any]) -> Tuple[str, ...]:
    ratio = fmt_ratio(float(row["ratio"])) if row["ratio"] else "-"
    interval = (f"{fmt_ratio(float(row['low']))}..{fmt_ratio(float(row['high']))}"
                if row["low"] else "-")
    return (row["mode"], str(row["tbl_size"]), printable(row["method"]), str(row["a_median"]),
            str(row["b_median"]), ratio, interval, str(row["pairs"]), row["verdict"])


def row_note(row: Mapping[str, Any]) -> str:
    """The note a row's verdict refers to: why it is undecided (and the pairs it needs), or
    how a same cell changed within the precision."""
    if row["why"]:
        return row["why"] + (f"; needs ~{row['needs']} pairs" if row["needs"] else "")
    return str(row["note"])


def table_lines(rows: Sequence[Mapping[str, Any]]) -> List[str]:
    """The judged cells as aligned text, a verdict with a reason carrying the number of its
    note, and the notes below; the cells of methods not judged are counted, not listed."""
    body: List[Tuple[str, ...]] = []
    notes: List[str] = []
    unmeasured: Dict[Tuple[str, int], int] = {}
    for row in rows:
        if row["verdict"] == NOT_JUDGED:
            continue
        if row["verdict"] == NOT_MEASURED:
            size = (row["mode"], int(row["tbl_size"]))
            unmeasured[size] = unmeasured.get(size, 0) + 1
            continue
        cells = list(row_cells(row))
        note = row_note(row)
        if note:
            notes.append(f"[{len(notes) + 1}] {row['mode']} {row['tbl_size']} "
                         f"{printable(row['method'])}: {note}")
            cells[-1] += f" [{len(notes)}]"
        body.append(tuple(cells))
    table = [HEAD] + body
    widths = [max(len(r[i]) for r in table) for i in range(len(HEAD))]
    lines = ["  ".join(c.rjust(w) if i in RIGHT else c.ljust(w)
                       for i, (c, w) in enumerate(zip(r, widths))).rstrip() for r in table]
    if unmeasured:
        sizes = sorted(unmeasured, key=lambda ms: (ms[1], ms[0]))
        lines += wrapped([f"not measured: {sum(unmeasured.values())} judged cells, no pair of "
                          f"their size made ({len(sizes)} sizes: "
                          + ", ".join(f"{m} {n}" for m, n in sizes) + ")"])
    skipped = sum(1 for row in rows if row["verdict"] == NOT_JUDGED)
    if skipped:
        lines.append(f"{skipped} cells of the methods not judged are in ab.csv and ab.json")
    return lines + (["notes:"] + wrapped(notes, "    ") if notes else [])


# ----------------------------------------------------------------------------------------
# For scripts and pull requests


def number(text: Any) -> Any:
    """A figure of ab.csv's row as JSON holds it: a number, or None where it is empty."""
    if text == "" or text is None:
        return None
    return float(text) if isinstance(text, str) else text


def json_document(outcome: Outcome, rows: Sequence[Mapping[str, Any]],
                  facts: Mapping[str, Any]) -> Dict[str, Any]:
    """The verdicts as one JSON object: facts (the tool, both binaries, the status, the
    settings that judged), the counts, a line and the counts of every judged method, the side
    slow in some of its runs, and every cell."""
    judged_verdicts = outcome.judged_verdicts()
    lines = {line.split(":", 1)[0]: line for line in method_lines(outcome)}

    def groups_of(row: Mapping[str, Any]) -> Optional[List[Dict[str, float]]]:
        v = outcome.verdict_of.get((row["mode"], row["tbl_size"], row["method"]))
        if v is None or v.groups is None:
            return None
        g = v.groups
        return [{"share": round(g.low_share, 4), "ratio": round(g.low_ratio, 4)},
                {"share": round(g.high_share, 4), "ratio": round(g.high_ratio, 4)}]
    methods: List[Dict[str, Any]] = []
    for label in outcome.judged_methods:
        methods.append({"method": label, **ab_counts(dict(outcome.of_method(label))),
                        "line": lines.get(label)})
    seen = detectable(judged_verdicts, outcome.rule)
    return {
        **facts,
        # The sweep's own status (running, failed, ...) until it is complete; then whether
        # its answer is: partial while a judged cell is undecided or not measured.
        "status": outcome.status() if facts.get("status") == "complete" else facts.get("status"),
        "alpha": outcome.rule.alpha, "precision": outcome.rule.precision,
        "judged_methods": list(outcome.judged_methods),
        "counts": {**ab_counts(judged_verdicts),
                   NOT_JUDGED: len(outcome.verdict_of) - len(judged_verdicts)},
        "smallest_callable_change": None if seen is None else round(seen[0], 6),
        "slow_side": None if outcome.slow is None else {
            "side": outcome.slow.side, "slow_pairs": outcome.slow.slow,
            "other_way": outcome.slow.other, "pairs": outcome.slow.pairs,
            "p": outcome.slow.p},
        "summary": method_lines(outcome) + [rule_line(outcome)],
        "methods": methods,
        "cells": [{**{k: row[k] for k in ("mode", "tbl_size", "map_size", "method",
                                           "verdict", "why", "note")},
                   **{k: number(row[k]) for k in ("a_median", "b_median", "ratio", "low",
                                                  "high", "p", "q", "needs")},
                   "pairs": row["pairs"], "visits": row["visits"], "groups": groups_of(row),
                   "judged": bool(row["judged"])} for row in rows],
    }


MARKDOWN_PUNCTUATION = re.compile(r"([!-/:-@\[-`{-~])")


def inert_markdown(text: object) -> str:
    """text (a path, say) as Markdown that shows it as it is: every ASCII punctuation mark
    backslash-escaped, so that no tag, link, emphasis or table cell comes of it."""
    return MARKDOWN_PUNCTUATION.sub(r"\\\1", printable(text))


def markdown(outcome: Outcome, rows: Sequence[Mapping[str, Any]], heading: str) -> str:
    """A pull request's comment: the lines per method, the rule, and a table of the judged
    cells that changed or are undecided (the same ones counted below it)."""
    def escaped(text: object) -> str:
        return printable(text).replace("|", "\\|")

    out = [f"### {inert_markdown(heading)}", ""]
    out += [f"- {escaped(line)}" for line in method_lines(outcome)]
    out += ["", escaped(rule_line(outcome)), ""]
    shown = [r for r in rows if r["verdict"] in (SLOWER, FASTER, INTERMITTENT, SMALL, UNDECIDED,
                                                 NOT_MEASURED)]
    if shown:
        out += ["| mode | size | method | A ps | B ps | B/A | 95% interval | pairs | verdict |",
                "|---|---:|---|---:|---:|---:|---|---:|---|"]
        for row in shown:
            cells = [escaped(c) for c in row_cells(row)]
            note = row_note(row)
            if note:
                cells[-1] += f": {escaped(note)}"
            out.append("| " + " | ".join(cells) + " |")
        out.append("")
    same = sum(1 for r in rows if r["verdict"] == SAME)
    out.append(f"{same} cells the same (within +-{outcome.rule.precision:.1%}) are in ab.csv.")
    return "\n".join(out) + "\n"


# ----------------------------------------------------------------------------------------
# The rows of ab.csv


ORDER = {FASTER: 0, SLOWER: 0, INTERMITTENT: 0, SMALL: 1, UNDECIDED: 2, NOT_MEASURED: 3,
         SAME: 4, NOT_JUDGED: 5}


def ordered(verdict_of: Mapping[Cell, Verdict], labels: Sequence[str | None] = ()) -> list[Cell]:
    """Changed cells first, the largest change first (an intermittent cell by its changed
    group's); then the small changes, the undecided, those not measured, the same, and the
    cells not judged, each group by mode, table size and the place of its method in labels
    (the catalogue)."""
    place = {label: n for n, label in enumerate(labels) if label is not None}

    def key(cell: Cell) -> tuple[int, float, str, int, int]:
        v = verdict_of[cell]
        if v.verdict in CALLS and v.change:
            ratio = changed_group(v.groups)[1] if v.groups else v.change.ratio
            return ORDER[v.verdict], -abs(math.log(ratio)), "", 0, 0
        return ORDER[v.verdict], 0.0, cell[0], cell[1], place.get(cell[2], len(place))
    return sorted(verdict_of, key=key)


# The columns of ab.csv; those after "needs" came later, and a reader of the older file finds
# its columns where they were.
AB_COLUMNS = ["mode", "tbl_size", "map_size", "method", "a_median", "b_median", "ratio", "low",
              "high", "p", "q", "verdict", "pairs", "disturbed_pairs", "disturbed_kept", "why",
              "needs", "judged", "note", "visits", "groups"]


def ab_rows(cells: Mapping[Cell, PairedCell], verdict_of: Mapping[Cell, Verdict],
            map_size_of: Any, labels: Sequence[str | None] = ()) -> list[dict[str, Any]]:
    """The rows of ab.csv, in the order of the table (see ordered): one per cell."""
    rows = []
    for cell in ordered(verdict_of, labels):
        mode, size, label = cell
        c, v = cells.get(cell) or PairedCell(), verdict_of[cell]
        ch = v.change
        rows.append({
            "mode": mode, "tbl_size": size, "map_size": map_size_of(size, mode),
            "method": label,
            "a_median": stats.integer_median(c.a) if c.a else "",
            "b_median": stats.integer_median(c.b) if c.b else "",
            "ratio": f"{ch.ratio:.4f}" if ch else "",
            "low": f"{ch.low:.4f}" if ch and ch.low is not None else "",
            "high": f"{ch.high:.4f}" if ch and ch.high is not None else "",
            "p": f"{ch.p:.4g}" if ch else "", "q": f"{v.q:.4g}" if v.q is not None else "",
            "verdict": v.verdict, "pairs": len(c.a), "disturbed_pairs": c.left_out,
            "disturbed_kept": c.disturbed_kept, "why": v.why,
            "needs": "" if v.needs is None else v.needs,
            "judged": int(v.verdict != NOT_JUDGED), "note": v.note,
            "visits": len(set(c.visits)),
            "groups": "" if v.groups is None else (
                f"{v.groups.low_share:.3f}:{v.groups.low_ratio:.4f} "
                f"{v.groups.high_share:.3f}:{v.groups.high_ratio:.4f}")})
    return rows
