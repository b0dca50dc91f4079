"""Drawing a chart through gnuplot: finding it, its PNG terminal, running its script into a
temporary directory and checking what it wrote (a PNG and an SVG that end as they should)
before they take their places."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path
from typing import List, Mapping, Optional, Sequence, Tuple, Union

from .chart_script import Marker, Panel, PanelLike, Point, Style, as_panel, chart_data, chart_script
from .children import run_child
from .files import place_file
from .messages import SweepError

GNUPLOT_INSTALL = "apt-get install gnuplot-nox"
GNUPLOT_TIMEOUT = 600  # a chart takes well under a second


def png_terminal_of(gnuplot: str) -> str:
    """pngcairo draws smoother lines than the libgd png terminal; not every build has it."""
    try:
        status, _, stderr = run_child([gnuplot, "-e", "set terminal pngcairo"], timeout=60)
    except (OSError, subprocess.SubprocessError, SweepError):
        return "png"
    return "pngcairo" if status == 0 and not stderr else "png"




def find_gnuplot(hint: str) -> str:
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise SweepError(f"gnuplot not found, so no charts were drawn{hint}")
    return gnuplot


PNG_END = b"\x00\x00\x00\x00IEND\xaeB`\x82"


def output_fault(path: str, suffix: str) -> Optional[str]:
    """What is wrong with a chart gnuplot wrote (it says nothing when the disk fills under
    it), or None: a PNG ends with its IEND chunk, an SVG with </svg>."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return f"gnuplot left no file ({e.strerror or e})"
    if not data:
        return "gnuplot left it empty"
    if suffix == ".png" and not (data.startswith(b"\x89PNG\r\n\x1a\n") and data.endswith(PNG_END)):
        return f"gnuplot left {len(data)} bytes that are not a whole PNG image"
    if suffix == ".svg" and not data.rstrip().endswith(b"</svg>"):
        return f"gnuplot left {len(data)} bytes that are not a whole SVG image"
    return None


def drawable(panel: Panel, y_log: bool) -> Panel:
    """panel with the points a log axis cannot hold (x or y <= 0) and the empty series
    left out."""
    log = y_log if panel.y_log is None else panel.y_log

    def fits(p: Point) -> bool:
        return p[0] > 0 and (all(v > 0 for v in p[1:]) or not log)
    series = {name: sorted(p for p in points if fits(p))
              for name, points in panel.series.items()}
    return Panel(panel.title, {name: points for name, points in series.items() if points},
                 panel.y_log, tuple(sorted(p for p in panel.rings if fits(p))))


def run_gnuplot(gnuplot: str, tmp: str, out_stem: str, outputs: Sequence[str]) -> None:
    """Runs chart.gp in tmp, and checks every chart it should have drawn."""
    try:
        status, _, stderr = run_child([gnuplot, "chart.gp"], cwd=tmp, timeout=GNUPLOT_TIMEOUT)
    except OSError as e:
        raise SweepError(f"cannot run {gnuplot}: {e.strerror or e}") from None
    except subprocess.TimeoutExpired:
        raise SweepError(f"gnuplot did not draw {out_stem}.png within {GNUPLOT_TIMEOUT} s, "
                         "and was ended") from None
    if status != 0:
        raise SweepError(f"gnuplot failed drawing {out_stem}.png:\n{stderr.strip()}")
    for suffix in outputs:
        fault = output_fault(os.path.join(tmp, "chart" + suffix), suffix)
        if fault:
            said = f"; it said: {' '.join(stderr.split())[:300]}" if stderr.strip() else ""
            raise SweepError(f"cannot write {out_stem}{suffix}: {fault} (is the disk "
                             f"full?){said}")


def draw_chart(panels: Sequence[PanelLike], title: str, xlabel: str, ylabel: str,
               out_stem: Union[str, Path], *, markers: Sequence[Marker] = (),
               styles: Optional[Mapping[str, Style]] = None, y_unit: Optional[str] = "ps",
               size: Tuple[int, int] = (1280, 720), svg: bool = True,
               gnuplot: Optional[str] = None, png_terminal: Optional[str] = None,
               y_log: bool = True, key: str = "right") -> List[str]:
    """Draws out_stem.png (and out_stem.svg) with chart_script; returns the files written.
    Points with x or y <= 0 cannot sit on a log axis and are left out, and so are empty
    series and the panels that have no series left."""
    gnuplot = gnuplot or find_gnuplot("")
    png_terminal = png_terminal or png_terminal_of(gnuplot)
    # A panel left without a line would give gnuplot a plot command with nothing to plot;
    # it is left out, and the chart has the panels that have something to show.
    chart = [panel for panel in (drawable(as_panel(p), y_log) for p in panels) if panel.series]
    if not chart:
        raise SweepError(f"nothing to draw in {out_stem}.png")
    script = chart_script(chart, title, xlabel, ylabel, "chart.dat", "chart", png_terminal,
                          markers=markers, styles=styles, y_unit=y_unit, size=size, svg=svg,
                          y_log=y_log, key=key)
    return draw_script(script, chart_data(chart), out_stem, svg, gnuplot)


def draw_script(script: str, data: str, out_stem: Union[str, Path], svg: bool,
                gnuplot: str) -> List[str]:
    """Runs a chart's script (which reads chart.dat and writes chart.png, and chart.svg when
    svg) and renames what it drew to out_stem.png (and .svg); returns the files written.
    gnuplot draws into a directory of its own next to out_stem and sees no path but its own
    file names; each chart is checked whole, then renamed into place (or written through a
    device or FIFO that stands there)."""
    out_stem = str(out_stem)
    outputs = [".png"] + ([".svg"] if svg else [])
    try:
        tmp = tempfile.mkdtemp(prefix=".sweep-chart-", dir=os.path.dirname(out_stem) or ".")
    except OSError as e:
        raise SweepError(f"cannot draw {out_stem}.png: {e.strerror or e}") from None
    try:
        with open(os.path.join(tmp, "chart.dat"), "w", encoding="utf-8") as f:
            f.write(data)
        with open(os.path.join(tmp, "chart.gp"), "w", encoding="utf-8") as f:
            f.write(script)
        run_gnuplot(gnuplot, tmp, out_stem, outputs)
        for suffix in outputs:
            place_file(os.path.join(tmp, "chart" + suffix), out_stem + suffix)
    except OSError as e:
        raise SweepError(f"cannot write {out_stem}.png: {e.strerror or e}") from None
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return [out_stem + suffix for suffix in outputs]
