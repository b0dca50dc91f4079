"""What a sweep of one binary says as it goes (a run that looks disturbed, the cells of its
size unstable so far) and at its end (the runs made, the methods that gave 0 ps, the unstable
cells and the disturbed repetitions)."""

import time
from typing import Dict, List, Sequence, Set, Tuple

from . import sentinel
from .binary_sweep import Sweep
from .cells import MIN_CLEAN, Cells, cell_figures
from .disturbance import disturbance_note, disturbed_line
from .messages import fmt_seconds, say, warn
from .runs import Run
from .seekbench import Method


def report_run(run: Run, sweep: Sweep) -> None:
    """Progress notes after a run: a run that looks disturbed, and the cells of its size
    that are unstable so far (from the third round on)."""
    done_runs = sweep.runs
    base = sentinel.baseline([r.get("sentinel_before") for r in done_runs]
                             + [r.get("sentinel_after") for r in done_runs])
    note = disturbance_note(run, base)
    if note:
        say(f"  disturbed? {note}")
    same = [r for r in done_runs if (r["mode"], r["tbl_size"]) == (run["mode"], run["tbl_size"])]
    if len(same) < 3:
        return
    cells = cell_figures(same, sweep.catalogue, sweep.settings.unstable_ratio)
    shaky = [f"{label} {c['min']}..{c['max']} ps" for (_, _, label), c in cells.items()
             if c["unstable"]]
    if shaky:
        say(f"  UNSTABLE so far: {', '.join(shaky)}")


def zero_warnings(done_runs: Sequence[Run], catalogue: Sequence[Method]) -> None:
    zeros: Dict[str, Set[Tuple[str, int]]] = {}  # method -> (mode, size) where it gave 0
    for run in done_runs:
        for method, value in zip(catalogue, run["cells"]):
            if method.measured and value == 0:
                zeros.setdefault(method.label, set()).add((run["mode"], run["tbl_size"]))
    for label, where in zeros.items():
        sizes = ", ".join(f"{m} {s}" for m, s in sorted(where))
        warn(f"{label} reported 0 ps ({sizes}); those points are left out of the charts")


def summarise(cells: Cells, done_runs: Sequence[Run], unstable_ratio: float) -> List[str]:
    """The end of the progress output: the unstable cells and the disturbed repetitions,
    said and returned for the report."""
    lines = summary_lines(cells, done_runs, unstable_ratio)
    for line in lines:
        say(line)
    return lines


def summary_lines(cells: Cells, done_runs: Sequence[Run], unstable_ratio: float) -> List[str]:
    shaky = sorted(((k, c) for k, c in cells.items() if c["unstable"]),
                   key=lambda kc: -kc[1]["spread"])
    lines = [disturbed_line(done_runs) + f"; left out of the figures where {MIN_CLEAN} clean "
             "ones remain"]
    slow = sorted({(mode, size) for (mode, size, _), c in cells.items() if c["disturbed_kept"]})
    if slow:
        lines.append(f"{len(slow)} sizes kept disturbed runs in their figures, for want of "
                     f"{MIN_CLEAN} clean ones ({', '.join(f'{m} {s}' for m, s in slow)}): "
                     "their figures are the slow state's; run them again with --settle N")
    if not shaky:
        lines.append(f"no unstable cells: in every cell more than half of the repetitions "
                     f"agree within {unstable_ratio}x")
        return lines
    lines.append(f"{len(shaky)} unstable cells (more than half of the repetitions not within "
                 f"{unstable_ratio}x; marked in results.csv):")
    for (mode, size, label), c in shaky:
        lines.append(f"  {mode} tbl_size={size} {label}: median {c['median']} ps, "
                     f"{c['min']}..{c['max']} ps ({c['spread']:.2f}x) over {c['reps']} runs")
    return lines


def made_line(sweep: Sweep, plan_size: int, sentinel_seconds: float) -> str:
    """The line on the runs made: how many, how long, and what was kept from before."""
    total = time.monotonic() - sweep.clock
    made = len(sweep.runs) - sweep.kept
    line = f"{made} runs in {fmt_seconds(total)}"
    if made:
        line += (f" (seekbench {fmt_seconds(sweep.measured)}, sentinel "
                 f"{fmt_seconds(sentinel_seconds)}; a round of the sweep "
                 f"{fmt_seconds(total / made * plan_size / sweep.settings.repeat)})")
    if sweep.kept:
        line += f"; {sweep.kept} kept from the earlier sweep"
        if sweep.outside:
            line += f" ({sweep.outside})"
    return line
