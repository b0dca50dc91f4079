#!/usr/bin/env python3
"""Tests of tools/sweep: a real sweep on tiny sizes, the failures it must report, partial
sweeps and --resume, the signals that end it, 'compare', and hostile files and texts
(sweep_hostile.py).

  python3 tests/sweep_test.py --bin PATH/TO/seekbench [--charts] [unittest options]

Without --charts it runs the tests that need no gnuplot; with --charts only those that do,
and exits with status 77 (skipped) when gnuplot is not installed. Without --bin the tests
use build/seekbench and skip the real sweep when it is missing. The failure cases run small
fake seekbench scripts written to a temporary directory.
"""

import argparse
import dataclasses
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from datetime import datetime
from pathlib import Path

import sweep_support as support
from sweep_support import (FAKE_CATALOGUE, FAKE_CELLS, FAKE_CELLS_NOSLOW, FAKE_MEASURED,
                           GOOD_BODY, HEADER, PNG_MAGIC, ROOT, SWEEP, InTempDir,
                           assert_gone, fake_calls, needs_gnuplot, one_error_line, path_with, read_rows,
                           run_sweep, write_fake)
from seeksweep import chart_script, gnuplot, machine, results, seekbench, settings  # noqa: E402
from seeksweep import sweep_charts  # noqa: E402
from seeksweep import plan as sweep_plan  # noqa: E402
from seeksweep import progress as sweep_progress  # noqa: E402
from seeksweep.commands import spread  # noqa: E402
from seeksweep.messages import SweepError  # noqa: E402
from sweep_hostile import (HostileChartScriptTest, HostileGnuplotTest,  # noqa: E402
                           HostileReadersTest)

# Run here with the rest (load_tests below picks the classes of this module's namespace).
HOSTILE_TESTS = (HostileReadersTest, HostileChartScriptTest, HostileGnuplotTest)

CHARTS = False  # from --charts: run the tests that need gnuplot, and only those


