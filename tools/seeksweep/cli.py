"""The command line of tools/sweep: the sweep itself, 'plot' and 'compare'."""

import argparse
import json
import os
import re
import shlex
import shutil
import sys
import time
from pathlib import Path

from . import charts, compare, machine as machine_mod, results as results_mod, runs
from .runs import MAX_TBL_SIZE, MODES
from .util import SweepError, fmt_seconds, now_iso, read_text, say, warn

DEFAULT_SIZES = "4..18"
DEFAULT_OUT = "out/sweep"


def parse_sizes(text):
    """'4..22' is 2^4 .. 2^22; '100,1000' is a list of sizes; both forms may be mixed."""
    sizes = set()
    for item in text.split(","):
        item = item.strip()
        m = re.fullmatch(r"(\d+)\.\.(\d+)", item)
        if m:
            lo, hi = int(m.group(1)), int(m.group(2))
            if lo > hi or hi > 30:
                raise argparse.ArgumentTypeError(
                    f"bad range {item!r}: want LO..HI with LO <= HI <= 30 (powers of two)")
            sizes.update(1 << e for e in range(lo, hi + 1))
        elif re.fullmatch(r"\d+", item):
            size = int(item)
            if not 1 <= size <= MAX_TBL_SIZE:
                raise argparse.ArgumentTypeError(
                    f"bad size {item}: table sizes run from 1 to {MAX_TBL_SIZE}")
            sizes.add(size)
        else:
            raise argparse.ArgumentTypeError(
                f"bad size {item!r}: want a range of powers of two such as 4..22, "
                "or table sizes such as 100,1000")
    return sorted(sizes)


def parse_modes(text):
    modes = []
    for item in text.split(","):
        item = item.strip()
        if item not in MODES:
            raise argparse.ArgumentTypeError(f"bad mode {item!r}: want cyclic, random or both")
        if item not in modes:
            modes.append(item)
    return modes


def nonnegative(text):
    if not re.fullmatch(r"\d+", text):
        raise argparse.ArgumentTypeError(f"want a number of 0 or more, not {text!r}")
    return int(text)


def positive(text):
    value = nonnegative(text)
    if value < 1:
        raise argparse.ArgumentTypeError("want a number of 1 or more")
    return value


def seed_value(text):
    value = nonnegative(text)
    if value >= 1 << 32:
        raise argparse.ArgumentTypeError("the seed is a 32-bit number (0 to 4294967295)")
    return value


def sweep_parser():
    p = argparse.ArgumentParser(
        prog="tools/sweep",
        description="Run seekbench across table sizes and draw ps per lookup against "
        "table size, one chart per lookup-map mode.",
        epilog="Other commands: 'tools/sweep compare A.csv B.csv' compares two results.csv "
        "files; 'tools/sweep plot DIR' draws the charts again from DIR/results.csv. "
        "Exit status: 0 done, 1 failed, 2 bad command line.")
    p.add_argument("--sizes", type=parse_sizes, default=parse_sizes(DEFAULT_SIZES),
                   metavar="SIZES",
                   help="table sizes: LO..HI for the powers of two 2^LO .. 2^HI, or a comma "
                   f"list of sizes (default {DEFAULT_SIZES})")
    p.add_argument("--modes", type=parse_modes, default=list(MODES), metavar="MODES",
                   help="lookup maps: cyclic, random or cyclic,random (default both)")
    p.add_argument("--seed", type=seed_value, default=0,
                   help="seed of the random lookup maps (default 0)")
    p.add_argument("--slow-limit", type=nonnegative, default=8192, metavar="N",
                   help="largest table size at which LinearSearch and StdFindSearch run; "
                   "above it seekbench runs with NOSLOW (default 8192)")
    p.add_argument("--repeat", type=positive, default=1, metavar="N",
                   help="run every size N times and keep each method's fastest figure "
                   "(default 1)")
    p.add_argument("--taskset", type=nonnegative, metavar="CPU",
                   help="pin seekbench to this CPU with taskset (warns and runs unpinned "
                   "when taskset is missing)")
    p.add_argument("--out", type=Path, default=Path(DEFAULT_OUT), metavar="DIR",
                   help=f"directory for results.csv, run.json and the charts "
                   f"(default {DEFAULT_OUT})")
    p.add_argument("--bin", type=Path, metavar="PATH",
                   help="the seekbench binary, or a build directory holding it "
                   "(default build/seekbench in the source tree)")
    return p


def pinning_prefix(cpu):
    """The command prefix that pins seekbench to cpu, or [] when taskset is missing."""
    if cpu is None:
        return []
    if shutil.which("taskset") is None:
        warn(f"taskset not found; seekbench runs unpinned instead of on CPU {cpu}")
        return []
    if hasattr(os, "sched_getaffinity") and cpu not in os.sched_getaffinity(0):
        raise SweepError(f"CPU {cpu} is not one this process may run on "
                         f"({sorted(os.sched_getaffinity(0))})")
    return ["taskset", "--cpu-list", str(cpu)]


