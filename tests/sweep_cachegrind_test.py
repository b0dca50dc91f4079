#!/usr/bin/env python3
"""tools/sweep cachegrind on the real binary: the counts per lookup repeat from run to run,
do not depend on the two -r values chosen, and rank the methods as their work does.

  python3 tests/sweep_cachegrind_test.py --bin PATH/TO/seekbench

Exits with status 77 (skipped) when valgrind is not installed.
"""

import argparse
import csv
import json
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import sweep_support as support
from sweep_support import SWEEP


def counts(out, *extra):
    done = subprocess.run([sys.executable, str(SWEEP), "cachegrind", "--bin", str(support.BIN),
                           "--sizes", "16,64", "--modes", "cyclic", "--slow-limit", "16",
                           "--out", str(out),
                           *extra], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    commands = json.loads((out / "cachegrind.json").read_text())["commands"]
    with open(out / "cachegrind.csv", newline="") as f:
        return {(r["mode"], int(r["tbl_size"]), r["method"]):
                {k: float(v) for k, v in r.items()
                 if k not in ("mode", "tbl_size", "map_size", "method")}
                for r in csv.DictReader(f)}, commands


@unittest.skipUnless(shutil.which("valgrind"), "needs valgrind (apt-get install valgrind)")
class CachegrindTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.real_binary()
        cls.tmp = tempfile.TemporaryDirectory(prefix="sweep-cg-test-")
        root = Path(cls.tmp.name)
        cls.first, cls.commands = counts(root / "a")
        cls.again, _ = counts(root / "b")
        cls.wider, cls.wider_commands = counts(root / "c", "--runs", "2,40")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def assert_close(self, other, floor, share):
        self.assertEqual(self.first.keys(), other.keys())
        for key, figures in self.first.items():
            for name, value in figures.items():
                with self.subTest(key=key, figure=name):
                    self.assertAlmostEqual(other[key][name], value,
                                           delta=max(floor, share * value))

    def test_counts_repeat(self):
        # Not to the last instruction: the clock reads inside the trials take a varying
        # number of steps (the kernel's clock page is read until it is read consistently).
        self.assert_close(self.again, 0.05, 0.005)

    def test_counts_do_not_depend_on_the_runs_differenced(self):
        # Left over: only the loop's own per-pass steps, spread over the map.
        self.assert_close(self.wider, 0.5, 0.02)

    def test_runs_differenced_per_size(self):
        def runs_of(commands):
            return [(re.search(r"-t ([0-9]+)", c).group(1), re.search(r"-r ([0-9]+)$", c).group(1))
                    for c in commands]

        # By default enough passes for 8192 lookups more: 512 of a 16-entry map, 128 of 64.
        self.assertEqual(runs_of(self.commands),
                         [("16", "1"), ("16", "513"), ("64", "1"), ("64", "129")])
        self.assertEqual(runs_of(self.wider_commands),
                         [("16", "2"), ("16", "40"), ("64", "2"), ("64", "40")])

    def test_every_method_at_every_size_and_direct_search_does_least(self):
        methods = {m for _, _, m in self.first}
        self.assertIn("DirectSearch", methods)
        for mode in ("cyclic",):
            for size in (16, 64):
                cell = {m: f for (md, s, m), f in self.first.items() if (md, s) == (mode, size)}
                with self.subTest(mode=mode, size=size):
                    self.assertEqual(("LinearSearch" in cell), size <= 16)
                    self.assertTrue(all(f["instructions"] > 0 and f["data_reads"] > 0
                                        for f in cell.values()))
                    self.assertEqual(min(cell, key=lambda m: cell[m]["instructions"]),
                                     "DirectSearch")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bin", type=Path)
    known, rest = parser.parse_known_args()
    support.use_binary(known.bin)
    if shutil.which("valgrind") is None:
        print("SKIPPED: needs valgrind (apt-get install valgrind)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest)
