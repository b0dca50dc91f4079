"""'plot DIR': the charts drawn again from DIR/results.csv, titled from DIR/run.json."""

from dataclasses import dataclass
from pathlib import Path
from typing import Sequence

from .. import machine as machine_mod
from ..messages import EXIT_OK, say, warn
from ..results import read_csv, read_record
from ..runs import Record
from ..settings import option, parse
from ..source_or_install import tool_name
from ..sweep_charts import chart_facts, draw_charts
from ..value_bounds import is_count


@dataclass(frozen=True)
class PlotSettings:
    dir: Path = option("dir", default=None, type=Path, metavar="DIR",
                       help="the directory of a sweep: its results.csv and run.json")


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
    written = draw_charts(directory, results, machine, tool=tool_name(), **facts)
    say(f"wrote {', '.join(written)}" if written else "no charts drawn")
    return EXIT_OK
