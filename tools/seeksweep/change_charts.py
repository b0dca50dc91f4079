"""The chart of an A/B sweep's change: B over A against the table size for each judged
method, with its interval, the band of +-precision and each cell's verdict marked."""

from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Mapping, Optional, Sequence, Tuple

from .chart_script import (STYLE, Panel, Point, Style, chart_data, gnuplot_lines, gnuplot_string,
                           key_line, output_lines, style_of, x_axis)
from .gnuplot import draw_script, find_gnuplot, png_terminal_of
from .messages import SweepError
from .value_bounds import MODES

# How each verdict is marked on the change: (point type, size, legend entry).
VERDICT_MARKS = {
    "slower": (9, 1.6, "called slower"),
    "faster": (11, 1.6, "called faster"),
    "same": (7, 0.6, "same (within the band)"),
    "intermittent": (5, 1.6, "changed in some runs (the bar spans both groups)"),
    "small": (13, 1.2, "changed within the band"),
    "undecided": (6, 1.2, "undecided (no bar: too few pairs for an interval)"),
}
BAND_COLOUR = "#e4efe4"


@dataclass(frozen=True)
class ChangePoint:
    """One cell on the chart of a change: its table size, ratio B/A, interval (None where
    its pairs give none: drawn as a point without a bar) and verdict."""
    tbl_size: int
    ratio: float
    low: Optional[float]
    high: Optional[float]
    verdict: str


def dodged(points: Mapping[str, Sequence[ChangePoint]]) -> Dict[str, List[Point]]:
    """Each method's points, (x, ratio, low, high), moved a little along the log2 x axis,
    each method by its own amount, so that the bars of one size stand side by side."""
    names = list(points)
    spread = 0.5 / max(1, len(names))
    return {name: [(p.tbl_size * 2 ** ((n - (len(names) - 1) / 2) * spread), p.ratio,
                    p.ratio if p.low is None else p.low, p.ratio if p.high is None else p.high)
                   for p in points[name]]
            for n, name in enumerate(names)}


def change_y_axis(values: Sequence[float], precision: float) -> List[str]:
    """The y axis of a change: linear around 1 (the band of +-precision always in view), or
    logarithmic when the ratios span more than a factor of four."""
    low = min([1 / (1 + precision)] + list(values))
    high = max([1 + precision] + list(values))
    if high / low > 4:
        return ["set logscale y 10", f"set yrange [{low / 1.05}:{high * 1.05}]"]
    pad = (high - low) * 0.06
    return ["unset logscale y", f"set yrange [{low - pad}:{high + pad}]"]


def verdict_marks(series: Mapping[str, Sequence[Point]],
                  points: Mapping[str, Sequence[ChangePoint]]) -> Dict[str, List[Point]]:
    """The points to mark for each verdict, (x, ratio) as the series place them."""
    marks: Dict[str, List[Point]] = {verdict: [] for verdict in VERDICT_MARKS}
    for name, pts in series.items():
        for p, cell in zip(pts, points[name]):
            if cell.verdict in marks:
                marks[cell.verdict].append(p[:2])
    return marks


def change_frame(title: str, x_lines: Sequence[str], values: Sequence[float],
                 precision: float) -> List[str]:
    """The lines of a change's chart before its plot: titles, axes, grid, key, the band of
    +-precision and the line at 1."""
    return ["set encoding utf8", "set termoption noenhanced",
            f"set title {gnuplot_lines(title)}", *x_lines, *change_y_axis(values, precision),
            f"set xlabel {gnuplot_string('table size (records of 32 bytes)')}",
            f"set ylabel {gnuplot_string('B/A, time per lookup (bars: 95% interval)')}",
            "set grid xtics ytics lc rgb '#e0e0e0' lw 1", "set border lw 1",
            key_line("right", 1),
            f"set object 1 rectangle from graph 0, first {1 / (1 + precision)} to graph 1, "
            f"first {1 + precision} fillcolor rgb '{BAND_COLOUR}' fillstyle solid 1.0 "
            "noborder behind",
            "set arrow 1 from graph 0, first 1 to graph 1, first 1 nohead lc rgb '#888888' dt 2"]


def change_chart_script(points: Mapping[str, Sequence[ChangePoint]], title: str,
                        precision: float, png_terminal: str, size: Tuple[int, int] = (1280, 720),
                        styles: Optional[Mapping[str, Style]] = None) -> Tuple[str, str]:
    """The gnuplot script and data of one mode's chart of a change: B/A of each method
    against table size, each cell's interval as a bar, the band of +-precision shaded, and
    each cell marked by its verdict. Returns (script, data): the data's blocks are each
    method's points, then each verdict's marks."""
    styles = STYLE if styles is None else styles
    series = {name: pts for name, pts in dodged(points).items() if pts}
    marks = {v: pts for v, pts in verdict_marks(series, points).items() if pts}
    # The axis over the table sizes themselves: the sizes moved aside for the bars would run
    # it on to the next power of two, with nothing there.
    _, _, x_lines = x_axis([Panel(None, {name: [(p.tbl_size, p.ratio) for p in pts]
                                         for name, pts in points.items() if pts})])
    values = [v for pts in series.values() for p in pts for v in p[1:]]
    parts = [f"'chart.dat' index {n} using 1:2:3:4 with yerrorlines {style_of(styles, name)} "
             f"title {gnuplot_string(name)}" for n, name in enumerate(series)]
    parts += [f"'chart.dat' index {len(series) + n} using 1:2 with points "
              f"pt {VERDICT_MARKS[v][0]} ps {VERDICT_MARKS[v][1]} lc rgb '#000000' "
              f"title {gnuplot_string(VERDICT_MARKS[v][2])}" for n, v in enumerate(marks)]
    parts.append(f"1/0 with boxes fillcolor rgb '{BAND_COLOUR}' fillstyle solid 1.0 "
                 f"title {gnuplot_string(f'same: within +-{precision:.1%}')}")
    before, after = output_lines(png_terminal, size, "chart", True, 1)
    script = "\n".join(change_frame(title, x_lines, values, precision) + before
                       + ["plot " + ", \\\n     ".join(parts)] + after) + "\n"
    return script, chart_data([Panel(None, {**series, **marks})])


def draw_change_charts(out_dir: Path, points: Mapping[str, Mapping[str, Sequence[ChangePoint]]],
                       title: str, precision: float) -> List[str]:
    """Draws change-<mode>.png and .svg for every mode of points ({mode: {method: cells}});
    returns the files written. title's first line is the chart's; the mode is added."""
    gnuplot = find_gnuplot(f"; ab.csv and ab.json are in {out_dir}")
    png_terminal = png_terminal_of(gnuplot)
    written: List[str] = []
    for mode, by_method in points.items():
        if mode not in MODES:
            raise SweepError(f"no chart for the lookup map {mode!r}")
        drawn = {name: [p for p in pts
                        if min(v for v in (p.ratio, p.low, p.high) if v is not None) > 0]
                 for name, pts in by_method.items()}
        drawn = {name: pts for name, pts in drawn.items() if pts}
        if not drawn:
            continue
        heading, _, rest = title.partition("\n")
        script, data = change_chart_script(drawn, f"{heading}, {mode} lookup map\n{rest}",
                                           precision, png_terminal)
        written += draw_script(script, data, out_dir / f"change-{mode}", True, gnuplot)
    return written
