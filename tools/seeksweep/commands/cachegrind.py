"""'cachegrind': counts instead of times. seekbench runs under valgrind's cache simulator,
which reports per lookup and method the instructions, the data reads and the simulated
first-level and last-level data cache misses. The counts do not move with the machine's
state; they are the same from run to run.

valgrind counts the whole process: the set-up (the table, the lookup map, three indexes),
every method's five trials, the clock reads and the output. Two things isolate one
method's lookups:

- valgrind's call-graph tool (callgrind, whose cache simulation is cachegrind's) writes its
  counts out each time report_method is entered (--dump-before). seekbench calls it once
  per catalogue entry, after that entry's trials, so part k of the dump holds catalogue
  entry k's trials together with fixed costs: the set-up before the first entry, the
  previous entry's report line and the clock reads.
- Two runs that differ only in -r (passes over the lookup map per trial) differ in those
  parts by the lookups alone: (part at -r R2 - part at -r R1) / (5 x (R2 - R1) x map_size)
  is what one lookup of that method costs, the set-up, the reports and the first, cold pass
  of the first trial cancelling out.
"""

import csv
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .. import chart_script, machine as machine_mod, results
from ..children import run_child
from ..files import check_writable, lock_directory, make_directory, read_file, replace_file
from ..gnuplot import GNUPLOT_INSTALL, draw_chart
from ..messages import EXIT_OK, SweepError, now_iso, say, warn
from ..pinning import pinning_prefix
from ..seekbench import Method, learn_catalogue, map_size_of, seekbench_args
from ..settings import (cpu_value, nonnegative, option, parse, parse_modes, parse_sizes, runs_pair,
                       seed_value)
from ..source_or_install import find_binary, tool_name
from ..value_bounds import MODES

VALGRIND_INSTALL = "apt-get install valgrind"
TRIALS = 5
# The figures per lookup, from valgrind's events: (column, title, events summed, drawn on a
# log axis). The misses are drawn on linear axes from 0, where a count of 0 (a table that
# fits in the cache) shows. The branch figures come from valgrind's simple predictor model,
# not this CPU's predictor.
FIGURES = (("instructions", "instructions", ("Ir",), True),
           ("data_reads", "data reads", ("Dr",), True),
           ("d1_misses", "D1 misses (reads and writes)", ("D1mr", "D1mw"), False),
           ("ll_misses", "LL misses (reads and writes)", ("DLmr", "DLmw"), False),
           ("branches", "branches (conditional and indirect)", ("Bc", "Bi"), True),
           ("mispredicts", "simulated mispredicted branches", ("Bcm", "Bim"), False))
CSV_FIELDS = ["mode", "tbl_size", "map_size", "method"] + [f[0] for f in FIGURES]
REPORT_FUNCTION = "seekbench::report_method*"
# The difference of the two runs counts at least this many passes' worth of lookups per
# trial, so that the few steps that vary from run to run (the clock reads) fall below 0.1 %
# of a lookup.
DIFFERENCED_LOOKUPS = 8192
# A run under valgrind takes some 50 times as long as without.
VALGRIND_TIMEOUT = 3600
OUT_FILES = ("cachegrind.csv", "cachegrind.json")

Counts = Dict[str, int]  # valgrind's event -> count
Row = Dict[str, Any]  # a row of cachegrind.csv


@dataclass(frozen=True)
class CachegrindSettings:
    sizes: Tuple[int, ...] = option(
        "--sizes", default=tuple(parse_sizes("4..12")), type=parse_sizes, metavar="SIZES",
        help="table sizes, as for the sweep (default 4..12; a run takes some 50 times as "
        "long as without valgrind)")
    modes: Tuple[str, ...] = option("--modes", default=MODES, type=parse_modes,
                                    metavar="MODES",
                                    help="lookup maps: cyclic, random or both (default both)")
    seed: int = option("--seed", default=0, type=seed_value,
                       help="seed of the random lookup maps (default 0)")
    slow_limit: int = option("--slow-limit", default=1024, type=nonnegative, metavar="N",
                             help="largest table size at which the linear searches run "
                             "(default 1024)")
    runs: Tuple[int, Optional[int]] = option(
        "--runs", default=(1, None), type=runs_pair, metavar="R1,R2",
        help="the two values of -r whose difference is counted (default 1 and enough "
        f"passes for {DIFFERENCED_LOOKUPS} lookups more)")
    taskset_cpu: Optional[int] = option("--taskset", default=None, type=cpu_value,
                                        metavar="CPU",
                                        help="pin valgrind and seekbench to this CPU")
    out: Path = option("--out", default=Path("out/cachegrind"), type=Path, metavar="DIR",
                       help="directory for cachegrind.csv, cachegrind.json and the charts "
                       "cachegrind-MODE.png (default out/cachegrind)")
    bin: Optional[Path] = option("--bin", default=None, type=Path, metavar="PATH",
                                 help="the seekbench binary, or a build directory holding it")


def find_valgrind() -> str:
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise SweepError(f"valgrind not found ({VALGRIND_INSTALL})")
    return valgrind


