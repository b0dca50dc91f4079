"""Hostile inputs for the sweep's readers (results.csv, run.json) and its chart script writer,
and the properties they must keep whatever comes in:

- read_csv and read_record return checked values or raise SweepError with a message of one
  line; no other exception gets out;
- a chart script carries every text only inside single-quoted gnuplot strings, on one line:
  with the texts taken out, the script of hostile texts is the script of plain ones;
- gnuplot, run on charts and on `tools/sweep plot` of hostile directories, runs nothing of
  what the texts say and writes nothing outside the chart's directory.

The inputs come from a seeded generator (this module, no dependencies), and from hypothesis
in sweep_hypothesis_test.py when it is installed; both drive the same checks below. The
seed is SWEEP_FUZZ_SEED from the environment, else a fixed one; a failure names it.
"""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SWEEP = ROOT / "tools" / "sweep"
sys.path.insert(0, str(ROOT / "tools"))
from seeksweep import chart_script, gnuplot, machine, results, side_conditions  # noqa: E402
from seeksweep import sweep_charts  # noqa: E402
from seeksweep.verdicts import Rule  # noqa: E402
from seeksweep.value_bounds import MAX_TBL_SIZE, MODES  # noqa: E402
from seeksweep.messages import SweepError  # noqa: E402
from sweep_support import needs_gnuplot  # noqa: E402

SEED = int(os.environ.get("SWEEP_FUZZ_SEED", "20261222"))
CANARY = "SWEEP_CANARY"  # a file the hostile texts try to create

# Pieces of text that mean something to gnuplot, a shell, a terminal, a CSV or a path.
PIECES = [
    f"`touch {CANARY}`", f"system('touch {CANARY}')", f'system("touch {CANARY}")',
    f"'.system('touch {CANARY}').'", f'".system("touch {CANARY}")."', f"$(touch {CANARY})",
    f"'\nsystem('touch {CANARY}')\n'", f"\\\nsystem('touch {CANARY}')", "@ARG0", "@x",
    "'", "''", '"', "\\", "\\n", "\n", "\r", "\r\n", "\0", "\t", "\x0b", "\x1b[2J", "\x7f",
    "\x85", "\u2028", "\u2029", "\u202e", "\ufeff", "\ud800", "\udcff", "µs", "é", "日本",
    "{", "}", "^", "_", "&", ";", "#", "%s", "%n", ",", " ", "", "../", "/", "..\\",
    "set output 'x'", "replot", "exit", "DirectSearch",
]
CHARSET = "".join(map(chr, range(32, 127))) + "\n\t\0µé\u2028\ud800"


PRINTABLE_PIECES = [p for p in PIECES if p.isprintable() or p == ""]
PRINTABLE_CHARSET = "".join(c for c in CHARSET if c.isprintable())


def hostile_text(rng, long=False, printable=False):
    """A text of hostile pieces and random characters, now and then a long one; printable:
    without control characters (such a text passes the readers as a method's label)."""
    pieces, charset = (PRINTABLE_PIECES, PRINTABLE_CHARSET) if printable else (PIECES, CHARSET)
    parts = [rng.choice(pieces) if rng.random() < 0.6 else
             "".join(rng.choice(charset) for _ in range(rng.randint(1, 8)))
             for _ in range(rng.randint(1, 6))]
    text = "".join(parts)
    if long or rng.random() < 0.03:
        text *= rng.randint(50, 3000)
    return text


def hostile_number_text(rng):
    return rng.choice(["0", "-1", "-16", "+5", " 5", "5 ", "1e3", "0x10", "5_000", "٣", "", "1.5",
                       str(MAX_TBL_SIZE), str(MAX_TBL_SIZE + 1), str(2**32), str(2**64 - 1),
                       str(2**64), str(2**2000), "9" * 5000, "nan", "inf"]
                      + [str(rng.randint(0, 10**6))] * 4)


# ----------------------------------------------------------------------------------------
# results.csv


GOOD_CSV_ROWS = [["cyclic", "16", "16", "DirectSearch", "812"],
                 ["cyclic", "16", "16", "StdMapSearch", "2900"],
                 ["random", "32", "256", "DpaHashSearch", "3100"]]
HEADER = ["mode", "tbl_size", "map_size", "method", "ps_per_lookup"]


