"""The gnuplot script of one chart of lines on log axes, panels side by side, each with its
own y axis when asked, and its data: the types of a chart (panels, series, points, markers),
the style of every method, and the texts made safe for gnuplot."""

import math
import re
from dataclasses import dataclass
from typing import (Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union)

from .messages import fmt_records

# One colour and dash per method, the same in every chart: direct and hash lookups solid,
# tree and binary searches dashed, linear searches dotted.
STYLE = {
    "DirectSearch": ("#000000", 1, 7),
    "StdMapSearch": ("#e69f00", 2, 5),
    "StdUMapSearch": ("#56b4e9", 1, 9),
    "StdBinarySearch": ("#009e73", 2, 11),
    "BinarySearch": ("#a08c00", 2, 13),
    "StdLowerBound": ("#0072b2", 2, 4),
    "DpaHashSearch": ("#d55e00", 1, 6),
    "LinearSearch": ("#cc79a7", 3, 8),
    "StdFindSearch": ("#666666", 3, 10),
}
Style = Tuple[str, int, int]  # colour, dash, point

# A point is (x, y), or (x, y, low, high) for a line with bars from low to high.
Point = Tuple[float, ...]
Series = Dict[str, List[Point]]
# A vertical marker line: (x, label) or (x, label, kind), kind a key of MARKER_KINDS.
Marker = Tuple[Any, ...]


@dataclass(frozen=True)
class Panel:
    """One plot of a chart: its subtitle, its lines, whether its y axis is logarithmic
    (None: as the chart's), and the points to ring as in doubt, (x, y) each."""

    title: Optional[str]
    series: Series
    y_log: Optional[bool] = None
    rings: Tuple[Point, ...] = ()


PanelLike = Union[Panel, Tuple[Optional[str], Series]]


def as_panel(panel: PanelLike) -> Panel:
    return panel if isinstance(panel, Panel) else Panel(panel[0], panel[1])


# Characters that never reach gnuplot: the C0 and C1 controls (a newline would end the
# command that a text stands in, and start one of the text's own), DEL, and the line and
# paragraph separators.
UNSAFE = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]")


def inert(text: object) -> str:
    """text as it may appear in a chart: every character a line break or other control
    would be is a blank, and bytes that were not UTF-8 are a question mark."""
    return UNSAFE.sub(" ", str(text).encode("utf-8", errors="replace").decode("utf-8"))


def gnuplot_string(text: object) -> str:
    """text as a gnuplot string expression that is only text: single-quoted strings, in
    which gnuplot expands nothing (no backquotes, no macros, no escapes), joined by "'" where
    the text has a quote (gnuplot reads no quote inside a single-quoted string reliably).
    inert keeps the expression on its line."""
    return ".\"'\".".join(f"'{part}'" for part in inert(text).split("'"))


def gnuplot_lines(text: object) -> str:
    """A text of several lines as a gnuplot string expression: each line a single-quoted
    string, joined by newlines."""
    return '."\\n".'.join(gnuplot_string(line) for line in str(text).split("\n"))


def decade_label(ps: float) -> str:
    for scale, unit in ((10**6, "µs"), (10**3, "ns"), (1, "ps")):
        if ps >= scale:
            return f"{ps // scale} {unit}"
    return f"{ps} ps"


def log_tics(lo_dec: int, hi_dec: int) -> List[int]:
    """Tics of a log axis from 10^lo_dec to 10^hi_dec: 1, 2 and 5 of every decade when the
    axis spans up to six decades, the decades alone beyond."""
    steps = (1, 2, 5) if hi_dec - lo_dec <= 6 else (1,)
    return [m * 10**d for d in range(lo_dec, hi_dec + 1) for m in steps
            if m * 10**d <= 10**hi_dec]


def linear_step(top: float) -> float:
    """The step of the tics of a linear axis from 0 to top: the smallest of 1, 2, 5 times a
    power of ten and the powers of two that gives at most eight steps."""
    steps = sorted({m * 10**e for e in range(20) for m in (1, 2, 5)} | {1 << e for e in range(64)})
    return next(step for step in steps if top / step <= 8)


# The ring around a point in doubt, and its entry in the key.
RING_STYLE = "pt 6 ps 2.2 lw 1.5 lc rgb '#000000'"
RING_TITLE = "ringed: unstable or slow-state runs"

