"""--resume: the runs of an earlier sweep or A/B sweep in the same directory, taken only when
that sweep ran the same binary (both binaries) with the same settings for the figures, and
when every field of every run is what a sweep writes (by type and bounds, as the readers of
the files check theirs). Both read the record and refuse it in one way (earlier_record).
"""

import re
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Set, Tuple

from .messages import SweepError, say
from .pinning import PAD_SPAN
from .results import read_record
from .runs import SIDES, Record, Run
from .seekbench import Method, map_size_of
from .settings import resume_conflict
from .value_bounds import (MAX_COMMAND_CHARS, MAX_PS, MAX_REPS, MAX_TBL_SIZE, MODES, is_count,
                           is_figure, shown)


def catalogue_record(catalogue: Sequence[Method]) -> List[Dict[str, Any]]:
    return [{"label": m.label, "measured": m.measured, "slow": m.slow} for m in catalogue]


def run_fault(run: Any, cells: Dict[bool, int], slow_limit: int,
              slow_optional: bool = False) -> Optional[str]:
    """What keeps run from being one that this sweep makes, or None; cells is the length
    of a row with and without the slow methods. With slow_optional, a run of a size that
    has the slow methods may have been made without them (an A/B sweep leaves them out of
    a visit once their cells are decided)."""
    if not isinstance(run, dict):
        return f"is {shown(run)}, not an object"
    if run.get("mode") not in MODES:
        return f"has mode {shown(run.get('mode'))}, not one of {', '.join(MODES)}"
    if not is_count(run.get("tbl_size"), 1, MAX_TBL_SIZE):
        return f"has tbl_size {shown(run.get('tbl_size'))}, not a table size"
    size: int = run["tbl_size"]
    checks = [
        ("map_size", lambda v: v == map_size_of(size, run["mode"]),
         f"the map of {run['mode']} tbl_size={size}"),
        ("round", lambda v: is_count(v, 1, MAX_REPS), "a round"),
        ("seconds", lambda v: is_figure(v, 0, 1e9), "a number of seconds"),
        ("command", lambda v: isinstance(v, str) and len(v) <= MAX_COMMAND_CHARS,
         "a command line"),
        ("cells", lambda v: isinstance(v, list) and all(is_count(c, 0, MAX_PS) for c in v)
         and (len(v) == cells[size <= slow_limit]
              or (slow_optional and len(v) == cells[False])),
         f"a row of {cells[size <= slow_limit]} figures"),
    ]
    for key, ok, want in checks:
        if key not in run or not ok(run[key]):
            return f"has {key} {shown(run.get(key))}, not {want}"
    optional = [("cpu_share", lambda v: is_figure(v, 0, 1), "a share from 0 to 1"),
                ("sentinel_before", lambda v: v is None or is_figure(v, 0), "a score"),
                ("sentinel_after", lambda v: v is None or is_figure(v, 0), "a score"),
                ("layout_pad", lambda v: is_count(v, 0, PAD_SPAN), "a pad length"),
                ("cpu", lambda v: is_count(v, 0, 1 << 16), "the number of a CPU"),
                ("voluntary_switches", lambda v: is_count(v, 0), "a count of switches"),
                ("involuntary_switches", lambda v: is_count(v, 0), "a count of switches"),
                ("migrations", lambda v: is_count(v, 0), "a count of migrations"),
                ("steal_seconds", lambda v: is_figure(v, 0, 1e9), "a number of seconds"),
                ("started", lambda v: is_figure(v, 0, 1e11), "a time in seconds")]
    for key, ok, want in optional:
        if key in run and not ok(run[key]):
            return f"has {key} {shown(run[key])}, not {want}"
    return None


AB_TOOL = "tools/sweep ab"
AB_SIDE = re.compile(re.escape(AB_TOOL) + r", side [ab]")


def of_ab_sweep(directory: Path, tool: Any) -> Optional[Path]:
    """The directory of the A/B sweep whose run.json names tool, in directory (the A/B sweep
    itself, or one of its sides, one level below it); None for any other tool."""
    if tool == AB_TOOL:
        return directory
    if isinstance(tool, str) and AB_SIDE.fullmatch(tool):
        return directory.parent
    return None