def hostile_method_row(rng):
    """A row with good numbers and a printable hostile method name, now and then one that
    is too long."""
    return [rng.choice(MODES), str(rng.randint(1, 1 << 30)), str(rng.randint(1, 1 << 32)),
            hostile_text(rng, long=rng.random() < 0.05, printable=True)[:120],
            str(rng.randint(0, 1 << 64))]


def hostile_methods_csv(rng):
    """A results.csv that the reader takes, with hostile method names."""
    rows = {}
    for _ in range(rng.randint(1, 12)):
        row = hostile_method_row(rng)
        row[3] = row[3][:100] or "x"
        row[1] = str(1 << rng.randint(0, 30))
        rows[(row[0], row[1], row[3])] = row
    return ("\n".join([",".join(HEADER)] + [csv_line(r, rng) for r in rows.values()])
            + "\n").encode("utf-8", errors="surrogatepass")


def csv_line(fields, rng):
    out = []
    for field in fields:
        if rng.random() < 0.2 or any(c in field for c in ',"\n\r'):
            field = '"' + field.replace('"', '""') + '"'
        out.append(field)
    return ",".join(out)


def hostile_csv(rng):
    """Bytes of a results.csv: a good file with a few of its fields, lines and bytes made
    hostile."""
    header = list(HEADER)
    rows = [list(r) for r in GOOD_CSV_ROWS]
    for _ in range(rng.randint(1, 4)):
        what = rng.random()
        row = rng.choice(rows) if rows else None
        if what < 0.35 and row:
            i = rng.randrange(len(row))
            numeric = i in (1, 2, 4) and rng.random() < 0.7
            row[i] = hostile_number_text(rng) if numeric else hostile_text(rng)
        elif what < 0.45 and row:
            row[0] = rng.choice(["../../escape", "/tmp/x", "cyclic/../../x", "Cyclic", "",
                                 "random\n", "cyclic ", hostile_text(rng)])
        elif what < 0.55:
            if rng.random() < 0.5:
                rng.shuffle(header)
            elif header:
                header.pop(rng.randrange(len(header)))
        elif what < 0.65 and row:
            if rng.random() < 0.5:
                row.append(hostile_text(rng))
            else:
                row.pop()
        elif what < 0.72 and row:
            rows.append(list(row))  # the same cell twice
        elif what < 0.8:
            rows.append(hostile_method_row(rng))
        else:
            rows = rows[:rng.randrange(len(rows) + 1)]
    end = rng.choice(["\n", "\r\n", "\r"])
    text = end.join([csv_line(header, rng)] + [csv_line(r, rng) for r in rows]) + end
    data = text.encode("utf-8", errors="surrogatepass")
    for _ in range(rng.choice([0, 0, 1, 2])):
        at = rng.randrange(len(data) + 1)
        data = data[:at] + rng.choice([b"\xff", b"\x00", b"\xef\xbb\xbf", b"\xc3", b"\xed\xa0\x80",
                                       bytes(rng.randrange(256) for _ in range(4))]) + data[at:]
    if rng.random() < 0.1:
        data = b"\xef\xbb\xbf" + data
    if rng.random() < 0.05:
        data = data[:rng.randrange(len(data) + 1)]
    return data


def assert_one_line(message):
    assert "\n" not in message and "\r" not in message, f"a message of lines: {message!r}"


def check_csv_reader(path):
    """read_csv on path: checked rows, or a SweepError of one line. Returns the rows or
    None."""
    try:
        rows = results.read_csv(path)
    except SweepError as e:
        assert_one_line(str(e))
        return None
    seen = set()
    for row in rows:
        assert row["mode"] in MODES, row
        assert type(row["tbl_size"]) is int and 1 <= row["tbl_size"] <= MAX_TBL_SIZE, row
        assert type(row["map_size"]) is int and 1 <= row["map_size"] < 1 << 32, row
        assert type(row["ps_per_lookup"]) is int and 0 <= row["ps_per_lookup"] < 1 << 64, row
        assert isinstance(row["method"], str) and row["method"], row
        assert not re.search(r"[\x00-\x1f\x7f-\x9f]", row["method"]), row
        key = (row["mode"], row["tbl_size"], row["method"])
        assert key not in seen, row
        seen.add(key)
    return rows


# ----------------------------------------------------------------------------------------
# run.json