# The kinds of cache marker: (dash, colour, legend entry).
MARKER_KINDS = {
    "table": (3, "#777777", "table alone fills cache"),
    "table+map": (2, "#5f87af", "table + map fill cache"),
}




def x_axis(panels: Sequence[Panel]) -> Tuple[int, int, List[str]]:
    """The log2 x axis over every point of every panel: (lowest and highest power of two,
    the script's lines), with a little room at both ends for the end tics and points."""
    sizes = sorted({p[0] for panel in panels for points in panel.series.values()
                    for p in points})
    lo_exp = math.floor(math.log2(sizes[0]))
    hi_exp = math.ceil(math.log2(sizes[-1]))
    if hi_exp == lo_exp:  # one size: a power of two on either side, none below 1
        lo_exp, hi_exp = max(lo_exp - 1, 0), hi_exp + 1
    step = 1 if (hi_exp - lo_exp) * len(panels) <= 24 else 2
    xtics = ", ".join(f'"{fmt_records(1 << e)}" {1 << e}'
                      for e in range(lo_exp, hi_exp + 1, step))
    return lo_exp, hi_exp, ["set logscale x 2",
                            f"set xrange [{(1 << lo_exp) / 1.25}:{(1 << hi_exp) * 1.25}]",
                            f"set xtics ({xtics})"]


def y_axis(values: Sequence[float], y_log: bool, y_unit: Optional[str]) -> List[str]:
    """The y axis over values: log10 with tics at 1, 2, 5 of each decade, or linear from 0;
    labelled in ps, ns and µs for y_unit "ps", as plain numbers for None."""
    label_of: Callable[[float], str] = (decade_label if y_unit == "ps"
                                        else (lambda v: f"{v:g}"))
    if not y_log:
        y_step = linear_step(max(values))
        top = (math.floor(max(values) / y_step) + 1) * y_step
        return ["unset logscale y", f"set yrange [0:{top}]", f"set ytics 0, {y_step}, {top}"]
    lo_dec = math.floor(math.log10(min(values)))
    hi_dec = math.ceil(math.log10(max(values)))
    if hi_dec == lo_dec:
        hi_dec += 1
    ytics = ", ".join(f'"{label_of(v)}" {v}' for v in log_tics(lo_dec, hi_dec))
    return ["set logscale y 10", f"set yrange [{10**lo_dec * 0.999}:{10**hi_dec * 1.001}]",
            f"set ytics ({ytics})"]


def panel_values(panel: Panel) -> List[float]:
    return [v for points in panel.series.values() for p in points for v in p[1:]]


def marker_lines(markers: Sequence[Marker], lo_exp: int, hi_exp: int) -> Tuple[List[str],
                                                                                 List[str]]:
    """The marker lines within the x axis, their labels above the plot in a row for each
    kind: (the kinds in order of their rows, the script's lines)."""
    placed = [(m[0], m[1], m[2] if len(m) > 2 else "table") for m in markers]
    placed = [m for m in placed if (1 << lo_exp) <= m[0] <= (1 << hi_exp)]
    rows = list(dict.fromkeys(kind for _, _, kind in placed))
    lines = []
    for at, label, kind in placed:
        dash, colour, _ = MARKER_KINDS[kind]
        row = rows.index(kind)
        lines.append(f"set arrow from {at}, graph 0 to {at}, graph 1 nohead "
                     f"dt {dash} lc rgb '{colour}'")
        lines.append(f"set label {gnuplot_string(label)} at {at}, graph 1 center "
                     f"offset 0, character {0.8 + 1.3 * row} tc rgb '{colour}' font ',9'")
    return rows, lines


def style_of(styles: Mapping[str, Style], name: str) -> str:
    colour, dash, point = styles.get(name, ("#444444", 1, 1))
    return f"lw 2 dt {dash} pt {point} ps 0.8 lc rgb '{colour}'"


def marker_entries(rows: Sequence[str]) -> List[str]:
    """The key's entries of the marker kinds drawn."""
    return [f"dt {MARKER_KINDS[kind][0]} lc rgb '{MARKER_KINDS[kind][1]}' "
            f"title {gnuplot_string(MARKER_KINDS[kind][2])}" for kind in rows]