def cache_options(caches: Sequence[Dict[str, Any]]) -> List[str]:
    """--I1, --D1 and --LL for the simulator from the machine's own caches (as
    machine.cpu_caches reads them): first level and last level (valgrind simulates two).
    Left to valgrind when the machine does not say."""
    options = []
    first = {c["type"]: c for c in caches if c["level"] == 1}
    last = max((c for c in caches if c["type"] in ("Unified", "Data")),
               key=lambda c: c["level"], default=None)
    for flag, cache in (("--I1", first.get("Instruction")), ("--D1", first.get("Data")),
                        ("--LL", last)):
        if cache and cache.get("ways") and cache.get("line_bytes"):
            options.append(f"{flag}={cache['size_bytes']},{cache['ways']},"
                           f"{cache['line_bytes']}")
    return options


def read_parts(directory: Path, stem: str) -> List[Counts]:
    """The event totals of every part valgrind wrote, in order: [{event: count}]."""
    parts = {}
    for path in Path(directory).glob(stem + ".*"):
        m = re.fullmatch(re.escape(stem) + r"\.(\d+)", path.name)
        if not m:
            continue
        text = read_file(path).decode("utf-8", errors="replace")
        events = re.search(r"^events: (.*)$", text, re.M)
        totals = re.search(r"^(?:totals|summary): (.*)$", text, re.M)
        if not events or not totals or not re.fullmatch(r"[0-9 ]*", totals.group(1)):
            raise SweepError(f"{path} has no events or totals line")
        names = events.group(1).split()
        values = [int(v) for v in totals.group(1).split()]
        values += [0] * (len(names) - len(values))  # trailing zeros are left out
        parts[int(m.group(1))] = dict(zip(names, values))
    return [parts[k] for k in sorted(parts)]


def counted_run(valgrind: str, options: Sequence[str], binary: Path, args: Sequence[str],
                prefix: Sequence[str] = ()) -> Tuple[List[Counts], List[str]]:
    """Runs seekbench under valgrind with a dump before every report; returns the parts and
    the command line."""
    with tempfile.TemporaryDirectory(prefix="sweep-cg-") as tmp:
        stem = "counts"
        argv = (list(prefix) + [valgrind, "--tool=callgrind", "--cache-sim=yes",
                                "--branch-sim=yes",
                                "--dump-instr=no", "--collect-jumps=no",
                                f"--dump-before={REPORT_FUNCTION}",
                                f"--callgrind-out-file={os.path.join(tmp, stem)}.%p"]
                + list(options) + [str(binary)] + list(args))
        try:
            status, stdout, stderr = run_child(argv, timeout=VALGRIND_TIMEOUT)
        except OSError as e:
            raise SweepError(f"cannot run {shlex.join(argv)}: {e.strerror or e}") from None
        except subprocess.TimeoutExpired:
            raise SweepError(f"{shlex.join(argv)} did not end within {VALGRIND_TIMEOUT} s, "
                             "and was ended") from None
        if status != 0:
            raise SweepError(f"{shlex.join(argv)} failed with status {status}:\n"
                             f"{stderr.strip()[-2000:]}")
        files = sorted(p.name for p in Path(tmp).iterdir())
        pid = files[0].split(".")[1] if files else None
        if pid is None:
            raise SweepError(f"{shlex.join(argv)} wrote no counts")
        return read_parts(Path(tmp), f"{stem}.{pid}"), argv


def per_lookup(parts_lo: Sequence[Counts], parts_hi: Sequence[Counts], runs_lo: int,
               runs_hi: int, map_size: int,
               entries: Sequence[Method]) -> Dict[str, Dict[str, float]]:
    """{label: {figure: count per lookup}} for the measured entries, from the parts of two
    runs at -r runs_lo and -r runs_hi."""
    if len(parts_lo) != len(entries) or len(parts_hi) != len(entries):
        raise SweepError(f"valgrind wrote {len(parts_lo)} and {len(parts_hi)} parts where "
                         f"the catalogue has {len(entries)} reports: is report_method still "
                         "called once per entry?")
    lookups = TRIALS * (runs_hi - runs_lo) * map_size
    figures = {}
    for method, lo, hi in zip(entries, parts_lo, parts_hi):
        if not method.measured:
            continue
        figures[method.label] = {
            name: sum(hi.get(e, 0) - lo.get(e, 0) for e in events) / lookups
            for name, _, events, _ in FIGURES}
    return figures