def hostile_json_value(rng, depth=0):
    kind = rng.randrange(9 if depth < 4 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.choice([0, -1, 1, 2**31, 2**64, 2**2000, rng.randint(-10**9, 10**9)])
    if kind == 3:
        return rng.choice([0.5, -0.0, 1e308, float("inf"), float("nan")])
    if kind in (4, 5):
        return hostile_text(rng)
    if kind == 6:
        return [hostile_json_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    keys = ["level", "type", "size_bytes", "cpu_model", "cores", "caches", "kernel",
            "memory_bytes", "mode", "tbl_size", "repeat", hostile_text(rng)]
    return {rng.choice(keys): hostile_json_value(rng, depth + 1) for _ in range(rng.randint(0, 4))}


def good_machine():
    return {"cpu_model": "AMD EPYC", "cores": 2, "memory_bytes": 1 << 34, "kernel": "Linux 6",
            "cpu_vendor": "AuthenticAMD", "cpu_family": 26, "cpu_model_number": 2,
            "cpu_stepping": 1, "cpu_mhz": 2695.9, "microcode": "0x1000065",
            "caches": [{"level": 1, "type": "Data", "size_bytes": 32768},
                       {"level": 1, "type": "Instruction", "size_bytes": 32768},
                       {"level": 2, "type": "Unified", "size_bytes": 1 << 19}]}


def hostile_record(rng):
    """Bytes of a run.json: a good record with values swapped for hostile ones, a hostile
    JSON value, or bytes that are no JSON at all."""
    what = rng.random()
    if what < 0.1:
        return rng.choice([b"", b"\xff\xfe", b"null", b"[]", b'"machine"', b"{", b"\x00{}",
                           b"[" * 100000 + b"]" * 100000, b'{"machine": ' * 5000,
                           b'{"status": "running"}', b'{"status": 5}'])
    record = {"status": rng.choice(["complete", "running", "interrupted", "failed"]),
              "machine": good_machine()}
    m = record["machine"]
    for _ in range(rng.randint(1, 4)):
        target = rng.random()
        if target < 0.4:
            m[rng.choice(["cpu_model", "kernel", "cores", "memory_bytes", "cpu_vendor",
                          "cpu_family", "cpu_model_number", "cpu_mhz", "microcode",
                          "cpu_part"])] = (
                hostile_text(rng) if rng.random() < 0.6 else hostile_json_value(rng))
        elif target < 0.7 and isinstance(m.get("caches"), list) and m["caches"]:
            cache = rng.choice(m["caches"])
            if not isinstance(cache, dict):
                continue
            key = rng.choice(["level", "type", "size_bytes"])
            if rng.random() < 0.3:
                cache.pop(key, None)
            else:
                cache[key] = hostile_json_value(rng) if rng.random() < 0.5 else hostile_text(rng)
        elif target < 0.8:
            m["caches"] = hostile_json_value(rng)
        elif target < 0.9:
            record["machine"] = hostile_json_value(rng)
            m = record["machine"] if isinstance(record["machine"], dict) else {}
        elif target < 0.95:
            record["status"] = hostile_json_value(rng)
        else:
            record[rng.choice(["date", "settings", "runs", "build"])] = (
                hostile_text(rng) if rng.random() < 0.3 else hostile_json_value(rng))
    text = json.dumps(record, ensure_ascii=rng.random() < 0.5, allow_nan=True)
    data = text.encode("utf-8", errors="surrogatepass")
    if rng.random() < 0.1:
        at = rng.randrange(len(data) + 1)
        data = data[:at] + b"\xff" + data[at:]
    return data


def check_record_reader(path):
    """read_record on path: a record whose machine gives a title and cache markers, or a
    SweepError of one line. Returns the machine or None."""
    try:
        record = results.read_record(path)
    except SweepError as e:
        assert_one_line(str(e))
        return None
    assert isinstance(record, dict)
    m = record.get("machine", {})
    assert isinstance(m, dict)
    assert isinstance(machine.machine_title(m), str)
    for mode in MODES:
        for at, label, kind in sweep_charts.cache_markers(m, mode):
            assert type(at) is int and at >= 0 and isinstance(label, str), (at, label)
            assert kind in chart_script.MARKER_KINDS, kind
    facts = sweep_charts.chart_facts(record)
    assert isinstance(sweep_charts.time_label(facts.get("rounds")), str)
    # compare reads the rest of a record as it finds it: never a failure, never a line break
    # of the record's making in its output.
    for a, b in ((record, {"machine": good_machine()}), ({"runs": []}, record)):
        for line in side_conditions.notes(a, b, Rule()):
            assert isinstance(line, str) and "\n" not in line, line
    assert "\n" not in sweep_charts.chart_title("cyclic", m, facts.get("date"), "complete",
                                                facts.get("compiler")).split("\n", 1)[1]
    assert facts.get("date") is None or re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}",
                                                     facts["date"])
    return m


