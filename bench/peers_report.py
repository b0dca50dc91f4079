#!/usr/bin/env python3
"""Turns peers_bench's JSON output into Markdown tables and charts.

usage: peers_report.py RESULTS.json [CHART_DIR [CSV]]
       peers_report.py RESULTS.csv CHART_DIR

Prints, for each case, one table per key set: nanoseconds per operation for every table and N
(the fastest repetition when the run had several),
and the ratio of DpaHash to the fastest other table (below 1: DpaHash is faster), for the real
call too when the run measured both lookups, and in the builds that of DpaFloor, the memory work
alone that DpaHash's layout forces on a build key by key. Then the
bytes per entry after the build, and the page policy of the run with the share of each table's
memory that the build put on huge pages. With CHART_DIR, also draws one chart per case and one of
the memory figures, CHART_DIR/CASE.png and CHART_DIR/memory.png: a panel per key set, one line
per table, drawn by the sweep's chart code (tools/seeksweep, gnuplot), titled with the machine
and the date, which it keeps in CHART_DIR/machine.json; with CSV, also the figures of the
tables as one CSV file (case, keys, table, n, ns per operation, bytes per entry, heap bytes
per entry, huge-page share). Given such a CSV instead of the JSON, it draws the charts again from it, titled
from CHART_DIR/machine.json.
"""

import csv
import json
import math
import os
import sys

# The sweep's package (tools/seeksweep) draws the charts.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from seeksweep import gnuplot as sweep_gnuplot  # noqa: E402
from seeksweep import machine as sweep_machine  # noqa: E402
from seeksweep import results as sweep_results  # noqa: E402
from seeksweep.messages import SweepError  # noqa: E402

# DpaHash_call: DpaHash's lookup as the real call, beside the inlined one (peers_bench
# --dpa_lookup=both); a run of one lookup alone names it DpaHash. DpaFloor, in the builds only:
# the memory work alone that DpaHash's layout forces on a build key by key (peers_floor.h).
TABLES = ["DpaHash", "DpaHash_call", "DpaFloor", "std_unordered", "absl_flat", "boost_flat",
          "tsl_robin"]
