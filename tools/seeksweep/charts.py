"""Charts through gnuplot: the script of one chart of lines on log axes, drawing it to PNG
(and SVG), and the sweep's chart of each lookup-map mode."""

import math
import os
import re
import shlex
import shutil
import subprocess
import tempfile

from .machine import machine_title
from .runs import MODES, RECORD_BYTES, map_size_of
from .util import SweepError, fmt_bytes, fmt_records, run_child, warn

GNUPLOT_INSTALL = "apt-get install gnuplot-nox"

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


# Characters that never reach gnuplot: the C0 and C1 controls (a newline would end the
# command that a text stands in, and start one of the text's own), DEL, and the line and
# paragraph separators.
UNSAFE = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]")


def inert(text):
    """text as it may appear in a chart: every character a line break or other control
    would be is a blank, and bytes that were not UTF-8 are a question mark."""
    return UNSAFE.sub(" ", str(text).encode("utf-8", errors="replace").decode("utf-8"))


def gnuplot_string(text):
    """text as a gnuplot string expression that is only text: single-quoted strings, in
    which gnuplot expands nothing (no backquotes, no macros, no escapes), joined by "'" where
    the text has a quote (gnuplot reads no quote inside a single-quoted string reliably).
    inert keeps the expression on its line."""
    return ".\"'\".".join(f"'{part}'" for part in inert(text).split("'"))


def gnuplot_lines(text):
    """A text of several lines as a gnuplot string expression: each line a single-quoted
    string, joined by newlines."""
    return '."\\n".'.join(gnuplot_string(line) for line in str(text).split("\n"))


def decade_label(ps):
    for scale, unit in ((10**6, "µs"), (10**3, "ns"), (1, "ps")):
        if ps >= scale:
            return f"{ps // scale} {unit}"
    return f"{ps} ps"


def log_tics(lo_dec, hi_dec):
    """Tics of a log axis from 10^lo_dec to 10^hi_dec: 1, 2 and 5 of every decade when the
    axis spans up to six decades, the decades alone beyond."""
    steps = (1, 2, 5) if hi_dec - lo_dec <= 6 else (1,)
    return [m * 10**d for d in range(lo_dec, hi_dec + 1) for m in steps
            if m * 10**d <= 10**hi_dec]


def linear_step(top):
    """The step of the tics of a linear axis from 0 to top: the smallest of 1, 2, 5 times a
    power of ten and the powers of two that gives at most eight steps."""
    steps = sorted({m * 10**e for e in range(20) for m in (1, 2, 5)} | {1 << e for e in range(64)})
    return next(step for step in steps if top / step <= 8)


def png_terminal_of(gnuplot):
    """pngcairo draws smoother lines than the libgd png terminal; not every build has it."""
    try:
        status, _, stderr = run_child([gnuplot, "-e", "set terminal pngcairo"], timeout=60)
    except (OSError, subprocess.SubprocessError):
        return "png"
    return "pngcairo" if status == 0 and not stderr else "png"


# The kinds of cache marker: (dash, colour, legend entry).
MARKER_KINDS = {
    "table": (3, "#777777", "table alone fills cache"),
    "table+map": (2, "#5f87af", "table + map fill cache"),
}