def earlier_record(path: Path, what: str) -> Tuple[Record, Callable[[str], SweepError]]:
    """The record at path that --resume goes on from, and the refusal of it for a reason:
    the error that says why what (the sweep, the A/B sweep) in its directory cannot be
    resumed, and what to do instead."""
    if not path.exists():
        raise SweepError(f"nothing to resume: there is no {path}")

    def refuse(why: str) -> SweepError:
        return SweepError(f"cannot resume {what} in {path.parent}: {why}; sweep into "
                          "another directory, or without --resume to start afresh")

    return read_record(path), refuse


def earlier_sweep_runs(json_path: Path, settings_record: Dict[str, Any], sha256: str,
                       catalogue: Sequence[Method], slow_limit: int) -> List[Run]:
    """The runs of the sweep recorded at json_path, for --resume: refused unless that sweep
    ran the same binary with the same settings for the figures, with this catalogue, and
    every run it holds is one this sweep makes, each (mode, tbl_size, round) once."""
    record, refuse = earlier_record(json_path, "the sweep")

    ab_directory = of_ab_sweep(json_path.parent, record.get("tool"))
    if ab_directory is not None:
        what = "an A/B sweep" if ab_directory == json_path.parent else "a side of an A/B sweep"
        raise SweepError(f"cannot resume the sweep in {json_path.parent}: it holds {what}; "
                         f"resume the A/B sweep with tools/sweep ab --resume --out "
                         f"{ab_directory}")
    seekbench = record.get("seekbench")
    if not isinstance(seekbench, dict) or not isinstance(seekbench.get("sha256", 0),
                                                         (str, type(None))):
        raise refuse(f"its run.json has seekbench {shown(seekbench)}, not the record of a "
                     "binary")
    if seekbench["sha256"] != sha256:
        raise refuse("it ran another seekbench binary")
    before = record.get("settings")
    if not isinstance(before, dict):
        raise refuse(f"its run.json has settings {shown(before)}, not an object")
    conflict = resume_conflict(before, settings_record)
    if conflict:
        raise refuse(conflict)
    if record.get("catalogue") != catalogue_record(catalogue):
        raise refuse("its catalogue of methods is not this binary's")
    done = record.get("runs")
    if not isinstance(done, list):
        raise refuse(f"its run.json has runs {shown(done)}, not a list")
    cells = {True: len(catalogue), False: sum(1 for m in catalogue if not m.slow)}
    seen: Dict[Tuple[str, int, int], int] = {}
    for n, run in enumerate(done):
        fault = run_fault(run, cells, slow_limit)
        if fault:
            raise refuse(f"its run {n + 1} {fault}")
        key = (run["mode"], run["tbl_size"], run["round"])
        if key in seen:
            raise refuse(f"its run {n + 1} is {key[0]} {key[1]} round {key[2]} again "
                         f"(run {seen[key] + 1})")
        seen[key] = n
    return done


def outside_plan(done: Sequence[Run], planned: Set[Tuple[str, int, int]]) -> str:
    """The runs of done outside the plan, in words: '6 of them outside this plan: cyclic
    32, random 32; rounds 3'."""
    outside = [r for r in done if (r["mode"], r["tbl_size"], r["round"]) not in planned]
    if not outside:
        return ""
    planned_cells = {(mode, size) for mode, size, _ in planned}
    cells = sorted({(r["mode"], r["tbl_size"]) for r in outside} - planned_cells)
    rounds = sorted({r["round"] for r in outside
                     if (r["mode"], r["tbl_size"]) in planned_cells})
    what = []
    if cells:
        what.append(", ".join(f"{m} {s}" for m, s in cells[:6]) + (", ..." if len(cells) > 6
                                                                     else ""))
    if rounds:
        what.append("rounds " + ", ".join(str(r) for r in rounds[:6])
                    + (", ..." if len(rounds) > 6 else ""))
    return f"{len(outside)} of them outside this plan, kept in the files: {'; '.join(what)}"


# ----------------------------------------------------------------------------------------
# An A/B sweep's runs

