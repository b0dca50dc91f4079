"""--resume: the runs of an earlier sweep in the same directory, taken only when that sweep
ran the same binary with the same settings for the figures, and when every field of every
run is what a sweep writes (by type and bounds, as the readers of the files check theirs).
"""

import re
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Set, Tuple

from .messages import SweepError
from .pinning import PAD_SPAN
from .results import read_record
from .runs import Run
from .seekbench import Method, map_size_of
from .settings import resume_conflict
from .values import (MAX_COMMAND_CHARS, MAX_PS, MAX_REPS, MAX_TBL_SIZE, MODES, is_count, is_figure,
                     shown)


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


def earlier_sweep_runs(json_path: Path, settings_record: Dict[str, Any], sha256: str,
                       catalogue: Sequence[Method], slow_limit: int) -> List[Run]:
    """The runs of the sweep recorded at json_path, for --resume: refused unless that sweep
    ran the same binary with the same settings for the figures, with this catalogue, and
    every run it holds is one this sweep makes, each (mode, tbl_size, round) once."""
    if not json_path.exists():
        raise SweepError(f"nothing to resume: there is no {json_path}")
    record = read_record(json_path)

    def refuse(why: str) -> SweepError:
        return SweepError(f"cannot resume the sweep in {json_path.parent}: {why}; sweep into "
                          "another directory, or without --resume to start afresh")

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