def chart_script(panels, title, xlabel, ylabel, data_file, out_stem, png_terminal,
                 markers=(), styles=None, y_unit="ps", size=(1200, 720), svg=True,
                 y_log=True, key="right"):
    """A gnuplot script drawing panels side by side, each a (subtitle, series) with series
    {line title: [(x, y)]}, on a log2 x axis and a log10 (or, y_log False, linear from 0)
    y axis, as out_stem.png (and .svg). The data of every series, panel by panel, are the
    blocks of data_file in that order.
    markers are (x, label, kind) vertical lines drawn on every panel, with kind a key of
    MARKER_KINDS ("table" when left out); their labels stand above the plot, where no line
    runs, in a row for each kind, and each kind has an entry in the key. styles maps a line
    title to (colour, dash, point); y_unit "ps" labels the y tics in ps, ns and µs, None as
    plain numbers. key "right" puts the key outside on the right, "below" under the
    panels, once for all of them."""
    styles = STYLE if styles is None else styles
    everything = [series for _, series in panels]
    sizes = sorted({p[0] for series in everything for points in series.values() for p in points})
    # A point is (x, y), or (x, y, low, high) for a line with bars from low to high.
    values = [v for series in everything for points in series.values() for p in points
              for v in p[1:]]
    lo_exp = math.floor(math.log2(sizes[0]))
    hi_exp = math.ceil(math.log2(sizes[-1]))
    if hi_exp == lo_exp:  # one size: a power of two on either side, none below 1
        lo_exp, hi_exp = max(lo_exp - 1, 0), hi_exp + 1
    step = 1 if (hi_exp - lo_exp) * len(panels) <= 24 else 2
    xtics = ", ".join(f'"{fmt_records(1 << e)}" {1 << e}'
                      for e in range(lo_exp, hi_exp + 1, step))
    label_of = decade_label if y_unit == "ps" else (lambda v: f"{v:g}")
    if y_log:
        lo_dec = math.floor(math.log10(min(values)))
        hi_dec = math.ceil(math.log10(max(values)))
        if hi_dec == lo_dec:
            hi_dec += 1
        ytics = ", ".join(f'"{label_of(v)}" {v}' for v in log_tics(lo_dec, hi_dec))
        y_axis = ["set logscale y 10", f"set yrange [{10**lo_dec * 0.999}:{10**hi_dec * 1.001}]",
                  f"set ytics ({ytics})"]
    else:
        y_step = linear_step(max(values))
        top = (math.floor(max(values) / y_step) + 1) * y_step
        y_axis = [f"set yrange [0:{top}]", f"set ytics 0, {y_step}, {top}"]
    markers = [(m[0], m[1], m[2] if len(m) > 2 else "table") for m in markers]
    markers = [m for m in markers if (1 << lo_exp) <= m[0] <= (1 << hi_exp)]
    rows = list(dict.fromkeys(kind for _, _, kind in markers))
    heading = gnuplot_lines(title)
    title_lines = len(str(title).split("\n"))
    lines = [
        "set encoding utf8",
        "set termoption noenhanced",
    ]
    if len(panels) == 1:
        # Room above the plot for the title and a row of marker labels per kind.
        lift = f" offset 0, character {1.3 * len(rows)}" if rows else ""
        lines.append(f"set title {heading}{lift}")
        if rows:
            lines.append(f"set tmargin {title_lines + 1.3 * len(rows) + 1.5}")
    lines += [
        "set logscale x 2",
        # A little room at both ends, so that the end tics and points stay inside.
        f"set xrange [{(1 << lo_exp) / 1.25}:{(1 << hi_exp) * 1.25}]",
        *y_axis,
        f"set xtics ({xtics})",
        f"set xlabel {gnuplot_string(xlabel)}",
        f"set ylabel {gnuplot_string(ylabel)}",
        "set grid xtics ytics lc rgb '#e0e0e0' lw 1",
        "set border lw 1",
    ]
    strip = key == "below" and len(panels) > 1  # one key under all the panels
    if strip:
        lines.append("unset key")
    elif key == "below":
        lines.append("set key outside below center horizontal spacing 1.2")
    else:
        lines.append("set key outside right top spacing 1.2 width -2")
    for at, label, kind in markers:
        dash, colour, _ = MARKER_KINDS[kind]
        row = rows.index(kind)
        lines.append(f"set arrow from {at}, graph 0 to {at}, graph 1 nohead "
                     f"dt {dash} lc rgb '{colour}'")
        lines.append(f"set label {gnuplot_string(label)} at {at}, graph 1 center "
                     f"offset 0, character {0.8 + 1.3 * row} tc rgb '{colour}' font ',9'")
    def style_of(name):
        colour, dash, point = styles.get(name, ("#444444", 1, 1))
        return f"lw 2 dt {dash} pt {point} ps 0.8 lc rgb '{colour}'"

    marker_entries = [f"dt {MARKER_KINDS[kind][0]} lc rgb '{MARKER_KINDS[kind][1]}' "
                      f"title {gnuplot_string(MARKER_KINDS[kind][2])}" for kind in rows]
    width, height = size
    title_height = (title_lines + 0.8) * 20 / height
    strip_height = 50 / height
    plots = []
    index = 0
    for n, (subtitle, series) in enumerate(panels):
        parts = []
        for name in series:
            using = ("1:2:3:4 with yerrorlines" if len(series[name][0]) == 4
                     else "1:2 with linespoints")
            parts.append(f"{gnuplot_string(data_file)} index {index} using {using} "
                         f"{style_of(name)} title {gnuplot_string(name)}")
            index += 1
        if not strip:
            parts += [f"1/0 with lines {entry}" for entry in marker_entries]
        plot = "plot " + ", \\\n     ".join(parts)
        if len(panels) > 1:
            head = [f"set title {gnuplot_string(subtitle or '')}"]
            if strip:
                head += [f"set origin {n / len(panels)}, {strip_height}",
                         f"set size {1 / len(panels)}, {1 - strip_height - title_height}"]
            plot = "\n".join(head + [plot])
        plots.append(plot)
    if strip:
        # The key: a plot of its own along the bottom, of lines that fall outside its range.
        names = list(dict.fromkeys(name for _, series in panels for name in series))
        entries = ([f"2 with linespoints {style_of(name)} title {gnuplot_string(name)}"
                    for name in names] + [f"2 with lines {entry}" for entry in marker_entries])
        plots += [f"set origin 0, 0\nset size 1, {strip_height}",
                  "unset border\nunset tics\nunset xlabel\nunset ylabel\nunset title\n"
                  "unset grid\nunset arrow\nunset label\nunset logscale\n"
                  "set xrange [0:1]\nset yrange [0:1]",
                  "set key center center horizontal maxrows 1 width 1",
                  "plot " + ", \\\n     ".join(entries)]
    if len(panels) > 1:
        layout = "" if strip else f" layout 1,{len(panels)}"
        plots = ([f"set multiplot{layout} title {heading}"] + plots + ["unset multiplot"])
    plot = "\n".join(plots)
    body = "\n".join(lines)
    script = (f"{body}\n"
              f"set terminal {png_terminal} size {width},{height}\n"
              "set termoption noenhanced\n"
              f"set output {gnuplot_string(out_stem + '.png')}\n"
              f"{plot}\n"
              "set output\n")
    if svg:
        if len(panels) > 1:
            raise ValueError("an SVG copy is drawn for one-panel charts only")
        script += (f"set terminal svg size {width},{height} dynamic font 'sans,12'\n"
                   f"set output {gnuplot_string(out_stem + '.svg')}\n"
                   "replot\n"
                   "set output\n")
    return script


