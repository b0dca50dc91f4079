"""The command line of tools/sweep: the sweep itself, 'plot', 'compare' and 'cachegrind'."""

import argparse
import contextlib
import os
import re
import shlex
import shutil
import signal
import sys
import time
from pathlib import Path

from . import cachegrind, charts, compare, machine as machine_mod, repetitions
from . import results as results_mod, runs, sentinel, stats
from .runs import MAX_TBL_SIZE, MODES
from .util import EXIT_FAILED, EXIT_OK, EXIT_USAGE, SweepError, Terminated, fmt_seconds, now_iso, say, warn

DEFAULT_SIZES = "4..18"
DEFAULT_OUT = "out/sweep"


class Parser(argparse.ArgumentParser):
    """argparse's parser, but a usage or help text that cannot be written is an error (argparse
    drops it silently)."""

    def _print_message(self, message, file=None):
        if message:
            (file or sys.stderr).write(message)


def parse_sizes(text):
    """'4..22' is 2^4 .. 2^22; '100,1000' is a list of sizes; both forms may be mixed."""
    sizes = set()
    for item in text.split(","):
        item = item.strip()
        m = re.fullmatch(r"([0-9]+)\.\.([0-9]+)", item)
        if m:
            lo, hi = int(m.group(1)), int(m.group(2))
            if lo > hi or hi > 30:
                raise argparse.ArgumentTypeError(
                    f"bad range {item!r}: want LO..HI with LO <= HI <= 30 (powers of two)")
            sizes.update(1 << e for e in range(lo, hi + 1))
        elif re.fullmatch(r"[0-9]+", item):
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
    if not re.fullmatch(r"[0-9]+", text):
        raise argparse.ArgumentTypeError(f"want a number of 0 or more, not {text!r}")
    return int(text)


def positive(text):
    value = nonnegative(text)
    if value < 1:
        raise argparse.ArgumentTypeError("want a number of 1 or more")
    return value


def number_between(low, high, what, example):
    """An argument type: a number strictly between low and high, such as example."""
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"want {what} such as {example}, "
                                             f"not {text!r}") from None
        if not low < value < high:
            raise argparse.ArgumentTypeError(f"want {what} between {low:g} and {high:g} "
                                             f"(such as {example})")
        return value
    return parse


ratio_value = number_between(1, 100, "a ratio", "1.25")
alpha_value = number_between(0, 1, "a p-value", "0.05")


def runs_pair(text):
    m = re.fullmatch(r"([0-9]+),([0-9]+)", text)
    if not m or not 1 <= int(m.group(1)) < int(m.group(2)) <= 1048576:
        raise argparse.ArgumentTypeError(f"want two values of -r such as 1,2 (the first "
                                         f"smaller), not {text!r}")
    return int(m.group(1)), int(m.group(2))


def seed_value(text):
    value = nonnegative(text)
    if value >= 1 << 32:
        raise argparse.ArgumentTypeError("the seed is a 32-bit number (0 to 4294967295)")
    return value


