"""Charts through gnuplot: the script of one chart of lines on log axes (panels side by side,
each with its own y axis when asked), drawing it to PNG (and SVG) and checking what gnuplot
wrote, and the sweep's chart of each lookup-map mode with what it says of the sweep besides
the machine (chart_facts, from its run.json)."""

import math
import os
import re
import shlex
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import (Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union)

from .children import run_child
from .files import place_file
from .machine import compiler_title, machine_title
from .messages import SweepError, fmt_bytes, fmt_records, warn
from .seekbench import RECORD_BYTES, map_size_of
from .values import MODES, is_count

GNUPLOT_INSTALL = "apt-get install gnuplot-nox"
GNUPLOT_TIMEOUT = 600  # a chart takes well under a second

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


def png_terminal_of(gnuplot: str) -> str:
    """pngcairo draws smoother lines than the libgd png terminal; not every build has it."""
    try:
        status, _, stderr = run_child([gnuplot, "-e", "set terminal pngcairo"], timeout=60)
    except (OSError, subprocess.SubprocessError, SweepError):
        return "png"
    return "pngcairo" if status == 0 and not stderr else "png"


# The ring around a point in doubt, and its entry in the key.
RING_STYLE = "pt 6 ps 2.2 lw 1.5 lc rgb '#000000'"
RING_TITLE = "ringed: unstable or slow-state runs"

# The kinds of cache marker: (dash, colour, legend entry).
MARKER_KINDS = {
    "table": (3, "#777777", "table alone fills cache"),
    "table+map": (2, "#5f87af", "table + map fill cache"),
}


# ----------------------------------------------------------------------------------------
# The script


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


# ----------------------------------------------------------------------------------------
# Drawing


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


# ----------------------------------------------------------------------------------------
# The sweep's charts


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


# ----------------------------------------------------------------------------------------
# The chart of an A/B sweep's change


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
