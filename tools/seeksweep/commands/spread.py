"""'spread -- ARGS': one seekbench command line run several times, each run a fresh
process, and how far the runs spread: per method the fastest, the median and the slowest
figure and their ratio. The methods are the binary's own catalogue, learnt from it as the
sweep learns it.

Layouts, run in turn within every round so that a change in the machine's state falls on all
of them alike:
  on      as the system starts it (address-space randomisation on, where the kernel has it);
  off     under 'setarch -R': every run gets the same addresses;
  varied  under 'setarch -R' with an environment variable of a different length in every run
          (0 .. 4095 bytes), which moves the stack and nothing else.

The figures are read from the report lines ("Label: N ps") or, with TABLE in the flags, from
the row of cells.
"""

import argparse
import csv
import io
import os
import random
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from ..files import check_file_writable, replace_file
from ..messages import EXIT_OK, SweepError, say
from ..plan import PlanEntry, run_timeout
from ..seekbench import (FLAG_NOSLOW, FLAG_RAND, REPORT_LINE, Method, learn_catalogue,
                         map_size_of, parse_row, run_binary)
from ..settings import cpu_value, option, parse, positive_count, seed_value, seconds_value
from ..source_or_install import find_binary, tool_name
from ..stats import integer_median
from ..value_bounds import MAX_TBL_SIZE

PAD_VAR = "SEEKBENCH_PAD"
DEFAULT_TBL_SIZE = 256  # seekbench's, without -t
PAD_MAX = 4096
LAYOUTS = ("on", "off", "varied")

Figures = Dict[str, int]  # label -> ps


def layouts_value(text: str) -> Tuple[str, ...]:
    layouts = tuple(x for x in text.split(",") if x)
    bad = [x for x in layouts if x not in LAYOUTS]
    if bad or not layouts:
        raise argparse.ArgumentTypeError(f"want layouts of {', '.join(LAYOUTS)}, not "
                                         f"{text[:40]!r}")
    return layouts


@dataclass(frozen=True)
class SpreadSettings:
    runs: int = option("--runs", default=10, type=positive_count, metavar="N",
                       help="runs of each layout (default 10)")
    cpu: Optional[int] = option("--cpu", default=None, type=cpu_value, metavar="CPU",
                                help="pin seekbench to this CPU (taskset)")
    layouts: Tuple[str, ...] = option("--layouts", default=LAYOUTS, type=layouts_value,
                                      metavar="LAYOUTS",
                                      help="the layouts, of on, off and varied (default all "
                                      "three)")
    bin: Optional[Path] = option("--bin", default=None, type=Path, metavar="PATH",
                                 help="the seekbench binary, or a build directory holding it")
    seed: int = option("--seed", default=1, type=seed_value,
                       help="seed of the varied pad lengths (default 1)")
    csv: Optional[Path] = option("--csv", default=None, type=Path, metavar="FILE",
                                 help="write every run's figures here")
    run_timeout: float = option(
        "--run-timeout", default=0.0, type=seconds_value, metavar="SECONDS",
        help="end a run of seekbench that takes longer than this, and spread with it "
        "(default: twenty times what the run's work is guessed to take from its table size, "
        "map and runs, and at least five minutes)")
    args: Tuple[str, ...] = option("args", default=(), nargs="...", metavar="-- ARGS",
                                   help="seekbench's command line")


def command(layout: str, binary: Path, args: Sequence[str], cpu: Optional[int],
            pad: int) -> Tuple[List[str], Dict[str, str]]:
    argv = [str(binary)] + list(args)
    if layout in ("off", "varied"):
        if shutil.which("setarch") is None:
            raise SweepError("setarch not found; the layouts off and varied need it")
        argv = ["setarch", os.uname().machine, "-R"] + argv
    if cpu is not None:
        argv = ["taskset", "-c", str(cpu)] + argv
    env = dict(os.environ)
    env.pop(PAD_VAR, None)
    if layout == "varied":
        env[PAD_VAR] = "x" * pad
    return argv, env


# seekbench's options that set the work of a run, by their names and letters.
WORK_OPTIONS = {"t": "tbl_size", "tbl_size": "tbl_size", "m": "map_size", "map_size": "map_size",
                "r": "runs", "runs": "runs", "f": "flags", "flags": "flags", "s": "seed",
                "seed": "seed"}


def work_of(args: Sequence[str]) -> Dict[str, int]:
    """What a seekbench command line sets of a run's work: the table size, the map size, the
    runs, the flags (ORed over every -f) and the seed, read from the words -t N, -tN,
    -tbl_size N and the like; what it sets in another way (options run together, octal) is
    left to seekbench's defaults. A guess for the time limit only: seekbench reads its own."""
    found: Dict[str, int] = {}
    words = iter(args)
    for word in words:
        if word in ("-", "--"):
            break
        name = word.lstrip("-").lower()
        if not word.startswith("-") or not name:
            continue
        key, value = WORK_OPTIONS.get(name), None
        if key is None and name[0] in WORK_OPTIONS:
            key, value = WORK_OPTIONS[name[0]], name[1:]
        if key is None:
            continue
        try:
            number = int(value if value is not None else next(words, ""), 0)
        except ValueError:
            continue
        found[key] = found.get("flags", 0) | number if key == "flags" else number
    return found