def find_gnuplot(hint):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        raise SweepError(f"gnuplot not found, so no charts were drawn{hint}")
    return gnuplot


def chart_data(panels):
    """The data file of chart_script: one block per series, panel by panel, each under a
    comment with its name."""
    blocks = []
    for _, series in panels:
        for name, points in series.items():
            blocks.append(f"# {inert(name)}\n" + "".join(" ".join(str(v) for v in p) + "\n"
                                                     for p in points))
    return "\n\n".join(blocks) + "\n\n"


def draw_chart(panels, title, xlabel, ylabel, out_stem, markers=(), styles=None,
               y_unit="ps", size=(1280, 720), svg=True, gnuplot=None, png_terminal=None,
               y_log=True, key="right"):
    """Draws out_stem.png (and out_stem.svg) with chart_script; returns the files written.
    Points with x or y <= 0 cannot sit on a log axis and are left out, and so are empty
    series. gnuplot draws into a directory of its own next to out_stem and sees no path
    but its own file names; each chart is then renamed into place."""
    gnuplot = gnuplot or find_gnuplot("")
    png_terminal = png_terminal or png_terminal_of(gnuplot)
    panels = [(subtitle, {name: sorted(p for p in points
                                       if p[0] > 0 and (all(v > 0 for v in p[1:]) or not y_log))
                          for name, points in series.items()})
              for subtitle, series in panels]
    panels = [(subtitle, {name: points for name, points in series.items() if points})
              for subtitle, series in panels]
    out_stem = str(out_stem)
    if not any(series for _, series in panels):
        raise SweepError(f"nothing to draw in {out_stem}.png")
    outputs = [".png"] + ([".svg"] if svg else [])
    script = chart_script(panels, title, xlabel, ylabel, "chart.dat", "chart", png_terminal,
                          markers, styles, y_unit, size, svg, y_log, key)
    data = chart_data(panels)
    try:
        tmp = tempfile.mkdtemp(prefix=".sweep-chart-", dir=os.path.dirname(out_stem) or ".")
    except OSError as e:
        raise SweepError(f"cannot draw {out_stem}.png: {e.strerror or e}") from None
    try:
        with open(os.path.join(tmp, "chart.dat"), "w", encoding="utf-8") as f:
            f.write(data)
        with open(os.path.join(tmp, "chart.gp"), "w", encoding="utf-8") as f:
            f.write(script)
        try:
            status, _, stderr = run_child([gnuplot, "chart.gp"], cwd=tmp)
        except OSError as e:
            raise SweepError(f"cannot run {gnuplot}: {e.strerror or e}") from None
        if status != 0:
            raise SweepError(f"gnuplot failed drawing {out_stem}.png:\n{stderr.strip()}")
        for suffix in outputs:
            os.replace(os.path.join(tmp, "chart" + suffix), out_stem + suffix)
    except OSError as e:
        raise SweepError(f"cannot write {out_stem}.png: {e.strerror or e}") from None
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return [out_stem + suffix for suffix in outputs]