def cmd_sweep(argv):
    args = sweep_parser().parse_args(argv)
    binary = runs.find_binary(args.bin)
    prefix = pinning_prefix(args.taskset)
    if shutil.which("gnuplot") is None:
        warn(f"gnuplot not found: the sweep writes results.csv and run.json but cannot draw "
             f"the charts ({charts.GNUPLOT_INSTALL})")

    plan = runs.plan_runs(args)
    runs.check_memory(plan)
    catalogue = runs.learn_catalogue(binary)
    try:
        args.out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise SweepError(f"cannot create {args.out}: {e.strerror}") from None

    # What was built and where it runs, taken before the runs, nearer to the build.
    machine = machine_mod.machine_info()
    build = machine_mod.build_info(binary)
    started = now_iso()
    clock = time.monotonic()
    progress = runs.Progress(plan)
    best = {}  # (mode, tbl_size, method) -> fastest ps
    done_runs = []
    zeros = {}  # method -> sizes at which it reported 0
    for j, entry in enumerate(plan):
        extra = runs.seekbench_args(entry["mode"], entry["tbl_size"], args.seed, entry["slow"])
        argv_run = prefix + [str(binary)] + extra
        progress.starting(j, prefix + ["seekbench"] + extra)
        values, seconds = runs.run_seekbench(argv_run, entry["slow"], catalogue)
        progress.finished(j, seconds)
        done_runs.append({"mode": entry["mode"], "tbl_size": entry["tbl_size"],
                          "map_size": entry["map_size"], "round": entry["round"],
                          "command": shlex.join(argv_run), "seconds": round(seconds, 3),
                          "cells": values})
        for method, value in zip(catalogue, values):
            if not method.measured:
                continue
            if value == 0:
                zeros.setdefault(method.label, set()).add((entry["mode"], entry["tbl_size"]))
            key = (entry["mode"], entry["tbl_size"], method.label)
            best[key] = min(best.get(key, value), value)
    total = time.monotonic() - clock
    say(f"{len(plan)} runs in {fmt_seconds(total)} "
        f"(last run {fmt_seconds(done_runs[-1]['seconds'])})" if done_runs else "nothing to run")
    for label, where in zeros.items():
        sizes = ", ".join(f"{m} {s}" for m, s in sorted(where))
        warn(f"{label} reported 0 ps ({sizes}); those points are left out of the charts")

    order = {method.label: i for i, method in enumerate(catalogue)}
    results = [{"mode": mode, "tbl_size": size, "map_size": runs.map_size_of(size, mode),
                "method": label, "ps_per_lookup": ps}
               for (mode, size, label), ps in sorted(
                   best.items(), key=lambda kv: (args.modes.index(kv[0][0]), kv[0][1],
                                                 order[kv[0][2]]))]
    record = {
        "tool": "tools/sweep",
        "sweep_command": shlex.join([sys.argv[0]] + argv),
        "date": started,
        "finished": now_iso(),
        "seconds": round(total, 1),
        "settings": {"sizes": args.sizes, "modes": args.modes, "seed": args.seed,
                     "slow_limit": args.slow_limit, "repeat": args.repeat,
                     "taskset_cpu": args.taskset, "pinned": bool(prefix)},
        "seekbench": {"path": str(binary), "sha256": machine_mod.sha256_of(binary)},
        "machine": machine,
        "build": build,
        "commands": [run["command"] for run in done_runs],
        "runs": done_runs,
    }
    csv_path = args.out / "results.csv"
    json_path = args.out / "run.json"
    results_mod.write_csv(csv_path, results)
    results_mod.write_record(json_path, record)
    say(f"wrote {csv_path} and {json_path}")
    written = charts.draw_charts(args.out, results, machine)
    if written:
        say(f"wrote {', '.join(written)}")
    return 0


def cmd_plot(argv):
    p = argparse.ArgumentParser(prog="tools/sweep plot",
                                description="Draw the charts again from DIR/results.csv, "
                                "titled with the machine in DIR/run.json.")
    p.add_argument("dir", type=Path, metavar="DIR")
    args = p.parse_args(argv)
    results = results_mod.read_csv(args.dir / "results.csv")
    record = read_text(args.dir / "run.json")
    try:
        machine = json.loads(record)["machine"] if record else machine_mod.machine_info()
    except (ValueError, KeyError, TypeError):
        raise SweepError(f"{args.dir / 'run.json'} is not a record of a sweep") from None
    written = charts.draw_charts(args.dir, results, machine)
    say(f"wrote {', '.join(written)}" if written else "no charts drawn")
    return 0


def cmd_compare(argv):
    p = argparse.ArgumentParser(
        prog="tools/sweep compare",
        description="For every (mode, tbl_size, method) in both files, print the two "
        "figures and their ratio B/A, the largest change first.")
    p.add_argument("a", type=Path, metavar="A.csv")
    p.add_argument("b", type=Path, metavar="B.csv")
    args = p.parse_args(argv)
    compare.compare_files(args.a, args.b, sys.stdout)
    return 0


def main(argv):
    commands = {"compare": cmd_compare, "plot": cmd_plot}
    try:
        if argv and argv[0] in commands:
            return commands[argv[0]](argv[1:])
        return cmd_sweep(argv)
    except SweepError as e:
        print(f"sweep: error: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("sweep: interrupted", file=sys.stderr)
        return 130