def guessed_timeout(args: Sequence[str], given: float) -> float:
    """The time limit of a run of args: given, when set, else the sweep's rule
    (plan.run_timeout) for a run of the work args set."""
    work = work_of(args)
    flags = work.get("flags", 0)
    mode = "random" if flags & FLAG_RAND or "seed" in work else "cyclic"
    size = min(max(1, work.get("tbl_size", DEFAULT_TBL_SIZE)), MAX_TBL_SIZE)
    map_size = max(1, work.get("map_size", map_size_of(size, mode)))
    runs = max(1, work.get("runs", 1048576 // map_size if map_size <= 1048576 else 1))
    entry = PlanEntry(mode, size, map_size, not flags & FLAG_NOSLOW, 1, 1)
    return run_timeout(entry, given, lookups_per_pass=runs * map_size)


def figures_of(stdout: str, catalogue: Sequence[Method], argv: Sequence[str]) -> Figures:
    """{label: ps} of the measured methods from report lines or from the row of cells,
    read against the catalogue; figures of 0 (a clock too coarse) left out."""
    lines = stdout.splitlines()
    labels = {m.label for m in catalogue}
    reports = [m for m in map(REPORT_LINE.fullmatch, lines) if m]
    if reports:
        unknown = [m.group(1) for m in reports if m.group(1) not in labels]
        if unknown:
            raise SweepError(f"{' '.join(argv)} reported {unknown[0][:100]!r}, which is not "
                             "in its catalogue")
        values = {m.group(1): int(m.group(2)) for m in reports}
    else:
        rows = [line for line in lines if line.split() and all(c.isdigit()
                                                               for c in line.split())]
        if not rows:
            raise SweepError(f"{' '.join(argv)} printed no figures: {stdout[:200]!r}")
        cells = len(rows[-1].split())
        full, fast = len(catalogue), sum(1 for m in catalogue if not m.slow)
        if cells not in (full, fast):
            raise SweepError(f"{' '.join(argv)} printed a row of {cells} cells; its "
                             f"catalogue has {full} ({fast} with NOSLOW)")
        entries = [m for m in catalogue if cells == full or not m.slow]
        values = dict(zip((m.label for m in entries),
                          parse_row(rows[-1], cells == full, catalogue)))
    measured = {m.label for m in catalogue if m.measured}
    return {k: v for k, v in values.items() if k in measured and v > 0}


def csv_text(raw: Sequence[Tuple[int, str, str, Figures]]) -> bytes:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["round", "layout", "pad", "method", "ps_per_lookup"])
    for r, layout, pad, values in raw:
        for method, ps in values.items():
            writer.writerow([r, layout, pad, method, ps])
    return out.getvalue().encode("utf-8")


def print_table(settings: SpreadSettings, args: Sequence[str],
                runs: Dict[str, List[Figures]], catalogue: Sequence[Method]) -> None:
    methods = [m.label for m in catalogue
               if any(m.label in run for layout in runs.values() for run in layout)]
    print(f"{settings.runs} runs of seekbench {' '.join(args)}"
          + (f", pinned to CPU {settings.cpu}" if settings.cpu is not None else ""))
    print(f"{'method':<16}" + "".join(f"{'  ' + layout + ' min/med/max':>31}{'max/min':>9}"
                                      for layout in settings.layouts))
    for method in methods:
        line = f"{method:<16}"
        for layout in settings.layouts:
            xs = [run[method] for run in runs[layout] if method in run]
            if not xs:
                line += f"{'-':>40}"
                continue
            lo, med, hi = min(xs), integer_median(xs), max(xs)
            line += f"{lo:>11}{med:>10}{hi:>10}{hi / lo:>9.2f}"
        print(line)


def cmd_spread(argv: Sequence[str]) -> int:
    settings = parse(SpreadSettings, argv, f"{tool_name()} spread",
                     "Run one seekbench command line several times, each run a fresh "
                     "process, and show how far the runs spread: per method the fastest, the "
                     "median and the slowest figure and their ratio.")
    args = list(settings.args[1:] if settings.args[:1] == ("--",) else settings.args)
    if settings.csv:
        check_file_writable(settings.csv)  # before the runs, not after them
    binary = find_binary(settings.bin)
    catalogue = learn_catalogue(binary)
    pad_lengths = range(0, PAD_MAX, 16)
    rng = random.Random(settings.seed)
    pads = (rng.sample(pad_lengths, settings.runs) if settings.runs <= len(pad_lengths)
            else rng.choices(pad_lengths, k=settings.runs))
    timeout = guessed_timeout(args, settings.run_timeout)
    runs: Dict[str, List[Figures]] = {layout: [] for layout in settings.layouts}
    raw = []
    for r in range(settings.runs):
        for layout in settings.layouts:
            run_argv, env = command(layout, binary, args, settings.cpu, pads[r])
            stdout, _ = run_binary(run_argv, timeout, env=env)
            values = figures_of(stdout, catalogue, run_argv)
            runs[layout].append(values)
            raw.append((r + 1, layout, str(pads[r]) if layout == "varied" else "", values))
            say(f"round {r + 1} {layout}: " + " ".join(f"{v}" for v in values.values()))
    try:
        if settings.csv:  # before the table, as a --csv of /dev/stdout has it
            replace_file(settings.csv, csv_text(raw))
    finally:  # the table whatever happens to the file, then the file's error
        print_table(settings, args, runs, catalogue)
        sys.stdout.flush()
    return EXIT_OK