def plot_command(panel: Panel, data_file: str, first_index: int,
                 styles: Mapping[str, Style], extra: Sequence[str],
                 ring_key: bool = True) -> str:
    """The plot command of one panel: its series, blocks first_index on of data_file, its
    rings (the block after them) with their entry in the key unless the key is a strip of
    its own (ring_key False), then the extra entries (the markers' key)."""
    parts = []
    for index, (name, points) in enumerate(panel.series.items(), first_index):
        using = "1:2:3:4 with yerrorlines" if len(points[0]) == 4 else "1:2 with linespoints"
        parts.append(f"{gnuplot_string(data_file)} index {index} using {using} "
                     f"{style_of(styles, name)} title {gnuplot_string(name)}")
    if panel.rings:
        title = f"title {gnuplot_string(RING_TITLE)}" if ring_key else "notitle"
        parts.append(f"{gnuplot_string(data_file)} index {first_index + len(panel.series)} "
                     f"using 1:2 with points {RING_STYLE} {title}")
    parts += [f"1/0 with lines {entry}" for entry in extra]
    return "plot " + ", \\\n     ".join(parts)


def key_strip(panels: Sequence[Panel], styles: Mapping[str, Style],
              entries: Sequence[str]) -> List[str]:
    """The key of a chart of several panels as a plot of its own along the bottom, of lines
    that fall outside its range."""
    names = list(dict.fromkeys(name for panel in panels for name in panel.series))
    lines = ([f"2 with linespoints {style_of(styles, name)} title {gnuplot_string(name)}"
              for name in names] + [f"2 with lines {entry}" for entry in entries])
    if any(panel.rings for panel in panels):
        lines.append(f"2 with points {RING_STYLE} title {gnuplot_string(RING_TITLE)}")
    return ["unset border\nunset tics\nunset xlabel\nunset ylabel\nunset title\n"
            "unset grid\nunset arrow\nunset label\nunset logscale\n"
            "set xrange [0:1]\nset yrange [0:1]",
            "set key center center horizontal maxrows 1 width 1",
            "plot " + ", \\\n     ".join(lines)]


def panel_plots(panels: Sequence[Panel], heading: str, data_file: str, size: Tuple[int, int],
                title_lines: int, strip: bool, own_y: Optional[List[List[str]]],
                styles: Mapping[str, Style], entries: Sequence[str]) -> List[str]:
    """The plots of a chart: one, or several side by side in a multiplot (with the key as a
    strip under them when strip), each panel with its own y axis when own_y gives them."""
    if len(panels) == 1:
        return [plot_command(panels[0], data_file, 0, styles, entries)]
    height = size[1]
    title_height = (title_lines + 0.8) * 20 / height
    strip_height = 50 / height
    plots = [f"set multiplot{'' if strip else f' layout 1,{len(panels)}'} title {heading}"]
    index = 0
    for n, panel in enumerate(panels):
        head = [f"set title {gnuplot_string(panel.title or '')}"]
        if own_y is not None:
            head += own_y[n]
        if strip:
            head += [f"set origin {n / len(panels)}, {strip_height}",
                     f"set size {1 / len(panels)}, {1 - strip_height - title_height}"]
        plots.append("\n".join(head + [plot_command(panel, data_file, index, styles,
                                                    () if strip else entries, not strip)]))
        index += len(panel.series) + bool(panel.rings)
    if strip:
        plots += [f"set origin 0, 0\nset size 1, {strip_height}"]
        plots += key_strip(panels, styles, entries)
    return plots + ["unset multiplot"]


def key_line(key: str, panels: int) -> str:
    if key == "below" and panels > 1:
        return "unset key"  # the strip under the panels holds it
    if key == "below":
        return "set key outside below center horizontal spacing 1.2"
    return "set key outside right top spacing 1.2 width -2"