class RealSweep:
    """One sweep of the real binary over 16 and 32 records, the linear searches at 16 only,
    made once for the tests of a class."""

    options = []

    @classmethod
    def setUpClass(cls):
        cls.bin = support.real_binary()
        cls.catalogue = seekbench.learn_catalogue(cls.bin.resolve())
        cls.measured = [m.label for m in cls.catalogue if m.measured]
        cls.placeholders = {m.label for m in cls.catalogue if not m.measured}
        cls.slow = {m.label for m in cls.catalogue if m.slow}
        cls.tmp = tempfile.TemporaryDirectory(prefix="sweep-test-")
        cls.out = Path(cls.tmp.name) / "out"
        # Run as a user does, through the script's own #! line.
        cls.done = subprocess.run(
            [str(SWEEP), "--bin", str(cls.bin), "--sizes", "4..5", "--slow-limit", "16",
             "--repeat", "1", "--out", str(cls.out), *cls.options],
            capture_output=True, text=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class RealSweepTest(RealSweep, unittest.TestCase):
    """The sweep without its charts."""

    needs_gnuplot = False
    options = ["--no-charts"]

    def test_sweep_succeeds(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertEqual(sorted(p.name for p in self.out.iterdir()),
                         ["report.html", "results.csv", "run.json"])

    def test_catalogue_learnt_from_the_binary(self):
        def labels(*flags):
            done = subprocess.run([str(self.bin), "-t", "1", "-r", "1", *flags],
                                  capture_output=True, text=True, timeout=60)
            return [line.split(":")[0] for line in done.stdout.splitlines()
                    if line.endswith(" ps")]

        everything, fast = labels(), labels("-f", "16")
        self.assertEqual([m.label for m in self.catalogue], everything)
        self.assertEqual(self.slow, set(everything) - set(fast))
        self.assertTrue(self.placeholders and self.slow)
        # A row long enough for every measured method to take more than a clock tick: the
        # placeholders' cells are 0, the measured methods' are not.
        row = subprocess.run([str(self.bin), "-t", "64", "-r", "64", "-f", "12"],
                             capture_output=True, text=True, timeout=60).stdout.split()
        self.assertEqual(len(row), len(everything))
        for method, cell in zip(self.catalogue, row):
            self.assertEqual(cell != "0", method.measured, method)

    def test_csv_has_one_row_per_measured_method_and_size(self):
        rows = read_rows(self.out / "results.csv")
        self.assertEqual(list(rows[0].keys()),
                         ["mode", "tbl_size", "map_size", "method", "ps_per_lookup", "median",
                          "min", "max", "reps", "spread", "unstable", "disturbed",
                          "disturbed_kept", "samples"])
        for r in rows:  # one repetition: its figure is the median, the minimum and the maximum
            self.assertEqual((r["median"], r["min"], r["max"], r["samples"], r["reps"]),
                             (r["ps_per_lookup"],) * 4 + ("1",), r)
        for mode, map_factor in (("cyclic", 1), ("random", 8)):
            for size in (16, 32):
                with self.subTest(mode=mode, size=size):
                    cell = [r for r in rows if r["mode"] == mode and int(r["tbl_size"]) == size]
                    expected = [m for m in self.measured if size <= 16 or m not in self.slow]
                    self.assertEqual([r["method"] for r in cell], expected)
                    for r in cell:
                        self.assertEqual(int(r["map_size"]), map_factor * size)
                        # A measured method never reports 0; a 0 would be a placeholder's
                        # cell read under a measured method's label.
                        self.assertGreater(int(r["ps_per_lookup"]), 0, r)
        measured_slow = self.slow - self.placeholders
        self.assertEqual(len(rows), 2 * (2 * len(self.measured) - len(measured_slow)))

    def test_run_json_records_machine_build_date_and_commands(self):
        record = json.loads((self.out / "run.json").read_text())
        for key in ("cpu_model", "cores", "memory_bytes", "kernel"):
            self.assertIn(key, record["machine"])
            self.assertTrue(record["machine"][key], key)
        # The CPU beyond its model name, each field there (None where the kernel does not
        # say it), and all of it what the readers take back.
        for key in ("cpu_vendor", "cpu_family", "cpu_model_number", "cpu_stepping", "cpu_mhz",
                    "microcode", "cpu_implementer", "cpu_part"):
            self.assertIn(key, record["machine"])
        self.assertIsNone(results.machine_fault(record["machine"]))
        self.assertIsNone(results.build_fault(record["build"]))
        build = record["build"]
        for key in ("CMAKE_CXX_COMPILER", "CMAKE_BUILD_TYPE", "CMAKE_CXX_FLAGS",
                    "CMAKE_CXX_FLAGS_RELEASE", "compiler_version"):
            self.assertIn(key, build)
        if (self.bin.resolve().parent / "CMakeCache.txt").exists():
            self.assertTrue(build["CMAKE_CXX_COMPILER"])
            self.assertTrue(build["compiler_version"])
        datetime.fromisoformat(record["date"])
        commands = [c.split() for c in record["commands"]]
        self.assertEqual(len(commands), 4)
        self.assertTrue(all(c[0] == str(self.bin.resolve()) for c in commands), commands)
        # TABLE|NOSTAT, plus RAND and a seed for random maps, plus NOSLOW above 16.
        expected = [["-f", "12", "-t", "16"], ["-f", "13", "-s", "0", "-t", "16"],
                    ["-f", "28", "-t", "32"], ["-f", "29", "-s", "0", "-t", "32"]]
        self.assertEqual([c[1:] for c in commands], expected)

    def test_progress_has_one_line_per_run(self):
        lines = [l for l in self.done.stderr.splitlines() if re.search(r"\[\d+/4\]", l)]
        self.assertEqual(len(lines), 4, self.done.stderr)
        runs = [("cyclic", 16), ("random", 16), ("cyclic", 32), ("random", 32)]
        for n, (line, (mode, size)) in enumerate(zip(lines, runs)):
            self.assertIn(f"[{n + 1}/4] {mode} tbl_size={size}", line)
            if n:
                self.assertRegex(line, r"last run \d+(\.\d)? s")
                self.assertRegex(line, r"about .* left")


@needs_gnuplot
class RealChartsTest(RealSweep, unittest.TestCase):
    """The sweep with its charts."""


    def test_sweep_succeeds(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)

    def test_charts_are_png_and_svg_with_the_measured_methods(self):
        for mode in ("cyclic", "random"):
            with self.subTest(mode=mode):
                png = (self.out / f"{mode}.png").read_bytes()
                self.assertEqual(png[:8], PNG_MAGIC)
                svg = (self.out / f"{mode}.svg").read_text()
                self.assertIn("<svg", svg)
                root = ElementTree.fromstring(svg)
                self.assertTrue(root.tag.endswith("svg"))
                texts = {"".join(t.itertext()).strip() for t in root.iter()
                         if t.tag.endswith("text")}
                self.assertLessEqual(set(self.measured), texts)
                self.assertFalse(self.placeholders & texts)
                self.assertTrue(any(mode in t for t in texts), texts)


class FailureTest(InTempDir, unittest.TestCase):
    """Each failure ends with a message on standard error and a non-zero status; a failed
    run leaves files that say so."""

    needs_gnuplot = False

    def test_failures(self):
        n, short = FAKE_CELLS, FAKE_CELLS_NOSLOW
        zero_at = [i for i, (_, measured, _) in enumerate(FAKE_CATALOGUE) if not measured]
        good_short = " ".join("0" if i in zero_at else "7" for i in range(short))
        cases = [
            # name, fake body (None: no binary), extra options, texts the message must hold
            ("no binary", None, [], ["no seekbench binary", "missing-seekbench"]),
            ("run fails", "sys.stderr.write('seekbench: cannot allocate the record table "
             "(1073741828 records)\\n'); sys.exit(2)", [],
             ["exit status 2", "cannot allocate the record table (1073741828 records)"]),
            ("killed", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)", [],
             ["signal 9"]),
            ("usage text", "print('seekbench -v -f<flags> ...'); sys.exit(1)", [],
             ["exit status 1", "seekbench -v -f<flags>"]),
            ("too few cells", f"print(' '.join(['5'] * {n - 1}) + ' ')", [],
             [f"row of {n - 1} cells", f"has {n}"]),
            ("short row without NOSLOW", f"print('{good_short} ')", [],
             [f"row of {short} cells", f"has {n}"]),
            ("full row with NOSLOW", f"print(' '.join(['0'] * {n}) + ' ')",
             ["--slow-limit", "8"], [f"row of {n} cells", f"{short} with NOSLOW"]),
            ("header line", "print('Direct Spare'); print('1 0 1 1 0 1 1 0 1 ')",
             [], ["2 lines"]),
            ("not numbers", "print('1 0 1 1 0 1 1 0 x ')", [], ["not all numbers"]),
            ("placeholder not 0", f"print(' '.join(['9'] * {n}) + ' ')", [],
             ["Spare", "is 9"]),
        ]
        for name, body, extra, texts in cases:
            with self.subTest(name):
                bin_path = (self.dir / "missing-seekbench" if body is None
                            else write_fake(self.dir, name.replace(" ", "_"), body))
                done = run_sweep("--bin", bin_path, "--sizes", "16", "--modes", "cyclic",
                                 "--repeat", "1", "--out", self.out, *extra)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("sweep: error: ", done.stderr)
                for text in texts:
                    self.assertIn(text, done.stderr)
                if body is None:
                    self.assertFalse(self.out.exists())
                    continue
                record = json.loads((self.out / "run.json").read_text())
                self.assertEqual((record["status"], record["runs"]), ("failed", []))
                self.assertIn(texts[0], record["error"])
                self.assertEqual(read_rows(self.out / "results.csv"), [])
                self.assertIn("0 of 1 runs done", done.stderr)

    def test_catalogue_that_cannot_be_learnt(self):
        cases = [
            # name, shell script, texts the message must hold
            ("not seekbench", "echo hello", ["neither a trial nor a method's report", "hello"]),
            ("no methods", "true", ["reported no methods"]),
            ("NOSLOW reorders", 'case "$*" in *26*) echo "B: 0 ps";; *) echo "A: 0 ps"; '
             'echo "B: 0 ps";; esac', ["are not the first of those"]),
            ("a label twice", 'echo "A: 0 ps"; echo "A: 0 ps"', ["reports a method twice"]),
        ]
        for name, script, texts in cases:
            with self.subTest(name):
                path = self.dir / name.replace(" ", "_")
                path.write_text(f"#!/bin/sh\n{script}\n")
                path.chmod(0o755)
                done = run_sweep("--bin", path, "--sizes", "16", "--out", self.out)
                self.assertEqual(done.returncode, 1, done.stderr)
                for text in texts:
                    self.assertIn(text, done.stderr)
                self.assertFalse(self.out.exists())

    def test_gnuplot_missing_still_writes_csv_and_says_how_to_install(self):
        fake = write_fake(self.dir, "seekbench", GOOD_BODY)
        env = dict(os.environ, PATH=path_with(self.tmp.name))
        done = run_sweep("--bin", fake, "--sizes", "4..5", "--out", self.out, env=env)
        self.assertEqual(done.returncode, 1)
        self.assertIn("gnuplot", done.stderr)
        self.assertIn("apt-get install gnuplot-nox", done.stderr)
        self.assertEqual(len(read_rows(self.out / "results.csv")), 2 * 2 * len(FAKE_MEASURED))
        self.assertTrue((self.out / "run.json").exists())
        self.assertEqual(list(self.out.glob("*.png")) + list(self.out.glob("*.svg")), [])


# A fake whose runs of size 3 read 3, 1, 2, 3, 1, ... times its figure, call after call (those
# at 3 times are slow runs by their own figures), and whose size 100 always agrees.
CYCLING_BODY = """
labels = {noslow} if flags & 16 else {cells}
factor = (3, 1, 2)[calls % 3] if size == 3 else 1
cells = [0 if i in {zero} else factor * (1000 * (i + 1) + size) for i in range(labels)]
print(" ".join(str(c) for c in cells) + " ")
""".format(noslow=FAKE_CELLS_NOSLOW, cells=FAKE_CELLS,
           zero=[i for i, (_, measured, _) in enumerate(FAKE_CATALOGUE) if not measured])


class FakeSweepTest(InTempDir, unittest.TestCase):
    """Sweeps of a fake seekbench whose figures are known in advance. Where a test counts
    the disturbed runs, the kernel's counts mark none (--no-kernel-marks): on a loaded
    machine a fake too is switched out, and its marks would depend on the load."""

    needs_gnuplot = False

    def setUp(self):
        super().setUp()
        self.fake = write_fake(self.dir, "seekbench", GOOD_BODY)

    def test_repeat_draws_each_methods_median_and_spread_under_its_label(self):
        done = run_sweep("--bin", self.fake, "--sizes", "3,100", "--slow-limit", "50",
                         "--seed", "7", "--repeat", "3", "--no-sentinel", "--out", self.out,
                         "--no-charts", "--no-kernel-marks")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = read_rows(self.out / "results.csv")
        got = {(r["mode"], int(r["tbl_size"]), int(r["map_size"]), r["method"]):
               (r["ps_per_lookup"], r["median"], r["min"], r["max"], r["reps"], r["spread"],
                r["unstable"], r["disturbed"], r["samples"]) for r in rows}
        want = {}
        for mode, factor in (("cyclic", 1), ("random", 8)):
            for size in (3, 100):
                for i, (label, measured, slow) in enumerate(FAKE_CATALOGUE):
                    if measured and (size <= 50 or not slow):
                        ps = 1000 * (i + 1) + size
                        # The calls give 3, 1 and 2 times ps: the fastest is ps, as the
                        # sweep gave it before; the median is twice, and no two of the three
                        # agree within 1.25x.
                        want[(mode, size, factor * size, label)] = (
                            str(ps), str(2 * ps), str(ps), str(3 * ps), "3", "3.000", "1",
                            "0", f"{3 * ps} {ps} {2 * ps}")
        self.assertEqual(got, want)
        # Three rounds, each size by size with both modes, with the flags and seed of each.
        calls = fake_calls(self.fake)
        round_calls = ["-f 12 -t 3", "-f 13 -s 7 -t 3", "-f 28 -t 100", "-f 29 -s 7 -t 100"]
        self.assertEqual(calls, round_calls * 3)
        # Every cell is unstable, so every one is listed at the end.
        self.assertIn(f"{len(want)} unstable cells", done.stderr)
        self.assertIn("cyclic tbl_size=3 DirectSearch: median 2006 ps, 1003..3009 ps (3.00x)",
                      done.stderr)

    @unittest.skipUnless(hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) > 1,
                         "needs two CPUs to move between")
    def test_each_run_records_what_the_kernel_counted_of_it(self):
        # The fake moves itself between two CPUs ten times and sleeps between the moves, so
        # that its own process has migrated and waited at least that often.
        cpus = sorted(os.sched_getaffinity(0))[:2]
        body = ("import os, time\n"
                f"for n in range(10):\n    os.sched_setaffinity(0, {{{cpus!r}[n % 2]}})\n"
                "    time.sleep(0.002)\n" + GOOD_BODY)
        fake = write_fake(self.dir, "moving-seekbench", body)
        done = run_sweep("--bin", fake, "--sizes", "3", "--modes", "cyclic", "--repeat", "2",
                         "--no-sentinel", "--out", self.out, "--no-charts")
        self.assertEqual(done.returncode, 0, done.stderr)
        runs = json.loads((self.out / "run.json").read_text())["runs"]
        self.assertEqual(len(runs), 2)
        for run in runs:
            self.assertGreaterEqual(run["voluntary_switches"], 10, run)
            self.assertIn("involuntary_switches", run)
            if os.path.exists("/proc/self/sched"):  # where the kernel keeps the count
                self.assertGreaterEqual(run["migrations"], 9, run)

    def test_sentinel_marks_a_run_between_two_slow_sentinels_and_leaves_it_out(self):
        # The sentinel runs after every run: slow after runs 1 and 2, so that run 2 is the
        # one between two slow sentinels (run 3 has a slow one only before it). Run 2 alone
        # is five times slower.
        body = """
labels = {noslow} if flags & 16 else {cells}
sentinel = "-r" in args
factor = (3 if calls in (1, 2) else 1) if sentinel else (5 if calls == 2 else 1)
cells = [0 if i in {zero} else factor * (1000 * (i + 1) + size) for i in range(labels)]
print(" ".join(str(c) for c in cells) + " ")
""".format(noslow=FAKE_CELLS_NOSLOW, cells=FAKE_CELLS,
           zero=[i for i, (_, measured, _) in enumerate(FAKE_CATALOGUE) if not measured])
        fake = write_fake(self.dir, "sentinel-seekbench", body)
        done = run_sweep("--bin", fake, "--sizes", "3", "--modes", "cyclic", "--repeat", "5",
                         "--out", self.out, "--no-charts", "--no-kernel-marks")
        self.assertEqual(done.returncode, 0, done.stderr)
        calls = fake_calls(fake)
        self.assertEqual(calls, ["-f 12 -t 3", "-f 28 -t 256 -r 1024"] * 5)
        for r in read_rows(self.out / "results.csv"):
            i = [label for label, _, _ in FAKE_CATALOGUE].index(r["method"])
            ps = 1000 * (i + 1) + 3
            self.assertEqual((r["median"], r["max"], r["reps"], r["disturbed"], r["samples"]),
                             (str(ps), str(ps), "4", "1", " ".join([str(ps)] * 4)), r)
        runs_done = json.loads((self.out / "run.json").read_text())["runs"]
        self.assertEqual([r["disturbed"] for r in runs_done], [False, False, True, False, False])
        # Five times slower in every method than the cell's other runs, it is a slow run by
        # its own figures too.
        self.assertEqual(runs_done[2]["disturbed_by"], ["slow run", "sentinel"])
        self.assertIn("1 of 5 runs disturbed (1 by their own figures, 1 by the sentinel",
                      done.stderr)

    def test_settle_repeats_only_the_unstable_sizes(self):
        # Size 3 is unstable (3, 1, 2 times its figure); size 100 always agrees.
        fake = write_fake(self.dir, "settle-seekbench", CYCLING_BODY)
        done = run_sweep("--bin", fake, "--sizes", "3,100", "--modes", "cyclic",
                         "--repeat", "3", "--settle", "2", "--no-sentinel", "--out", self.out,
                         "--no-charts", "--no-kernel-marks")
        self.assertEqual(done.returncode, 0, done.stderr)
        # Rounds 4 and 5 run size 3 alone: its calls give 3, 1, 2, 3, 1 times. The runs at 3
        # times are slow runs by their own figures (1.5 times the cell's median in every
        # method) and are left out; after three rounds two clean runs remain, after four two
        # again, after five three (1, 2 and 1 times), which agree.
        self.assertEqual(fake_calls(fake), ["-f 12 -t 3", "-f 12 -t 100"] * 3
                         + ["-f 12 -t 3"] * 2)
        rows = read_rows(self.out / "results.csv")
        reps = {(r["tbl_size"], r["method"]): r["reps"] for r in rows}
        self.assertEqual({v for (size, _), v in reps.items() if size == "3"}, {"3"})
        self.assertEqual({r["disturbed"] for r in rows if r["tbl_size"] == "3"}, {"2"})
        self.assertEqual({v for (size, _), v in reps.items() if size == "100"}, {"3"})
        self.assertIn("settling round 2/2: 1 sizes again (cyclic 3)", done.stderr)

    def test_topping_up_makes_the_rounds_allowed_within_the_time_limit(self):
        # Size 3's runs read 3, 1, 2, 3, 1, ... times its figure: those at 3 times are slow
        # runs, and after four rounds its cells have two clean runs, after five three, fewer
        # than the four a comparison needs; size 100 always agrees.
        cases = [
            # (options, runs of size 3, of size 100, the last line said of topping up)
            (["--max-repeat", "5"], 5, 4, "topping up, round 5: 1 sizes"),
            (["--max-repeat", "5", "--max-minutes", "0.000001"], 4, 4,
             "time limit of 1e-06 minutes reached: 1 sizes keep fewer than 4 clean runs"),
        ]
        for options, small, large, said in cases:
            with self.subTest(options=options):
                fake = write_fake(self.dir, f"top-up-{len(options)}", CYCLING_BODY)
                shutil.rmtree(self.out, ignore_errors=True)
                done = run_sweep("--bin", fake, "--sizes", "3,100", "--modes", "cyclic",
                                 "--repeat", "4", "--no-sentinel", "--out", self.out,
                                 "--no-charts", "--no-kernel-marks", *options)
                self.assertEqual(done.returncode, 0, done.stderr)
                calls = fake_calls(fake)
                self.assertEqual((calls.count("-f 12 -t 3"), calls.count("-f 12 -t 100")),
                                 (small, large), done.stderr)
                self.assertIn(said, done.stderr)

    def test_layout_options_are_run_and_recorded(self):
        done = run_sweep("--bin", self.fake, "--sizes", "3", "--modes", "cyclic",
                         "--repeat", "2", "--vary-layout", "--aslr-off", "--out", self.out,
                         "--no-charts")
        self.assertEqual(done.returncode, 0, done.stderr)
        record = json.loads((self.out / "run.json").read_text())
        settings = record["settings"]
        self.assertTrue(settings["vary_layout"])
        self.assertEqual(settings["layout_pad"]["variable"], "SEEKBENCH_SWEEP_PAD")
        pads = [r["layout_pad"] for r in record["runs"]]
        self.assertEqual(len(set(pads)), 2, pads)
        if shutil.which("setarch"):
            self.assertTrue(settings["aslr_off"] or "setarch" in done.stderr)
            if settings["aslr_off"]:
                self.assertIn("setarch", record["runs"][0]["command"])

    def test_taskset(self):
        cpu = str(min(os.sched_getaffinity(0)))  # one this test, and so the sweep, may use
        cases = [("taskset present", ["taskset"], True), ("taskset missing", [], False)]
        for name, tools, pinned in cases:
            if pinned and not shutil.which("taskset"):
                continue
            with self.subTest(name):
                env = dict(os.environ, PATH=path_with(self.tmp.name, *tools))
                out = self.out / name.replace(" ", "_")
                done = run_sweep("--bin", self.fake, "--sizes", "4", "--modes", "cyclic",
                                 "--taskset", cpu, "--out", out, "--no-charts", env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                command = json.loads((out / "run.json").read_text())["commands"][0]
                if pinned:
                    self.assertTrue(command.startswith(f"taskset --cpu-list {cpu} "), command)
                else:
                    self.assertTrue(command.startswith(str(self.fake)), command)
                    self.assertIn("taskset not found", done.stderr)

    def test_installed_tool_takes_seekbench_from_path(self):
        # The layout of an install: the tools under libexec, a link in bin, no build/.
        tools = self.dir / "libexec" / "seekbench"
        shutil.copytree(ROOT / "tools", tools, ignore=shutil.ignore_patterns("__pycache__"))
        bindir = self.dir / "bin"
        bindir.mkdir()
        (bindir / "seekbench-sweep").symlink_to(tools / "sweep")
        shutil.copy(self.fake, bindir / "seekbench")
        env = dict(os.environ, PATH=f"{bindir}{os.pathsep}{os.environ['PATH']}")
        done = subprocess.run([str(bindir / "seekbench-sweep"), "--sizes", "16", "--modes",
                               "cyclic", "--out", str(self.out), "--no-charts"],
                              capture_output=True, text=True, env=env, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        record = json.loads((self.out / "run.json").read_text())
        self.assertEqual(record["seekbench"]["path"], str((bindir / "seekbench").resolve()))

    def test_bad_command_lines_are_refused_before_any_run(self):
        cases = [["--sizes", "6..4"], ["--sizes", "4.."], ["--sizes", "0"],
                 ["--sizes", "abc"], ["--sizes", "1073741825"], ["--sizes", "4..31"],
                 ["--modes", "sorted"], ["--repeat", "0"], ["--seed", "-1"],
                 ["--seed", "4294967296"], ["--slow-limit", "x"], ["--taskset", "-1"]]
        for extra in cases:
            with self.subTest(extra):
                done = run_sweep("--bin", self.fake, "--out", self.out, *extra)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(extra[0], done.stderr)
        self.assertEqual(fake_calls(self.fake), [])


class SizesTest(InTempDir, unittest.TestCase):
    needs_gnuplot = False

    def test_ranges_and_lists(self):
        cases = [("4..6", [16, 32, 64]), ("0..0", [1]), ("3,100", [3, 100]),
                 ("100, 3,100", [3, 100]), ("2..3,5", [4, 5, 8]), ("30..30", [1 << 30])]
        for text, sizes in cases:
            with self.subTest(text):
                self.assertEqual(settings.parse_sizes(text), sizes)

    def test_the_sweep_says_how_it_read_its_sizes(self):
        # 4 is a table of 4 records, 4..4 the powers of two from 2^4 to 2^4: the first line
        # of the sweep says how many records it reads either as.
        fake = write_fake(self.dir, "seekbench", GOOD_BODY)
        cases = [("4", "1 size (4 records)"), ("4..4", "1 size (16 records)"),
                 ("4..6", "3 sizes (2^4 .. 2^6 = 16 .. 64 records)"),
                 ("3,100", "2 sizes (3, 100 records)"),
                 ("2..3,5", "3 sizes (4, 5, 8 records)")]
        for text, said in cases:
            with self.subTest(text):
                done = run_sweep("--bin", fake, "--sizes", text, "--modes", "cyclic",
                                 "--repeat", "2", "--out", self.out, "--no-charts")
                self.assertEqual(done.returncode, 0, done.stderr)
                first = done.stderr.splitlines()[0]
                self.assertIn(f"{said} x 1 mode (cyclic) x 2 rounds", first)


class EtaTest(unittest.TestCase):
    """The time left, replayed on the runs of a recorded sweep (the README's of 2026-12-24,
    2^4 .. 2^20 records on the Zen 5 machine, kept in tests/eta_sweep_run.json as it was):
    estimated from the plan and the runs made so far, and marked as a guess while some cell
    is unmeasured."""

    needs_gnuplot = False

    def test_time_left_in_the_first_round(self):
        record = json.loads((ROOT / "tests" / "eta_sweep_run.json").read_text())
        given = record["settings"]
        plan = sweep_plan.plan_runs(given["sizes"], given["modes"], given["repeat"],
                                    given["slow_limit"])
        seconds = {(r["mode"], r["tbl_size"], r["round"]): r["seconds"] for r in record["runs"]}
        taken = [seconds[entry.key] for entry in plan]
        progress = sweep_progress.Progress(plan, machine=record["machine"])
        first_round = sum(1 for entry in plan if entry.round == 1)
        ratios = []
        for j in range(first_round + 1):
            if j:
                progress.finished(j - 1, taken[j - 1])
                left, guess = progress.left(j)
                ratios.append(left / sum(taken[j:]))
                self.assertEqual(guess, j < first_round, j)
        self.assertGreater(min(ratios), 2 / 3, ratios)
        self.assertLess(max(ratios), 3 / 2, ratios)


class GuessTest(unittest.TestCase):
    """A run's guessed time, before any run is timed, against what runs took: every cell of
    the sweep in tests/eta_sweep_run.json (2^4 .. 2^20 records, the runs' median) and ab's
    short runs (seekbench's -r set), on the Zen 5 machine. Scaled by the runs made, the guess
    stands for the sizes not yet run, so it must hold across sizes, the smallest included."""

    needs_gnuplot = False

    # mode, records, passes (-r), seconds: the median of 5000-6000 runs each of a small A/A
    # (tools/sweep ab, --sizes 4..5) on the AMD EPYC Zen 5 VM, g++ 12.2.
    AB_RUNS = [("cyclic", 16, 1024, 0.003), ("random", 16, 128, 0.004),
               ("cyclic", 32, 512, 0.004), ("random", 32, 64, 0.004)]

    def test_a_runs_guess_is_within_a_factor_of_its_time(self):
        record = json.loads((ROOT / "tests" / "eta_sweep_run.json").read_text())
        l2_bytes = sweep_plan.second_level_cache(record["machine"])
        runs = {}
        for r in record["runs"]:
            runs.setdefault((r["mode"], r["tbl_size"]), []).append(r["seconds"])
        cases = [(sweep_plan.plan_entry(mode, size, record["settings"]["slow_limit"], 1, 1),
                  sorted(seconds)[len(seconds) // 2]) for (mode, size), seconds in runs.items()]
        cases += [(dataclasses.replace(sweep_plan.plan_entry(mode, size, 8192, 1, 1),
                                       runs=passes), seconds)
                  for mode, size, passes, seconds in self.AB_RUNS]
        for entry, seconds in cases:
            with self.subTest(mode=entry.mode, size=entry.tbl_size, passes=entry.runs):
                ratio = sweep_plan.expected_seconds(entry, l2_bytes) / seconds
                self.assertGreater(ratio, 0.5)
                self.assertLess(ratio, 1.5)


class SpreadTest(InTempDir, unittest.TestCase):
    """'tools/sweep spread' (and bench/spread, which runs it) labels the figures with the
    catalogue of the binary it runs."""

    needs_gnuplot = False

    def test_spread_of_one_command_line(self):
        fake = write_fake(self.dir, "seekbench", GOOD_BODY)
        for command in ([sys.executable, str(SWEEP), "spread"], [str(ROOT / "bench" / "spread")]):
            with self.subTest(command[-1]):
                table = self.dir / "spread.csv"
                done = subprocess.run([*command, "--runs", "3", "--layouts", "on", "--bin",
                                       str(fake), "--csv", str(table), "--", "-f", "12", "-t",
                                       "16"], capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = {line.split()[0]: line.split()[1:] for line in done.stdout.splitlines()
                         if line.split() and line.split()[0] in FAKE_MEASURED}
                self.assertEqual(list(lines), FAKE_MEASURED)
                # NewSearch, entry 3: 4016 ps, three times and twice that in runs 1 and 3.
                self.assertEqual(lines["NewSearch"], ["4016", "8032", "12048", "3.00"])
                rows = read_rows(table)
                self.assertEqual(len(rows), 3 * len(FAKE_MEASURED))
                self.assertEqual(rows[0], {"round": "1", "layout": "on", "pad": "",
                                           "method": "DirectSearch", "ps_per_lookup": "3048"})

    def test_a_run_that_never_ends_is_ended_at_its_time_limit(self):
        fake = write_fake(self.dir, "seekbench", "import time\ntime.sleep(300)")
        done = run_sweep("spread", "--runs", "2", "--layouts", "on", "--bin", fake,
                         "--run-timeout", "1", "--", "-f", "12", "-t", "16")
        self.assertIn("did not end within 1 s", one_error_line(self, done))
        self.assertEqual(len(fake_calls(fake)), 1)

    def test_default_time_limit_is_the_sweeps(self):
        # The command lines of the sweep's own runs get the sweep's limit for them; the
        # other ways to write an option read alike, and --run-timeout sets it.
        for mode, size, slow in [("cyclic", 16, True), ("random", 1 << 22, False),
                                 ("cyclic", 1 << 26, False), ("random", 4096, True)]:
            args = seekbench.seekbench_args(mode, size, 0, slow)
            entry = sweep_plan.plan_entry(mode, size, size if slow else 0, 1, 1)
            self.assertEqual(spread.guessed_timeout(args, 0), sweep_plan.run_timeout(entry),
                             args)
        big = spread.guessed_timeout(["-t", str(1 << 26)], 0)
        self.assertGreater(big, sweep_plan.MIN_TIMEOUT_SECONDS)
        for args in (["-t67108864"], ["-tbl_size", "67108864"], ["--TBL_SIZE", "0x4000000"],
                     ["-v", "-t", str(1 << 26), "-f", "2"]):
            self.assertEqual(spread.guessed_timeout(args, 0), big, args)
        self.assertGreater(spread.guessed_timeout(["-t", str(1 << 26), "-r", "64"], 0), big)
        self.assertEqual(spread.guessed_timeout(["-t", str(1 << 26)], 7.5), 7.5)

    def test_the_csv_file_is_checked_before_the_runs_and_the_table_printed_regardless(self):
        fake = write_fake(self.dir, "seekbench", GOOD_BODY)
        for name, where in (("no directory", self.dir / "nodir" / "x.csv"),
                            ("a directory", self.dir)):
            with self.subTest(name):
                done = run_sweep("spread", "--runs", "2", "--layouts", "on", "--bin", fake,
                                 "--csv", where, "--", "-f", "12", "-t", "16")
                self.assertIn("cannot write", one_error_line(self, done))
                self.assertEqual(fake_calls(fake), [])
        # A directory that goes during the runs: the table is printed all the same, then the
        # file's error.
        gone = self.dir / "gone"
        gone.mkdir()
        fake = write_fake(self.dir, "vanishing", f"import os\nif os.path.isdir({str(gone)!r}):"
                          f" os.rmdir({str(gone)!r})\n" + GOOD_BODY)
        done = run_sweep("spread", "--runs", "2", "--layouts", "on", "--bin", fake,
                         "--csv", gone / "x.csv", "--", "-f", "12", "-t", "16")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertTrue(done.stderr.splitlines()[-1].startswith(
            f"sweep: error: cannot write {gone / 'x.csv'}"), done.stderr)
        self.assertIn("DirectSearch", done.stdout)

    def test_output_that_is_not_the_catalogue(self):
        cases = [("too few cells", "print('1 2 3')", "row of 3 cells"),
                 ("not seekbench", "print('hello')", "hello")]
        for name, body, text in cases:
            with self.subTest(name):
                fake = write_fake(self.dir, name.replace(" ", "_"), body)
                done = run_sweep("spread", "--runs", "2", "--layouts", "on", "--bin", fake,
                                 "--", "-f", "12", "-t", "16")
                self.assertIn(text, one_error_line(self, done))


class ChartScriptTest(unittest.TestCase):
    """The script gnuplot gets, without gnuplot."""

    needs_gnuplot = False

    def test_every_terminal_takes_texts_as_they_are(self):
        script = chart_script.chart_script([(None, {"a_b": [(16, 100), (32, 200)]})], "t@x", "x",
                                           "y", "d.dat", "c", "pngcairo")
        terminals = [line for line in script.splitlines() if line.startswith("set terminal")]
        self.assertEqual(len(terminals), 2)
        for line in terminals:
            self.assertIn("noenhanced", line)


    def test_rings_around_the_points_in_doubt(self):
        series = {"a": [(16, 100, 90, 110), (32, 200, 190, 210)], "b": [(16, 50), (32, 60)]}
        ring = "with points pt 6"
        cases = [
            # name, panels, key, the data blocks of the rings, ring entries in the key
            ("none", [chart_script.Panel(None, series)], "right", [], 0),
            ("one panel", [chart_script.Panel(None, series, rings=((32, 200),))], "right", [2], 1),
            # Two panels with a key strip under them: each panel's rings after its own
            # series, one entry in the strip.
            ("strip", [chart_script.Panel("x", series, rings=((16, 50),)),
                       chart_script.Panel("y", series, rings=((32, 60), (16, 100)))], "below",
             [2, 5], 1),
            ("one of two", [chart_script.Panel("x", series), chart_script.Panel("y", series,
                                                                                rings=((16, 50),))],
             "right", [4], 1),
        ]
        for name, panels, key, blocks, entries in cases:
            with self.subTest(name):
                script = chart_script.chart_script(panels, "t", "x", "y", "d.dat", "c", "png",
                                                   svg=False, key=key)
                lines = [line for line in script.splitlines() if ring in line]
                self.assertEqual([int(re.search(r"index (\d+)", line).group(1))
                                  for line in lines if "index" in line], blocks)
                self.assertEqual(script.count(f"title '{chart_script.RING_TITLE}'"), entries)
                data = chart_script.chart_data(panels).split("\n\n\n")
                for block, panel_rings in zip(blocks, [p.rings for p in panels if p.rings]):
                    self.assertEqual(data[block].splitlines()[1:],
                                     [f"{x} {y}" for x, y in panel_rings])

    def test_sweep_rings_the_unstable_and_the_slow_state_cells(self):
        def cell(size, median, unstable=0, kept=0, mode="cyclic"):
            return {"mode": mode, "tbl_size": size, "method": "DpaHashSearch",
                    "median": median, "unstable": unstable, "disturbed_kept": kept}
        rows = [cell(16, 100), cell(32, 120, unstable=1), cell(64, 150, kept=2),
                cell(128, 0, unstable=1), cell(16, 300, unstable=1, mode="random")]
        self.assertEqual(sweep_charts.doubtful_points(rows, "cyclic"), ((32, 120), (64, 150)))
        self.assertEqual(sweep_charts.doubtful_points(rows, "random"), ((16, 300),))
        # A file without repetitions has none.
        self.assertEqual(sweep_charts.doubtful_points([{"mode": "cyclic", "tbl_size": 16,
                                                        "method": "A", "ps_per_lookup": 5}],
                                                      "cyclic"), ())


class MachineTest(unittest.TestCase):
    """Which machine and which compiler: what run.json holds of them and what the titles say."""

    needs_gnuplot = False

    X86 = ("processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 26\nmodel\t\t: 2\n"
           "model name\t: AMD EPYC\nstepping\t: 1\nmicrocode\t: 0x1000065\n"
           "cpu MHz\t\t: 2695.948\n\nprocessor\t: 1\nvendor_id\t: Other\n"
           "cpu family\t: 25\nmodel\t\t: 1\n")
    ARM = ("processor\t: 0\nBogoMIPS\t: 50.00\nCPU implementer\t: 0x41\n"
           "CPU architecture: 8\nCPU variant\t: 0x3\nCPU part\t: 0xd0c\nCPU revision\t: 1\n"
           "\nprocessor\t: 1\nCPU part\t: 0xd40\n")

    def test_cpu_from_proc_cpuinfo(self):
        none = dict.fromkeys(name for name, _, _ in machine.CPU_FIELDS)
        cases = [
            ("x86", self.X86, dict(none, cpu_vendor="AuthenticAMD", cpu_family=26,
                                   cpu_model_number=2, cpu_stepping=1, cpu_mhz=2695.948,
                                   microcode="0x1000065")),
            ("aarch64", self.ARM, dict(none, cpu_implementer=0x41, cpu_part=0xd0c,
                                       cpu_variant=3, cpu_revision=1)),
            ("empty", "", none),
            ("not numbers", "processor: 0\ncpu family: 2.5\nmodel: -1\ncpu MHz: fast\n"
             "stepping: 99999999999\nmicrocode:\nvendor_id: A\x01B\n",
             dict(none, cpu_vendor="A B")),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(machine.cpu_identity(text), want)

    def test_titles(self):
        base = {"cpu_model": "AMD EPYC", "cores": 15, "memory_bytes": 24 << 30,
                "kernel": "Linux 6"}
        x86 = dict(base, **machine.cpu_identity(self.X86))
        arm = dict(machine.cpu_identity(self.ARM), cores=4)
        cases = [(x86, "AMD EPYC (family 26, model 2), 15 cores, 24 GiB, Linux 6"),
                 (base, "AMD EPYC, 15 cores, 24 GiB, Linux 6"),  # an older run.json
                 (arm, "Arm (part 0xd0c), 4 cores"),
                 (dict(arm, cpu_model="Neoverse"), "Neoverse (part 0xd0c), 4 cores"),
                 ({}, "unknown CPU")]
        for m, want in cases:
            self.assertEqual(machine.machine_title(m), want)
        for version, want in [("g++ (Debian 12.2.0-14) 12.2.0", "g++ 12.2.0"),
                              ("c++ (Debian 12.2.0-14+deb12u1) 12.2.0", "g++ 12.2.0"),
                              ("aarch64-linux-gnu-g++-12 (Debian 12.2.0-14) 12.2.0",
                               "g++ 12.2.0"),
                              ("Debian clang version 14.0.6", "clang 14.0.6"),
                              ("icpx (R) 2024.0", "icpx (R) 2024.0"), (None, None)]:
            self.assertEqual(machine.compiler_title(version), want, version)
        record = {"date": "2026-12-24T10:00:00+00:00", "machine": x86,
                  "build": {"compiler_version": "g++ (Debian 12.2.0-14) 12.2.0"}}
        facts = sweep_charts.chart_facts(record)
        self.assertEqual(sweep_charts.chart_title("cyclic", x86, facts["date"], "complete",
                                                  facts["compiler"]).split("\n")[1],
                         "AMD EPYC (family 26, model 2), 15 cores, 24 GiB, Linux 6, "
                         "g++ 12.2.0, 2026-12-24")
        self.assertNotIn("compiler", sweep_charts.chart_facts({"build": {"compiler_version": 5}}))

    def test_readers_check_the_new_fields(self):
        good = dict(machine.cpu_identity(self.X86), cpu_model="AMD EPYC", cores=2)
        self.assertIsNone(results.machine_fault(good))
        self.assertIsNone(results.machine_fault(machine.machine_info()))  # this machine's
        cases = [("cpu_family", "26"), ("cpu_family", -1), ("cpu_model_number", True),
                 ("cpu_stepping", 2.0), ("cpu_part", 1 << 40), ("cpu_mhz", 0),
                 ("cpu_mhz", "2.6"), ("cpu_mhz", 1e9), ("cpu_mhz", 10**400), ("microcode", "0x" + "f" * 300),
                 ("cpu_vendor", "Authentic\nAMD"), ("cpu_vendor", ["AMD"])]
        for key, value in cases:
            with self.subTest(key=key, value=value):
                self.assertIn(f"machine.{key}", results.machine_fault(dict(good, **{key: value})))
        for build, fault in [({"compiler_version": "g" * 300}, "build.compiler_version"),
                             ({"compiler_version": 12}, "build.compiler_version"),
                             ("gcc", "build is")]:
            self.assertIn(fault, results.build_fault(build))
        self.assertIsNone(results.build_fault({"compiler_version": None, "flags": 5}))


@needs_gnuplot
class ChartTest(InTempDir, unittest.TestCase):
    """draw_chart, the plotting code that bench/peers_report.py shares with the sweep."""


    def test_panels_side_by_side_with_literal_titles_and_no_svg(self):
        panels = [("keys 0 .. n-1", {"tbl_a": [(256, 1500.0), (1024, 2500.0)],
                                     "tbl_b": [(256, 3000.0), (1024, 0)]}),
                  ("random keys", {"tbl_a": [(256, 1200.0), (1024, 4000.0)], "tbl_b": []})]
        stem = self.dir / "two"
        written = gnuplot.draw_chart(panels, "hit_random", "n (entries)", "ns per lookup",
                                     stem, y_unit="ps", size=(800, 400), svg=False)
        self.assertEqual(written, [str(stem) + ".png"])
        self.assertEqual((self.dir / "two.png").read_bytes()[:8], PNG_MAGIC)
        self.assertFalse((self.dir / "two.svg").exists())
        clean = [("keys 0 .. n-1", {"tbl_a": [(256, 1500.0), (1024, 2500.0)],
                                    "tbl_b": [(256, 3000.0)]}),
                 ("random keys", {"tbl_a": [(256, 1200.0), (1024, 4000.0)],
                                  "tbl_b": [(1024, 900.0)]})]
        script = chart_script.chart_script(clean, "hit_random", "n (entries)", "ns per lookup",
                                           "d.dat", "two", "png", svg=False)
        self.assertIn("set multiplot layout 1,2 title 'hit_random'", script)
        self.assertIn("set title 'keys 0 .. n-1'", script)
        self.assertIn("set title 'random keys'", script)
        # Names with underscores stay as they are, after the terminal is set.
        self.assertLess(script.index("set terminal png"),
                        script.rindex("set termoption noenhanced"))
        # The series are the blocks of the data file in order, across the panels.
        self.assertEqual(script.count("index "), 4)
        self.assertIn("index 3 using 1:2", script)
        self.assertIn('"100 ps" 100', script)
        self.assertIn('"1 ns" 1000', script)
        self.assertIn('"1K" 1024', script)

    def test_nothing_to_draw_is_an_error(self):
        with self.assertRaises(SweepError):
            gnuplot.draw_chart([("a", {"t": [(4, 0)]})], "empty", "x", "y",
                               self.dir / "empty", svg=False)
        self.assertFalse((self.dir / "empty.png").exists())


def svg_texts(path):
    """(text, x, y) of every text of a gnuplot SVG, placed by the translate() around it."""
    svg = Path(path).read_text()
    return [(re.sub(r"<[^>]+>", "", text).strip(), float(x), float(y)) for x, y, text in
            re.findall(r'<g transform="translate\(([0-9.]+),([0-9.]+)\)[^"]*"[^>]*>\s*'
                       r'<text>(.*?)</text>', svg)]


def svg_plot_box(path):
    """(left, top, right, bottom) of the border of the plot of a gnuplot SVG."""
    m = re.search(r"d='M([0-9.]+),([0-9.]+) L\1,([0-9.]+) L([0-9.]+),\3 L\4,\2 L\1,\2 Z",
                  Path(path).read_text())
    return float(m.group(1)), float(m.group(2)), float(m.group(4)), float(m.group(3))


@needs_gnuplot
class ChartLayoutTest(InTempDir, unittest.TestCase):
    """What the sweep's charts say and where: drawn by 'plot' from files made here."""

    MACHINE = {"cpu_model": "Test CPU", "cores": 4, "memory_bytes": 8 << 30,
               "kernel": "Linux 6", "caches": [{"level": 1, "type": "Data", "size_bytes": 32768},
                          {"level": 1, "type": "Instruction", "size_bytes": 32768},
                          {"level": 2, "type": "Unified", "size_bytes": 1 << 20}]}

    def plot(self, runs_per_cell, status="complete", machine=None):
        self.out.mkdir(exist_ok=True)
        rows = [f"{mode},{1 << e},{(8 if mode == 'random' else 1) << e},{m},"
                f"{(i + 1) * 1000 << (e // 2)}" for mode in ("cyclic", "random")
                for e in range(4, 17) for i, m in enumerate(("DirectSearch", "StdMapSearch"))]
        (self.out / "results.csv").write_text(HEADER + "\n" + "\n".join(rows) + "\n")
        runs = [{"mode": mode, "tbl_size": 1 << e} for mode in ("cyclic", "random")
                for e in range(4, 17) for _ in range(runs_per_cell(e))]
        (self.out / "run.json").write_text(json.dumps(
            {"status": status, "date": "2026-12-01T10:00:00+00:00",
             "machine": machine or self.MACHINE,
             "settings": {"repeat": 3}, "runs": runs, "planned_runs": 3 * 26}))
        done = run_sweep("plot", self.out)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def test_labels_titles_and_markers(self):
        self.plot(lambda e: 3)
        for mode, rows in (("cyclic", 1), ("random", 2)):
            with self.subTest(mode):
                texts = svg_texts(self.out / f"{mode}.svg")
                words = [t for t, _, _ in texts]
                self.assertIn("time per lookup (fastest of 3 runs x 5 trials)", words)
                self.assertIn("Test CPU, 4 cores, 8 GiB, Linux 6, 2026-12-01", words)
                # More than the decades are labelled.
                self.assertLessEqual({"1 ns", "2 ns", "5 ns", "10 ns", "20 ns"}, set(words))
                # The cache labels stand above the plot, where no line runs, and below the
                # title: one row for the table alone, one more with the random map for the
                # table and the map together, which fill each cache at half the table size.
                _, top, _, _ = svg_plot_box(self.out / f"{mode}.svg")
                title_y = max(y for t, _, y in texts if t.startswith("Test CPU"))
                labels = [(t, x, y) for t, x, y in texts
                          if re.fullmatch(r"L[12]d? \S+ [KM]iB", t)]
                self.assertEqual(sorted(t for t, _, _ in labels),
                                 sorted(["L1d 32 KiB", "L2 1 MiB"] * rows))
                for text, _, y in labels:
                    self.assertLess(y, top - 5, text)
                    self.assertGreater(y, title_y + 5, text)
                self.assertEqual(len({y for _, _, y in labels}), rows)
                if rows == 2:
                    xs = sorted(x for t, x, _ in labels if t == "L1d 32 KiB")
                    # 1K records for the table alone, 512 with the map: one octave apart.
                    self.assertGreater(xs[1] - xs[0], 20)
                    self.assertIn("table + map fill cache", words)
                self.assertIn("table alone fills cache", words)

    def test_texts_are_text_in_both_charts(self):
        # gnuplot's enhanced text would read @, _, ^ and braces as markup, in the PNG and
        # the SVG alike.
        model = "Dpa@GPVAL_VERSION CPU @ 2.90GHz_x^{2}"
        self.plot(lambda e: 3, machine=dict(self.MACHINE, cpu_model=model))
        for mode in ("cyclic", "random"):
            with self.subTest(mode):
                words = [t for t, _, _ in svg_texts(self.out / f"{mode}.svg")]
                self.assertIn(f"{model}, 4 cores, 8 GiB, Linux 6, 2026-12-01", words)

    def test_doubtful_cells_ringed_and_the_title_names_cpu_and_compiler(self):
        self.out.mkdir()
        spread = ("mode,tbl_size,map_size,method,ps_per_lookup,median,min,max,reps,spread,"
                  "unstable,disturbed,disturbed_kept,samples")
        rows = [f"cyclic,{1 << e},{1 << e},DirectSearch,990,1000,990,1010,3,1.020,"
                f"{int(e == 6)},0,{int(e == 8)},990 1000 1010" for e in range(4, 12)]
        rows += [f"random,{1 << e},{8 << e},DirectSearch,990,1000,990,1010,3,1.020,0,0,0,"
                 "990 1000 1010" for e in range(4, 12)]
        (self.out / "results.csv").write_text(spread + "\n" + "\n".join(rows) + "\n")
        machine = dict(self.MACHINE, cpu_model="AMD EPYC", cpu_family=26, cpu_model_number=2)
        (self.out / "run.json").write_text(json.dumps(
            {"date": "2026-12-24T10:00:00+00:00", "machine": machine,
             "build": {"compiler_version": "c++ (Debian 12.2.0-14+deb12u1) 12.2.0"}}))
        done = run_sweep("plot", self.out)
        self.assertEqual(done.returncode, 0, done.stderr)
        cyclic = [t for t, _, _ in svg_texts(self.out / "cyclic.svg")]
        self.assertIn("AMD EPYC (family 26, model 2), 4 cores, 8 GiB, Linux 6, g++ 12.2.0, "
                      "2026-12-24", cyclic)
        self.assertIn(chart_script.RING_TITLE, cyclic)
        # Two rings and the one in the key: gnuplot's open circle (point type 6, its
        # symbol gpPt5), three times after the symbols' definitions.
        drawn = (self.out / "cyclic.svg").read_text().split("</defs>")[-1]
        self.assertEqual(drawn.count("xlink:href='#gpPt5'"), 3)
        # A chart of clean cells looks as before: no ring, no entry.
        random_svg = (self.out / "random.svg").read_text()
        self.assertNotIn(chart_script.RING_TITLE, [t for t, _, _ in svg_texts(self.out /
                                                                              "random.svg")])
        self.assertNotIn("'#gpPt5'", random_svg.split("</defs>")[-1])

    def test_partial_sweep(self):
        # Interrupted in its third round: some cells have three runs, some two.
        self.plot(lambda e: 3 if e < 9 else 2, status="interrupted")
        words = [t for t, _, _ in svg_texts(self.out / "cyclic.svg")]
        self.assertIn("time per lookup (fastest of 2 to 3 runs x 5 trials)", words)
        self.assertTrue(any("interrupted sweep" in w for w in words), words)


@needs_gnuplot
class PeersReportTest(InTempDir, unittest.TestCase):
    """bench/peers_report.py draws its charts with the sweep's package."""


    def test_charts_from_json_and_again_from_csv(self):
        benchmarks = [{"name": f"{case}/{keys}/{table}/{n}", "run_type": "iteration",
                       "repetitions": 2, "per_op": (i + 1) * n ** 0.3 * 1e-9,
                       **({"bytes_per_entry": 24 + 8 * i, "heap_per_entry": 25 + 8 * i}
                          if case == "build" else {})}
                      for case in ("build", "hit_random") for keys in ("seq", "rand")
                      for i, table in enumerate(("DpaHash", "std_unordered"))
                      for n in (256, 4096, 65536) for _ in range(2)]
        results = self.dir / "peers.json"
        results.write_text(json.dumps({"context": {"date": "2026-12-01T09:00:00+00:00",
                                                   "dpa_build": "ahead"},
                                       "benchmarks": benchmarks}))
        charts_dir = self.dir / "charts"
        report = [sys.executable, str(ROOT / "bench" / "peers_report.py")]
        done = subprocess.run(report + [str(results), str(charts_dir),
                                        str(charts_dir / "r.csv")],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        about = json.loads((charts_dir / "machine.json").read_text())
        self.assertEqual((about["date"], about["repetitions"], about["dpa_build"]),
                         ("2026-12-01", 2, "ahead"))
        self.assertIn("DpaHash's build: ahead", done.stdout)
        pngs = sorted(p.name for p in charts_dir.glob("*.png"))
        self.assertEqual(pngs, ["build.png", "hit_random.png", "memory.png"])
        for png in pngs:
            (charts_dir / png).unlink()
        done = subprocess.run(report + [str(charts_dir / "r.csv"), str(charts_dir)],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(p.name for p in charts_dir.glob("*.png")), pngs)

    def test_a_run_of_one_key_set_draws_every_chart(self):
        # A filtered run holds one key set: its panels stand alone, the other key set's
        # panel has nothing to plot and is left out, and the chart still names its keys.
        for keys, keys_text in (("seq", "keys 0 .. n-1"), ("rand", "random distinct keys")):
            with self.subTest(keys=keys):
                benchmarks = [{"name": f"{case}/{keys}/{table}/{n}", "run_type": "iteration",
                               "per_op": (i + 1) * n ** 0.3 * 1e-9,
                               **({"bytes_per_entry": 24 + 8 * i} if case == "build" else {})}
                              for case in ("build", "miss_random")
                              for i, table in enumerate(("DpaHash", "boost_flat"))
                              for n in (1024, 65536)]
                results = self.dir / f"{keys}.json"
                results.write_text(json.dumps({"context": {}, "benchmarks": benchmarks}))
                charts_dir = self.dir / f"charts-{keys}"
                done = subprocess.run([sys.executable, str(ROOT / "bench" / "peers_report.py"),
                                       str(results), str(charts_dir)],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(sorted(p.name for p in charts_dir.glob("*.png")),
                                 ["build.png", "memory.png", "miss_random.png"])
                self.assertIn(f"#### build, {keys_text} (ns per insert)", done.stdout)

    def test_a_lone_panel_keeps_its_subtitle(self):
        script = chart_script.chart_script([("keys 0 .. n-1", {"DpaHash": [(1024, 5.0)]})],
                                           "Building", "n", "time", "chart.dat", "chart", "pngcairo",
                                           svg=False)
        self.assertNotIn("multiplot", script)
        self.assertIn("""set title 'Building'."\\n".'keys 0 .. n-1'""", script.splitlines())


class PeersReportTitleTest(unittest.TestCase):
    """The build chart says how DpaHash was built, since asking ahead is not how the peers are
    built; the lookup charts say how DpaHash looked up."""
    needs_gnuplot = False

    def test_each_chart_names_what_it_shows_of_dpahash(self):
        sys.path.insert(0, str(ROOT / "bench"))
        try:
            import peers_report
        finally:
            sys.path.remove(str(ROOT / "bench"))
        about = {"date": "2027-01-04", "dpa_lookup": "call"}
        cases = [({"dpa_build": "ahead"}, True, "DpaHash built asking ahead"),
                 ({"dpa_build": "single"}, True, "DpaHash built key by key"),
                 ({"dpa_build": "ahead"}, False, "DpaHash as a call"),
                 ({}, False, "DpaHash as a call")]
        for extra, build, said in cases:
            with self.subTest(extra=extra, build=build):
                title = peers_report.subtitle_of(dict(about, **extra), True, build)
                self.assertIn(said, title)
                self.assertEqual("built" in title, build)
        self.assertNotIn("built", peers_report.subtitle_of(about, True, True))


class RunPeersHelpTest(InTempDir, unittest.TestCase):
    """bench/run-peers --help prints its usage and configures and builds nothing."""
    needs_gnuplot = False

    def test_help_before_anything_is_built(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                build = self.dir / f"build{flag}"
                # The help comes first, whatever follows it; the bad policy after it would
                # end a run-peers that read on with status 2 before it configured anything.
                done = subprocess.run(["bash", str(ROOT / "bench" / "run-peers"), "--dpa-both",
                                       flag, "--pages", "neither"],
                                      env=dict(os.environ, BUILD_DIR=str(build)),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith("Builds peers_bench"), done.stdout)
                self.assertIn("usage: bench/run-peers [--help]", done.stdout)
                self.assertIn("Exit status:", done.stdout)
                self.assertNotIn("set -euo", done.stdout)
                self.assertFalse(build.exists())


class CompareTest(InTempDir, unittest.TestCase):
    needs_gnuplot = False

    def write(self, name, rows, header="mode,tbl_size,map_size,method,ps_per_lookup"):
        path = self.dir / name
        path.write_text(header + "\n" + "".join(row + "\n" for row in rows))
        return path

    def test_cells_in_both_files_largest_change_first(self):
        a = self.write("a.csv", ["cyclic,16,16,DirectSearch,1000",
                                 "cyclic,16,16,StdMapSearch,5000",
                                 "cyclic,32,32,DirectSearch,1100",
                                 "random,16,128,DpaHashSearch,3000",
                                 "random,16,128,StdLowerBound,4000"])
        b = self.write("b.csv", ["random,16,128,StdLowerBound,4000",
                                 "random,16,128,DpaHashSearch,4500",
                                 "cyclic,16,16,StdMapSearch,2500",
                                 "cyclic,16,16,DirectSearch,1100",
                                 "random,64,512,StdMapSearch,9000"])
        done = run_sweep("compare", a, b)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [line.split() for line in done.stdout.splitlines()
                if re.match(r"(cyclic|random)\s", line)]
        # Halving is a larger change than +50 %, which is larger than +10 %.
        self.assertEqual(rows, [
            ["cyclic", "16", "StdMapSearch", "5000", "2500", "0.500"],
            ["random", "16", "DpaHashSearch", "3000", "4500", "1.500"],
            ["cyclic", "16", "DirectSearch", "1000", "1100", "1.100"],
            ["random", "16", "StdLowerBound", "4000", "4000", "1.000"],
        ])

    def test_repetitions_are_tested_and_the_bounds_can_be_set(self):
        header = ("mode,tbl_size,map_size,method,ps_per_lookup,median,min,max,reps,spread,"
                  "unstable,disturbed,disturbed_kept,samples")
        a = self.write("a.csv", ["cyclic,16,16,DirectSearch,1000,1002,1000,1004,5,1.004,0,0,0,"
                                 "1000 1001 1002 1003 1004"], header)
        # Every run 7 % slower: beyond doubt, and beyond +-2 %, not beyond +-10 %.
        b = self.write("b.csv", ["cyclic,16,16,DirectSearch,1070,1072,1070,1074,5,1.004,0,0,0,"
                                 "1070 1071 1072 1073 1074"], header)
        cases = [([], "slower", "0 faster, 1 slower, 0 same", ""),
                 (["--min-change", "1.10"], "same", "0 faster, 0 slower, 1 same",
                  "interval inside +-10.0%"),
                 # At 99.5 % 5 runs a side give no interval, and p = 0.008 is no call.
                 (["--min-change", "1.05", "--alpha", "0.005"], "undecided",
                  "0 faster, 0 slower, 0 same (within +-5.0%), 1 undecided",
                  "5 runs a side: an interval at 99.5% needs 6")]
        for options, verdict, summary, why in cases:
            with self.subTest(options=options):
                done = run_sweep("compare", a, b, *options)
                self.assertEqual(done.returncode, 0, done.stderr)
                row = [line for line in done.stdout.splitlines() if line.startswith("cyclic")]
                self.assertEqual(row[0].split()[3:8], ["1002", "1072", "1.070", "0.008",
                                                       verdict])
                self.assertIn(why, row[0])
                self.assertIn(summary, done.stdout)
        done = run_sweep("compare", a, b, "--alpha", "2")
        self.assertEqual(done.returncode, 2, done.stderr)

    def test_unreadable_inputs(self):
        good = self.write("good.csv", ["cyclic,16,16,DirectSearch,1000"])
        cases = [
            ("missing file", self.dir / "none.csv", ["none.csv"]),
            ("missing column", self.write("cols.csv", ["cyclic,16,16,DirectSearch"],
                                          header="mode,tbl_size,map_size,method"),
             ["ps_per_lookup"]),
            ("not a number", self.write("nan.csv", ["cyclic,16,16,DirectSearch,fast"]),
             ["nan.csv:2"]),
            ("nothing in common", self.write("other.csv", ["random,16,128,DirectSearch,9"]),
             ["in common"]),
        ]
        for name, other, texts in cases:
            with self.subTest(name):
                done = run_sweep("compare", good, other)
                self.assertEqual(done.returncode, 1)
                for text in texts:
                    self.assertIn(text, done.stderr)


class PartialSweepTest(InTempDir, unittest.TestCase):
    """A sweep that ends early leaves what it measured, marked as such; --resume goes on."""

    needs_gnuplot = False

    def test_crash_mid_sweep_then_resume(self):
        # The fake crashes once, on its first run at 32 records.
        flag = self.dir / "crashed"
        body = (f"import os, signal\nif size == 32 and not os.path.exists({str(flag)!r}):\n"
                f"    open({str(flag)!r}, 'w').close(); os.kill(os.getpid(), signal.SIGSEGV)\n"
                + GOOD_BODY)
        fake = write_fake(self.dir, "seekbench", body)
        sweep = ["--bin", fake, "--sizes", "16,32,64", "--modes", "cyclic", "--repeat", "1",
                 "--no-sentinel", "--out", self.out, "--no-charts"]
        done = run_sweep(*sweep)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("killed by signal 11", done.stderr)
        self.assertIn("1 of 3 runs done", done.stderr)
        record = json.loads((self.out / "run.json").read_text())
        self.assertEqual(record["status"], "failed")
        self.assertEqual(record["planned_runs"], 3)
        self.assertEqual([r["tbl_size"] for r in record["runs"]], [16])
        self.assertEqual({int(r["tbl_size"]) for r in read_rows(self.out / "results.csv")},
                         {16})
        # No temporary file is left behind by the writes.
        self.assertEqual(sorted(p.name for p in self.out.iterdir()),
                         ["results.csv", "run.json"])
        compared = run_sweep("compare", self.out / "results.csv", self.out / "results.csv")
        self.assertEqual(compared.returncode, 0, compared.stderr)
        self.assertIn("marks the sweep of", compared.stderr)
        self.assertIn("failed", compared.stderr)

        done = run_sweep(*sweep, "--resume")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("2 runs in", done.stderr)
        self.assertIn("1 kept from the earlier sweep", done.stderr)
        self.assertEqual(fake_calls(fake), ["-f 12 -t 16", "-f 12 -t 32", "-f 12 -t 32",
                                            "-f 12 -t 64"])
        record = json.loads((self.out / "run.json").read_text())
        self.assertEqual(record["status"], "complete")
        self.assertEqual([r["tbl_size"] for r in record["runs"]], [16, 32, 64])
        rows = read_rows(self.out / "results.csv")
        self.assertEqual(len(rows), 3 * len(FAKE_MEASURED))

        # A resume with more rounds makes only the new ones; one with another seed is
        # refused, and leaves the files as they were.
        done = run_sweep(*sweep, "--resume", "--repeat", "2")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(fake_calls(fake)), 7)
        before = (self.out / "run.json").read_bytes()
        for extra, text in ((["--seed", "5"], "its seed was 0"),
                            (["--slow-limit", "16"], "its slow_limit was 8192")):
            with self.subTest(extra):
                done = run_sweep(*sweep, "--resume", *extra)
                self.assertIn(text, one_error_line(self, done))
                self.assertEqual((self.out / "run.json").read_bytes(), before)
        other = write_fake(self.dir, "other", GOOD_BODY + "\n# another binary")
        done = run_sweep("--bin", other, *sweep[2:], "--resume")
        self.assertIn("another seekbench binary", one_error_line(self, done))
        self.assertEqual(len(fake_calls(fake)), 7)

    def test_resume_needs_a_record_it_can_read(self):
        fake = write_fake(self.dir, "seekbench", GOOD_BODY)
        self.out.mkdir()
        cases = [("no record", None, "nothing to resume"),
                 ("not JSON", "{", "not a record of a sweep"),
                 ("runs not a list", {"seekbench": {"sha256": None}}, "another seekbench")]
        for name, content, text in cases:
            with self.subTest(name):
                if content is not None:
                    (self.out / "run.json").write_text(
                        content if isinstance(content, str) else json.dumps(content))
                done = run_sweep("--bin", fake, "--sizes", "16", "--out", self.out,
                                 "--no-charts", "--resume")
                self.assertIn(text, one_error_line(self, done))
        self.assertEqual(fake_calls(fake), [])

    def test_older_sweep_in_the_directory_is_replaced_before_the_first_run(self):
        self.out.mkdir()
        shutil.copy(ROOT / "docs" / "sweep" / "results.csv", self.out)
        (self.out / "run.json").write_text('{"status": "complete"}')
        (self.out / "cyclic.png").write_bytes(PNG_MAGIC)
        fake = write_fake(self.dir, "seekbench", "sys.exit(3)")
        done = run_sweep("--bin", fake, "--sizes", "16", "--modes", "cyclic", "--out",
                         self.out, "--no-charts")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(read_rows(self.out / "results.csv"), [])
        self.assertEqual(json.loads((self.out / "run.json").read_text())["status"], "failed")
        self.assertFalse((self.out / "cyclic.png").exists())


class SignalTest(InTempDir, unittest.TestCase):
    """Ctrl-C, SIGTERM and SIGHUP end the sweep and its seekbench, and leave files marked
    interrupted; SIGKILL, which the sweep cannot catch, still ends seekbench."""

    needs_gnuplot = False

    def setUp(self):
        super().setUp()
        self.pidfile = self.dir / "child.pid"
        # At 32 records the fake says who it is and waits for a long time.
        body = (f"import os, time\nif size == 32:\n    open({str(self.pidfile)!r}, 'w')"
                ".write(str(os.getpid()))\n    time.sleep(300)\n" + GOOD_BODY)
        self.fake = write_fake(self.dir, "seekbench", body)

    def start(self):
        """A sweep as a shell would start it, SIGINT at its default whatever this test
        process does with it; returns it and the pid of its waiting seekbench."""
        self.out.mkdir(exist_ok=True)
        (self.out / "random.svg").write_text("<svg/>")  # an earlier sweep's chart
        sweep = subprocess.Popen(
            [sys.executable, str(SWEEP), "--bin", str(self.fake), "--sizes", "16,32",
             "--modes", "random", "--repeat", "1", "--out", str(self.out)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        deadline = time.monotonic() + 60
        while not (self.pidfile.exists() and self.pidfile.read_text()):
            if time.monotonic() > deadline or sweep.poll() is not None:
                sweep.kill()
                self.fail(f"the fake never started: {sweep.communicate()}")
            time.sleep(0.05)
        return sweep, int(self.pidfile.read_text())

    def test_signals(self):
        cases = [(signal.SIGINT, 130, "sweep: interrupted"),
                 (signal.SIGTERM, 143, "sweep: ended by SIGTERM"),
                 (signal.SIGHUP, 129, "sweep: ended by SIGHUP")]
        for signum, status, text in cases:
            with self.subTest(signal.Signals(signum).name):
                self.pidfile.unlink(missing_ok=True)
                sweep, child = self.start()
                sweep.send_signal(signum)
                _, stderr = sweep.communicate(timeout=60)
                self.assertEqual(sweep.returncode, status, stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertIn(text, stderr)
                self.assertIn("1 of 2 runs done", stderr)
                self.assertIn("--resume", stderr)
                assert_gone(self, child, "seekbench")
                record = json.loads((self.out / "run.json").read_text())
                self.assertEqual(record["status"], "interrupted")
                self.assertEqual([r["tbl_size"] for r in record["runs"]], [16])
                self.assertEqual({r["tbl_size"] for r in read_rows(self.out / "results.csv")},
                                 {"16"})
                self.assertEqual(sorted(p.name for p in self.out.iterdir()),
                                 ["results.csv", "run.json"])

    def test_sigkill_of_the_sweep_ends_its_seekbench(self):
        sweep, child = self.start()
        sweep.kill()
        sweep.communicate(timeout=60)
        assert_gone(self, child, "seekbench")
        self.assertEqual(json.loads((self.out / "run.json").read_text())["status"], "running")


class OutputFilesTest(InTempDir, unittest.TestCase):
    """Files the sweep cannot write are found before the first run; it writes only inside
    its directory, replacing links to files rather than writing through them."""

    needs_gnuplot = False

    def setUp(self):
        super().setUp()
        self.fake = write_fake(self.dir, "seekbench", GOOD_BODY)

    def sweep(self):
        return run_sweep("--bin", self.fake, "--sizes", "16", "--modes", "cyclic", "--out",
                         self.out, "--no-charts")

    def test_unwritable(self):
        cases = [("--out is a file", lambda: self.out.write_text("x"), "cannot create"),
                 ("results.csv is a directory", lambda: (self.out / "results.csv").mkdir(
                     parents=True), "results.csv: Is a directory")]
        for name, make, text in cases:
            with self.subTest(name):
                shutil.rmtree(self.out, ignore_errors=True)
                self.out.unlink(missing_ok=True)
                make()
                self.assertIn(text, one_error_line(self, self.sweep()))
        self.assertEqual(fake_calls(self.fake), [])

    def test_links_are_replaced_not_followed(self):
        # A link to a file elsewhere, and one that leads nowhere (a link to a device or a
        # FIFO is written through: sweep_robust_test's DeviceFilesTest).
        outside = self.dir / "outside.csv"
        outside.write_text("mine\n")
        self.out.mkdir()
        (self.out / "results.csv").symlink_to(outside)
        (self.out / "run.json").symlink_to(self.dir / "nowhere")
        done = self.sweep()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(outside.read_text(), "mine\n")
        self.assertFalse((self.dir / "nowhere").exists())
        for name in ("results.csv", "run.json"):
            self.assertFalse((self.out / name).is_symlink(), name)
        self.assertEqual(len(read_rows(self.out / "results.csv")),
                         len(FAKE_MEASURED))


class HostileFilesTest(InTempDir, unittest.TestCase):
    """Files from elsewhere that are not what they should be: one line of error each."""

    needs_gnuplot = False
    GOOD_ROW = "cyclic,16,16,DirectSearch,812"

    def setUp(self):
        super().setUp()
        self.good = self.dir / "good.csv"
        self.good.write_text(f"{HEADER}\n{self.GOOD_ROW}\n")

    def test_results_files(self):
        long_name = "A" * 140000
        cases = [
            # name, bytes of the file, text of the message
            ("not UTF-8", f"{HEADER}\ncyclic,16,16,Direct".encode() + b"\xff,5\n",
             "byte 63 is not UTF-8"),
            ("binary", b"\x7fELF\x02\x01\x01\x00" + bytes(range(256)), "not UTF-8"),
            ("NUL bytes", f"{HEADER}\n{self.GOOD_ROW}\x00\n".encode(), "NUL"),
            ("field over the csv limit", f"{HEADER}\ncyclic,16,16,{long_name},5\n".encode(),
             "x.csv:2: not a results row: field larger than field limit"),
            ("negative figure", f"{HEADER}\ncyclic,16,16,DirectSearch,-5\n".encode(),
             "ps_per_lookup '-5' is not a whole number"),
            ("tbl_size 0", f"{HEADER}\ncyclic,0,16,DirectSearch,5\n".encode(),
             "tbl_size '0'"),
            ("tbl_size negative", f"{HEADER}\ncyclic,-16,16,DirectSearch,5\n".encode(),
             "tbl_size '-16'"),
            ("tbl_size 2^2000", f"{HEADER}\ncyclic,{2**2000},16,DirectSearch,5\n".encode(),
             "tbl_size '1148130695"),
            ("mode a path", f"{HEADER}\n../../escape,16,16,DirectSearch,5\n".encode(),
             "mode '../../escape' is not one of cyclic, random"),
            ("method with a newline", f'{HEADER}\ncyclic,16,16,"a\nb",5\n'.encode(),
             "method 'a\\nb'"),
            ("a cell twice", f"{HEADER}\n{self.GOOD_ROW}\n{self.GOOD_ROW}\n".encode(),
             "x.csv:3: cyclic 16 DirectSearch appears a second time"),
            ("a field too many", f"{HEADER}\n{self.GOOD_ROW},9\n".encode(),
             "one field per column"),
            ("a column missing", b"mode,tbl_size,map_size,method\ncyclic,16,16,D\n",
             "no column ps_per_lookup"),
        ]
        path = self.dir / "x.csv"
        for name, data, text in cases:
            with self.subTest(name):
                path.write_bytes(data)
                self.assertIn(text, one_error_line(self, run_sweep("compare", self.good, path)))
                plot_dir = self.dir / "plot"
                plot_dir.mkdir(exist_ok=True)
                shutil.copy(path, plot_dir / "results.csv")
                self.assertIn(text.replace("x.csv", "results.csv"),
                              one_error_line(self, run_sweep("plot", plot_dir)))
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()),
                         ["good.csv", "plot", "x.csv"])

    def test_byte_order_mark_and_line_ends(self):
        path = self.dir / "bom.csv"
        path.write_bytes(b"\xef\xbb\xbf" + f"{HEADER}\r\n{self.GOOD_ROW}\r\n".encode())
        done = run_sweep("compare", self.good, path)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("1 cells in both", done.stdout)

    def test_run_json(self):
        cases = [
            ("machine a text", '{"machine": "x"}', "machine is 'x', not an object"),
            ("machine null", '{"machine": null}', "machine is None, not an object"),
            ("cache without a size", '{"machine": {"caches": [{"level": 1, "type": "Data"}]}}',
             "machine.caches[0] has no size_bytes"),
            ("caches a text", '{"machine": {"caches": "32K"}}', "machine.caches is '32K'"),
            ("cores a text", '{"machine": {"cores": "2"}}', "machine.cores is '2'"),
            ("huge memory", '{"machine": {"memory_bytes": %d}}' % 2**2000, "memory_bytes"),
            ("not UTF-8", b'{"machine": {"cpu_model": "\xff"}}', "byte 27 is not UTF-8"),
            ("not an object", "[1, 2]", "it holds [1, 2], not an object"),
            ("nested too deep", "[" * 100000 + "]" * 100000, "not a record of a sweep"),
            ("unknown status", '{"status": "done"}', "status 'done' is not one of"),
        ]
        directory = self.dir / "d"
        directory.mkdir()
        shutil.copy(self.good, directory / "results.csv")
        for name, content, text in cases:
            with self.subTest(name):
                data = content if isinstance(content, bytes) else content.encode()
                (directory / "run.json").write_bytes(data)
                self.assertIn(text, one_error_line(self, run_sweep("plot", directory)))

    def test_output_of_the_binary_that_is_not_utf8(self):
        for name, script in (("stdout", 'printf "\\377\\376 x\\n"'),
                             ("stderr", 'printf "\\377\\376 x\\n" >&2; exit 3')):
            with self.subTest(name):
                path = self.dir / name
                path.write_text(f"#!/bin/sh\n{script}\n")
                path.chmod(0o755)
                done = subprocess.run([sys.executable, str(SWEEP), "--bin", str(path),
                                       "--sizes", "4", "--out", str(self.dir / "o")],
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 1)
                stderr = done.stderr.decode("utf-8")
                self.assertNotIn("Traceback", stderr)
                self.assertIn("sweep: error: ", stderr)
                self.assertIn("\ufffd\ufffd x", stderr)

    def test_output_that_cannot_be_written(self):
        args = [sys.executable, str(SWEEP), "compare", str(self.good), str(self.good)]
        # The reader has gone before anything is written: quietly ends, 128 + SIGPIPE.
        compare = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        compare.stdout.close()
        _, stderr = compare.communicate(timeout=60)
        self.assertEqual((compare.returncode, stderr), (141, b""))
        if os.path.exists("/dev/full"):
            with open("/dev/full", "w") as full:
                done = subprocess.run(args, stdout=full, stderr=subprocess.PIPE, text=True,
                                      timeout=60)
            self.assertIn("cannot write the output: No space left on device",
                          one_error_line(self, done))


def load_tests(loader, tests, pattern):
    """The test classes of this run: those that need gnuplot with --charts, the others
    without."""
    return support.chosen_tests(loader, globals(), "needs_gnuplot", CHARTS)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bin", type=Path)
    parser.add_argument("--charts", action="store_true")
    options, rest = parser.parse_known_args()
    support.use_binary(options.bin)
    CHARTS = options.charts
    if CHARTS and not shutil.which("gnuplot"):
        print("SKIPPED: needs gnuplot (apt-get install gnuplot-nox)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest)
