"""report.html: one page to open after a sweep or an A/B sweep, beside its CSV.

The page stands alone: its style is inline, it has no script and loads nothing (a Content
Security Policy says so to the browser as well), and its charts are the SVG charts gnuplot
drew, set into the page with their scripts and links to elsewhere taken out and their ids made
their own. Every text from outside (paths, labels, the lines the tool printed, the figures
of the CSV) is HTML-escaped.
"""

import csv
import html
import io
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from .files import read_text, replace_files

REPORT_NAME = "report.html"
# The largest chart set into the page; gnuplot's are some 100 KB.
MAX_SVG_BYTES = 8 << 20
STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1.5em auto; max-width: 90em; padding: 0 1em;
       color: #222; background: #fff; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
dl.facts { display: grid; grid-template-columns: max-content auto; gap: 0.2em 1em; }
dl.facts dt { font-weight: bold; } dl.facts dd { margin: 0; overflow-wrap: anywhere; }
pre { background: #f4f4f4; padding: 0.6em; overflow-x: auto; white-space: pre-wrap; }
table { border-collapse: collapse; font-size: 13px; }
th, td { border: 1px solid #ccc; padding: 0.15em 0.4em; text-align: right; }
th { background: #eee; position: sticky; top: 0; }
td.text { text-align: left; }
tr.slower td { background: #fde4e4; } tr.faster td { background: #e2f4e2; }
tr.undecided td, tr.unmeasured td { background: #fff6d9; }
tr.intermittent td { background: #fbe9d6; } tr.small td { background: #f2f2f2; }
figure { margin: 1em 0; } figure svg { width: 100%; height: auto; max-width: 1280px; }
"""
POLICY = ("default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
          "font-src 'none'; script-src 'none'; form-action 'none'")
TEXT_COLUMNS = {"mode", "method", "verdict", "why", "needs", "note", "judged", "groups"}
# The class of a row by its verdict, for its colour.
ROW_CLASSES = {"slower": "slower", "faster": "faster", "undecided": "undecided",
               "intermittent": "intermittent", "small": "small", "not measured": "unmeasured"}


@dataclass
class Page:
    """What a report shows: its title, facts as (name, value) pairs (the machine, the
    binaries or revisions, the budget), sections of lines, the table of every cell (the CSV
    file beside the report, read back, so that the page holds just what the file does), and
    the charts' SVG files."""

    title: str
    facts: List[Tuple[str, str]] = field(default_factory=list)
    lines: List[Tuple[str, Sequence[str]]] = field(default_factory=list)
    table_csv: Optional[Path] = None
    table_title: str = "Every cell"
    charts: Sequence[Path] = ()
    no_charts: str = "no charts were drawn"


def esc(text: object) -> str:
    return html.escape(str(text), quote=True)


def inline_svg(path: Path, prefix: str) -> Optional[str]:
    """The SVG chart at path made fit to stand inside the page: no XML prolog or doctype, no
    script or foreign object, no event attribute, no link out of the chart, and every id
    (and reference to one) prefixed, so that two charts' ids do not meet. None when the
    file cannot be read or is no SVG."""
    text = read_text(path, MAX_SVG_BYTES)
    if text is None:
        return None
    start = text.find("<svg")
    if start < 0 or not text.rstrip().endswith("</svg>"):
        return None
    text = text[start:]
    text = re.sub(r"<(script|foreignObject)\b.*?</\1\s*>", "", text, flags=re.S | re.I)
    text = re.sub(r"<(script|foreignObject)\b[^>]*/>", "", text, flags=re.I)
    text = re.sub(r"\son[a-zA-Z]+\s*=\s*(\"[^\"]*\"|'[^']*')", "", text)
    # Links: only those to an id of the chart's own stay.
    text = re.sub(r"(\s(?:xlink:)?href\s*=\s*)([\"'])(?!#)[^\"']*\2", r"\1\2#\2", text)
    text = re.sub(r"(\sid\s*=\s*)([\"'])", rf"\1\2{prefix}", text)
    text = re.sub(r"((?:xlink:)?href\s*=\s*[\"'])#(?=[^\"'])", rf"\1#{prefix}", text)
    text = re.sub(r"url\(\s*#", f"url(#{prefix}", text)
    return text


def csv_table(path: Path) -> Tuple[List[str], List[Dict[str, Any]]]:
    """The columns and rows of a CSV file (none when it cannot be read)."""
    text = read_text(path, 64 << 20)
    if not text:
        return [], []
    reader = csv.DictReader(io.StringIO(text))
    rows = list(reader)
    return list(reader.fieldnames or []), rows


def table(columns: Sequence[str], rows: Sequence[Mapping[str, Any]]) -> str:
    head = "".join(f"<th>{esc(c)}</th>" for c in columns)
    body = []
    for row in rows:
        verdict = str(row.get("verdict", ""))
        css = f' class="{ROW_CLASSES[verdict]}"' if verdict in ROW_CLASSES else ""
        cells = "".join(
            f'<td class="text">{esc(row.get(c) or "")}</td>' if c in TEXT_COLUMNS
            else f"<td>{esc(row.get(c) or '')}</td>" for c in columns)
        body.append(f"<tr{css}>{cells}</tr>")
    return (f'<table id="cells"><thead><tr>{head}</tr></thead>\n<tbody>\n'
            + "\n".join(body) + "\n</tbody></table>")


def render(page: Page) -> str:
    parts = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
             f'<meta http-equiv="Content-Security-Policy" content="{esc(POLICY)}">',
             '<meta name="viewport" content="width=device-width, initial-scale=1">',
             f"<title>{esc(page.title)}</title>", f"<style>{STYLE}</style>", "</head>",
             "<body>", f"<h1>{esc(page.title)}</h1>"]
    if page.facts:
        parts.append('<dl class="facts">')
        parts += [f"<dt>{esc(name)}</dt><dd>{esc(value)}</dd>" for name, value in page.facts]
        parts.append("</dl>")
    for heading, lines in page.lines:
        if lines:
            parts += [f"<h2>{esc(heading)}</h2>", "<pre>" + esc("\n".join(lines)) + "</pre>"]
    parts.append("<h2>Charts</h2>")
    drawn = [svg for n, path in enumerate(page.charts)
             if (svg := inline_svg(path, f"chart{n}-")) is not None]
    if drawn:
        parts += [f"<figure>{svg}</figure>" for svg in drawn]
    else:
        parts.append(f"<p>{esc(page.no_charts)}</p>")
    columns, rows = csv_table(page.table_csv) if page.table_csv else ([], [])
    parts.append(f"<h2>{esc(page.table_title)}</h2>")
    parts.append(table(columns, rows) if columns else
                 f"<p>{esc(page.table_csv)} could not be read</p>")
    parts += ["</body>", "</html>"]
    return "\n".join(parts) + "\n"


def write_report(out: Path, page: Page) -> Path:
    path = out / REPORT_NAME
    # A text that is not UTF-8 (a name's undecodable bytes) is written with '?' in its place.
    replace_files([(path, render(page).encode("utf-8", errors="replace"))])
    return path


def sweep_method_lines(rows: Sequence[Mapping[str, Any]]) -> List[str]:
    """A line per method of a sweep: its median time per lookup at the smallest and the
    largest table of each map it ran."""
    by_method: Dict[str, Dict[str, List[Tuple[int, int]]]] = {}
    for row in rows:
        try:
            size, median = int(row["tbl_size"]), int(row.get("median") or row["ps_per_lookup"])
        except (KeyError, TypeError, ValueError):
            continue
        if median > 0:
            by_method.setdefault(row["method"], {}).setdefault(row["mode"], []).append(
                (size, median))
    lines = []
    for method, modes in by_method.items():
        parts = []
        for mode, cells in modes.items():
            cells.sort()
            (lo, lo_ps), (hi, hi_ps) = cells[0], cells[-1]
            parts.append(f"{mode} {fmt_ps(lo_ps)} at {lo} records, {fmt_ps(hi_ps)} at {hi}")
        lines.append(f"{method}: " + "; ".join(parts))
    return lines


def fmt_ps(ps: int) -> str:
    return f"{ps} ps" if ps < 10000 else f"{ps / 1000:.3g} ns" if ps < 10_000_000 \
        else f"{ps / 1e6:.3g} us"


def sweep_page(record: Mapping[str, Any], out: Path, csv_path: Path, modes: Sequence[str],
               rows: Sequence[Mapping[str, Any]], run_lines: Sequence[str],
               budget: str, charts_drawn: bool) -> Page:
    """What report.html shows of a sweep: its binary, the machine, its rounds and time
    limit, a line per method, what it said of its runs, its charts and every cell."""
    from .machine import machine_title
    from .messages import fmt_seconds
    build = record.get("build") or {}
    commit = build.get("git_commit")
    binary = record["seekbench"]
    facts = [("binary", f"{binary['path']} (SHA-256 {binary['sha256'][:16]}...)"
              + (f", built from {commit[:12]}" if commit else "")
              + (" with uncommitted changes" if build.get("git_changes") else "")),
             ("machine", machine_title(record["machine"])),
             ("compiler", build.get("compiler_version") or "unknown"),
             ("budget", budget),
             ("ran", f"{record['date']}, {fmt_seconds(record['seconds'])}, {record['status']}"),
             ("command", record["sweep_command"])]
    charts = [out / f"{mode}.svg" for mode in modes] if charts_drawn else []
    return Page("seekbench sweep: time per lookup against table size", facts,
                [("Summary (median of each cell's runs)", sweep_method_lines(rows)),
                 ("The runs", list(run_lines))],
                csv_path, "Every cell (as in results.csv)", [c for c in charts if c.exists()],
                "no charts: --no-charts, or gnuplot missing")