def output_lines(png_terminal: str, size: Tuple[int, int], out_stem: str, svg: bool,
                 panels: int) -> Tuple[List[str], List[str]]:
    """The lines before the plots (the PNG's terminal and file) and after them (the SVG's,
    when asked). Every terminal takes texts as they are (noenhanced): gnuplot's enhanced
    text would read @, _, ^ and braces as markup."""
    width, height = size
    before = [f"set terminal {png_terminal} size {width},{height} noenhanced",
              "set termoption noenhanced",
              f"set output {gnuplot_string(out_stem + '.png')}"]
    after = ["set output"]
    if svg:
        if panels > 1:
            raise ValueError("an SVG copy is drawn for one-panel charts only")
        after += [f"set terminal svg size {width},{height} dynamic noenhanced font 'sans,12'",
                  f"set output {gnuplot_string(out_stem + '.svg')}",
                  "replot",
                  "set output"]
    return before, after


def chart_script(panels: Sequence[PanelLike], title: str, xlabel: str, ylabel: str,
                 data_file: str, out_stem: str, png_terminal: str, *,
                 markers: Sequence[Marker] = (), styles: Optional[Mapping[str, Style]] = None,
                 y_unit: Optional[str] = "ps", size: Tuple[int, int] = (1200, 720),
                 svg: bool = True, y_log: bool = True, key: str = "right") -> str:
    """A gnuplot script drawing panels side by side, each a Panel (or (subtitle, series))
    with series {line title: [(x, y)]}, on a log2 x axis and a log10 (or, y_log False,
    linear from 0) y axis, a panel's own y_log deciding for it, as out_stem.png (and .svg).
    The data of every series, panel by panel, are the blocks of data_file in that order.
    markers are (x, label, kind) vertical lines drawn on every panel, with kind a key of
    MARKER_KINDS ("table" when left out); their labels stand above the plot, where no line
    runs, in a row for each kind, and each kind has an entry in the key. styles maps a line
    title to (colour, dash, point); y_unit "ps" labels the y tics in ps, ns and µs, None as
    plain numbers. key "right" puts the key outside on the right, "below" under the
    panels, once for all of them."""
    chart = [as_panel(p) for p in panels]
    styles = STYLE if styles is None else styles
    lo_exp, hi_exp, x_lines = x_axis(chart)
    logs = [y_log if p.y_log is None else p.y_log for p in chart]
    own_y = None
    if len(set(logs)) == 1:
        y_lines = y_axis([v for p in chart for v in panel_values(p)], logs[0], y_unit)
    else:
        y_lines, own_y = [], [y_axis(panel_values(p), log, y_unit)
                              for p, log in zip(chart, logs)]
    rows, markers_drawn = marker_lines(markers, lo_exp, hi_exp)
    if len(chart) == 1 and chart[0].title is not None:
        # A lone panel has no title of its own above it: its subtitle ends the chart's, as one
        # line, as it would stand above a panel.
        title = f"{title}\n{inert(chart[0].title)}"
    heading = gnuplot_lines(title)
    title_lines = len(str(title).split("\n"))
    lines = ["set encoding utf8", "set termoption noenhanced"]
    if len(chart) == 1:
        # Room above the plot for the title and a row of marker labels per kind.
        lift = f" offset 0, character {1.3 * len(rows)}" if rows else ""
        lines.append(f"set title {heading}{lift}")
        if rows:
            lines.append(f"set tmargin {title_lines + 1.3 * len(rows) + 1.5}")
    lines += [*x_lines, *y_lines,
              f"set xlabel {gnuplot_string(xlabel)}",
              f"set ylabel {gnuplot_string(ylabel)}",
              "set grid xtics ytics lc rgb '#e0e0e0' lw 1",
              "set border lw 1",
              key_line(key, len(chart)),
              *markers_drawn]
    plots = panel_plots(chart, heading, data_file, size, title_lines,
                        key == "below" and len(chart) > 1, own_y, styles, marker_entries(rows))
    before, after = output_lines(png_terminal, size, out_stem, svg, len(chart))
    return "\n".join(lines + before + plots + after) + "\n"


def chart_data(panels: Sequence[PanelLike]) -> str:
    """The data file of chart_script: one block per series, panel by panel, each under a
    comment with its name, and after a panel's series the block of its rings."""
    blocks = []
    for panel in map(as_panel, panels):
        named = list(panel.series.items()) + ([("rings", list(panel.rings))]
                                              if panel.rings else [])
        for name, points in named:
            blocks.append(f"# {inert(name)}\n" + "".join(" ".join(str(v) for v in p) + "\n"
                                                     for p in points))
    return "\n\n".join(blocks) + "\n\n"