# The seconds a record may say a sweep took: its budget's most, and far more.
MAX_SWEEP_SECONDS = 1e9


def earlier_ab_runs(path: Path, record: Record,
                    catalogue: Sequence[Method]) -> Tuple[List[Run], float]:
    """The runs of the A/B sweep recorded at path, for --resume, and the seconds it ran:
    refused unless it compared the same two binaries with the same settings for the figures
    and every run is one this sweep makes; a run whose pair was not finished is left out (a
    pair needs both)."""
    before, refuse = earlier_record(path, "the A/B sweep")

    why = _another_sweep(before, record, catalogue)
    if why:
        raise refuse(why)
    runs = before.get("runs")
    if not isinstance(runs, list):
        raise refuse("run.json has no list of runs")
    why, seen = _run_faults(runs, catalogue, record["settings"]["slow_limit"])
    if why:
        raise refuse(why)
    complete = [r for r in runs
                if (r["mode"], r["tbl_size"], r["round"], "b" if r["side"] == "a" else "a")
                in seen]
    if len(complete) < len(runs):
        say(f"{len(runs) - len(complete)} runs of the earlier sweep had no partner and are "
            "left out")
    seconds = before.get("seconds")
    # A sweep's seconds as its runs' are bounded: a record that says more is not one it wrote.
    if seconds is not None and not is_figure(seconds, 0, MAX_SWEEP_SECONDS):
        raise refuse(f"its run.json has seconds {shown(seconds)}, not the length of a sweep")
    return complete, float(seconds or 0.0)


def _another_sweep(before: Mapping[str, Any], record: Record,
                   catalogue: Sequence[Method]) -> Optional[str]:
    """Why the recorded sweep is not this one (another binary, setting or catalogue), or
    None."""
    binaries = before.get("seekbench")
    for side in SIDES:
        had = binaries.get(side) if isinstance(binaries, dict) else None
        if not isinstance(had, dict) or had.get("sha256") != record["seekbench"][side]["sha256"]:
            return f"its binary {side.upper()} was another"
    settings = before.get("settings")
    if not isinstance(settings, dict):
        return "run.json has no settings"
    conflict = resume_conflict(settings, record["settings"])
    for key in ("second_cpu", "trial_lookups"):
        if conflict is None and settings.get(key) != record["settings"][key]:
            conflict = f"its {key} was {settings.get(key)!r}, this one's is " \
                       f"{record['settings'][key]!r}"
    if conflict:
        return conflict
    if before.get("catalogue") != catalogue_record(catalogue):
        return "its catalogue of methods is not these binaries'"
    return None


def _run_faults(runs: Sequence[Any], catalogue: Sequence[Method],
                slow_limit: int) -> Tuple[Optional[str], Dict[Tuple[Any, ...], int]]:
    """The first fault among the recorded runs (a run this sweep would not make, or one made
    twice), or None; and each run's place by (mode, size, round, side)."""
    cells = {True: len(catalogue), False: sum(1 for m in catalogue if not m.slow)}
    seen: Dict[Tuple[Any, ...], int] = {}
    for n, run in enumerate(runs):
        fault = run_fault(run, cells, slow_limit, slow_optional=True)
        if fault is None and run.get("side") not in SIDES:
            fault = f"has side {run.get('side')!r}, not a or b"
        if fault is None and not is_count(run.get("position"), 1, 2):
            fault = f"has position {run.get('position')!r}, not 1 or 2"
        if fault is None and not is_count(run.get("visit"), 1, 1 << 20):
            fault = f"has visit {run.get('visit')!r}, not the number of a visit"
        if fault is None and not isinstance(run.get("warmup"), bool):
            fault = f"has warmup {run.get('warmup')!r}, not true or false"
        if fault:
            return f"its run {n + 1} {fault}", seen
        key = (run["mode"], run["tbl_size"], run["round"], run["side"])
        if key in seen:
            return (f"its run {n + 1} is {key[0]} {key[1]} round {key[2]} side {key[3]} "
                    f"again (run {seen[key] + 1})"), seen
        seen[key] = n
    return None, seen
