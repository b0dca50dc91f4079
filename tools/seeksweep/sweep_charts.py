"""The charts of a sweep: one of each lookup-map mode, its methods' time per lookup against
the table size with the caches marked, and what a sweep's charts say of it besides the
machine (chart_facts, from its run.json)."""

import re
import shlex
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from .chart_script import Marker, Panel, Point, Series, inert
from .gnuplot import GNUPLOT_INSTALL, draw_chart, find_gnuplot, png_terminal_of
from .machine import compiler_title, machine_title
from .messages import SweepError, fmt_bytes, warn
from .seekbench import RECORD_BYTES, map_size_of
from .value_bounds import MODES, is_count

def cache_markers(machine: Mapping[str, Any], mode: str = "cyclic") -> List[Marker]:
    """Where the data of a run fills each data cache of one core: the record table alone,
    and with the random map also the table and the map together (8 entries of 4 bytes per
    record, as much again as the table). The cyclic map, 4 bytes per record read in order,
    is left out."""
    caches = [c for c in machine.get("caches") or [] if c["type"] in ("Data", "Unified")]
    kinds = [("table", RECORD_BYTES)]
    if mode == "random":
        kinds.append(("table+map", RECORD_BYTES + 4 * map_size_of(1, mode)))
    markers: List[Marker] = []
    for kind, per_record in kinds:
        for cache in caches:
            name = f"L{cache['level']}{'d' if cache['type'] == 'Data' else ''}"
            markers.append((cache["size_bytes"] // per_record,
                            f"{name} {fmt_bytes(cache['size_bytes'])}", kind))
    return markers


def time_label(rounds: Optional[Tuple[int, int]], spread: bool = False) -> str:
    """The y label of a sweep chart: what each point is. rounds is (fewest, most) runs of
    seekbench behind a point, or None when not known; spread says the points are medians
    with bars from the fastest to the slowest run."""
    if spread and rounds is not None and rounds[1] > 1:
        fewest, most = rounds
        runs = f"{fewest}" if fewest == most else f"{fewest} to {most}"
        return f"time per lookup, median of {runs} runs (bars: fastest to slowest run)"
    if rounds is None:
        return "time per lookup (the fastest trial)"
    fewest, most = rounds
    if most == 1:
        return "time per lookup (fastest of 5 trials)"
    runs = f"{fewest}" if fewest == most else f"{fewest} to {most}"
    return f"time per lookup (fastest of {runs} runs x 5 trials)"


def mode_series(results: Sequence[Mapping[str, Any]], mode: str) -> Series:
    """The lines of one mode's chart, in the order of the file (that of seekbench's
    catalogue): each method's medians with bars from min to max, or its figures in a file
    without repetitions; cells of 0 ps cannot sit on a log axis and are left out."""
    series: Series = {}
    for method in dict.fromkeys(r["method"] for r in results):
        points = sorted(((r["tbl_size"], r["median"], r["min"], r["max"])
                         if "median" in r else (r["tbl_size"], r["ps_per_lookup"]))
                        for r in results
                        if r["mode"] == mode and r["method"] == method
                        and r.get("median", r["ps_per_lookup"]) > 0)
        if points:
            series[method] = points
    return series


def doubtful_points(results: Sequence[Mapping[str, Any]], mode: str) -> Tuple[Point, ...]:
    """(tbl_size, median) of the cells of one mode whose median is in doubt: unstable (more
    than half of their runs disagree), or counting runs made in the machine's slow state for
    want of clean ones. Files without repetitions have none."""
    return tuple(sorted((r["tbl_size"], r["median"]) for r in results
                        if r["mode"] == mode and "median" in r and r["median"] > 0
                        and (r.get("unstable") or r.get("disturbed_kept"))))


def chart_title(mode: str, machine: Mapping[str, Any], date: Optional[str],
                status: str, compiler: Optional[str] = None) -> str:
    about = inert(machine_title(machine))
    if compiler:
        about += f", {inert(compiler)}"
    if date:
        about += f", {inert(date)}"
    if status != "complete":
        about += f" ({inert(status)} sweep: some runs are missing)"
    return f"seekbench: time per lookup, {mode} lookup map\n{about}"


def draw_charts(out_dir: Path, results: Sequence[Mapping[str, Any]],
                machine: Mapping[str, Any], date: Optional[str] = None,
                rounds: Optional[Tuple[int, int]] = None,
                status: str = "complete", tool: str = "tools/sweep",
                compiler: Optional[str] = None) -> List[str]:
    """Draws <mode>.png and <mode>.svg for every mode in results; returns the files written.
    Rows with a median are drawn by it, with bars from their min to their max. The compiler
    ("g++ 12.2.0"), date (YYYY-MM-DD), rounds (see time_label) and the status of the sweep go
    into the titles and labels."""
    gnuplot = find_gnuplot(
        f"; results.csv and run.json are in {out_dir}. Install gnuplot ({GNUPLOT_INSTALL}), "
        f"then draw the charts with: {tool} plot {shlex.quote(str(out_dir))}")
    png_terminal = png_terminal_of(gnuplot)
    written: List[str] = []
    # With repetitions, the runs behind each median: those counted, not those left out.
    reps = [r["reps"] for r in results if "reps" in r]
    counted = (min(reps), max(reps)) if reps else None
    for mode in dict.fromkeys(row["mode"] for row in results):
        if mode not in MODES:  # the name of a file: only the sweep's own modes
            raise SweepError(f"no chart for the lookup map {mode!r}: the modes are "
                             f"{', '.join(MODES)}")
        series = mode_series(results, mode)
        if not series:
            warn(f"no non-zero figures for the {mode} map; no chart drawn for it")
            continue
        written += draw_chart([Panel(None, series, rings=doubtful_points(results, mode))],
                              chart_title(mode, machine, date, status, compiler),
                              "table size (records of 32 bytes)",
                              time_label(counted or rounds, bool(counted)),
                              out_dir / mode, markers=cache_markers(machine, mode),
                              gnuplot=gnuplot, png_terminal=png_terminal)
    return written


def chart_facts(record: Mapping[str, Any]) -> Dict[str, Any]:
    """What a sweep's charts say of it besides the machine, from its run.json: the compiler,
    the date, how many runs stand behind each point, and whether the sweep is complete. What
    run.json does not hold, or holds in another shape, is left unsaid."""
    facts: Dict[str, Any] = {"status": record.get("status", "complete")}
    build = record.get("build")
    compiler = build.get("compiler_version") if isinstance(build, dict) else None
    if isinstance(compiler, str) and compiler_title(compiler):
        facts["compiler"] = compiler_title(compiler)
    date = record.get("date")
    if isinstance(date, str) and re.match(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", date):
        facts["date"] = date[:10]
    done = record.get("runs")
    counts: Dict[Tuple[str, int], int] = {}
    if isinstance(done, list) and all(isinstance(r, dict) and r.get("mode") in MODES
                                      and is_count(r.get("tbl_size"), 1) for r in done):
        for run in done:
            key = (run["mode"], run["tbl_size"])
            counts[key] = counts.get(key, 0) + 1
    settings = record.get("settings")
    repeat = settings.get("repeat") if isinstance(settings, dict) else None
    if counts:
        facts["rounds"] = (min(counts.values()), max(counts.values()))
    elif is_count(repeat, 1):
        facts["rounds"] = (repeat, repeat)
    return facts
