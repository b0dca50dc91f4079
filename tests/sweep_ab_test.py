#!/usr/bin/env python3
"""Tests of tools/sweep ab, the A/B sweep of two binaries, on fake seekbench binaries whose
figures carry a known noise and a known change: A against a copy of itself is never called
faster or slower, a method made slower by a known factor is called slower with that factor
inside its interval and nothing else is called, and too few pairs are undecided, never the
same. One test runs the real seekbench against a copy of it scaled in one method."""

import argparse
import csv
import json
import os
import shutil
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import sweep_support as support  # noqa: E402
from sweep_support import (FAKE_CATALOGUE, InTempDir, failed_with, read_rows,  # noqa: E402
                           run_sweep, write_fake, write_script)

# Figures with noise: a state of the machine that both binaries of a round share (drawn from
# the round's call number, the same for A and B), and noise of each binary's own on top.
# FACTORS multiplies chosen cells; SEED tells the two binaries' own noise apart.
NOISY_BODY = """
import math, random
labels = {noslow} if flags & 16 else {cells}
zero = {zero}
state = math.exp(random.Random(f"state:{{args}}:{{calls}}").gauss(0, 0.05))
own = random.Random(f"{{SEED}}:{{args}}:{{calls}}")
cells = [0 if i in zero else
         round((1000 * (i + 1) + size) * state * FACTORS.get(i, 1.0) * math.exp(own.gauss(0, 0.01)))
         for i in range(labels)]
print(" ".join(str(c) for c in cells) + " ")
""".format(noslow=support.FAKE_CELLS_NOSLOW, cells=support.FAKE_CELLS, zero=support.FAKE_ZEROS)

NEW_SEARCH = [label for label, _, _ in FAKE_CATALOGUE].index("NewSearch")


def noisy_fake(directory, name, seed, factors=None):
    body = f"SEED = {seed!r}\nFACTORS = {factors or {}!r}\n" + NOISY_BODY
    return write_fake(directory, name, body)


def ab_rows(out):
    with open(Path(out) / "ab.csv", newline="") as f:
        return list(csv.DictReader(f))