# ----------------------------------------------------------------------------------------
# Chart scripts


# A string expression of the script: single-quoted strings joined by a quote or a newline.
STRING_EXPRESSION = re.compile(r"""'[^'\n]*'(?:\."(?:'|\\n)"\.'[^'\n]*')*""")


def literals_out(script):
    return STRING_EXPRESSION.sub("S", script)


def hostile_chart(rng):
    """(panels, title, xlabel, ylabel, markers) with hostile texts, and the same with plain
    ones, on the same numbers."""
    n_panels = rng.choice([1, 1, 2, 3])
    sizes = sorted(rng.sample([1 << e for e in range(0, 31)], rng.randint(1, 6)))
    hostile, plain = [], []
    for _ in range(n_panels):
        names = [hostile_text(rng) for _ in range(rng.randint(1, 4))]
        names = list(dict.fromkeys(names))
        points = {name: [(x, rng.choice([1, 999, 1000, 123456, 2**40])) for x in sizes]
                  for name in names}
        subtitle = hostile_text(rng) if rng.random() < 0.8 else None
        hostile.append((subtitle, points))
        plain.append((None if subtitle is None else "s",
                      {f"n{i}": pts for i, pts in enumerate(points.values())}))
    markers = [(rng.choice(sizes), hostile_text(rng)) for _ in range(rng.randint(0, 3))]
    texts = [hostile_text(rng) for _ in range(3)]
    if rng.random() < 0.5:
        texts[0] += "\n" + hostile_text(rng)
    plain_title = "\n".join("t" for _ in texts[0].split("\n"))
    return ((hostile, *texts, markers),
            (plain, plain_title, "x", "y", [(at, "m") for at, _ in markers]))


def check_chart_script(hostile_args, plain_args, svg):
    """The script of hostile texts has the shape of the script of plain ones."""
    scripts = []
    for panels, title, xlabel, ylabel, markers in (hostile_args, plain_args):
        one_panel = svg and len(panels) == 1
        scripts.append(chart_script.chart_script(panels, title, xlabel, ylabel, "chart.dat", "chart",
                                                 "pngcairo", markers=markers, styles={},
                                                 svg=one_panel))
    hostile, plain = scripts
    hostile.encode("utf-8")  # writable as the UTF-8 the script declares
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f-\x9f\u2028\u2029]", hostile), \
        "a control character in the script"
    assert literals_out(hostile) == literals_out(plain), (
        "the texts changed the script outside its strings:\n"
        + "\n".join(line for line in literals_out(hostile).splitlines()
                    if line not in literals_out(plain).splitlines())[:2000])
    data = chart_script.chart_data(panels_of(hostile_args))
    for line in data.splitlines():
        assert (line == "" or line.startswith("# ")
                or re.fullmatch(r"[0-9.e+-]+ [0-9.e+-]+", line)), line


def panels_of(args):
    return args[0]


# ----------------------------------------------------------------------------------------
# The tests


