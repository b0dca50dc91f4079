#!/usr/bin/python3
"""bench/insert-counts: its reading of cachegrind's files and its difference of two runs, on
fixed texts; with --bin, the real program under valgrind (skipped with its reason without)."""

import os
import shutil
import subprocess
import sys
import unittest

from script_module import BENCH, load_script  # noqa: E402

TOOL = BENCH / "insert-counts"
tool = load_script("insert-counts", "insert_counts")

# The shape of a file that valgrind 3.19 writes with --cache-sim=no --branch-sim=yes.
ONE_BUILD = """desc: I1 cache:         32768 B, 64 B, 8-way associative
desc: D1 cache:         49152 B, 64 B, 12-way associative
desc: LL cache:         536870912 B, 64 B, 2-way associative
cmd: build/bench/insert_counts DpaHash random 1024 1
events: Ir Bc Bcm Bi Bim
fl=???
fn=0x0000000000001100
3 4 0 0 1 0
fl=/work/src/search/dpa_hash.cpp
fn=seekbench::dpa_insert(seekbench::DpaHash*, unsigned int, unsigned long)
520 9000 1200 300 0 0
summary: 2460709 362552 15662 5778 1506
"""
TWO_BUILDS = ONE_BUILD.replace(" 1\nevents", " 2\nevents").replace(
    "summary: 2460709 362552 15662 5778 1506", "summary: 2690561 377307 16541 5839 1510")


class ParseTest(unittest.TestCase):
    def test_the_summary_is_read_by_the_events_line(self) -> None:
        self.assertEqual(tool.parse_cachegrind(ONE_BUILD),
                         {"Ir": 2460709, "Bc": 362552, "Bcm": 15662, "Bi": 5778, "Bim": 1506})
        # With the cache simulation on as well, the branch events come later in the line; the
        # columns are found by name, not by place.
        text = ("events: Ir I1mr ILmr Dr D1mr DLmr Dw D1mw DLmw Bc Bcm Bi Bim\n"
                "summary: 100 1 1 40 2 2 20 3 3 30 4 5 1\n")
        counts = tool.parse_cachegrind(text)
        self.assertEqual((counts["Ir"], counts["Bc"], counts["Bcm"], counts["Bi"], counts["Bim"]),
                         (100, 30, 4, 5, 1))

    def test_files_that_hold_no_usable_counts_are_refused_with_the_reason(self) -> None:
        cases = [
            ("a run that died before its summary", ONE_BUILD.split("summary:")[0], "no summary"),
            ("no events line", "summary: 1 2 3 4 5\n", "no events"),
            ("no branch simulation", "events: Ir\nsummary: 2460709\n", "no Bc Bcm Bi Bim"),
            ("fewer counts than events", "events: Ir Bc Bcm Bi Bim\nsummary: 1 2 3 4\n",
             "4 counts"),
            ("a count that is no number", "events: Ir Bc Bcm Bi Bim\nsummary: 1 2 x 4 5\n",
             "Bcm"),
            ("a negative count", "events: Ir Bc Bcm Bi Bim\nsummary: 1 2 -3 4 5\n", "Bcm"),
            ("two summaries", ONE_BUILD + "summary: 1 2 3 4 5\n", "two summary"),
            ("an event named twice", "events: Ir Bc Bc Bi Bim\nsummary: 1 2 3 4 5\n", "counts"),
        ]
        for what, text, reason in cases:
            with self.subTest(what):
                with self.assertRaises(tool.CountError) as caught:
                    tool.parse_cachegrind(text)
                self.assertIn(reason, str(caught.exception))


class DifferenceTest(unittest.TestCase):
    def test_one_insertion_is_the_second_build_over_its_keys(self) -> None:
        c = tool.per_insertion(tool.parse_cachegrind(ONE_BUILD),
                               tool.parse_cachegrind(TWO_BUILDS), 1024)
        self.assertAlmostEqual(c.instructions, (2690561 - 2460709) / 1024)
        self.assertAlmostEqual(c.branches, (377307 + 5839 - 362552 - 5778) / 1024)
        # Both kinds of mispredict count: conditional (879 more) and indirect (4 more).
        self.assertAlmostEqual(c.mispredicts, (879 + 4) / 1024)

    def test_runs_in_the_wrong_order_or_of_no_keys_are_refused(self) -> None:
        one = tool.parse_cachegrind(ONE_BUILD)
        two = tool.parse_cachegrind(TWO_BUILDS)
        for what, first, second, keys in [("swapped", two, one, 1024), ("the same run", one, one,
                                                                          1024),
                                          ("no keys", one, two, 0)]:
            with self.subTest(what):
                with self.assertRaises(tool.CountError):
                    tool.per_insertion(first, second, keys)

    def test_the_table_lists_every_cell_and_marks_those_not_counted(self) -> None:
        cells = {("random", 10, "DpaHash"): tool.PerInsertion(224.46, 14.5, 0.858)}
        text = tool.render_table(cells, ["random"], [10, 22], ["DpaHash", "tsl_robin"])
        lines = text.splitlines()
        self.assertEqual(len(lines), 4)
        self.assertEqual(lines[2], "| random | 2^10 | 224.5 | 0.86 | - | - |")
        self.assertEqual(lines[3], "| random | 2^22 | - | - | - | - |")


class OptionsTest(unittest.TestCase):
    def test_lists_and_cpus(self) -> None:
        self.assertEqual(tool.parse_cpus("4-7"), [4, 5, 6, 7])
        self.assertEqual(tool.parse_cpus("4,6"), [4, 6])
        self.assertEqual(tool.parse_sizes("10,22"), [10, 22])
        for bad in [lambda: tool.parse_cpus("4-"), lambda: tool.parse_cpus("4,4"),
                    lambda: tool.parse_cpus("a"), lambda: tool.parse_sizes("27"),
                    lambda: tool.parse_sizes("10,10"),
                    lambda: tool.parse_list("DpaHash,nosuch", tool.TABLES, "tables")]:
            with self.assertRaises(Exception):
                bad()


BINARY = ""


class RealRunTest(unittest.TestCase):
    """The tool on the built program: every cell counted, the same counts on a second run."""

    def test_small_builds_are_counted_and_repeatable(self) -> None:
        if shutil.which("valgrind") is None:
            self.skipTest("needs valgrind (apt-get install valgrind)")
        if not BINARY:
            self.skipTest("needs --bin, the insert_counts program")
        cmd = [sys.executable, str(TOOL), "--bin", BINARY, "--tables", "DpaHash,boost_flat",
               "--sizes", "6,10"]
        outputs = [subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  check=True).stdout for _ in range(2)]
        self.assertEqual(outputs[0], outputs[1])
        rows = [line.split(" | ") for line in outputs[0].splitlines()[2:]]
        self.assertEqual(len(rows), 4)  # random and sequential, 2^6 and 2^10
        for row in rows:
            for cell in row[2:]:
                self.assertNotEqual(cell.strip(" |"), "-", outputs[0])
            # An insertion takes tens to hundreds of instructions: not the whole program's
            # start (thousands), not nothing.
            instructions = float(row[2])
            self.assertTrue(20 < instructions < 2000, outputs[0])


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--bin":
        BINARY = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