def sweep_parser():
    p = Parser(
        prog="tools/sweep",
        description="Run seekbench across table sizes and draw ps per lookup against "
        "table size, one chart per lookup-map mode.",
        epilog="Other commands: 'tools/sweep compare A.csv B.csv' compares two results.csv "
        "files; 'tools/sweep plot DIR' draws the charts again from DIR/results.csv; "
        "'tools/sweep cachegrind' counts instructions and simulated cache misses per lookup. "
        "Exit status: 0 done, 1 failed, 2 bad command line, 128+N ended by signal N "
        "(130 Ctrl-C, 143 SIGTERM).")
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
    p.add_argument("--repeat", type=positive, default=repetitions.DEFAULT_REPEAT,
                   metavar="N",
                   help="measure every cell in N seekbench processes, the rounds interleaved "
                   "over the sweep, and draw its median (default "
                   f"{repetitions.DEFAULT_REPEAT})")
    p.add_argument("--settle", type=nonnegative, default=0, metavar="N",
                   help="then run the sizes with unstable or disturbed cells again, one "
                   "round at a time, up to N more rounds (default 0)")
    p.add_argument("--unstable-ratio", type=ratio_value, default=stats.UNSTABLE_RATIO,
                   metavar="R",
                   help="a cell is unstable when more than half of its repetitions do not "
                   f"agree within this ratio (default {stats.UNSTABLE_RATIO})")
    p.add_argument("--no-sentinel", dest="sentinel", action="store_false",
                   help="run no sentinel beside the repetitions (only a run's own CPU share "
                   "then marks it disturbed)")
    p.add_argument("--aslr-off", action="store_true",
                   help="run seekbench with address-space randomisation off (setarch -R)")
    p.add_argument("--vary-layout", action="store_true",
                   help="move the stack between rounds by an environment variable of a "
                   f"different length (0 .. {repetitions.PAD_SPAN} bytes)")
    p.add_argument("--taskset", type=nonnegative, metavar="CPU",
                   help="pin seekbench to this CPU with taskset (warns and runs unpinned "
                   "when taskset is missing)")
    p.add_argument("--out", type=Path, default=Path(DEFAULT_OUT), metavar="DIR",
                   help=f"directory for results.csv, run.json and the charts "
                   f"(default {DEFAULT_OUT})")
    p.add_argument("--bin", type=Path, metavar="PATH",
                   help="the seekbench binary, or a build directory holding it "
                   "(default build/seekbench in the source tree)")
    p.add_argument("--resume", action="store_true",
                   help="go on with the sweep recorded in DIR/run.json: keep the runs it "
                   "holds that this sweep would make, and make the others")
    p.add_argument("--no-charts", action="store_true",
                   help="write results.csv and run.json only (draw them later with "
                   "'tools/sweep plot DIR')")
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


def catalogue_record(catalogue):
    return [{"label": m.label, "measured": m.measured, "slow": m.slow} for m in catalogue]


def cells_of(done_runs, catalogue, threshold=stats.UNSTABLE_RATIO, use_sentinel=True):
    """The figures of every cell from the runs made so far, the disturbed runs judged and
    marked in place first."""
    repetitions.judge(done_runs, use_sentinel)
    return repetitions.cell_figures(done_runs, catalogue, threshold)


def results_of(done_runs, catalogue, modes, threshold=stats.UNSTABLE_RATIO, use_sentinel=True):
    """The rows of results.csv from the runs made so far: each measured method's median
    and spread per (mode, tbl_size), in the order of the modes, the sizes and the
    catalogue."""
    cells = cells_of(done_runs, catalogue, threshold, use_sentinel)
    index = {m.label: i for i, m in enumerate(catalogue)}
    order = sorted(cells, key=lambda k: (modes.index(k[0]) if k[0] in modes else len(modes),
                                         k[1], index[k[2]]))
    return [{"mode": mode, "tbl_size": size, "map_size": runs.map_size_of(size, mode),
             "method": label, "ps_per_lookup": cells[(mode, size, label)]["min"],
             **cells[(mode, size, label)]}
            for mode, size, label in order]


def zero_warnings(done_runs, catalogue):
    zeros = {}  # method -> (mode, size) at which it reported 0
    for run in done_runs:
        for method, value in zip(catalogue, run["cells"]):
            if method.measured and value == 0:
                zeros.setdefault(method.label, set()).add((run["mode"], run["tbl_size"]))
    for label, where in zeros.items():
        sizes = ", ".join(f"{m} {s}" for m, s in sorted(where))
        warn(f"{label} reported 0 ps ({sizes}); those points are left out of the charts")