class HostileReadersTest(unittest.TestCase):
    """The readers under the seeded generator's hostile files."""

    needs_gnuplot = False
    CSV_CASES = 1500
    RECORD_CASES = 1500

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sweep-hostile-")
        self.dir = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def run_reader(self, name, seed, generate, check, cases):
        """check on cases files from generate; both outcomes, taken and refused, occur, so
        the generator is neither all noise nor all harmless."""
        rng = random.Random(seed)
        path = self.dir / name
        accepted = 0
        for n in range(cases):
            data = generate(rng)
            path.write_bytes(data)
            try:
                accepted += check(path) is not None
            except Exception as e:
                raise AssertionError(f"seed {seed}, case {n}: {data[:300]!r}") from e
        self.assertGreater(accepted, cases // 20)
        self.assertLess(accepted, cases * 19 // 20)

    def test_results_csv(self):
        self.run_reader("results.csv", SEED, hostile_csv, check_csv_reader, self.CSV_CASES)

    def test_run_json(self):
        self.run_reader("run.json", SEED + 1, hostile_record, check_record_reader,
                        self.RECORD_CASES)


class HostileChartScriptTest(unittest.TestCase):
    """The chart script writer under hostile texts: no gnuplot needed."""

    needs_gnuplot = False
    CASES = 1500

    def test_texts_stay_inside_their_strings(self):
        rng = random.Random(SEED + 2)
        for n in range(self.CASES):
            hostile, plain = hostile_chart(rng)
            try:
                check_chart_script(hostile, plain, svg=rng.random() < 0.5)
            except Exception as e:
                raise AssertionError(f"seed {SEED + 2}, case {n}: {hostile!r:.600}") from e


@needs_gnuplot
class HostileGnuplotTest(unittest.TestCase):
    """gnuplot itself on charts and plots of hostile texts and files, in a directory whose
    own name is hostile."""

    CHARTS = 12
    PLOTS = 12

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sweep-hostile-")
        self.base = Path(self.tmp.name)
        # Every hostile text names CANARY relative to where a command would run; each of
        # these directories is somewhere it might.
        self.work = self.base / "work"
        self.work.mkdir()
        self.out = self.work / "it's `x` \"q\" $(y) \\ @z"
        self.out.mkdir()

    def tearDown(self):
        self.tmp.cleanup()

    def canaries(self):
        return [str(p) for p in self.base.rglob(f"*{CANARY}*")] + (
            [CANARY] if Path(CANARY).exists() else [])

    def test_charts(self):
        rng = random.Random(SEED + 3)
        program = shutil.which("gnuplot")
        terminal = gnuplot.png_terminal_of(program)
        for n in range(self.CHARTS):
            (panels, title, xlabel, ylabel, markers), _ = hostile_chart(rng)
            svg = len(panels) == 1
            stem = self.out / f"chart{n}"
            with self.subTest(seed=SEED + 3, case=n):
                written = gnuplot.draw_chart(panels, title, xlabel, ylabel, stem,
                                             markers=markers, styles={}, svg=svg,
                                             size=(320, 200), gnuplot=program,
                                             png_terminal=terminal)
                self.assertEqual(written, [str(stem) + ".png"] + ([str(stem) + ".svg"] * svg))
                self.assertEqual(Path(written[0]).read_bytes()[:4], b"\x89PNG")
                self.assertEqual(self.canaries(), [])
        names = sorted(p.name for p in self.out.iterdir())
        self.assertEqual(len(names), sum(1 for _ in self.out.glob("chart*.png"))
                         + sum(1 for _ in self.out.glob("chart*.svg")), names)
        self.assertEqual(sorted(p.name for p in self.work.iterdir()), [self.out.name])

    def test_plot_of_hostile_directories(self):
        rng = random.Random(SEED + 4)
        good_csv = (ROOT / "docs" / "sweep" / "results.csv").read_bytes()
        for n in range(self.PLOTS):
            directory = self.out / f"d{n}"
            directory.mkdir()
            (directory / "results.csv").write_bytes(
                (good_csv, hostile_methods_csv(rng), hostile_csv(rng))[n % 3])
            (directory / "run.json").write_bytes(hostile_record(rng))
            with self.subTest(seed=SEED + 4, case=n):
                done = subprocess.run([sys.executable, str(SWEEP), "plot", str(directory)],
                                      capture_output=True, cwd=self.work, timeout=120)
                stderr = done.stderr.decode("utf-8", errors="replace")
                self.assertIn(done.returncode, (0, 1), stderr)
                self.assertNotIn("Traceback", stderr)
                lines = stderr.splitlines()
                if done.returncode:
                    self.assertEqual([l for l in lines if l.startswith("sweep: error:")],
                                     lines[-1:], stderr)
                    self.assertTrue(lines[-1].startswith("sweep: error:"), stderr)
                self.assertEqual(self.canaries(), [])
                extra = {p.name for p in directory.iterdir()} - {"results.csv", "run.json"}
                self.assertLessEqual(extra, {f"{m}.{s}" for m in MODES for s in ("png", "svg")})
        self.assertEqual(sorted(p.name for p in self.work.iterdir()), [self.out.name])