def default_runs(map_size: int) -> Tuple[int, int]:
    """The two -r values differenced when none are given: 1 and enough more passes."""
    return 1, 1 + max(1, DIFFERENCED_LOOKUPS // map_size)


def count_sweep(binary: Path, catalogue: Sequence[Method], settings: CachegrindSettings,
                options: Sequence[str], prefix: Sequence[str] = ()) -> Tuple[List[Row],
                                                                               List[str]]:
    """Counts per lookup for every (mode, size, method), as rows for the CSV, and the
    commands run."""
    valgrind = find_valgrind()
    rows, commands = [], []
    plan = [(mode, size) for size in settings.sizes for mode in settings.modes]
    for j, (mode, size) in enumerate(plan):
        slow = size <= settings.slow_limit
        entries = [m for m in catalogue if slow or not m.slow]
        base = seekbench_args(mode, size, settings.seed, slow)
        map_size = map_size_of(size, mode)
        runs_lo, runs_hi = settings.runs
        lo, hi = (runs_lo, runs_hi) if runs_hi is not None else default_runs(map_size)
        say(f"[{j + 1}/{len(plan)}] {mode} tbl_size={size}: counting under valgrind's "
            f"cache simulator, -r {lo} and -r {hi}")
        parts_lo, argv_lo = counted_run(valgrind, options, binary, base + ["-r", str(lo)],
                                        prefix)
        parts_hi, argv_hi = counted_run(valgrind, options, binary, base + ["-r", str(hi)],
                                        prefix)
        commands += [shlex.join(argv_lo), shlex.join(argv_hi)]
        for label, figures in per_lookup(parts_lo, parts_hi, lo, hi, map_size,
                                         entries).items():
            rows.append({"mode": mode, "tbl_size": size, "map_size": map_size,
                         "method": label, **figures})
    return rows, commands


def write_csv(path: Path, rows: Sequence[Row]) -> None:
    """cachegrind.csv, written whole and renamed into place (a link there is replaced)."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(CSV_FIELDS)
    for row in rows:
        writer.writerow([row[k] if k in ("mode", "tbl_size", "map_size", "method")
                         else f"{row[k]:.3f}" for k in CSV_FIELDS])
    replace_file(path, out.getvalue().encode("utf-8"))


def chart_panels(rows: Sequence[Row], mode: str) -> List[chart_script.Panel]:
    """One panel per figure, a line per method, for the rows of one mode: the counts on log
    axes (a count of 0 cannot sit there and is left out; the CSV has it), the misses on
    linear axes from 0."""
    panels = []
    for name, title, _, log in FIGURES:
        series: chart_script.Series = {}
        for method in dict.fromkeys(r["method"] for r in rows):
            points: List[chart_script.Point] = sorted(
                (r["tbl_size"], r[name]) for r in rows
                if r["mode"] == mode and r["method"] == method and (r[name] > 0 or not log))
            if points:
                series[method] = points
        panels.append(chart_script.Panel(f"{title} per lookup", series, log))
    return panels


def draw(rows: Sequence[Row], settings: CachegrindSettings, options: Sequence[str]) -> None:
    if shutil.which("gnuplot") is None:
        warn(f"gnuplot not found; no charts drawn ({GNUPLOT_INSTALL})")
        return
    for mode in settings.modes:
        panels = [p for p in chart_panels(rows, mode) if p.series]
        if not panels:
            continue
        title = (f"seekbench under valgrind: counts per lookup, {mode} lookup map\n"
                 f"simulated {' '.join(options) or 'caches as valgrind guesses them'}")
        written = draw_chart(panels, title, "table size (records of 32 bytes)",
                             "count per lookup", settings.out / f"cachegrind-{mode}",
                             y_unit=None, size=(2700, 620), svg=False)
        say(f"wrote {', '.join(written)}")


def cmd_cachegrind(argv: Sequence[str]) -> int:
    settings = parse(
        CachegrindSettings, argv, f"{tool_name()} cachegrind",
        "Run seekbench under valgrind's cache simulator and report, per lookup and method, "
        "the instructions, data reads, simulated D1 and LL misses and branches: counts that "
        "do not move with the machine's state. Each size runs twice, at two -r values, and "
        "the difference isolates the lookups from the set-up.")
    binary = find_binary(settings.bin)
    find_valgrind()
    catalogue = learn_catalogue(binary)
    machine = machine_mod.machine_info()
    options = cache_options(machine["caches"])
    make_directory(settings.out)
    lock_directory(settings.out, "count into another directory")
    check_writable(settings.out, OUT_FILES)
    clock = time.monotonic()
    rows, commands = count_sweep(binary, catalogue, settings, options,
                                 pinning_prefix(settings.taskset_cpu))
    write_csv(settings.out / "cachegrind.csv", rows)
    runs_lo, runs_hi = settings.runs
    results.write_record(settings.out / "cachegrind.json", {
        "tool": "tools/sweep cachegrind", "sweep_command": shlex.join(sys.argv[:1] + list(argv)),
        "date": now_iso(), "seconds": round(time.monotonic() - clock, 1),
        "runs": [runs_lo, runs_hi] if runs_hi else "1 and 1 + max(1, "
        f"{DIFFERENCED_LOOKUPS} / map_size)", "cache_options": options,
        "seekbench": {"path": str(binary), "sha256": machine_mod.sha256_of(binary)},
        "machine": machine, "build": machine_mod.build_info(binary), "commands": commands})
    say(f"wrote {settings.out / 'cachegrind.csv'} and {settings.out / 'cachegrind.json'}")
    draw(rows, settings, options)
    return EXIT_OK
