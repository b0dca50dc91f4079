"""'plot DIR': the charts drawn again from DIR/results.csv, titled from DIR/run.json; and
what a sweep's charts say of it besides the machine."""

import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, Sequence, Tuple

from . import charts, machine as machine_mod
from .machine import compiler_title
from .messages import EXIT_OK, say, warn
from .places import tool_name
from .results import Record, read_csv, read_record
from .settings import option, parse
from .values import MODES, is_count


@dataclass(frozen=True)
class PlotSettings:
    dir: Path = option("dir", default=None, type=Path, metavar="DIR",
                       help="the directory of a sweep: its results.csv and run.json")


def chart_facts(record: Record) -> Dict[str, Any]:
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


def partial_warning(json_path: Path, record: Record, status: str) -> str:
    done = record.get("runs")
    planned = record.get("planned_runs")
    return (f"{json_path} marks this sweep {status}: "
            f"{len(done) if isinstance(done, list) else 'some'} of "
            f"{planned if is_count(planned) else '?'} runs")


def cmd_plot(argv: Sequence[str]) -> int:
    settings = parse(PlotSettings, argv, f"{tool_name()} plot",
                     "Draw the charts again from DIR/results.csv, titled with the machine in "
                     "DIR/run.json.")
    directory = settings.dir
    results = read_csv(directory / "results.csv")
    json_path = directory / "run.json"
    if json_path.exists():
        record = read_record(json_path)
        machine = record.get("machine") or {}
        facts = chart_facts(record)
        if facts["status"] != "complete":
            warn(partial_warning(json_path, record, facts["status"]))
    else:
        warn(f"no {json_path}; the charts are titled with this machine")
        machine = machine_mod.machine_info()
        facts = {}
    written = charts.draw_charts(directory, results, machine, tool=tool_name(), **facts)
    say(f"wrote {', '.join(written)}" if written else "no charts drawn")
    return EXIT_OK
