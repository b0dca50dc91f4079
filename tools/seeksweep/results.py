"""The files of a sweep: results.csv, one row per (mode, table size, method), and run.json,
the record of the run. Both are written whole and renamed into place, so that a reader never
sees half a file; both readers take files from elsewhere and check every value they hand on,
so that what reaches a file name or a chart is what a sweep writes."""

import csv
import io
import json
import re
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .files import read_file, replace_file, replace_files
from .messages import SweepError
from .runs import Record, Row
from .value_bounds import (MAX_CPU_MHZ, MAX_CPU_NUMBER, MAX_FILE_BYTES, MAX_MAP_SIZE, MAX_PS,
                           MAX_RECORD_BYTES, MAX_REPS, MAX_TBL_SIZE, MODES, RECORD_ROOM, is_count,
                           is_figure, label_fault, number_in, shown, text_fault)

CSV_FIELDS = ["mode", "tbl_size", "map_size", "method", "ps_per_lookup"]
# The spread of a cell's repetitions, after the columns above (which older files have alone):
# ps_per_lookup stays the fastest of the repetitions counted, as in a sweep of one run or of
# --repeat before; median (rounded), min and max are those of the repetitions counted, reps
# their number, spread max/min, unstable 1 when the median is in doubt, disturbed the
# repetitions left out as run in the machine's slow state, disturbed_kept those counted all
# the same for want of three clean ones (the figure is then the slow state's), samples the
# figures counted, in the order they were run.
SPREAD_FIELDS = ["median", "min", "max", "reps", "spread", "unstable", "disturbed",
                 "disturbed_kept", "samples"]
SPREAD = re.compile(r"[0-9]{1,20}(\.[0-9]{1,6})?|inf")

# The states a run.json records: "running" while the sweep goes on (a file left in this
# state belongs to a sweep that was killed), "interrupted" and "failed" when it ended early,
# "complete" when every run of its plan is in.
STATUSES = ("running", "interrupted", "failed", "complete")


def read_file_text(path: Path, what: str, limit: int = MAX_FILE_BYTES) -> str:
    """The text of a file of a sweep: UTF-8 without NUL bytes, of at most limit bytes."""
    data = read_file(path, limit)
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise SweepError(f"{path} is not {what}: byte {e.start} is not UTF-8") from None
    if "\0" in text:
        raise SweepError(f"{path} is not {what}: it holds NUL bytes")
    return text


# ----------------------------------------------------------------------------------------
# results.csv


def csv_cell(row: Row, key: str) -> Any:
    value = row[key]
    if key == "samples":
        return " ".join(str(v) for v in value)
    if key == "spread":
        return "inf" if value == float("inf") else f"{value:.3f}"
    if key == "unstable":
        return int(bool(value))
    return value


def format_csv(results: Sequence[Row]) -> str:
    fields = CSV_FIELDS + (SPREAD_FIELDS if results and "median" in results[0] else [])
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(fields)
    for row in results:
        writer.writerow([csv_cell(row, k) for k in fields])
    return out.getvalue()


def write_csv(path: Path, results: Sequence[Row]) -> None:
    replace_file(path, format_csv(results).encode("utf-8"))


def parse_results_row(row: Dict[str, Any]) -> Tuple[Optional[Row], Optional[str]]:
    """One row of results.csv as the sweep's values, or the reason it is not one."""
    if None in row or any(v is None for v in row.values()):
        return None, "the row does not have one field per column"
    mode = row["mode"]
    if mode not in MODES:
        return None, f"mode {shown(mode)} is not one of {', '.join(MODES)}"
    method = row["method"]
    if label_fault(method):
        return None, f"method {shown(method)} is not a method's label"
    values = {}
    for key, high, low in (("tbl_size", MAX_TBL_SIZE, 1), ("map_size", MAX_MAP_SIZE, 1),
                           ("ps_per_lookup", MAX_PS, 0)):
        value = number_in(row[key], low, high)
        if value is None:
            return None, f"{key} {shown(row[key])} is not a whole number from {low} to {high}"
        values[key] = value
    parsed: Row = {"mode": mode, "tbl_size": values["tbl_size"], "map_size": values["map_size"],
              "method": method, "ps_per_lookup": values["ps_per_lookup"]}
    if "samples" not in row:
        return parsed, None
    for key, high, low in (("median", MAX_PS, 0), ("min", MAX_PS, 0), ("max", MAX_PS, 0),
                           ("reps", MAX_REPS, 1), ("unstable", 1, 0),
                           ("disturbed", MAX_REPS, 0), ("disturbed_kept", MAX_REPS, 0)):
        value = number_in(row[key], low, high)
        if value is None:
            return None, f"{key} {shown(row[key])} is not a whole number from {low} to {high}"
        parsed[key] = value
    if not SPREAD.fullmatch(row["spread"] or ""):
        return None, f"spread {shown(row['spread'])} is not a ratio"
    parsed["spread"] = float(row["spread"])
    samples = [number_in(v, 0, MAX_PS) for v in (row["samples"] or "").split()]
    if len(samples) != parsed["reps"] or None in samples:
        return None, (f"samples {shown(row['samples'])} are not {parsed['reps']} whole "
                      "numbers")
    parsed["samples"] = samples
    return parsed, None


