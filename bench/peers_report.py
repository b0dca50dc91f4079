#!/usr/bin/env python3
"""Turns peers_bench's JSON output into Markdown tables and charts.

usage: peers_report.py RESULTS.json [CHART_DIR [CSV]]

Prints, for each case, one table per key set: nanoseconds per operation for every table and N
(the fastest repetition when the run had several),
and the ratio of DpaHash to the fastest other table (below 1: DpaHash is faster). Then the
bytes per entry after the build. With CHART_DIR, also draws one chart per case and one of
the memory figures, CHART_DIR/CASE.png and CHART_DIR/memory.png: a panel per key set, one line
per table, drawn by the sweep's chart code (tools/seeksweep, gnuplot); with CSV, also the
figures of the tables as one CSV file (case, keys, table, n, ns per operation, bytes per
entry, heap bytes per entry).
"""

import json
import math
import os
import sys

# The sweep's package (tools/seeksweep) draws the charts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from seeksweep import charts as sweep_charts  # noqa: E402
from seeksweep.util import SweepError  # noqa: E402

TABLES = ["DpaHash", "std_unordered", "absl_flat", "boost_flat", "tsl_robin"]
PEERS = TABLES[1:]
CASES = ["build", "hit_in_order", "hit_random", "miss_in_order", "miss_random"]
KEY_SETS = {"seq": "keys 0 .. n-1", "rand": "random distinct keys"}
# (colour, dash, point) of each table's line.
STYLES = {
    "DpaHash": ("#d62728", 1, 7),
    "std_unordered": ("#7f7f7f", 1, 5),
    "absl_flat": ("#1f77b4", 1, 9),
    "boost_flat": ("#2ca02c", 1, 11),
    "tsl_robin": ("#9467bd", 1, 13),
}


def load(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    per_op = {}
    memory = {}
    heap = {}
    errors = []
    for b in doc["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        parts = b["name"].split("/")
        if len(parts) != 4:
            continue
        case, keys, table, n = parts[0], parts[1], parts[2], int(parts[3])
        if b.get("error_occurred"):
            errors.append(b["name"])
            continue
        if "per_op" in b:
            # With --benchmark_repetitions the fastest repetition counts: on a shared machine
            # other work only ever adds time.
            key = (case, keys, table, n)
            per_op[key] = min(per_op.get(key, math.inf), b["per_op"] * 1e9)
        if "bytes_per_entry" in b:
            memory[(keys, table, n)] = b["bytes_per_entry"]
        if "heap_per_entry" in b:
            heap[(keys, table, n)] = b["heap_per_entry"]
    return doc.get("context", {}), per_op, memory, heap, errors


def sizes_of(per_op):
    return sorted({k[3] for k in per_op})


def log2_label(n):
    return "2^%d" % round(math.log2(n))


def fmt(x):
    if x is None:
        return "-"
    return "%.2f" % x if x < 100 else "%.0f" % x


def markdown(per_op, memory, heap):
    out = []
    ns = sizes_of(per_op)
    for case in CASES:
        for keys, keys_text in KEY_SETS.items():
            if not any((case, keys, t, n) in per_op for t in TABLES for n in ns):
                continue
            unit = "ns per insert" if case == "build" else "ns per lookup"
            out.append("#### %s, %s (%s)" % (case, keys_text, unit))
            out.append("")
            out.append("| n | " + " | ".join(TABLES) + " | fastest peer | DpaHash / fastest |")
            out.append("|---:|" + "---:|" * len(TABLES) + "---|---:|")
            for n in ns:
                row = [per_op.get((case, keys, t, n)) for t in TABLES]
                peers = [(per_op[(case, keys, t, n)], t) for t in PEERS
                         if (case, keys, t, n) in per_op]
                best = min(peers) if peers else None
                ratio = row[0] / best[0] if best and row[0] is not None else None
                out.append("| %s | %s | %s | %s |" % (
                    log2_label(n), " | ".join(fmt(x) for x in row),
                    best[1] if best else "-", "%.2f" % ratio if ratio is not None else "-"))
            out.append("")
    for title, figures in (("bytes per entry after the build (allocator requests)", memory),
                           ("heap bytes per entry after the build (C heap in use)", heap)):
        for keys, keys_text in KEY_SETS.items():
            mem_ns = sorted({k[2] for k in figures if k[0] == keys})
            if not mem_ns:
                continue
            out.append("#### %s, %s" % (title, keys_text))
            out.append("")
            out.append("| n | " + " | ".join(TABLES) + " |")
            out.append("|---:|" + "---:|" * len(TABLES))
            for n in mem_ns:
                out.append("| %s | %s |" % (log2_label(n), " | ".join(
                    fmt(figures.get((keys, t, n))) for t in TABLES)))
            out.append("")
    return "\n".join(out)


def write_csv(path, per_op, memory, heap):
    with open(path, "w", encoding="utf-8") as f:
        f.write("case,keys,table,n,ns_per_op,bytes_per_entry,heap_per_entry\n")
        for (case, keys, table, n) in sorted(per_op, key=lambda k: (CASES.index(k[0]), k[1],
                                                                    k[3], TABLES.index(k[2]))):
            mem = memory.get((keys, table, n)) if case == "build" else None
            hp = heap.get((keys, table, n)) if case == "build" else None
            f.write("%s,%s,%s,%d,%.4g,%s,%s\n" % (
                case, keys, table, n, per_op[(case, keys, table, n)],
                "" if mem is None else "%.4g" % mem, "" if hp is None else "%.4g" % hp))


def draw_charts(chart_dir, per_op, memory):
    """Draws CHART_DIR/CASE.png for every case with figures and CHART_DIR/memory.png;
    returns the files written."""
    os.makedirs(chart_dir, exist_ok=True)
    charts = [(case, "ns per insert" if case == "build" else "ns per lookup",
               lambda keys, t, case=case: [(k[3], v) for k, v in per_op.items()
                                           if k[:3] == (case, keys, t)])
              for case in CASES]
    charts.append(("memory", "bytes per entry after the build",
                   lambda keys, t: [(k[2], v) for k, v in memory.items()
                                    if k[:2] == (keys, t)]))
    written = []
    for name, ylabel, points_of in charts:
        panels = [(keys_text, {t: points_of(keys, t) for t in TABLES})
                  for keys, keys_text in KEY_SETS.items()]
        if not any(points for _, series in panels for points in series.values()):
            continue
        # peers_bench reports nanoseconds; the sweep's axis labels count in picoseconds.
        y_unit = None if name == "memory" else "ps"
        if y_unit == "ps":
            panels = [(sub, {t: [(n, v * 1000) for n, v in points]
                             for t, points in series.items()}) for sub, series in panels]
        try:
            written += sweep_charts.draw_chart(panels, name, "n (entries)", ylabel,
                                              os.path.join(chart_dir, name), styles=STYLES,
                                              y_unit=y_unit, size=(1200, 480), svg=False)
        except SweepError as e:
            raise SystemExit("peers_report: %s" % e)
    return written


def main(argv):
    if len(argv) not in (2, 3, 4):
        sys.stderr.write(__doc__)
        return 2
    context, per_op, memory, heap, errors = load(argv[1])
    if not per_op:
        sys.stderr.write("peers_report: no results in %s\n" % argv[1])
        return 1
    print(markdown(per_op, memory, heap))
    if errors:
        print("Benchmarks that reported an error: " + ", ".join(errors))
    if len(argv) >= 3:
        draw_charts(argv[2], per_op, memory)
    if len(argv) == 4:
        write_csv(argv[3], per_op, memory, heap)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