DPA = TABLES[:3]
PEERS = TABLES[3:]
CASES = ["build", "hit_in_order", "hit_random", "miss_in_order", "miss_random"]
KEY_SETS = {"seq": "keys 0 .. n-1", "rand": "random distinct keys"}
# The first line of each chart's title.
TITLES = {
    "build": "Building a table from empty: time per insertion",
    "hit_in_order": "Looking up keys that are present, in insertion order",
    "hit_random": "Looking up keys that are present, in random order",
    "miss_in_order": "Looking up keys that are absent, in order",
    "miss_random": "Looking up keys that are absent, in random order",
    "memory": "Memory a table holds after the build, per entry",
}
# (colour, dash, point) of each table's line.
STYLES = {
    "DpaHash": ("#d62728", 1, 7),
    "DpaHash_call": ("#ff7f0e", 2, 6),
    "DpaFloor": ("#8c564b", 3, 4),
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
    huge = {}
    errors = []
    repetitions = 1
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
        repetitions = max(repetitions, b.get("repetitions", 1))
        if "per_op" in b:
            # With --benchmark_repetitions the fastest repetition counts: on a shared machine
            # other work only ever adds time.
            key = (case, keys, table, n)
            per_op[key] = min(per_op.get(key, math.inf), b["per_op"] * 1e9)
        if "bytes_per_entry" in b:
            memory[(keys, table, n)] = b["bytes_per_entry"]
        if "heap_per_entry" in b:
            heap[(keys, table, n)] = b["heap_per_entry"]
        if "huge_share" in b:
            huge[(keys, table, n)] = b["huge_share"]
    context = dict(doc.get("context", {}), repetitions=repetitions)
    return context, per_op, (memory, heap, huge), errors


def load_csv(path):
    """The figures of a CSV that write_csv wrote, as load returns them (a CSV written before
    the huge-page share was recorded has no such column)."""
    per_op, memory, heap, huge = {}, {}, {}, {}
    with open(path, encoding="utf-8", newline="") as f:
        for row in csv.DictReader(f):
            n = int(row["n"])
            per_op[(row["case"], row["keys"], row["table"], n)] = float(row["ns_per_op"])
            for figures, field in ((memory, "bytes_per_entry"), (heap, "heap_per_entry"),
                                   (huge, "huge_share")):
                if row.get(field):
                    figures[(row["keys"], row["table"], n)] = float(row[field])
    return per_op, (memory, heap, huge)


def write_about(chart_dir, context):
    """CHART_DIR/machine.json: the machine, taken now (the report runs on the machine that ran
    the benchmark, straight after it), the date of the run, its repetitions, its page policy,
    DpaHash's lookup and how DpaHash was built."""
    about = {"date": (context.get("date") or "")[:10] or None,
             "repetitions": context.get("repetitions", 1),
             "pages": context.get("pages"),
             "dpa_lookup": context.get("dpa_lookup"),
             "dpa_build": context.get("dpa_build"),
             "machine": sweep_machine.machine_info()}
    sweep_results.write_record(os.path.join(chart_dir, "machine.json"), about)
    return about


def read_about(chart_dir):
    path = os.path.join(chart_dir, "machine.json")
    if not os.path.exists(path):
        return {}
    return sweep_results.read_record(path)


# How DpaHash's build ran, as a chart's title says it: asking ahead is not how the peers are
# built, so a build chart must say which it shows.
DPA_BUILDS = {"ahead": "DpaHash built asking ahead", "single": "DpaHash built key by key"}


def subtitle_of(about, repeated=True, build=False):
    """The second line of the titles: machine, date, page policy, DpaHash's lookup (or, for the
    build chart, how DpaHash was built) and (for figures of time, repeated) repetitions, as far
    as known."""
    parts = []
    if about.get("machine"):
        parts.append(sweep_machine.machine_title(about["machine"]))
    if isinstance(about.get("date"), str):
        parts.append(about["date"])
    if isinstance(about.get("pages"), str):
        parts.append(f"{about['pages']} pages")
    if build and isinstance(about.get("dpa_build"), str):
        parts.append(DPA_BUILDS.get(about["dpa_build"], about["dpa_build"]))
    elif isinstance(about.get("dpa_lookup"), str):
        parts.append({"inline": "DpaHash inlined", "call": "DpaHash as a call",
                      "both": "DpaHash inlined and as a call"}.get(about["dpa_lookup"],
                                                                   about["dpa_lookup"]))
    repetitions = about.get("repetitions")
    if repeated and isinstance(repetitions, int) and repetitions > 1:
        parts.append(f"fastest of {repetitions} repetitions")
    return ", ".join(parts) or "machine and date not recorded"


def sizes_of(per_op):
    return sorted({k[3] for k in per_op})


def log2_label(n):
    return "2^%d" % round(math.log2(n))


def fmt(x):
    if x is None:
        return "-"
    return "%.2f" % x if x < 100 else "%.0f" % x


def pages_line(context):
    """What the run asked for: the page policy, DpaHash's lookup and its build."""
    pages = context.get("pages", "not recorded")
    lookup = context.get("dpa_lookup", "not recorded")
    build = context.get("dpa_build", "not recorded")
    return ("Page policy asked for every table: %s. DpaHash's lookup: %s. DpaHash's build: %s "
            "(ahead: a known key sequence asking ahead for home slots, which no peer does; "
            "single: one insertion a key, as the peers). What each table "
            "got, the share of its large blocks on huge pages after its build (from "
            "/proc/self/smaps), is in the last tables." % (pages, lookup, build))


def present(figures, position):
    """The tables, in their order, that have figures (position: of the table in the keys)."""
    return [t for t in TABLES if any(k[position] == t for k in figures)]


def markdown(per_op, figures):
    memory, heap, huge = figures
    out = []
    ns = sizes_of(per_op)
    tables = present(per_op, 2)
    dpa = [t for t in DPA if t in tables]
    for case in CASES:
        for keys, keys_text in KEY_SETS.items():
            if not any((case, keys, t, n) in per_op for t in TABLES for n in ns):
                continue
            unit = "ns per insert" if case == "build" else "ns per lookup"
            out.append("#### %s, %s (%s)" % (case, keys_text, unit))
            out.append("")
            out.append("| n | " + " | ".join(tables) + " | fastest peer | " +
                       " | ".join("%s / fastest" % t for t in dpa) + " |")
            out.append("|---:|" + "---:|" * len(tables) + "---|" + "---:|" * len(dpa))
            for n in ns:
                row = [per_op.get((case, keys, t, n)) for t in tables]
                peers = [(per_op[(case, keys, t, n)], t) for t in PEERS
                         if (case, keys, t, n) in per_op]
                best = min(peers) if peers else None
                ratios = [per_op.get((case, keys, t, n)) for t in dpa]
                out.append("| %s | %s | %s | %s |" % (
                    log2_label(n), " | ".join(fmt(x) for x in row),
                    best[1] if best else "-",
                    " | ".join("%.2f" % (r / best[0]) if best and r is not None else "-"
                               for r in ratios)))
            out.append("")
    for title, table_figures in (
            ("bytes per entry after the build (allocator requests)", memory),
            ("heap bytes per entry after the build (C heap in use)", heap),
            ("share of the table's blocks of 1 MiB and more on huge pages after the build "
             "(AnonHugePages of their mappings; - : no such block)", huge)):
        for keys, keys_text in KEY_SETS.items():
            mem_ns = sorted({k[2] for k in table_figures if k[0] == keys})
            if not mem_ns:
                continue
            mem_tables = present(table_figures, 1)
            out.append("#### %s, %s" % (title, keys_text))
            out.append("")
            out.append("| n | " + " | ".join(mem_tables) + " |")
            out.append("|---:|" + "---:|" * len(mem_tables))
            for n in mem_ns:
                out.append("| %s | %s |" % (log2_label(n), " | ".join(
                    fmt(table_figures.get((keys, t, n))) for t in mem_tables)))
            out.append("")
    return "\n".join(out)


def write_csv(path, per_op, figures):
    memory, heap, huge = figures
    with open(path, "w", encoding="utf-8") as f:
        f.write("case,keys,table,n,ns_per_op,bytes_per_entry,heap_per_entry,huge_share\n")
        for (case, keys, table, n) in sorted(per_op, key=lambda k: (CASES.index(k[0]), k[1],
                                                                    k[3], TABLES.index(k[2]))):
            mem = memory.get((keys, table, n)) if case == "build" else None
            hp = heap.get((keys, table, n)) if case == "build" else None
            hs = huge.get((keys, table, n)) if case == "build" else None
            f.write("%s,%s,%s,%d,%.4g,%s,%s,%s\n" % (
                case, keys, table, n, per_op[(case, keys, table, n)],
                "" if mem is None else "%.4g" % mem, "" if hp is None else "%.4g" % hp,
                "" if hs is None else "%.3g" % hs))


def same_for_both_key_sets(figures):
    return all(abs(v - figures.get(("rand",) + k[1:], math.inf)) <= 0.005 * v
               for k, v in figures.items() if k[0] == "seq") and \
        len(figures) == 2 * sum(1 for k in figures if k[0] == "seq")


def memory_panels(memory, heap):
    """The panels of memory.png: the bytes asked of the allocator and the heap in use, when
    the two key sets give the same figures (they do: the tables' sizes depend on n alone),
    else the bytes asked, a panel per key set."""
    def points(figures, keys, t):
        return sorted((k[2], v) for k, v in figures.items() if k[:2] == (keys, t))

    if heap and same_for_both_key_sets(memory) and same_for_both_key_sets(heap):
        return [("bytes asked of the allocator (either key set)",
                 {t: points(memory, "seq", t) for t in TABLES}),
                ("bytes of C heap in use (either key set)",
                 {t: points(heap, "seq", t) for t in TABLES})]
    return [(keys_text, {t: points(memory, keys, t) for t in TABLES})
            for keys, keys_text in KEY_SETS.items()]


def draw_charts(chart_dir, per_op, figures, about):
    """Draws CHART_DIR/CASE.png for every case with figures and CHART_DIR/memory.png;
    returns the files written."""
    memory, heap, _ = figures
    os.makedirs(chart_dir, exist_ok=True)
    written = []
    for name in CASES + ["memory"]:
        if name == "memory":
            panels = memory_panels(memory, heap)
            ylabel, y_unit, y_log = "bytes per entry", None, False
        else:
            # peers_bench reports nanoseconds; the sweep's axis labels count in picoseconds.
            panels = [(keys_text, {t: sorted((k[3], v * 1000) for k, v in per_op.items()
                                             if k[:3] == (name, keys, t)) for t in TABLES})
                      for keys, keys_text in KEY_SETS.items()]
            ylabel = "time per insertion" if name == "build" else "time per lookup"
            y_unit, y_log = "ps", True
        if not any(points for _, series in panels for points in series.values()):
            continue
        try:
            written += sweep_gnuplot.draw_chart(
                panels, f"{TITLES[name]}\n{subtitle_of(about, name != 'memory', name == 'build')}",
                "n (entries)", ylabel,
                os.path.join(chart_dir, name), styles=STYLES, y_unit=y_unit, y_log=y_log,
                size=(1200, 540), svg=False, key="below")
        except SweepError as e:
            raise SystemExit("peers_report: %s" % e)
    return written


def main(argv):
    if len(argv) not in (2, 3, 4):
        sys.stderr.write(__doc__)
        return 2
    if argv[1].endswith(".csv"):
        if len(argv) != 3:
            sys.stderr.write(__doc__)
            return 2
        per_op, figures = load_csv(argv[1])
        try:
            about = read_about(argv[2])
        except SweepError as e:
            raise SystemExit("peers_report: %s" % e)
        print("\n".join(draw_charts(argv[2], per_op, figures, about)))
        return 0
    context, per_op, figures, errors = load(argv[1])
    if not per_op:
        sys.stderr.write("peers_report: no results in %s\n" % argv[1])
        return 1
    print(pages_line(context))
    print()
    print(markdown(per_op, figures))
    if errors:
        print("Benchmarks that reported an error: " + ", ".join(errors))
    if len(argv) >= 3:
        os.makedirs(argv[2], exist_ok=True)
        try:
            about = write_about(argv[2], context)
        except SweepError as e:
            raise SystemExit("peers_report: %s" % e)
        draw_charts(argv[2], per_op, figures, about)
    if len(argv) == 4:
        write_csv(argv[3], per_op, figures)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