def earlier_runs(json_path, settings, sha256, catalogue):
    """The runs of the sweep recorded at json_path, for --resume: refused unless that sweep
    ran the same binary with the same settings for the figures (seed, slow limit, CPU), and
    every run it holds is one this catalogue can read."""
    if not json_path.exists():
        raise SweepError(f"nothing to resume: there is no {json_path}")
    record = results_mod.read_record(json_path)

    def refuse(why):
        raise SweepError(f"cannot resume the sweep in {json_path.parent}: {why}; sweep into "
                         "another directory, or without --resume to start afresh")

    if (record.get("seekbench") or {}).get("sha256") != sha256:
        refuse("it ran another seekbench binary")
    before = record.get("settings")
    if not isinstance(before, dict):
        refuse("run.json has no settings")
    for key in ("seed", "slow_limit", "taskset_cpu", "aslr_off", "vary_layout", "sentinel"):
        if before.get(key) != settings[key]:
            refuse(f"its {key} was {before.get(key)!r}, this one's is {settings[key]!r}")
    if record.get("catalogue") != catalogue_record(catalogue):
        refuse("its catalogue of methods is not this binary's")
    done = record.get("runs")
    if not isinstance(done, list):
        refuse("run.json has no list of runs")
    cells = {True: len(catalogue), False: sum(1 for m in catalogue if not m.slow)}
    for n, run in enumerate(done):
        ok = (isinstance(run, dict) and run.get("mode") in MODES
              and results_mod.is_count(run.get("tbl_size"), 1, MAX_TBL_SIZE)
              and results_mod.is_count(run.get("round"), 1)
              and isinstance(run.get("seconds"), (int, float))
              and isinstance(run.get("command"), str)
              and isinstance(run.get("cells"), list)
              and all(results_mod.is_count(c, 0, results_mod.MAX_PS) for c in run["cells"])
              and len(run["cells"]) == cells[run["tbl_size"] <= settings["slow_limit"]])
        if not ok:
            refuse(f"its run {n + 1} is not one this sweep makes: "
                   f"{results_mod.shown(run, 120)}")
    return done


def chart_facts(record):
    """What a sweep's charts say of it besides the machine, from its run.json: the date, how
    many runs stand behind each point, and whether the sweep is complete. What run.json does
    not hold, or holds in another shape, is left unsaid."""
    facts = {"status": record.get("status", "complete")}
    date = record.get("date")
    if isinstance(date, str) and re.match(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", date):
        facts["date"] = date[:10]
    done = record.get("runs")
    counts = {}
    if isinstance(done, list) and all(isinstance(r, dict) and r.get("mode") in MODES
                                      and results_mod.is_count(r.get("tbl_size"), 1)
                                      for r in done):
        for run in done:
            key = (run["mode"], run["tbl_size"])
            counts[key] = counts.get(key, 0) + 1
    settings = record.get("settings")
    repeat = settings.get("repeat") if isinstance(settings, dict) else None
    if counts:
        facts["rounds"] = (min(counts.values()), max(counts.values()))
    elif results_mod.is_count(repeat, 1):
        facts["rounds"] = (repeat, repeat)
    return facts


def remove_old_charts(out_dir):
    """Charts of an earlier sweep in out_dir would be taken for this one's until it draws
    its own."""
    for mode in MODES:
        for suffix in (".png", ".svg"):
            try:
                (out_dir / (mode + suffix)).unlink()
            except FileNotFoundError:
                pass
            except OSError as e:
                raise SweepError(f"cannot remove {out_dir / (mode + suffix)}, which an earlier "
                                 f"sweep drew: {e.strerror or e}") from None


@contextlib.contextmanager
def signals_held():
    """Holds SIGINT, SIGTERM and SIGHUP back while the files are written for the last time."""
    held = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, held)