class FakeAbTest(InTempDir, unittest.TestCase):
    # The fakes' figures know no disturbance, so no sentinel runs beside them (a sentinel of
    # a fake would only read its noise), and what the kernel counts of them does not mark
    # them: on a loaded machine it would leave pairs out, and the verdicts would depend on
    # the load.
    SMALL = ["--sizes", "4..5", "--modes", "cyclic,random", "--no-sentinel", "--no-kernel-marks"]

    def ab(self, a, b, *extra):
        done = run_sweep("ab", "--a", a, "--b", b, "--out", self.out, *self.SMALL, *extra,
                         timeout=300)
        self.assertNotIn("Traceback", done.stderr)
        return done

    def test_a_against_a_copy_of_itself_calls_nothing(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two")  # the same figures, its own noise
        done = self.ab(a, b, "--max-repeat", "10")
        self.assertEqual(done.returncode, 0, done.stderr)
        verdicts = [r["verdict"] for r in ab_rows(self.out)]
        self.assertEqual(len(verdicts), 4 * len(support.FAKE_MEASURED))
        self.assertNotIn("faster", verdicts)
        self.assertNotIn("slower", verdicts)
        self.assertGreater(verdicts.count("same"), len(verdicts) // 2, verdicts)
        self.assertIn("0 faster, 0 slower", done.stdout)

    def test_a_known_slowdown_is_called_with_its_ratio_inside_the_interval(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {NEW_SEARCH: 1.10})
        done = self.ab(a, b, "--max-repeat", "14")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = ab_rows(self.out)
        changed = [r for r in rows if r["method"] == "NewSearch"]
        self.assertEqual(len(changed), 4)
        for r in changed:
            with self.subTest(row=r):
                self.assertEqual(r["verdict"], "slower", done.stderr[-1000:])
                self.assertLessEqual(float(r["low"]), 1.10)
                self.assertGreaterEqual(float(r["high"]), 1.10)
        others = [r["verdict"] for r in rows if r["method"] != "NewSearch"]
        self.assertFalse({"faster", "slower"} & set(others), others)
        # Below the table, the machine's state of the two sides, read by the same yardstick.
        self.assertIn("state: ", done.stdout)
        self.assertNotIn("sweeps'", done.stdout)
        # In the words of one A/B sweep's two sides (no sentinel here: no scores on either).
        state = [line for line in done.stdout.splitlines() if line.startswith("state: ")]
        self.assertIn("state: no sentinel scores in the runs of A and B: the machine's state "
                      "of the two sides cannot be compared", state)
        self.assertFalse([line for line in state if "sweep" in line], state)
        # The changed cells lead the table and ab.csv.
        self.assertEqual({r["method"] for r in rows[:4]}, {"NewSearch"})
        table = done.stdout.splitlines()
        self.assertIn("NewSearch", table[3])

    def test_too_few_pairs_are_undecided_never_same(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "one")  # even the same figures to the picosecond
        done = self.ab(a, b, "--repeat", "3", "--max-repeat", "3")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = ab_rows(self.out)
        self.assertEqual({r["verdict"] for r in rows}, {"undecided"})
        for r in rows:
            self.assertIn("3 runs a side", r["why"])
            self.assertEqual(r["needs"], "6")
        self.assertIn("no change could be seen", done.stdout)

    def test_rounds_are_added_only_for_the_sizes_of_undecided_cells(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {NEW_SEARCH: 1.10})
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-repeat", "30",
                       "--precision", "0.5")
        # At +-50 % every cell is settled after the first six rounds: no seventh is made.
        self.assertEqual(done.returncode, 0, done.stderr)
        record = json.loads((self.out / "run.json").read_text())
        self.assertEqual(max(r["round"] for r in record["runs"]), 6)
        self.assertEqual(len(record["runs"]), 12)
        self.assertIn("x 6 pair rounds: 6 pairs (12 runs) first", done.stderr)
        # Each side's files are a sweep's own: compare reads them.
        for side in "ab":
            self.assertTrue((self.out / side / "results.csv").exists())
            side_record = json.loads((self.out / side / "run.json").read_text())
            self.assertEqual({r["side"] for r in side_record["runs"]}, {side})
        self.assertEqual(record["seekbench"]["a"]["path"], str(a))
        self.assertEqual(record["seekbench"]["b"]["path"], str(b))
        self.assertNotEqual(record["seekbench"]["a"]["sha256"], record["seekbench"]["b"]["sha256"])
        compared = run_sweep("compare", self.out / "a" / "results.csv",
                             self.out / "b" / "results.csv")
        self.assertEqual(compared.returncode, 0, compared.stderr)

    def test_each_cell_starts_its_pairs_with_a_and_with_b_alike(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two")
        self.assertEqual(self.ab(a, b, "--max-repeat", "6").returncode, 0)
        runs = json.loads((self.out / "run.json").read_text())["runs"]
        firsts = {(r["mode"], r["tbl_size"], r["round"]): r["side"]
                  for r in runs if r["position"] == 1}
        self.assertEqual(len(firsts), 24)
        for (mode, size, round_), side in firsts.items():
            if round_ % 2:
                # The next round of the cell reverses this one's order.
                self.assertNotEqual(firsts[(mode, size, round_ + 1)], side, firsts)
        # Which side starts a two is drawn, not always A.
        self.assertEqual({side for (_, _, round_), side in firsts.items() if round_ % 2},
                         {"a", "b"}, firsts)

    def test_a_first_run_slower_than_the_second_is_no_difference(self):
        # Both binaries' runs are a tenth faster when they are the second of their pair (as
        # some methods are by a few per cent, and a process in a slow state by far more):
        # a cell whose pairs put one side first more often would call that a change.
        shared = self.dir / "pairs.log"
        second = ("import sys\n"
                  f"with open({str(shared)!r}, 'a+') as pairs:\n"
                  "    pairs.seek(0)\n"
                  "    second = sum(1 for line in pairs if line.split() == sys.argv[1:]) % 2\n"
                  "    pairs.write(' '.join(sys.argv[1:]) + '\\n')\n"
                  "FACTORS = {i: 0.9 for i in range(20)} if second else {}\n")
        a = write_fake(self.dir, "a", "SEED = 'one'\n" + second + NOISY_BODY)
        b = write_fake(self.dir, "b", "SEED = 'two'\n" + second + NOISY_BODY)
        # Under this seed, an order drawn afresh for each pair would put B first in all of
        # this cell's first twelve pairs.
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--seed", "380",
                       "--max-repeat", "12")
        self.assertEqual(done.returncode, 0, done.stderr)
        verdicts = [r["verdict"] for r in ab_rows(self.out)]
        self.assertEqual(len(verdicts), len(support.FAKE_MEASURED))
        self.assertFalse({"faster", "slower"} & set(verdicts), verdicts)

    def test_binaries_with_different_catalogues_are_refused(self):
        a = noisy_fake(self.dir, "a", "one")
        other = [(label.replace("NewSearch", "OtherSearch"), m, s) for label, m, s in FAKE_CATALOGUE]
        b = write_fake(self.dir, "b", "SEED = 'x'\nFACTORS = {}\n" + NOISY_BODY, other)
        done = self.ab(a, b)
        self.assertIn("different method catalogues", failed_with(self, done))
        self.assertIn("OtherSearch", done.stderr)

    def test_both_binaries_are_required(self):
        a = noisy_fake(self.dir, "a", "one")
        done = run_sweep("ab", "--a", a, "--out", self.out)
        self.assertIn("needs both --a BIN_A and --b BIN_B", failed_with(self, done))

    def test_resume_keeps_the_pairs_made_and_goes_on(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {NEW_SEARCH: 1.10})
        first = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-repeat", "6")
        self.assertEqual(first.returncode, 0, first.stderr)
        calls = len(support.fake_calls(a))
        again = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-repeat", "8",
                        "--resume")
        self.assertEqual(again.returncode, 0, again.stderr)
        runs = json.loads((self.out / "run.json").read_text())["runs"]
        rounds = sorted({r["round"] for r in runs})
        self.assertEqual(rounds[:6], [1, 2, 3, 4, 5, 6])
        made_again = len(support.fake_calls(a)) - calls
        # Only the rounds after the sixth were made.
        self.assertEqual(made_again, len(rounds) - 6)
        changed = run_sweep("ab", "--a", b, "--b", a, "--out", self.out, "--sizes", "4",
                            "--modes", "cyclic", "--resume")
        self.assertIn("binary A was another", failed_with(self, changed))

    @unittest.skipUnless(hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) >= 2
                         and shutil.which("taskset"), "needs two CPUs and taskset")
    def test_at_once_on_two_cpus_swapped_every_round(self):
        cpus = sorted(os.sched_getaffinity(0))[-2:]
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {NEW_SEARCH: 1.10})
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-repeat", "12",
                       "--taskset", str(cpus[0]), "--second-cpu", str(cpus[1]))
        self.assertEqual(done.returncode, 0, done.stderr)
        runs = json.loads((self.out / "run.json").read_text())["runs"]
        for r in runs:
            other = next(x for x in runs if x["round"] == r["round"] and x["side"] != r["side"])
            self.assertNotEqual(r["cpu"], other["cpu"])
        by_round = {r["round"]: r["cpu"] for r in runs if r["side"] == "a"}
        self.assertEqual(by_round[1], cpus[0])  # A on --taskset's CPU in odd rounds
        self.assertEqual(by_round[2], cpus[1])
        self.assertEqual([r["verdict"] for r in ab_rows(self.out)
                          if r["method"] == "NewSearch"], ["slower"])
        self.assertIn("at once", done.stderr)

    @unittest.skipUnless(hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) >= 2
                         and shutil.which("taskset"), "needs two CPUs and taskset")
    def test_the_tool_leaves_the_measured_cpu_to_the_runs(self):
        cpu = max(os.sched_getaffinity(0))
        seen = self.dir / "parent-cpus"
        body = (f"import os\nwith open({str(seen)!r}, 'a') as f:\n"
                "    f.write(repr(sorted(os.sched_getaffinity(os.getppid()))) + '\\n')\n"
                "SEED = 'x'\nFACTORS = {}\n" + NOISY_BODY)
        a = write_fake(self.dir, "a", body)
        done = self.ab(a, a, "--sizes", "4", "--modes", "cyclic", "--max-repeat", "6",
                       "--taskset", str(cpu))
        self.assertEqual(done.returncode, 0, done.stderr)
        parents = seen.read_text().splitlines()
        self.assertEqual(len(parents), 12)
        for line in parents:
            self.assertNotIn(cpu, eval(line))  # the tool, the runs' parent, stays off it

    def test_second_cpu_needs_a_first(self):
        a = noisy_fake(self.dir, "a", "one")
        done = self.ab(a, a, "--second-cpu", "0")
        self.assertIn("--second-cpu needs --taskset", failed_with(self, done))


