#!/usr/bin/env python3
"""Tests of tools/sweep against an unlucky user and a hostile one: two sweeps into one
directory, full and read-only disks, resumes of files that changed under it, children that
print without end or never end, texts without bounds, a closed standard output, the tool
installed elsewhere. Each sweep runs a fake seekbench (and, where needed, a fake gnuplot or
valgrind) written to a temporary directory; nothing here needs the real binary.

  python3 tests/sweep_robust_test.py [unittest options]
"""

import json
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest
from unittest import mock

from sweep_support import (FAKE_CATALOGUE, FAKE_CELLS, FAKE_CELLS_NOSLOW, GOOD_BODY, HEADER,
                           ROOT, STEADY_BODY, SWEEP, InTempDir, assert_gone,
                           failed_with, fake_calls, one_error_line, read_rows, run_sweep,
                           write_fake, write_script)
from seeksweep import pinning, plan, results, runner, seekbench  # noqa: E402
from seeksweep.commands import cachegrind  # noqa: E402
from seeksweep.messages import SweepError  # noqa: E402
from seeksweep.settings import SharedSettings  # noqa: E402

MACHINE = {"cpu_model": "Test CPU", "cores": 2, "memory_bytes": 1 << 33, "kernel": "Linux 6",
           "caches": [{"level": 1, "type": "Data", "size_bytes": 32768}]}


def waiting_body(pidfile, at_size, then=GOOD_BODY, grandchild=None):
    """A fake's body that, at one table size, writes its pid and waits; with grandchild
    (a file), it first starts a process in a session of its own that writes its pid there
    and waits too."""
    start = ""
    if grandchild is not None:
        code = (f"import os, time; open({str(grandchild)!r}, 'w').write(str(os.getpid())); "
                "time.sleep(300)")
        start = ("    import subprocess\n"
                 f"    subprocess.Popen([sys.executable, '-c', {code!r}], "
                 "start_new_session=True)\n")
    return (f"import os, time\nif size == {at_size}:\n{start}"
            f"    open({str(pidfile)!r}, 'w').write(str(os.getpid()))\n"
            "    time.sleep(300)\n" + then)


def wait_for_file(test, path, process=None, seconds=60):
    deadline = time.monotonic() + seconds
    while not (path.exists() and path.read_text()):
        if time.monotonic() > deadline or (process is not None and process.poll() is not None):
            if process is not None:
                process.kill()
                test.fail(f"{path} never written: {process.communicate()}")
            test.fail(f"{path} never written")
        time.sleep(0.05)
    return int(path.read_text())


def memory_capped():
    """Run in a child: at most 2 GiB of address space, so that a sweep that reads without
    bounds fails instead of taking the machine's memory."""
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))


def sweep_argv(*args):
    return [sys.executable, str(SWEEP), *map(str, args)]


class RecordLengthTest(InTempDir, unittest.TestCase):
    """What an A/B sweep writes into run.json, however long it goes on, its own readers (and
    so --resume) read back."""

    RUN = {"mode": "random", "tbl_size": 131072, "map_size": 1048576, "round": 3,
           "command": "taskset --cpu-list 11 /home/someone/builds/seekbench-tests/out/ab/"
                      ".binaries/a.239/seekbench -f 29 -s 0 -r 1 -t 131072",
           "seconds": 2.832, "cpu_share": 1.0,
           "cells": [575, 0, 0, 0, 173668, 4567, 124592, 93922, 0, 117378, 0, 4025],
           "cpu": 11, "voluntary_switches": 2, "involuntary_switches": 6, "migrations": 1,
           "steal_seconds": 0.0, "started": 1799067731.37, "side": "a", "position": 2,
           "visit": 1, "pair": 2, "warmup": False, "sentinel_before": 3070,
           "sentinel_after": 3062, "disturbed": False, "disturbed_by": []}

    def record(self, runs):
        return {"tool": "tools/sweep ab", "status": "running", "settings": {"sizes": [4, 5]},
                "machine": {"cpu_model": "some CPU"}, "commands": [r["command"] for r in runs],
                "runs": runs}

    def test_a_record_of_thousands_of_runs_is_read_back(self):
        # 20,000 runs: a few minutes of small tables. An indented record took some 870 bytes
        # a run and passed the reader's limit near 19,300 of them.
        runs = [dict(self.RUN, round=n, started=self.RUN["started"] + n) for n in range(20000)]
        path = self.dir / "run.json"
        path.write_bytes(results.format_record(self.record(runs)))
        self.assertEqual(results.read_record(path)["runs"], runs)

    def test_no_visit_takes_the_record_past_what_its_readers_take(self):
        # The visits of 18 runs go on while the record has room, the files written now and
        # then: the record at the end, the longest the sweep writes, is read back.
        limit = 1 << 20
        with mock.patch.object(results, "MAX_RECORD_BYTES", limit):
            runs = []
            written, written_runs = len(results.format_record(self.record(runs))), 0
            visits = 0
            while results.record_has_room(written, written_runs, len(runs), 18):
                runs += [dict(self.RUN, round=len(runs) + n, command=self.RUN["command"]
                              + " " * (visits % 40)) for n in range(18)]
                visits += 1
                if visits % 25 == 0:
                    written = len(results.format_record(self.record(runs)))
                    written_runs = len(runs)
            data = results.format_record(self.record(runs))
            self.assertLessEqual(len(data), limit)
            self.assertGreater(len(data), limit // 2)  # the room is not thrown away
            path = self.dir / "run.json"
            path.write_bytes(data)
            self.assertEqual(len(results.read_record(path)["runs"]), len(runs))
            path.write_bytes(data + b" " * (limit + 1 - len(data)))
            with self.assertRaisesRegex(SweepError, "larger than"):
                results.read_record(path)

    def test_a_name_that_is_not_utf8_is_written_as_text(self):
        record = self.record([dict(self.RUN, command="taskset /tmp/b\udcff/seekbench")])
        record["seekbench"] = {"path": "/tmp/b\udcff"}
        path = self.dir / "run.json"
        path.write_bytes(results.format_record(record))
        self.assertEqual(results.read_record(path)["seekbench"]["path"], "/tmp/b?")


class ConcurrentSweepTest(InTempDir, unittest.TestCase):
    """Two sweeps into one directory: the second refuses and names the first."""

    def test_second_sweep_into_one_directory_is_refused(self):
        pidfile = self.dir / "child.pid"
        fake = write_fake(self.dir, "seekbench", waiting_body(pidfile, 32))
        first = subprocess.Popen(sweep_argv("--bin", fake, "--sizes", "16,32", "--modes",
                                            "cyclic", "--repeat", "1", "--no-sentinel",
                                            "--out", self.out, "--no-charts"),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for_file(self, pidfile, first)
            calls = len(fake_calls(fake))
            for command in (["--sizes", "16", "--modes", "cyclic", "--no-charts"],
                            ["--sizes", "16", "--modes", "cyclic", "--no-charts", "--resume"]):
                with self.subTest(command):
                    second = run_sweep("--bin", fake, "--out", self.out, *command)
                    line = one_error_line(self, second)
                    self.assertIn(f"pid {first.pid}", line)
                    self.assertIn(str(self.out), line)
            self.assertEqual(len(fake_calls(fake)), calls)
            record = json.loads((self.out / "run.json").read_text())
            self.assertEqual((record["status"], [r["tbl_size"] for r in record["runs"]]),
                             ("running", [16]))
        finally:
            first.send_signal(signal.SIGTERM)
            first.communicate(timeout=60)
        record = json.loads((self.out / "run.json").read_text())
        self.assertEqual((record["status"], [r["tbl_size"] for r in record["runs"]]),
                         ("interrupted", [16]))
        # Once the first has gone, the directory is free again.
        done = run_sweep("--bin", write_fake(self.dir, "other", GOOD_BODY), "--sizes", "16",
                         "--modes", "cyclic", "--repeat", "1", "--out", self.out,
                         "--no-charts")
        self.assertEqual(done.returncode, 0, done.stderr)


# A gnuplot that takes every script, draws what CASE says into chart.png and chart.svg,
# and exits 0, as gnuplot does when the disk fills under it.
FAKE_GNUPLOT = """#!{python}
import os, struct, sys, zlib
if sys.argv[1:2] == ["-e"]:
    sys.exit(0)
def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
png = (b"\\x89PNG\\r\\n\\x1a\\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(b"\\0\\0")) + chunk(b"IEND", b""))
svg = b'<?xml version="1.0"?>\\n<svg xmlns="http://www.w3.org/2000/svg">\\n</svg>\\n'
case = os.environ["FAKE_GNUPLOT_CASE"]
if case == "cut png":
    png, svg = png[:8] + bytes(8192), b""
elif case == "cut svg":
    svg = svg[:40]
open("chart.png", "wb").write(png)
open("chart.svg", "wb").write(svg)
"""


class ChartFilesTest(InTempDir, unittest.TestCase):
    """What gnuplot leaves is checked before it replaces a chart: gnuplot says nothing when
    the disk is full."""

    def test_charts_cut_short_are_refused(self):
        tools = self.dir / "tools"
        tools.mkdir()
        write_script(tools, "gnuplot", FAKE_GNUPLOT.format(python=sys.executable))
        self.out.mkdir()
        (self.out / "results.csv").write_text(
            f"{HEADER}\ncyclic,16,16,DirectSearch,812\ncyclic,32,32,DirectSearch,900\n")
        (self.out / "run.json").write_text(json.dumps({"status": "complete",
                                                       "machine": MACHINE}))
        cases = [("cut png", "cyclic.png"), ("cut svg", "cyclic.svg")]
        for case, named in cases:
            with self.subTest(case):
                env = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ['PATH']}",
                           FAKE_GNUPLOT_CASE=case)
                line = one_error_line(self, run_sweep("plot", self.out, env=env))
                self.assertIn(str(self.out / named), line)
                self.assertEqual(sorted(p.name for p in self.out.iterdir()),
                                 ["results.csv", "run.json"])
        env = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ['PATH']}",
                   FAKE_GNUPLOT_CASE="whole")
        done = run_sweep("plot", self.out, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(p.name for p in self.out.iterdir()),
                         ["cyclic.png", "cyclic.svg", "results.csv", "run.json"])