def cmd_sweep(argv):
    args = sweep_parser().parse_args(argv)
    binary = runs.find_binary(args.bin)
    prefix = pinning_prefix(args.taskset)
    if not args.no_charts and shutil.which("gnuplot") is None:
        warn(f"gnuplot not found: the sweep writes results.csv and run.json but cannot draw "
             f"the charts ({charts.GNUPLOT_INSTALL})")

    plan = runs.plan_runs(args)
    runs.check_memory(plan)
    catalogue = runs.learn_catalogue(binary)
    try:
        args.out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise SweepError(f"cannot create {args.out}: {e.strerror or e}") from None
    csv_path = args.out / "results.csv"
    json_path = args.out / "run.json"
    runner = repetitions.Runner(binary, prefix, catalogue, args.seed, args.sentinel,
                                args.aslr_off, args.vary_layout)
    settings = {"sizes": args.sizes, "modes": args.modes, "seed": args.seed,
                "slow_limit": args.slow_limit, "repeat": args.repeat, "settle": args.settle,
                "unstable_ratio": args.unstable_ratio, "taskset_cpu": args.taskset,
                "pinned": bool(prefix), **runner.settings()}
    sha256 = machine_mod.sha256_of(binary)
    planned = {(e["mode"], e["tbl_size"], e["round"]) for e in plan}
    kept = []
    if args.resume:
        kept = [run for run in earlier_runs(json_path, settings, sha256, catalogue)
                if (run["mode"], run["tbl_size"], run["round"]) in planned]

    # What was built and where it runs, taken before the runs, nearer to the build.
    record = {
        "tool": "tools/sweep",
        "sweep_command": shlex.join([sys.argv[0]] + argv),
        "status": "running",
        "date": now_iso(),
        "finished": None,
        "seconds": 0.0,
        "planned_runs": len(plan),
        "settings": settings,
        "seekbench": {"path": str(binary), "sha256": sha256},
        "catalogue": catalogue_record(catalogue),
        "machine": machine_mod.machine_info(),
        "build": machine_mod.build_info(binary),
        "commands": [run["command"] for run in kept],
        "runs": list(kept),
    }

    def results_now():
        return results_of(record["runs"], catalogue, args.modes, args.unstable_ratio,
                          args.sentinel)

    def write_files():
        results_mod.write_csv(csv_path, results_now())
        results_mod.write_record(json_path, record)

    # From here on the directory holds this sweep: the files of an earlier one are replaced
    # before the first run, and then after every run.
    remove_old_charts(args.out)
    write_files()
    clock = time.monotonic()
    progress = runs.Progress(plan)
    done = {(run["mode"], run["tbl_size"], run["round"]): run for run in kept}
    measured = [0.0]

    def run_plan(plan, progress):
        for j, entry in enumerate(plan):
            key = (entry["mode"], entry["tbl_size"], entry["round"])
            if key in done:
                progress.finished(j, done[key]["seconds"])
                continue
            progress.starting(j, runner.shown(entry))
            run, seconds = runner.run(entry)
            progress.finished(j, seconds)
            measured[0] += seconds
            record["runs"].append(run)
            record["commands"].append(run["command"])
            record["seconds"] = round(time.monotonic() - clock, 1)
            write_files()
            report_run(run, record["runs"], catalogue, args)

    try:
        run_plan(plan, progress)
        for extra_round in range(1, args.settle + 1):
            want = repetitions.unsettled(
                cells_of(record["runs"], catalogue, args.unstable_ratio, args.sentinel),
                args.repeat)
            if not want:
                break
            rounds_now = args.repeat + extra_round
            say(f"settling round {extra_round}/{args.settle}: {len(want)} sizes again "
                f"({', '.join(f'{m} {s}' for m, s in sorted(want))})")
            again = [dict(p, round=rounds_now, rounds=rounds_now) for p in plan
                     if p["round"] == 1 and (p["mode"], p["tbl_size"]) in want]
            record["planned_runs"] += len(again)
            run_plan(again, runs.Progress(again))
    except BaseException as e:
        # Whatever ends the sweep early, the files say how far it came.
        with signals_held():
            interrupted = isinstance(e, (KeyboardInterrupt, Terminated))
            record["status"] = "interrupted" if interrupted else "failed"
            if isinstance(e, SweepError):
                record["error"] = str(e)
            record["finished"] = now_iso()
            record["seconds"] = round(time.monotonic() - clock, 1)
            try:
                write_files()
            except SweepError as write_error:
                e.sweep_note = f"the files of the sweep are not up to date: {write_error}"
            else:
                e.sweep_note = (f"{len(record['runs'])} of {len(plan)} runs done, kept in "
                                f"{csv_path} and {json_path} (marked {record['status']}); "
                                "to go on, run the same command with --resume")
        raise

    total = time.monotonic() - clock
    made = len(record["runs"]) - len(kept)
    say(f"{made} runs in {fmt_seconds(total)}"
        + (f" (seekbench {fmt_seconds(measured[0])}, sentinel "
           f"{fmt_seconds(runner.sentinel_seconds)}; a round of the sweep "
           f"{fmt_seconds(total / made * len(plan) / args.repeat)})" if made else "")
        + (f"; {len(kept)} kept from the earlier sweep" if kept else ""))
    zero_warnings(record["runs"], catalogue)
    summarise(cells_of(record["runs"], catalogue, args.unstable_ratio, args.sentinel),
              record["runs"], args)
    record["status"] = "complete"
    record["finished"] = now_iso()
    record["seconds"] = round(total, 1)
    write_files()
    say(f"wrote {csv_path} and {json_path}")
    if args.no_charts:
        return EXIT_OK
    written = charts.draw_charts(args.out, results_now(), record["machine"],
                                 **chart_facts(record))
    if written:
        say(f"wrote {', '.join(written)}")
    return EXIT_OK


