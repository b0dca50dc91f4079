"""The files of an A/B sweep in its directory: run.json (the record, every run in it),
ab.csv (a row per cell), ab.json (the verdicts for scripts), ab.md (for a pull request),
each side's results.csv and run.json in a sweep's own form, and report.html at the end. The
files but report.html are written together, each whole and renamed into place."""

import csv
import io
import json
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from . import report, summary
from .files import replace_files
from .messages import say
from .results import LineCache, SweepFiles, format_csv, format_record
from .runs import Record, Row


@dataclass(frozen=True)
class AbFiles:
    """Where an A/B sweep's own files are (each side's are in its SweepFiles)."""

    json: Path
    csv: Path
    summary_json: Path
    markdown: Path


def ab_files_in(directory: Path) -> AbFiles:
    return AbFiles(directory / "run.json", directory / "ab.csv", directory / "ab.json",
                   directory / "ab.md")


@dataclass
class SideFiles:
    """What one side's files hold: where they go, its run.json and its rows of results.csv."""

    files: SweepFiles
    record: Record
    rows: List[Row]


def format_ab_csv(rows: Sequence[Mapping[str, Any]]) -> bytes:
    text = io.StringIO()
    writer = csv.DictWriter(text, fieldnames=summary.AB_COLUMNS, lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    return text.getvalue().encode()


def write_ab_files(files: AbFiles, record: bytes, sides: Sequence[SideFiles],
                   rows: Sequence[Dict[str, Any]], outcome: summary.Outcome,
                   facts: Dict[str, Any], heading: str, lines: Optional[LineCache] = None) -> None:
    """Writes every file but report.html: record is run.json as format_record gives it,
    facts what ab.json says besides the verdicts, heading the title of ab.md; the sides'
    run.json lines taken from lines where it knows them."""
    document = summary.json_document(outcome, rows, facts)
    contents: List[Tuple[Any, bytes]] = [(files.json, record)]
    for side in sides:
        contents.append((side.files.json, format_record(side.record, lines)))
        contents.append((side.files.csv, format_csv(side.rows).encode()))
    contents += [(files.csv, format_ab_csv(rows)),
                 (files.summary_json, (json.dumps(document, indent=1, ensure_ascii=False)
                                       + "\n").encode("utf-8", errors="replace")),
                 (files.markdown, summary.markdown(outcome, rows, heading).encode("utf-8"))]
    replace_files(contents)


def write_record_alone(files: AbFiles, record: Record) -> None:
    """run.json alone, for when the other files cannot be written."""
    replace_files([(files.json, format_record(record))])


def write_report(out: Path, files: AbFiles, page: report.Page) -> None:
    """Writes report.html and says which files the sweep wrote."""
    shown = report.write_report(out, page)
    say(f"wrote {files.json}, {files.csv}, {files.summary_json}, {files.markdown} "
        f"and each side's results.csv and run.json in {out / 'a'} and "
        f"{out / 'b'}; open {shown}")