class RealAbTest(InTempDir, unittest.TestCase):
    def test_real_binary_against_a_copy_slower_in_one_method(self):
        real = support.real_binary()
        # Both sides run the real program under the wrapper, A's scaled by 1, so that the
        # only difference between them is the factor. The factor is large because this
        # tests the tool's path from runs to verdicts, not its power: on a shared machine
        # single pairs of runs differ by a quarter and more, and a small factor would be
        # called in some runs of this test and not in others.
        factor = 2.0
        scaled = {name: write_script(self.dir, name, "#!/bin/sh\nexec "
                                     f"{Path(__file__).resolve().parent / 'scaled_seekbench'} "
                                     f"{real} BinarySearch {f} \"$@\"\n")
                  for name, f in (("a", 1.0), ("b", factor))}
        # Pinned to a CPU of its own where it can be: unpinned, the sentinel's own spread
        # marks many runs disturbed.
        pin = (["--taskset", str(max(os.sched_getaffinity(0)))]
               if hasattr(os, "sched_getaffinity") and shutil.which("taskset") else [])
        # At q < 0.001 a call among the cells that did not change has a chance of 1 in
        # 1000 at most, and this test runs in half a dozen builds of every CI run. The
        # changed cells, slower in every pair, reach it with 15 clean pairs: an exact p of
        # 2 / 2^15, times 18 cells over the 2 changed. The unchanged cells keep their sizes
        # going to the last round, and 30 rounds leave room for half the pairs disturbed.
        done = run_sweep("ab", "--a", scaled["a"], "--b", scaled["b"], "--out", self.out,
                         "--sizes", "4..5", "--modes", "cyclic", "--max-repeat", "30",
                         "--alpha", "0.001", *pin, timeout=1500)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = ab_rows(self.out)
        binary = [r for r in rows if r["method"] == "BinarySearch"]
        self.assertEqual([r["verdict"] for r in binary], ["slower", "slower"],
                         f"{binary}\n{done.stderr[-1500:]}")
        for r in binary:
            # The median of the paired ratios is the factor, give or take the noise of the
            # runs; an unscaled (1) or inverted (0.5) ratio is far outside.
            self.assertLess(abs(float(r["ratio"]) / factor - 1), 0.15, r)
            self.assertLessEqual(float(r["low"]), float(r["ratio"]), r)
            self.assertGreaterEqual(float(r["high"]), float(r["ratio"]), r)
        for r in rows:
            if r["method"] != "BinarySearch":
                self.assertIn(r["verdict"], ("same", "undecided"), f"{r}\n{done.stderr[-1500:]}")
        self.assertEqual(len(read_rows(self.out / "a" / "results.csv")), len(rows))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", type=Path)
    args, rest = parser.parse_known_args()
    support.use_binary(args.bin)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
