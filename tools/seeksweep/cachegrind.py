"""Counts instead of times: seekbench run under valgrind's cache simulator, reporting per
lookup and method the instructions, the data reads and the simulated first-level and
last-level data cache misses. The counts do not move with the machine's state; they are
the same from run to run.

valgrind counts the whole process: the set-up (the table, the lookup map, three indexes),
every method's five trials, the clock reads and the output. Two things isolate one
method's lookups:

- callgrind (valgrind's call-graph tool, whose cache simulation is cachegrind's) writes its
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
import os
import re
import shlex
import shutil
import subprocess
import tempfile
from pathlib import Path

from .runs import FLAG_NOSLOW, FLAG_NOSTAT, FLAG_RAND, FLAG_TABLE, map_size_of
from .util import SweepError, say

VALGRIND_INSTALL = "apt-get install valgrind"
TRIALS = 5
# The figures per lookup, from callgrind's events: (column, title, events summed). The
# branch figures come from valgrind's simple predictor model, not this CPU's predictor.
FIGURES = (("instructions", "instructions", ("Ir",)),
           ("data_reads", "data reads", ("Dr",)),
           ("d1_misses", "D1 misses (reads and writes)", ("D1mr", "D1mw")),
           ("ll_misses", "LL misses (reads and writes)", ("DLmr", "DLmw")),
           ("branches", "branches (conditional and indirect)", ("Bc", "Bi")),
           ("mispredicts", "simulated mispredicted branches", ("Bcm", "Bim")))
CSV_FIELDS = ["mode", "tbl_size", "map_size", "method"] + [f for f, _, _ in FIGURES]
REPORT_FUNCTION = "seekbench::report_method*"


def find_valgrind():
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise SweepError(f"valgrind not found ({VALGRIND_INSTALL})")
    return valgrind


def cache_options(machine):
    """--I1, --D1 and --LL for the simulator from the machine's own caches: first level and
    last level (valgrind simulates two). Left to valgrind when the machine does not say."""
    caches = machine.get("caches") or []
    options = []
    first = {c["type"]: c for c in caches if c["level"] == 1}
    last = max((c for c in caches if c["type"] in ("Unified", "Data")),
               key=lambda c: c["level"], default=None)
    for option, cache in (("--I1", first.get("Instruction")), ("--D1", first.get("Data")),
                          ("--LL", last)):
        if cache and cache.get("ways") and cache.get("line_bytes"):
            options.append(f"{option}={cache['size_bytes']},{cache['ways']},"
                           f"{cache['line_bytes']}")
    return options


def cache_geometry():
    """Size, ways and line of every cache of CPU 0, from sysfs."""
    geometry = []
    base = Path("/sys/devices/system/cpu/cpu0/cache")
    for index in sorted(base.glob("index*")):
        try:
            fields = {name: (index / name).read_text().strip()
                      for name in ("level", "type", "size", "ways_of_associativity",
                                   "coherency_line_size")}
        except OSError:
            continue
        m = re.fullmatch(r"(\d+)([KMG]?)", fields["size"])
        if not m:
            continue
        scale = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2)]
        geometry.append({"level": int(fields["level"]), "type": fields["type"],
                         "size_bytes": int(m.group(1)) * scale,
                         "ways": int(fields["ways_of_associativity"] or 0),
                         "line_bytes": int(fields["coherency_line_size"] or 0)})
    return geometry


def read_parts(directory, stem):
    """The event totals of every part callgrind wrote, in order: [{event: count}]."""
    parts = {}
    for path in Path(directory).glob(stem + ".*"):
        m = re.fullmatch(re.escape(stem) + r"\.(\d+)", path.name)
        if not m:
            continue
        text = path.read_text()
        events = re.search(r"^events: (.*)$", text, re.M)
        totals = re.search(r"^(?:totals|summary): (.*)$", text, re.M)
        if not events or not totals:
            raise SweepError(f"{path} has no events or totals line")
        names = events.group(1).split()
        values = [int(v) for v in totals.group(1).split()]
        values += [0] * (len(names) - len(values))  # trailing zeros are left out
        parts[int(m.group(1))] = dict(zip(names, values))
    return [parts[k] for k in sorted(parts)]


def counted_run(valgrind, options, binary, args, prefix=()):
    """Runs seekbench under callgrind with a dump before every report; returns the parts."""
    with tempfile.TemporaryDirectory(prefix="sweep-cg-") as tmp:
        stem = "counts"
        argv = (list(prefix) + [valgrind, "--tool=callgrind", "--cache-sim=yes",
                                "--branch-sim=yes",
                                "--dump-instr=no", "--collect-jumps=no",
                                f"--dump-before={REPORT_FUNCTION}",
                                f"--callgrind-out-file={os.path.join(tmp, stem)}.%p"]
                + list(options) + [str(binary)] + list(args))
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            raise SweepError(f"{shlex.join(argv)} failed with status {done.returncode}:\n"
                             f"{done.stderr.strip()[-2000:]}")
        files = sorted(p.name for p in Path(tmp).iterdir())
        pid = files[0].split(".")[1] if files else None
        if pid is None:
            raise SweepError(f"{shlex.join(argv)} wrote no counts")
        return read_parts(tmp, f"{stem}.{pid}"), argv


def per_lookup(parts_lo, parts_hi, runs_lo, runs_hi, map_size, entries):
    """{label: {figure: count per lookup}} for the measured entries, from the parts of two
    runs at -r runs_lo and -r runs_hi."""
    if len(parts_lo) != len(entries) or len(parts_hi) != len(entries):
        raise SweepError(f"callgrind wrote {len(parts_lo)} and {len(parts_hi)} parts where "
                         f"the catalogue has {len(entries)} reports: is report_method still "
                         "called once per entry?")
    lookups = TRIALS * (runs_hi - runs_lo) * map_size
    figures = {}
    for method, lo, hi in zip(entries, parts_lo, parts_hi):
        if not method.measured:
            continue
        figures[method.label] = {
            name: sum(hi.get(e, 0) - lo.get(e, 0) for e in events) / lookups
            for name, _, events in FIGURES}
    return figures


# The difference of the two runs counts at least this many passes' worth of lookups per
# trial, so that the few steps that vary from run to run (the clock reads) fall below 0.1 %
# of a lookup.
DIFFERENCED_LOOKUPS = 8192


def default_runs(map_size):
    """The two -r values differenced when none are given: 1 and enough more passes."""
    return 1, 1 + max(1, DIFFERENCED_LOOKUPS // map_size)


def flags_of(mode, slow):
    flags = FLAG_TABLE | FLAG_NOSTAT
    if mode == "random":
        flags |= FLAG_RAND
    if not slow:
        flags |= FLAG_NOSLOW
    return flags


def count_sweep(binary, catalogue, sizes, modes, seed, slow_limit, runs_lo, runs_hi,
                options, prefix=()):
    """Counts per lookup for every (mode, size, method), as rows for the CSV, and the
    commands run."""
    valgrind = find_valgrind()
    rows, commands = [], []
    plan = [(mode, size) for size in sizes for mode in modes]
    for j, (mode, size) in enumerate(plan):
        slow = size <= slow_limit
        entries = [m for m in catalogue if slow or not m.slow]
        base = ["-f", str(flags_of(mode, slow))]
        if mode == "random":
            base += ["-s", str(seed)]
        base += ["-t", str(size)]
        map_size = map_size_of(size, mode)
        lo, hi = (runs_lo, runs_hi) if runs_hi is not None else default_runs(map_size)
        say(f"[{j + 1}/{len(plan)}] {mode} tbl_size={size}: callgrind, -r {lo} and -r {hi}")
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


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(CSV_FIELDS)
        for row in rows:
            writer.writerow([row[k] if k in ("mode", "tbl_size", "map_size", "method")
                             else f"{row[k]:.3f}" for k in CSV_FIELDS])


def chart_panels(rows, mode):
    """One panel per figure, a line per method, for the rows of one mode. Counts of 0
    cannot sit on a log axis; they are left out (the CSV has them)."""
    panels = []
    for name, title, _ in FIGURES:
        series = {}
        for method in dict.fromkeys(r["method"] for r in rows):
            points = sorted((r["tbl_size"], r[name]) for r in rows
                            if r["mode"] == mode and r["method"] == method and r[name] > 0)
            if points:
                series[method] = points
        panels.append((f"{title} per lookup", series))
    return panels