def read_csv(path: Path) -> List[Row]:
    """The rows of a results.csv, each checked: a mode the sweep knows, table and map sizes
    seekbench accepts, a figure of 0 or more, each (mode, tbl_size, method) once. Raises
    SweepError, with the line at fault, on anything else."""
    text = read_file_text(path, "a sweep results file")
    rows = []
    seen = set()
    reader = csv.DictReader(io.StringIO(text, newline=""))
    try:
        fieldnames = reader.fieldnames or []
        missing = [k for k in CSV_FIELDS if k not in fieldnames]
        if any(k in fieldnames for k in SPREAD_FIELDS):
            missing += [k for k in SPREAD_FIELDS if k not in fieldnames]
        if missing:
            raise SweepError(f"{path} is not a sweep results file: it has no column "
                             f"{', '.join(missing)}")
        for row in reader:
            line = reader.line_num
            parsed, fault = parse_results_row(row)
            if parsed is None:
                raise SweepError(f"{path}:{line}: not a results row: {fault}")
            key = (parsed["mode"], parsed["tbl_size"], parsed["method"])
            if key in seen:
                raise SweepError(f"{path}:{line}: {parsed['mode']} {parsed['tbl_size']} "
                                 f"{parsed['method']} appears a second time")
            seen.add(key)
            rows.append(parsed)
    except csv.Error as e:  # raised while reading the row that starts on the next line
        raise SweepError(f"{path}:{reader.line_num + 1}: not a results row: {e}") from None
    return rows


# ----------------------------------------------------------------------------------------
# run.json


# The fields of run.json that are lists of one entry per run: written an entry a line.
LINED = ("runs", "commands")


class LineCache:
    """The lines of run.json's runs and commands, indented, compact and encoded, kept from one
    writing of a record to the next: a run's line is made again only when what a sweep
    changes in a run after making it (its marks, its sentinel scores, a field added) has
    changed, and a command's never. The runs are held here, so that no other object takes
    the identity a line is kept under."""

    def __init__(self) -> None:
        self.runs: Dict[int, Tuple[Any, Tuple[Any, ...], bytes]] = {}
        self.texts: Dict[str, bytes] = {}

    def line(self, value: Any) -> bytes:
        if isinstance(value, str):
            text = self.texts.get(value)
            if text is None:
                text = self.texts[value] = record_line(value)
            return text
        if not isinstance(value, dict):
            return record_line(value)
        before, after = value.get("sentinel_before"), value.get("sentinel_after")
        state = (len(value), value.get("disturbed"), tuple(value.get("disturbed_by") or ()),
                 before, type(before), after, type(after))
        known = self.runs.get(id(value))
        if known is not None and known[0] is value and known[1] == state:
            return known[2]
        text = record_line(value)
        self.runs[id(value)] = (value, state, text)
        return text


def record_line(value: Any) -> bytes:
    """One entry of a list of run.json written an entry a line: indented, compact, encoded."""
    return encoded("    " + json.dumps(value, ensure_ascii=False, separators=(",", ":")))


def encoded(text: str) -> bytes:
    """text as UTF-8, a character that cannot be written so (a lone surrogate) as '?'. Texts
    joined at their ends encode as the texts encoded and joined."""
    return text.encode("utf-8", errors="replace")


def format_record(record: Record, lines: Optional[LineCache] = None) -> bytes:
    """run.json's text: each field of the record on lines of its own, indented, but the
    runs and their commands, one a line in compact form (a record of thousands of runs is
    then read and written quickly, and holds some 600 bytes a run, its command counted in
    the list of commands too); with lines, those lines are taken from it where they are
    known already. A string that cannot be written as UTF-8 (the lone surrogates that
    undecodable bytes of a file name become) is written with '?' in their place, as
    clean_text makes it."""
    line = record_line if lines is None else lines.line
    parts = []
    for key, value in record.items():
        name = json.dumps(str(key), ensure_ascii=False)
        if key in LINED and isinstance(value, list) and value:
            parts.append(encoded(f"  {name}: [\n") + b",\n".join([line(v) for v in value])
                         + b"\n  ]")
        else:
            text = json.dumps(value, indent=2, ensure_ascii=False)
            parts.append(encoded(f"  {name}: " + text.replace("\n", "\n  ")))
    return b"{\n" + b",\n".join(parts) + b"\n}\n"


def record_has_room(written_bytes: int, written_runs: int, runs: int, more: int) -> bool:
    """Whether a record of runs + more runs still fits in RECORD_ROOM of what its readers
    take, judged from the record last written (written_bytes, holding written_runs): each run
    taken to cost a quarter more than those written did on average (2 KiB before any was)."""
    per_run = 1.25 * written_bytes / written_runs if written_runs else 2048.0
    return written_bytes + (runs + more - written_runs) * per_run \
        <= RECORD_ROOM * MAX_RECORD_BYTES


def write_record(path: Path, record: Record) -> None:
    replace_file(path, format_record(record))