def cache_markers(machine, mode="cyclic"):
    """Where the data of a run fills each data cache of one core: the record table alone,
    and with the random map also the table and the map together (8 entries of 4 bytes per
    record, as much again as the table). The cyclic map, 4 bytes per record read in order,
    is left out."""
    caches = [c for c in machine.get("caches") or [] if c["type"] in ("Data", "Unified")]
    kinds = [("table", RECORD_BYTES)]
    if mode == "random":
        kinds.append(("table+map", RECORD_BYTES + 4 * map_size_of(1, mode)))
    markers = []
    for kind, per_record in kinds:
        for cache in caches:
            name = f"L{cache['level']}{'d' if cache['type'] == 'Data' else ''}"
            markers.append((cache["size_bytes"] // per_record,
                            f"{name} {fmt_bytes(cache['size_bytes'])}", kind))
    return markers


def time_label(rounds, spread=False):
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


def draw_charts(out_dir, results, machine, date=None, rounds=None, status="complete"):
    """Draws <mode>.png and <mode>.svg for every mode in results; returns the files written.
    Cells of 0 ps cannot sit on a log axis and are left out; rows with a median are drawn by
    it, with bars from their min to their max. date (YYYY-MM-DD), rounds (see time_label) and
    the status of the sweep go into the titles and labels."""
    gnuplot = find_gnuplot(
        f"; results.csv and run.json are in {out_dir}. Install gnuplot ({GNUPLOT_INSTALL}), "
        f"then draw the charts with: tools/sweep plot {shlex.quote(str(out_dir))}")
    png_terminal = png_terminal_of(gnuplot)
    written = []
    # With repetitions, the runs behind each median: those counted, not those left out.
    reps = [r["reps"] for r in results if "reps" in r]
    counted = (min(reps), max(reps)) if reps else None
    modes = list(dict.fromkeys(row["mode"] for row in results))
    for mode in modes:
        if mode not in MODES:  # the name of a file: only the sweep's own modes
            raise SweepError(f"no chart for the lookup map {mode!r}: the modes are "
                             f"{', '.join(MODES)}")
        series = {}
        # Lines in the order of the file, which is that of seekbench's catalogue.
        for method in dict.fromkeys(r["method"] for r in results):
            points = sorted(((r["tbl_size"], r["median"], r["min"], r["max"])
                             if "median" in r else (r["tbl_size"], r["ps_per_lookup"]))
                            for r in results
                            if r["mode"] == mode and r["method"] == method
                            and r.get("median", r["ps_per_lookup"]) > 0)
            if points:
                series[method] = points
        if not series:
            warn(f"no non-zero figures for the {mode} map; no chart drawn for it")
            continue
        about = inert(machine_title(machine))
        if date:
            about += f", {inert(date)}"
        if status != "complete":
            about += f" ({inert(status)} sweep: some runs are missing)"
        title = f"seekbench: time per lookup, {mode} lookup map\n{about}"
        written += draw_chart([(None, series)], title,
                              "table size (records of 32 bytes)",
                              time_label(counted or rounds, bool(counted)),
                              out_dir / mode, markers=cache_markers(machine, mode),
                              gnuplot=gnuplot, png_terminal=png_terminal)
    return written