def report_run(run, done_runs, catalogue, args):
    """Progress notes after a run: a run that looks disturbed, and the cells of its size
    that are unstable so far (from the third round on)."""
    base = sentinel.baseline([r.get("sentinel_before") for r in done_runs]
                             + [r.get("sentinel_after") for r in done_runs])
    note = repetitions.describe(run, base)
    if note:
        say(f"  disturbed? {note}")
    same = [r for r in done_runs if (r["mode"], r["tbl_size"]) == (run["mode"], run["tbl_size"])]
    if len(same) < 3:
        return
    cells = repetitions.cell_figures(same, catalogue, args.unstable_ratio)
    shaky = [f"{label} {c['min']}..{c['max']} ps" for (_, _, label), c in cells.items()
             if c["unstable"]]
    if shaky:
        say(f"  UNSTABLE so far: {', '.join(shaky)}")


def summarise(cells, done_runs, args):
    """The end of the progress output: the unstable cells and the disturbed repetitions."""
    shaky = sorted(((k, c) for k, c in cells.items() if c["unstable"]),
                   key=lambda kc: -kc[1]["spread"])
    marked = [r for r in done_runs if r.get("disturbed")]
    by_sentinel = sum(1 for r in marked if "sentinel" in r["disturbed_by"])
    by_cpu = sum(1 for r in marked if "cpu share" in r["disturbed_by"])
    say(f"{len(marked)} of {len(done_runs)} runs disturbed ({by_sentinel} by the sentinel, "
        f"{by_cpu} by their CPU share); left out of the figures where "
        f"{repetitions.MIN_CLEAN} clean ones remain")
    slow = sorted({(mode, size) for (mode, size, _), c in cells.items() if c["disturbed_kept"]})
    if slow:
        say(f"{len(slow)} sizes kept disturbed runs in their figures, for want of "
            f"{repetitions.MIN_CLEAN} clean ones ({', '.join(f'{m} {s}' for m, s in slow)}): "
            "their figures are the slow state's; run them again with --settle N")
    if not shaky:
        say(f"no unstable cells: in every cell more than half of the repetitions agree "
            f"within {args.unstable_ratio}x")
        return
    say(f"{len(shaky)} unstable cells (more than half of the repetitions not within "
        f"{args.unstable_ratio}x; marked in results.csv):")
    for (mode, size, label), c in shaky:
        say(f"  {mode} tbl_size={size} {label}: median {c['median']} ps, "
            f"{c['min']}..{c['max']} ps ({c['spread']:.2f}x) over {c['reps']} runs")