class SweepFiles:
    """The two files of a sweep in its directory, written together after every run: run.json
    first, then results.csv (the figures drawn from the runs run.json holds). Both are
    written whole before either replaces its old copy, so that a full disk leaves both as
    they were, and results.csv never holds a run that run.json does not."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self.csv = directory / "results.csv"
        self.json = directory / "run.json"

    def write(self, record: Record, rows: Sequence[Row]) -> None:
        replace_files([(self.json, format_record(record)),
                       (self.csv, format_csv(rows).encode("utf-8"))])


# The texts of run.json the charts and 'compare' read, each bounded as a method's label is;
# the CPU's numbers (family, model, stepping; aarch64's implementer, part, variant, revision).
MACHINE_TEXTS = ("cpu_model", "kernel", "os", "cpu_vendor", "microcode")
CPU_NUMBERS = ("cpu_family", "cpu_model_number", "cpu_stepping", "cpu_implementer", "cpu_part",
               "cpu_variant", "cpu_revision")
# The build's compiler as the charts name it (the sweep writes the first line of its
# --version cut to MAX_TEXT_CHARS); its other fields are read by 'compare' as it finds them.
BUILD_TEXTS = ("compiler_version",)


def cache_fault(cache: Any, where: str) -> Optional[str]:
    """What is wrong with one cache of the machine for the charts, or None."""
    if not isinstance(cache, dict):
        return f"{where} is {shown(cache)}, not an object"
    for key in ("level", "type", "size_bytes"):
        if key not in cache:
            return f"{where} has no {key}"
    if not is_count(cache["level"], 1, 9):
        return f"{where}.level is {shown(cache['level'])}, not a level from 1 to 9"
    fault = text_fault(cache["type"])
    if fault:
        return f"{where}.type {fault}"
    if not is_count(cache["size_bytes"], 1, 1 << 50):
        return f"{where}.size_bytes is {shown(cache['size_bytes'])}, not a size in bytes"
    return None


def machine_fault(machine: Any) -> Optional[str]:
    """What is wrong with the machine of a run.json for the charts, or None. Every field
    the charts use may be missing or null; a field that is there has its type, and a text
    its bounds."""
    if not isinstance(machine, dict):
        return f"machine is {shown(machine)}, not an object"
    fault = texts_fault(machine, MACHINE_TEXTS, "machine")
    if fault:
        return fault
    numbers = [("cores", 1, 1 << 20), ("memory_bytes", 0, 1 << 64)]
    numbers += [(key, 0, MAX_CPU_NUMBER) for key in CPU_NUMBERS]
    for key, low, high in numbers:
        if machine.get(key) is not None and not is_count(machine[key], low, high):
            return (f"machine.{key} is {shown(machine[key])}, not a whole number from "
                    f"{low} to {high}")
    mhz = machine.get("cpu_mhz")
    if mhz is not None and not (is_figure(mhz, 0, MAX_CPU_MHZ) and mhz > 0):
        return f"machine.cpu_mhz is {shown(mhz)}, not a clock in MHz above 0 up to {MAX_CPU_MHZ:g}"
    caches = machine.get("caches")
    if caches is None:
        return None
    if not isinstance(caches, list):
        return f"machine.caches is {shown(caches)}, not a list"
    for i, cache in enumerate(caches):
        fault = cache_fault(cache, f"machine.caches[{i}]")
        if fault:
            return fault
    return None


def build_fault(build: Any) -> Optional[str]:
    """What is wrong with the build of a run.json for the charts, or None: the texts they
    read may be missing or null, and are bounded texts where they are there."""
    if not isinstance(build, dict):
        return f"build is {shown(build)}, not an object"
    return texts_fault(build, BUILD_TEXTS, "build")


def texts_fault(record: Dict[str, Any], keys: Sequence[str], name: str) -> Optional[str]:
    """What is wrong with the first of the texts keys of record (called name) that is there
    and not a bounded text, or None."""
    for key in keys:
        if record.get(key) is not None:
            fault = text_fault(record[key])
            if fault:
                return f"{name}.{key} {fault}"
    return None


def read_record(path: Path) -> Record:
    """A run.json as a dict whose "machine" and "build" (if any) machine_fault and
    build_fault pass and whose "status" (if any) is one of STATUSES. Raises SweepError on
    anything else."""
    text = read_file_text(path, "a record of a sweep", MAX_RECORD_BYTES)
    try:
        record = json.loads(text)
    except (ValueError, RecursionError) as e:
        raise SweepError(f"{path} is not a record of a sweep: {str(e)[:200]}") from None
    if not isinstance(record, dict):
        raise SweepError(f"{path} is not a record of a sweep: it holds {shown(record)}, "
                         "not an object")
    if "machine" in record:
        fault = machine_fault(record["machine"])
        if fault:
            raise SweepError(f"{path}: {fault}")
    if "build" in record:
        fault = build_fault(record["build"])
        if fault:
            raise SweepError(f"{path}: {fault}")
    if record.get("status", "complete") not in STATUSES:
        raise SweepError(f"{path}: status {shown(record['status'])} is not one of "
                         f"{', '.join(STATUSES)}")
    return record
