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

from ..files import replace_file
from ..messages import EXIT_OK, SweepError, say
from ..places import find_binary, tool_name
from ..seekbench import REPORT_LINE, Method, learn_catalogue, parse_row, run_binary
from ..settings import cpu_value, option, parse, positive_count, seed_value
from ..stats import integer_median

PAD_VAR = "SEEKBENCH_PAD"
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
    binary = find_binary(settings.bin)
    catalogue = learn_catalogue(binary)
    pad_lengths = range(0, PAD_MAX, 16)
    rng = random.Random(settings.seed)
    pads = (rng.sample(pad_lengths, settings.runs) if settings.runs <= len(pad_lengths)
            else rng.choices(pad_lengths, k=settings.runs))
    runs: Dict[str, List[Figures]] = {layout: [] for layout in settings.layouts}
    raw = []
    for r in range(settings.runs):
        for layout in settings.layouts:
            run_argv, env = command(layout, binary, args, settings.cpu, pads[r])
            stdout, _ = run_binary(run_argv, env=env)
            values = figures_of(stdout, catalogue, run_argv)
            runs[layout].append(values)
            raw.append((r + 1, layout, str(pads[r]) if layout == "varied" else "", values))
            say(f"round {r + 1} {layout}: " + " ".join(f"{v}" for v in values.values()))
    if settings.csv:
        replace_file(settings.csv, csv_text(raw))
    print_table(settings, args, runs, catalogue)
    sys.stdout.flush()
    return EXIT_OK