def cmd_plot(argv):
    p = Parser(prog="tools/sweep plot",
                                description="Draw the charts again from DIR/results.csv, "
                                "titled with the machine in DIR/run.json.")
    p.add_argument("dir", type=Path, metavar="DIR")
    args = p.parse_args(argv)
    results = results_mod.read_csv(args.dir / "results.csv")
    json_path = args.dir / "run.json"
    if json_path.exists():
        record = results_mod.read_record(json_path)
        machine = record.get("machine") or {}
        facts = chart_facts(record)
        if facts["status"] != "complete":
            runs_done = record.get("runs")
            warn(f"{json_path} marks this sweep {facts['status']}: "
                 f"{len(runs_done) if isinstance(runs_done, list) else 'some'} of "
                 f"{record.get('planned_runs', '?')} runs")
    else:
        warn(f"no {json_path}; the charts are titled with this machine")
        machine = machine_mod.machine_info()
        facts = {}
    written = charts.draw_charts(args.dir, results, machine, **facts)
    say(f"wrote {', '.join(written)}" if written else "no charts drawn")
    return EXIT_OK


def cmd_compare(argv):
    p = Parser(
        prog="tools/sweep compare",
        description="For every (mode, tbl_size, method) in both files, print the two "
        "figures (the medians, with repetitions) and their ratio B/A, the largest change "
        "first; with repetitions on both sides, whether each change is beyond the noise.")
    p.add_argument("a", type=Path, metavar="A.csv")
    p.add_argument("b", type=Path, metavar="B.csv")
    p.add_argument("--alpha", type=alpha_value, default=compare.ALPHA, metavar="P",
                   help="the p-value below which the test separates two cells "
                   f"(default {compare.ALPHA})")
    p.add_argument("--min-change", type=ratio_value, default=compare.MIN_CHANGE, metavar="R",
                   help="the smallest ratio of the medians called a change "
                   f"(default {compare.MIN_CHANGE})")
    args = p.parse_args(argv)
    compare.compare_files(args.a, args.b, sys.stdout, args.alpha, args.min_change)
    return EXIT_OK