class ResumeTest(InTempDir, unittest.TestCase):
    """--resume keeps what the earlier sweep measured, and refuses a run.json it cannot
    trust, field by field."""

    def sweep(self, *extra, fake=None):
        return run_sweep("--bin", fake or self.fake, "--out", self.out, "--no-charts", *extra)

    def setUp(self):
        super().setUp()
        self.fake = write_fake(self.dir, "seekbench", GOOD_BODY)

    def test_resume_with_a_smaller_plan_keeps_every_earlier_run(self):
        done = self.sweep("--sizes", "16,32", "--repeat", "3", "--no-sentinel")
        self.assertEqual(done.returncode, 0, done.stderr)
        before = {(r["mode"], r["tbl_size"], r["method"]): r
                  for r in read_rows(self.out / "results.csv")}
        cases = [["--sizes", "16"], ["--modes", "cyclic"], ["--repeat", "2"],
                 ["--sizes", "16", "--modes", "random", "--repeat", "1"]]
        for smaller in cases:
            with self.subTest(smaller):
                done = self.sweep("--sizes", "16,32", "--repeat", "3", "--no-sentinel",
                                  *smaller, "--resume")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("12 kept from the earlier sweep", done.stderr)
                self.assertRegex(done.stderr, r"[0-9]+ of them outside this plan")
                record = json.loads((self.out / "run.json").read_text())
                self.assertEqual(len(record["runs"]), 12)
                self.assertEqual(record["status"], "complete")
                after = {(r["mode"], r["tbl_size"], r["method"]): r
                         for r in read_rows(self.out / "results.csv")}
                self.assertEqual(after, before)
        self.assertEqual(len(fake_calls(self.fake)), 12)

    def test_resume_of_a_sweep_that_was_settling(self):
        # Size 3 never settles (its calls give 3, 1, 2, 3 ... times its figure); size 100
        # always agrees. The fake crashes once, in the second settling round.
        flag = self.dir / "crashed"
        body = (f"import os, signal\nif size == 3 and calls == 4 and not os.path.exists("
                f"{str(flag)!r}):\n    open({str(flag)!r}, 'w').close(); "
                "os.kill(os.getpid(), signal.SIGSEGV)\n"
                + GOOD_BODY.replace("(3, 1, 2)[calls % 3]",
                                    "(3, 1, 2)[calls % 3] if size == 3 else 1"))
        fake = write_fake(self.dir, "settle", body)
        sweep = ["--sizes", "3,100", "--modes", "cyclic", "--repeat", "3", "--settle", "2",
                 "--no-sentinel"]
        done = self.sweep(*sweep, fake=fake)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("killed by signal 11", done.stderr)
        record = json.loads((self.out / "run.json").read_text())
        self.assertEqual([(r["tbl_size"], r["round"]) for r in record["runs"]],
                         [(3, 1), (100, 1), (3, 2), (100, 2), (3, 3), (100, 3), (3, 4)])
        done = self.sweep(*sweep, "--resume", fake=fake)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Only the run that crashed is made again: the first settling round is kept.
        self.assertEqual(fake_calls(fake), ["-f 12 -t 3", "-f 12 -t 100"] * 3
                         + ["-f 12 -t 3"] * 3)
        record = json.loads((self.out / "run.json").read_text())
        self.assertEqual(sorted(r["round"] for r in record["runs"] if r["tbl_size"] == 3),
                         [1, 2, 3, 4, 5])
        # A resume of the finished sweep runs nothing again.
        done = self.sweep(*sweep, "--resume", fake=fake)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(len(fake_calls(fake)), 9)

    def test_fields_of_the_wrong_type_are_refused(self):
        done = self.sweep("--sizes", "16", "--modes", "cyclic", "--repeat", "2")
        self.assertEqual(done.returncode, 0, done.stderr)
        good = json.loads((self.out / "run.json").read_text())
        calls = len(fake_calls(self.fake))

        def run_field(n, key, value):
            def change(record):
                record["runs"][n][key] = value
            return change

        def field(key, value):
            def change(record):
                record[key] = value
            return change

        def setting(key, value):
            def change(record):
                record["settings"][key] = value
            return change

        def duplicate(record):
            twin = json.loads(json.dumps(record["runs"][0]))
            twin["cells"] = [100 * c for c in twin["cells"]]
            record["runs"].append(twin)

        cases = [
            # name, change to run.json, text of the refusal
            ("sentinel_before a text", run_field(1, "sentinel_before", "x"), "sentinel_before"),
            ("sentinel_after a list", run_field(0, "sentinel_after", [1]), "sentinel_after"),
            ("cpu_share a text", run_field(1, "cpu_share", "x"), "cpu_share"),
            ("cpu_share above 1", run_field(1, "cpu_share", 7), "cpu_share"),
            ("seekbench a text", field("seekbench", "x"), "seekbench"),
            ("seekbench.sha256 a number", field("seekbench", {"sha256": 5}), "seekbench"),
            ("seekbench without its sha256", field("seekbench", {}), "seekbench {}"),
            ("seekbench of the two sides of an A/B sweep",
             field("seekbench", {"a": {"sha256": "0"}, "b": {"sha256": "1"}}), "seekbench"),
            ("settings a list", field("settings", []), "settings"),
            ("seed a text", setting("seed", "0"), "seed"),
            ("runs a dict", field("runs", {}), "runs"),
            ("seconds a text", run_field(0, "seconds", "1"), "seconds"),
            ("seconds negative", run_field(0, "seconds", -1), "seconds"),
            ("round a fraction", run_field(0, "round", 1.5), "round"),
            ("map_size wrong", run_field(0, "map_size", 17), "map_size"),
            ("command a number", run_field(0, "command", 5), "command"),
            ("cells a text", run_field(0, "cells", "1 2"), "cells"),
            ("a cell beyond 64 bits", run_field(0, "cells", [10 ** 23] * FAKE_CELLS_NOSLOW),
             "cells"),
            ("catalogue a text", field("catalogue", "x"), "catalogue"),
            ("a run twice", duplicate, "cyclic 16 round 1"),
        ]
        for name, change, text in cases:
            with self.subTest(name):
                record = json.loads(json.dumps(good))
                change(record)
                data = json.dumps(record, indent=2).encode()
                (self.out / "run.json").write_bytes(data)
                line = one_error_line(self, self.sweep("--sizes", "16", "--modes", "cyclic",
                                                       "--repeat", "2", "--resume"))
                self.assertIn("cannot resume", line)
                self.assertIn(text, line)
                self.assertEqual((self.out / "run.json").read_bytes(), data)
        self.assertEqual(len(fake_calls(self.fake)), calls)

    def test_an_ab_sweep_and_its_sides_are_resumed_by_ab(self):
        done = self.sweep("--sizes", "16", "--modes", "cyclic", "--repeat", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        good = json.loads((self.out / "run.json").read_text())
        calls = len(fake_calls(self.fake))
        for where, tool in [(".", "tools/sweep ab"), ("a", "tools/sweep ab, side a"),
                            ("b", "tools/sweep ab, side b")]:
            with self.subTest(tool):
                directory = self.out / where
                directory.mkdir(exist_ok=True)
                data = json.dumps({**good, "tool": tool}).encode()
                (directory / "run.json").write_bytes(data)
                line = one_error_line(self, run_sweep(
                    "--bin", self.fake, "--out", directory, "--no-charts", "--sizes", "16",
                    "--modes", "cyclic", "--repeat", "1", "--resume"))
                self.assertIn(f"resume the A/B sweep with tools/sweep ab --resume --out "
                              f"{self.out}", line)
                self.assertEqual((directory / "run.json").read_bytes(), data)
        self.assertEqual(len(fake_calls(self.fake)), calls)


class ChildOutputTest(InTempDir, unittest.TestCase):
    """What a child prints, and what the files hold, is read up to a bound; a run that
    never ends is ended, with every process it started."""

    def test_children_that_print_without_end(self):
        cases = [
            ("standard output without end",
             "while True:\n    sys.stdout.write('1 ' * 32768)", "standard output"),
            ("standard error without end",
             "while True:\n    sys.stderr.write('x' * 65536)", "standard error"),
            ("a row of 16 MB", "print('1' * (16 << 20))", "standard output"),
        ]
        for name, body, stream in cases:
            with self.subTest(name):
                fake = write_fake(self.dir, name.replace(" ", "_"),
                                  f"if size == 32:\n    {body.replace(chr(10), chr(10) + '    ')}\n"
                                  + GOOD_BODY)
                done = run_sweep("--bin", fake, "--sizes", "16,32", "--modes", "cyclic",
                                 "--repeat", "1", "--no-sentinel", "--out", self.out,
                                 "--no-charts", preexec_fn=memory_capped)
                line = failed_with(self, done)
                self.assertIn(f"more than 4 MiB on its {stream}", line)
                self.assertIn("1 of 2 runs done", done.stderr)
                record = json.loads((self.out / "run.json").read_text())
                self.assertEqual((record["status"], len(record["runs"])), ("failed", 1))

    def test_input_files_without_end(self):
        good = self.dir / "good.csv"
        good.write_text(f"{HEADER}\ncyclic,16,16,DirectSearch,812\n")
        plot_dir = self.dir / "plot"
        plot_dir.mkdir()
        shutil.copy(good, plot_dir / "results.csv")
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        big = self.dir / "big.csv"
        with open(big, "wb") as f:
            f.write(f"{HEADER}\n".encode())
            f.truncate(3 << 30)  # 3 GB, sparse
        fake = write_fake(self.dir, "seekbench", GOOD_BODY)
        resume_dir = self.dir / "resume"
        resume_dir.mkdir()
        cases = [
            # name, the file, its link, command, text of the refusal
            ("run.json from /dev/zero", "/dev/zero", resume_dir / "run.json",
             ["--bin", fake, "--sizes", "16", "--out", resume_dir, "--resume", "--no-charts"],
             "not a regular file"),
            ("run.json a FIFO", fifo, resume_dir / "run.json",
             ["--bin", fake, "--sizes", "16", "--out", resume_dir, "--resume", "--no-charts"],
             "not a regular file"),
            ("results.csv from /dev/zero", "/dev/zero", self.dir / "zero.csv",
             ["compare", good, self.dir / "zero.csv"], "not a regular file"),
            ("results.csv of 3 GB", big, self.dir / "big-link.csv",
             ["compare", self.dir / "big-link.csv", good], "larger than"),
            ("plot of a run.json from /dev/zero", "/dev/zero", plot_dir / "run.json",
             ["plot", plot_dir], "not a regular file"),
        ]
        for name, target, link, command, text in cases:
            with self.subTest(name):
                link.unlink(missing_ok=True)
                link.symlink_to(target)
                done = run_sweep(*command, preexec_fn=memory_capped, timeout=30)
                self.assertIn(text, one_error_line(self, done))
                link.unlink()
        self.assertEqual(fake_calls(fake), [])

    def test_rows_and_labels_the_readers_would_refuse(self):
        n = FAKE_CELLS
        rows = [
            # name, fake body, text of the error
            ("a cell of 5000 digits", f"print(' '.join(['9' * 5000] + ['0'] * {n - 1}))",
             "cell"),
            ("a cell beyond 64 bits", f"print(' '.join([str(10 ** 23)] + ['0'] * {n - 1}))",
             "cell"),
        ]
        for name, body, text in rows:
            with self.subTest(name):
                fake = write_fake(self.dir, name.replace(" ", "_"), body)
                done = run_sweep("--bin", fake, "--sizes", "16", "--modes", "cyclic",
                                 "--repeat", "1", "--no-sentinel", "--out", self.out,
                                 "--no-charts")
                self.assertIn(text, failed_with(self, done))
                self.assertEqual(read_rows(self.out / "results.csv"), [])
        labels = [
            # name, label, taken
            ("an escape sequence", "Dpa\x1b[2JSearch", False),
            ("150 characters", "S" * 150, False),
            ("100 characters", "S" * 100, True),
            ("a comma and a quote", 'Odd,"Search"', True),
        ]
        for name, label, taken in labels:
            with self.subTest(name):
                catalogue = [(label if i == 0 else entry[0],) + tuple(entry[1:])
                             for i, entry in enumerate(FAKE_CATALOGUE)]
                fake = write_fake(self.dir, "label", STEADY_BODY, catalogue=catalogue)
                out = self.dir / ("out-" + name.replace(" ", "_"))
                done = run_sweep("--bin", fake, "--sizes", "16", "--modes", "cyclic",
                                 "--repeat", "1", "--out", out, "--no-charts")
                if not taken:
                    self.assertIn("label", one_error_line(self, done))
                    self.assertFalse(out.exists())
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                # What the sweep wrote, its own readers take.
                rows = results.read_csv(out / "results.csv")
                self.assertEqual(rows[0]["method"], label)
                compared = run_sweep("compare", out / "results.csv", out / "results.csv")
                self.assertEqual(compared.returncode, 0, compared.stderr)
                again = run_sweep("--bin", fake, "--sizes", "16", "--modes", "cyclic",
                                  "--repeat", "1", "--out", out, "--no-charts", "--resume")
                self.assertEqual(again.returncode, 0, again.stderr)

    def test_a_run_that_never_ends_is_ended_with_what_it_started(self):
        pidfile, grandchild = self.dir / "child.pid", self.dir / "grandchild.pid"
        fake = write_fake(self.dir, "seekbench", waiting_body(pidfile, 32,
                                                              grandchild=grandchild))
        done = run_sweep("--bin", fake, "--sizes", "16,32", "--modes", "cyclic", "--repeat",
                         "1", "--no-sentinel", "--run-timeout", "3", "--out", self.out,
                         "--no-charts", timeout=60)
        self.assertIn("did not end within 3 s", failed_with(self, done))
        assert_gone(self, int(pidfile.read_text()), "seekbench")
        assert_gone(self, int(grandchild.read_text()), "the process seekbench started")
        record = json.loads((self.out / "run.json").read_text())
        self.assertEqual((record["status"], len(record["runs"])), ("failed", 1))

    def test_ctrl_c_ends_a_process_the_run_started_in_a_session_of_its_own(self):
        pidfile, grandchild = self.dir / "child.pid", self.dir / "grandchild.pid"
        fake = write_fake(self.dir, "seekbench", waiting_body(pidfile, 32,
                                                              grandchild=grandchild))
        sweep = subprocess.Popen(
            sweep_argv("--bin", fake, "--sizes", "16,32", "--modes", "cyclic", "--repeat", "1",
                       "--out", self.out, "--no-charts"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        wait_for_file(self, pidfile, sweep)
        wait_for_file(self, grandchild, sweep)
        sweep.send_signal(signal.SIGINT)
        _, stderr = sweep.communicate(timeout=60)
        self.assertEqual(sweep.returncode, 130, stderr)
        assert_gone(self, int(pidfile.read_text()), "seekbench")
        assert_gone(self, int(grandchild.read_text()), "the process seekbench started")

    def test_kill_9_of_the_tool_ends_everything_its_run_started(self):
        waiting, grandchild = self.dir / "waiting.pid", self.dir / "grandchild.pid"
        fake = write_fake(self.dir, "seekbench", waiting_body(waiting, 32))
        sleep = self.dir / "sleep.pid"
        cases = [
            # name, the binary the sweep runs, the file where the process that must not
            # outlive the tool writes its pid
            ("a shell script that starts sleep",
             write_script(self.dir, "sleeper", "#!/bin/sh\n"
                          f'case " $* " in *" -t 32 "*) sleep 777 & echo $! > {sleep}; wait;; '
                          f'esac\nexec {fake} "$@"\n'), sleep),
            ("an interpreter that runs seekbench as its child",
             write_script(self.dir, "wrapper", f"#!{sys.executable}\nimport subprocess, sys\n"
                          f"sys.exit(subprocess.call([{str(fake)!r}] + sys.argv[1:]))\n"),
             waiting),
            ("a process it started in a session of its own",
             write_fake(self.dir, "starter", waiting_body(self.dir / "starter.pid", 32,
                                                          grandchild=grandchild)), grandchild),
        ]
        for name, binary, pidfile in cases:
            with self.subTest(name):
                sweep = subprocess.Popen(
                    sweep_argv("--bin", binary, "--sizes", "16,32", "--modes", "cyclic",
                               "--repeat", "1", "--no-sentinel", "--out", self.out / binary.name,
                               "--no-charts"),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                pid = wait_for_file(self, pidfile, sweep)
                sweep.kill()
                sweep.communicate(timeout=60)
                assert_gone(self, pid, name)


def supervisors_of(sweep):
    """The pids of the processes that run the supervisor of the sweep whose pid is sweep."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")[:-1]
            except OSError:
                continue
            if any(b"seeksweep.supervisor" in a for a in argv) and str(sweep).encode() in argv:
                found.append(int(entry))
    return found


class SupervisorTest(InTempDir, unittest.TestCase):
    """The one supervisor that starts every child of a sweep: killed while a run goes on or
    between runs, the signals its children start with, and its end with the sweep's."""

    def test_a_supervisor_killed_during_a_run_fails_the_sweep_and_ends_the_run(self):
        cases = [
            # name, the command and its options, the runs its record keeps (None: any)
            ("sweep", ["--repeat", "1"], 1),
            ("ab", ["ab", "--minutes", "1"], None),
        ]
        for name, args, kept in cases:
            with self.subTest(name):
                pidfile, grandchild = self.dir / f"{name}.pid", self.dir / f"{name}-child.pid"
                fake = write_fake(self.dir, f"seekbench-{name}",
                                  waiting_body(pidfile, 32, grandchild=grandchild))
                binary = ["--a", fake, "--b", fake] if name == "ab" else ["--bin", fake]
                out = self.dir / f"out-{name}"
                sweep = subprocess.Popen(
                    sweep_argv(*args, *binary, "--sizes", "16,32", "--modes", "cyclic",
                               "--no-sentinel", "--out", out, "--no-charts"),
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                run = wait_for_file(self, pidfile, sweep)
                below = wait_for_file(self, grandchild, sweep)
                supervisors = supervisors_of(sweep.pid)
                self.assertEqual(len(supervisors), 1)
                os.kill(supervisors[0], signal.SIGKILL)
                _, stderr = sweep.communicate(timeout=60)
                done = subprocess.CompletedProcess(sweep.args, sweep.returncode, "", stderr)
                self.assertIn("the supervisor of the sweep's children was killed by signal 9",
                              failed_with(self, done))
                assert_gone(self, run, "seekbench")
                assert_gone(self, below, "the process seekbench started")
                record = json.loads((out / "run.json").read_text())
                self.assertEqual(record["status"], "failed")
                if kept is not None:
                    self.assertEqual(len(record["runs"]), kept)

    def test_a_run_that_fails_or_hangs_in_a_visit_ends_the_visit_with_nothing_left(self):
        # ab makes a visit's runs as one series, each run started as the one before ends:
        # its fifth run fails or never ends, the sixth (started as the fifth ended, if it
        # was) waits. The tool fails saying why, ends both, and keeps the two pairs made.
        cases = [
            # name, what the fifth run does, options, the error said
            ("fails", "    print('broken', file=sys.stderr)\n    sys.exit(3)\n", [],
             "failed with exit status 3"),
            ("hangs", "    import time\n    time.sleep(300)\n", ["--run-timeout", "3"],
             "did not end within 3 s"),
        ]
        for name, fifth, options, said in cases:
            with self.subTest(name):
                log = self.dir / f"{name}.log"
                pids = self.dir / f"{name}.pids"
                body = ("import os, time\n"
                        f"with open({str(pids)!r}, 'a') as f:\n"
                        "    f.write(f'{os.getpid()}\\n')\n"
                        f"runs = sum(1 for _ in open({str(log)!r}))\n"
                        f"if runs == 5:\n{fifth}"
                        "if runs == 6:\n    time.sleep(300)\n" + STEADY_BODY)
                fake = write_fake(self.dir, f"seekbench-{name}", body)
                # The fake logs each call to FAKE.log; this test counts them in log.
                fake.write_text(fake.read_text().replace(str(fake) + ".log", str(log)))
                out = self.dir / f"out-{name}"
                done = run_sweep("ab", "--a", fake, "--b", fake, "--sizes", "16", "--modes",
                                 "cyclic", "--no-sentinel", "--minutes", "1", "--out", out,
                                 "--no-charts", *options, timeout=120)
                self.assertIn(said, failed_with(self, done))
                for pid in pids.read_text().split():
                    assert_gone(self, int(pid), "a run of the visit")
                record = json.loads((out / "run.json").read_text())
                self.assertEqual(record["status"], "failed")
                self.assertEqual(sorted((r["pair"], r["side"]) for r in record["runs"]),
                                 [(n, side) for n in range(2) for side in "ab"])

    def test_a_series_cut_short_leaves_nothing_running_and_nothing_to_come(self):
        # The first of two runs in a series outlives its time limit: when run_series has
        # raised, it is gone, the second never starts, not even after the next child's end.
        pids, script = self.dir / "pids", self.dir / "series.py"
        script.write_text(
            "import os, subprocess, sys, time\n"
            f"sys.path.insert(0, {str(ROOT / 'tools')!r})\n"
            "from seeksweep import children\n"
            f"run = children.Planned(['sh', '-c', 'echo $$ >> {pids}; exec sleep 300'])\n"
            "try:\n"
            "    for done in children.run_series([[run], [run]], timeout=1):\n"
            "        print('ended')\n"
            "except subprocess.TimeoutExpired:\n"
            "    print('timeout')\n"
            f"for pid in open({str(pids)!r}).read().split():\n"
            "    try:\n"
            "        os.kill(int(pid), 0)\n"
            "        print('alive')\n"
            "    except ProcessLookupError:\n"
            "        pass\n"
            "print(children.run_child(['echo', 'next'])[1], end='')\n"
            "time.sleep(0.5)\n"
            f"print(len(open({str(pids)!r}).read().split()))\n")
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual((done.returncode, done.stdout), (0, "timeout\nnext\n1\n"), done.stderr)

    def test_runs_that_may_share_the_tools_cpu_are_made_one_by_one(self):
        # Chained, the tool works on a run while the next one runs: only where no run may
        # share its CPU. Either way every run is made, with its own binary.
        fake = write_fake(self.dir, "seekbench", STEADY_BODY)
        other = write_fake(self.dir, "other", STEADY_BODY)
        catalogue = [seekbench.Method(label, measured, slow)
                     for label, measured, slow in FAKE_CATALOGUE]
        shared = SharedSettings(sizes=(16,), modes=("cyclic",), use_sentinel=False)
        entry = plan.plan_entry("cyclic", 16, 8192, 1, 1)
        for shares, chained in ((True, False), (False, True)):
            with self.subTest(shares=shares):
                one = runner.Runner(fake, catalogue, shared, pinning.Prefix((), ()))
                groups = [[(one, entry, fake)], [(one, entry, other)], [(one, entry, None)]]
                with mock.patch.object(runner, "shares_cpu", return_value=shares), \
                        mock.patch.object(seekbench, "run_series",
                                          wraps=seekbench.run_series) as series:
                    made = [runs for runs in runner.run_in_turn(groups)]
                self.assertEqual(series.called, chained)
                self.assertEqual([r["command"].split()[0] for runs in made for r in runs],
                                 [str(fake), str(other), str(fake)])
                self.assertTrue(all(r["cells"] for runs in made for r in runs))

    def test_a_supervisor_that_died_between_runs_is_replaced(self):
        script = self.dir / "twice.py"
        script.write_text(
            "import os, signal, sys\n"
            f"sys.path.insert(0, {str(ROOT / 'tools')!r})\n"
            "from seeksweep import children, supervisor_link\n"
            "print(children.run_child(['echo', 'one'])[1], end='')\n"
            "first = supervisor_link._SUPERVISOR.pid\n"
            "os.kill(first, signal.SIGKILL)\n"
            "os.waitid(os.P_PID, first, os.WEXITED | os.WNOWAIT)\n"
            "print(children.run_child(['echo', 'two'])[1], end='')\n"
            "print(supervisor_link._SUPERVISOR.pid != first)\n")
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual((done.returncode, done.stdout), (0, "one\ntwo\nTrue\n"), done.stderr)

    def test_children_start_with_every_signal_at_its_default_and_none_blocked(self):
        # The tool started with signals ignored (nohup, a shell's background job) and one
        # blocked: what its children start with is their own, whatever the tool's.
        def ignoring():
            for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGUSR1, signal.SIGQUIT):
                signal.signal(signum, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR2])

        fake = write_fake(self.dir, "seekbench", GOOD_BODY)
        status = self.dir / "status"
        script = write_script(self.dir, "reporting", "#!/bin/sh\n"
                              f"grep -E '^Sig(Ign|Blk):' /proc/self/status >> {status}\n"
                              f'exec {fake} "$@"\n')
        sweep = subprocess.Popen(
            sweep_argv("--bin", script, "--sizes", "16", "--modes", "cyclic", "--repeat", "1",
                       "--no-sentinel", "--out", self.out, "--no-charts"),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=ignoring)
        _, stderr = sweep.communicate(timeout=60)
        self.assertEqual(sweep.returncode, 0, stderr)
        lines = status.read_text().splitlines()
        self.assertTrue(lines)
        for line in lines:
            name, mask = line.split()
            self.assertEqual(int(mask, 16), 0, f"{name} {mask}")
        # The supervisor ends with the sweep.
        self.assertEqual(supervisors_of(sweep.pid), [])


# A valgrind that says where it is and waits; with FAKE_VALGRIND_LOG it only logs its call.
FAKE_VALGRIND = """#!/bin/sh
if [ -n "$FAKE_VALGRIND_LOG" ]; then echo "$@" >> "$FAKE_VALGRIND_LOG"; exit 1; fi
echo $$ > "$FAKE_VALGRIND_PID"
exec sleep 300
"""


class CachegrindFilesTest(InTempDir, unittest.TestCase):
    """The counting command writes its files as the sweep does and starts valgrind as the
    sweep starts seekbench."""

    def setUp(self):
        super().setUp()
        self.tools = self.dir / "tools"
        self.tools.mkdir()
        write_script(self.tools, "valgrind", FAKE_VALGRIND)
        self.fake = write_fake(self.dir, "seekbench", GOOD_BODY)

    def env(self, **extra):
        return dict(os.environ, PATH=f"{self.tools}{os.pathsep}{os.environ['PATH']}", **extra)

    def test_csv_replaces_a_link_rather_than_writing_through_it(self):
        outside = self.dir / "outside.csv"
        outside.write_text("mine\n")
        link = self.dir / "cachegrind.csv"
        link.symlink_to(outside)
        row = {"mode": "cyclic", "tbl_size": 16, "map_size": 16, "method": "DirectSearch",
               **{figure[0]: 1.0 for figure in cachegrind.FIGURES}}
        cachegrind.write_csv(link, [row])
        self.assertEqual(outside.read_text(), "mine\n")
        self.assertFalse(link.is_symlink())
        self.assertIn("cyclic,16,16,DirectSearch,1.000", link.read_text())

    def test_valgrind_ends_with_the_tool_killed(self):
        pidfile = self.dir / "valgrind.pid"
        tool = subprocess.Popen(sweep_argv("cachegrind", "--bin", self.fake, "--sizes", "16",
                                           "--modes", "cyclic", "--out", self.out),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env(FAKE_VALGRIND_PID=str(pidfile)))
        valgrind = wait_for_file(self, pidfile, tool)
        tool.kill()
        tool.communicate(timeout=60)
        assert_gone(self, valgrind, "valgrind")


def read_only(test, directory, argv, contents=None):
    """Runs argv with directory a read-only file system holding a copy of contents (a
    directory), in a mount namespace of its own; skips the test where there is none."""
    user = [] if os.geteuid() == 0 else ["--user", "--map-root-user"]
    probe = subprocess.run(["unshare", *user, "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        test.skipTest("needs unshare and a mount namespace")
    directory.mkdir(exist_ok=True)
    script = ('mount -t tmpfs none "$0" && { [ -z "$1" ] || cp -a "$1"/. "$0"/; } && '
              'mount -o remount,ro "$0" && shift && exec "$@"')
    return subprocess.run(["unshare", *user, "--mount", "sh", "-c", script, str(directory),
                           str(contents or ""), *map(str, argv)],
                          capture_output=True, text=True, timeout=120)


def node(path):
    """What stands at path, to tell it from a file put in its place: its inode and type,
    and for a link where it leads."""
    info = os.lstat(path)
    return (info.st_ino, stat.S_IFMT(info.st_mode),
            os.readlink(path) if os.path.islink(path) else None)


def reading(fifo):
    """A reader of fifo that waits for no writer: what a writer puts in stays in the pipe
    until read_all."""
    return os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)


def read_all(fd):
    try:
        return os.read(fd, 1 << 20).decode()
    finally:
        os.close(fd)


class DeviceFilesTest(InTempDir, unittest.TestCase):
    """A character device or a FIFO where the tool writes a file, or a link to one, is
    written through, or refused in one line, and is still there as it was afterwards:
    never replaced by a file of the tool's. Devices are made with mknod in the test's
    directory, or reached by links: no test writes at a node of /dev by its own name."""

    def setUp(self):
        super().setUp()
        self.fake = write_fake(self.dir, "seekbench", STEADY_BODY)
        self.root = os.geteuid() == 0

    def test_spread_csv(self):
        cases = [
            # name, make it at path (returns a reader, if any), root only, error or None,
            # whether the tool's standard output is a file (else a pipe)
            ("a link to /dev/null", lambda p: p.symlink_to("/dev/null"), False, None, False),
            ("a link to /dev/full", lambda p: p.symlink_to("/dev/full"), False,
             "No space left on device", False),
            ("a FIFO with a reader", lambda p: (os.mkfifo(p), reading(p))[1], False, None,
             False),
            ("a FIFO that nothing reads", os.mkfifo, False, "a FIFO that nothing reads",
             False),
            ("a link to the tool's standard output, a pipe",
             lambda p: p.symlink_to("/proc/self/fd/1"), False, None, False),
            ("a link to the tool's standard output, a file",
             lambda p: p.symlink_to("/proc/self/fd/1"), False, "descriptor of a regular file",
             True),
            ("a null device made with mknod",
             lambda p: os.mknod(p, stat.S_IFCHR | 0o666, os.makedev(1, 3)), True, None, False),
            ("a full device made with mknod",
             lambda p: os.mknod(p, stat.S_IFCHR | 0o666, os.makedev(1, 7)), True,
             "No space left on device", False),
            ("a block device made with mknod",
             lambda p: os.mknod(p, stat.S_IFBLK | 0o600, os.makedev(7, 0)), True,
             "it is a block device", False),
        ]
        for name, make, root_only, error, to_file in cases:
            with self.subTest(name):
                if root_only and not self.root:
                    self.skipTest("mknod needs root")
                path = self.dir / "".join(c if c.isalnum() else "_" for c in name)
                reader = make(path)
                before = node(path)
                with open(self.dir / "stdout.txt", "w") as stdout:
                    done = subprocess.run(
                        sweep_argv("spread", "--runs", "1", "--layouts", "on", "--bin",
                                   self.fake, "--csv", path, "--", "-t", "16", "-f", "12"),
                        stdout=stdout if to_file else subprocess.PIPE, stderr=subprocess.PIPE,
                        text=True, timeout=120)
                self.assertEqual(node(path), before)
                if error:
                    self.assertIn(error, failed_with(self, done))
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                if reader is not None:
                    self.assertTrue(read_all(reader).startswith("round,layout,pad,method"))
                if "standard output" in name:
                    self.assertTrue(done.stdout.startswith("round,layout,pad,method"))

    def test_sweep_files_and_charts(self):
        self.out.mkdir()
        for name in ("results.csv", "cyclic.png", "random.svg"):
            (self.out / name).symlink_to("/dev/null")
        before = {name: node(self.out / name) for name in ("results.csv", "cyclic.png",
                                                           "random.svg")}
        done = run_sweep("--bin", self.fake, "--sizes", "16", "--modes", "cyclic",
                         "--repeat", "1", "--out", self.out, "--no-charts")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual({name: node(self.out / name) for name in before}, before)
        self.assertEqual(len(json.loads((self.out / "run.json").read_text())["runs"]), 1)
        # The charts through a link to /dev/null and a FIFO.
        tools = self.dir / "tools"
        tools.mkdir()
        write_script(tools, "gnuplot", FAKE_GNUPLOT.format(python=sys.executable))
        plot = self.dir / "plot"
        plot.mkdir()
        (plot / "results.csv").write_text(f"{HEADER}\ncyclic,16,16,DirectSearch,812\n")
        (plot / "run.json").write_text(json.dumps({"status": "complete", "machine": MACHINE}))
        (plot / "cyclic.png").symlink_to("/dev/null")
        reader = reading((os.mkfifo(plot / "cyclic.svg"), plot / "cyclic.svg")[1])
        before = {name: node(plot / name) for name in ("cyclic.png", "cyclic.svg")}
        env = dict(os.environ, PATH=f"{tools}{os.pathsep}{os.environ['PATH']}",
                   FAKE_GNUPLOT_CASE="whole")
        done = run_sweep("plot", plot, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual({name: node(plot / name) for name in before}, before)
        self.assertIn("</svg>", read_all(reader))


class ReadOnlyTest(InTempDir, unittest.TestCase):
    """A directory that cannot be written is found before the work, and named."""

    def test_sweep_and_cachegrind_into_a_read_only_directory(self):
        fake = write_fake(self.dir, "seekbench", GOOD_BODY)
        tools = self.dir / "tools"
        tools.mkdir()
        write_script(tools, "valgrind", FAKE_VALGRIND)
        earlier = self.dir / "earlier"
        earlier.mkdir()
        for name in ("results.csv", "run.json", "cyclic.png"):
            (earlier / name).write_text("x")
        log = self.dir / "valgrind.log"
        cases = [
            ("empty", None,
             sweep_argv("--bin", fake, "--sizes", "16", "--out", self.out, "--no-charts")),
            ("an earlier sweep", earlier,
             sweep_argv("--bin", fake, "--sizes", "16", "--out", self.out, "--no-charts")),
            ("cachegrind", None,
             ["env", f"PATH={tools}{os.pathsep}{os.environ['PATH']}",
              f"FAKE_VALGRIND_LOG={log}",
              *sweep_argv("cachegrind", "--bin", fake, "--sizes", "16", "--out", self.out)]),
        ]
        for name, contents, argv in cases:
            with self.subTest(name):
                line = one_error_line(self, read_only(self, self.out, argv, contents))
                self.assertIn(f"cannot write in {self.out}", line)
                self.assertIn("Read-only file system", line)
        self.assertEqual(fake_calls(fake), [])
        self.assertFalse(log.exists(), "valgrind ran before the directory was checked")


class FileOrderTest(InTempDir, unittest.TestCase):
    """A full disk between the writes of results.csv and run.json leaves them in step."""

    def test_files_stay_consistent_when_the_disk_fills(self):
        fake = write_fake(self.dir, "seekbench", STEADY_BODY)
        sizes = ",".join(str(s) for s in range(1, 41))
        sweep = ["--bin", fake, "--sizes", sizes, "--modes", "cyclic", "--repeat", "1",
                 "--no-sentinel", "--no-charts"]
        # A limit on the size of the files the sweep writes that run.json, the larger of the
        # two all along, reaches half-way through the sweep.
        full = run_sweep(*sweep, "--out", self.dir / "full")
        self.assertEqual(full.returncode, 0, full.stderr)
        limit = (self.dir / "full" / "run.json").stat().st_size // 2

        def file_size_capped():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        done = run_sweep(*sweep, "--out", self.out, preexec_fn=file_size_capped)
        line = failed_with(self, done)
        self.assertIn("run.json: File too large", line)
        runs_done = json.loads((self.out / "run.json").read_text())["runs"]
        self.assertGreater(len(runs_done), 0)
        self.assertEqual({int(r["tbl_size"]) for r in read_rows(self.out / "results.csv")},
                         {r["tbl_size"] for r in runs_done})


class ClosedOutputTest(InTempDir, unittest.TestCase):
    """Every command refuses to start with its standard output closed, in one line."""

    def test_standard_output_closed(self):
        good = self.dir / "good.csv"
        good.write_text(f"{HEADER}\ncyclic,16,16,DirectSearch,812\n")
        fake = write_fake(self.dir, "seekbench", GOOD_BODY)
        cases = [["--help"], ["compare", good, good], ["plot", self.dir],
                 ["cachegrind", "--help"], ["spread", "--help"],
                 ["--bin", fake, "--sizes", "16", "--out", self.out, "--no-charts"]]
        for args in cases:
            with self.subTest(args):
                done = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh",
                                       *sweep_argv(*args)],
                                      capture_output=True, text=True, timeout=60)
                self.assertIn("standard output is closed", one_error_line(self, done))
        self.assertEqual(fake_calls(fake), [])


class InstalledToolTest(InTempDir, unittest.TestCase):
    """The tool as cmake --install lays it out: the package under libexec, a link in bin."""

    def install(self, with_seekbench):
        tools = self.dir / "libexec" / "seekbench"
        shutil.copytree(ROOT / "tools", tools, ignore=shutil.ignore_patterns("__pycache__"))
        bindir = self.dir / "bin"
        bindir.mkdir()
        (bindir / "seekbench-sweep").symlink_to(os.path.relpath(tools / "sweep", bindir))
        if with_seekbench:
            shutil.copy(write_fake(self.dir, "fake", GOOD_BODY), bindir / "seekbench")
        return bindir

    def run_installed(self, bindir, *args):
        # PATH without the install's bin/: the tool finds its seekbench beside itself.
        env = dict(os.environ, PATH="/usr/bin:/bin")
        return subprocess.run([str(bindir / "seekbench-sweep"), *map(str, args)],
                              capture_output=True, text=True, env=env, timeout=120)

    def test_installed_tool_runs_the_seekbench_beside_it(self):
        bindir = self.install(with_seekbench=True)
        done = self.run_installed(bindir, "--sizes", "16", "--modes", "cyclic", "--repeat",
                                  "1", "--out", self.out, "--no-charts")
        self.assertEqual(done.returncode, 0, done.stderr)
        record = json.loads((self.out / "run.json").read_text())
        self.assertEqual(record["seekbench"]["path"], str((bindir / "seekbench").resolve()))
        helped = self.run_installed(bindir, "--help")
        self.assertEqual(helped.returncode, 0, helped.stderr)
        self.assertTrue(helped.stdout.startswith("usage: seekbench-sweep "), helped.stdout)
        self.assertIn(str(bindir / "seekbench"), " ".join(helped.stdout.split()))
        for source_tree in ("tools/sweep", "build/seekbench", "source tree"):
            self.assertNotIn(source_tree, helped.stdout)

    def test_installed_tool_without_seekbench_says_what_is_missing(self):
        bindir = self.install(with_seekbench=False)
        line = one_error_line(self, self.run_installed(bindir, "--sizes", "16", "--out",
                                                       self.out))
        self.assertIn(str(bindir / "seekbench"), line)
        self.assertIn("--bin", line)
        self.assertNotIn("cmake -S", line)
        self.assertNotIn("libexec", line)


class TextBoundsTest(InTempDir, unittest.TestCase):
    """Texts of run.json are bounded as the method's label is."""

    def test_long_texts_of_the_machine_are_refused(self):
        (self.dir / "results.csv").write_text(f"{HEADER}\ncyclic,16,16,DirectSearch,812\n")
        cases = [("cpu_model", {"cpu_model": "x" * 5_000_000}),
                 ("kernel", {"kernel": "Linux " * 100}),
                 ("machine.caches[0].type", {"caches": [{"level": 1, "type": "D" * 300,
                                                          "size_bytes": 32768}]})]
        for name, machine in cases:
            with self.subTest(name):
                path = self.dir / "run.json"
                path.write_text(json.dumps({"machine": dict(MACHINE, **machine)}))
                with self.assertRaises(SweepError) as caught:
                    results.read_record(path)
                self.assertIn(name, str(caught.exception))
                self.assertIn("characters", str(caught.exception))
                self.assertIn(name, one_error_line(self, run_sweep("plot", self.dir)))


# A retitling of the terminal, then the screen cleared.
ESCAPES = "\x1b]0;owned\x07\x1b[2J"


class TerminalEscapesTest(InTempDir, unittest.TestCase):
    """What a child printed, a file held or a path is named is shown with the characters a
    terminal takes as commands escaped: in every message, and in compare's output."""

    def assert_escaped(self, text):
        self.assertNotIn("\x1b", text)
        self.assertNotIn("\x07", text)
        self.assertIn(repr(ESCAPES)[1:-1], text)

    def test_escapes_from_children_files_and_paths(self):
        fakes = [
            # name, the fake's body
            ("a row of seekbench", f"print({ESCAPES!r})"),
            ("the error of a failed run", f"sys.stderr.write({ESCAPES!r})\nsys.exit(1)"),
        ]
        for name, body in fakes:
            with self.subTest(name):
                fake = write_fake(self.dir, name.replace(" ", "_"), body)
                done = run_sweep("--bin", fake, "--sizes", "16", "--modes", "cyclic",
                                 "--repeat", "1", "--no-sentinel", "--out", self.out,
                                 "--no-charts")
                failed_with(self, done)
                self.assert_escaped(done.stderr)
        good = self.dir / "good.csv"
        good.write_text(f"{HEADER}\ncyclic,16,16,DirectSearch,812\n")
        with self.subTest("a file that is not there"):
            done = run_sweep("compare", good, self.dir / f"missing{ESCAPES}.csv")
            self.assert_escaped(one_error_line(self, done))
        with self.subTest("a method's label in a file"):
            bad = self.dir / "bad.csv"
            bad.write_text(f"{HEADER}\ncyclic,16,16,Direct{ESCAPES},812\n")
            self.assertNotIn("\x1b", one_error_line(self, run_sweep("compare", good, bad)))
        with self.subTest("the paths compare names"):
            named = self.dir / f"B{ESCAPES}.csv"
            shutil.copy(good, named)
            done = run_sweep("compare", good, named)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assert_escaped(done.stdout)


if __name__ == "__main__":
    unittest.main()