def cmd_cachegrind(argv):
    p = Parser(
        prog="tools/sweep cachegrind",
        description="Run seekbench under valgrind's cache simulator and report, per lookup "
        "and method, the instructions, data reads and simulated D1 and LL misses: counts "
        "that do not move with the machine's state. Each size runs twice, at two -r values, "
        "and the difference isolates the lookups from the set-up.")
    p.add_argument("--sizes", type=parse_sizes, default=parse_sizes("4..12"), metavar="SIZES",
                   help="table sizes, as for the sweep (default 4..12; a run takes some 50 "
                   "times as long as without valgrind)")
    p.add_argument("--modes", type=parse_modes, default=list(MODES), metavar="MODES")
    p.add_argument("--seed", type=seed_value, default=0)
    p.add_argument("--slow-limit", type=nonnegative, default=1024, metavar="N",
                   help="largest table size at which the linear searches run (default 1024)")
    p.add_argument("--runs", type=runs_pair, default=(1, None), metavar="R1,R2",
                   help="the two values of -r whose difference is counted (default 1 and "
                   f"enough passes for {cachegrind.DIFFERENCED_LOOKUPS} lookups more)")
    p.add_argument("--taskset", type=nonnegative, metavar="CPU")
    p.add_argument("--out", type=Path, default=Path(DEFAULT_OUT), metavar="DIR")
    p.add_argument("--bin", type=Path, metavar="PATH")
    args = p.parse_args(argv)
    binary = runs.find_binary(args.bin)
    cachegrind.find_valgrind()
    catalogue = runs.learn_catalogue(binary)
    machine = machine_mod.machine_info()
    options = cachegrind.cache_options({"caches": cachegrind.cache_geometry()})
    try:
        args.out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise SweepError(f"cannot create {args.out}: {e.strerror}") from None
    clock = time.monotonic()
    rows, commands = cachegrind.count_sweep(
        binary, catalogue, args.sizes, args.modes, args.seed, args.slow_limit, *args.runs,
        options, pinning_prefix(args.taskset))
    csv_path = args.out / "cachegrind.csv"
    json_path = args.out / "cachegrind.json"
    cachegrind.write_csv(csv_path, rows)
    results_mod.write_record(json_path, {
        "tool": "tools/sweep cachegrind", "sweep_command": shlex.join([sys.argv[0]] + argv),
        "date": now_iso(), "seconds": round(time.monotonic() - clock, 1),
        "runs": list(args.runs) if args.runs[1] else "1 and 1 + max(1, "
        f"{cachegrind.DIFFERENCED_LOOKUPS} / map_size)", "cache_options": options,
        "seekbench": {"path": str(binary), "sha256": machine_mod.sha256_of(binary)},
        "machine": machine, "build": machine_mod.build_info(binary), "commands": commands})
    say(f"wrote {csv_path} and {json_path}")
    if shutil.which("gnuplot") is None:
        warn(f"gnuplot not found; no charts drawn ({charts.GNUPLOT_INSTALL})")
        return EXIT_OK
    for mode in args.modes:
        panels = [(t, series) for t, series in cachegrind.chart_panels(rows, mode) if series]
        if not panels:
            continue
        title = (f"seekbench under valgrind: counts per lookup, {mode} lookup map\n"
                 f"simulated {' '.join(options) or 'caches as valgrind guesses them'}")
        written = charts.draw_chart(panels, title, "table size (records of 32 bytes)",
                                    "count per lookup", args.out / f"cachegrind-{mode}",
                                    y_unit=None, size=(2700, 620), svg=False)
        say(f"wrote {', '.join(written)}")
    return EXIT_OK


def on_signal(signum, frame):
    raise Terminated(signum)


def quiet_stdout():
    """Points standard output at /dev/null, so that what is still buffered for a closed or
    full output goes nowhere at exit instead of raising again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def note(e):
    """What the sweep left behind, if it got that far."""
    if getattr(e, "sweep_note", None):
        say(e.sweep_note)


def main(argv):
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    commands = {"compare": cmd_compare, "plot": cmd_plot, "cachegrind": cmd_cachegrind}
    try:
        try:
            status = (commands[argv[0]](argv[1:]) if argv and argv[0] in commands
                      else cmd_sweep(argv))
        except SystemExit as e:  # argparse, after --help (0) or a bad command line (2)
            status = e.code if isinstance(e.code, int) else EXIT_USAGE
        sys.stdout.flush()  # a failing write of the output is a failure too
        return status
    except SweepError as e:
        say(f"error: {e}")
        note(e)
        return EXIT_FAILED
    except KeyboardInterrupt as e:
        say("interrupted")
        note(e)
        return 128 + signal.SIGINT
    except Terminated as e:
        say(f"ended by {signal.Signals(e.signum).name}")
        note(e)
        return 128 + e.signum
    except BrokenPipeError:
        # The reader of the output has gone (| head): nothing more to say, nobody to say it to.
        quiet_stdout()
        return 128 + signal.SIGPIPE
    except OSError as e:
        # Only the output is written outside a SweepError's reach: a full disk, say.
        quiet_stdout()
        say(f"error: cannot write the output: {e.strerror or e}")
        return EXIT_FAILED
