#!/usr/bin/env python3
"""Tests of the statistics behind tools/sweep's repetitions: the Mann-Whitney U test, the
spread of a cell, the sentinel's judgement of runs, the figures of a cell and the verdicts
of 'compare'. Pure functions on made-up figures; no seekbench runs."""

import itertools
import math
import random
import statistics
import sys
import tempfile
import unittest
from fractions import Fraction
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))

from seeksweep import (cells as sweep_cells, disturbance, pinning, results, sentinel,  # noqa: E402
                       stats)
from seeksweep.seekbench import Method  # noqa: E402


def brute_force_p(a, b):
    """Two-sided exact p-value of the rank sum of a by listing every split of the pool."""
    pooled = list(a) + list(b)
    r = stats.ranks(pooled)
    observed = sum(r[:len(a)])
    mean = len(a) * (len(pooled) + 1) / 2
    splits = list(itertools.combinations(range(len(pooled)), len(a)))
    far = sum(1 for c in splits
              if abs(sum(r[i] for i in c) - mean) >= abs(observed - mean) - 1e-9)
    return far / len(splits)


class MannWhitneyTest(unittest.TestCase):
    def test_ranks_give_ties_their_mean_rank(self):
        self.assertEqual(stats.ranks([30, 10, 20, 10]), [4.0, 1.5, 3.0, 1.5])
        self.assertEqual(stats.ranks([5, 5, 5]), [2.0, 2.0, 2.0])

    def test_known_values(self):
        cases = [
            # a, b, U of a, p
            ([1, 2, 3, 4, 5], [6, 7, 8, 9, 10], 0.0, 2 / 252),
            ([6, 7, 8, 9, 10], [1, 2, 3, 4, 5], 25.0, 2 / 252),
            ([1, 2, 3], [4, 5, 6], 0.0, 0.1),
            # Ties across the samples: 6 of the 70 splits are as extreme.
            ([1, 1, 2, 2], [2, 3, 3, 3], 1.0, 6 / 70),
            ([7, 7, 7], [7, 7], 3.0, 1.0),
            ([1], [2], 0.0, 1.0),
        ]
        for a, b, u, p in cases:
            with self.subTest(a=a, b=b):
                got_u, got_p = stats.mann_whitney(a, b)
                self.assertEqual(got_u, u)
                self.assertAlmostEqual(got_p, p, places=12)

    def test_exact_p_matches_listing_every_split(self):
        rng = random.Random(5)
        for _ in range(40):
            n_a, n_b = rng.randint(1, 6), rng.randint(1, 6)
            a = [rng.randint(1, 6) for _ in range(n_a)]  # few values: many ties
            b = [rng.randint(2, 8) for _ in range(n_b)]
            with self.subTest(a=a, b=b):
                self.assertAlmostEqual(stats.mann_whitney(a, b)[1], brute_force_p(a, b),
                                       places=12)

    def test_normal_approximation_beyond_the_exact_limit(self):
        rng = random.Random(9)
        a = [rng.gauss(0, 1) for _ in range(20)]
        b = [rng.gauss(0.7, 1) for _ in range(20)]
        exact = stats.mann_whitney(a, b)[1]
        big_a, big_b = a * 3, b * 3  # 120 figures, far past the exact limit
        self.assertGreater(len(big_a) + len(big_b), stats.EXACT_LIMIT)
        approx = stats.mann_whitney(big_a, big_b)[1]
        self.assertLess(approx, exact)  # the same shift, more evidence
        saved = stats.EXACT_LIMIT
        try:
            stats.EXACT_LIMIT = 0
            self.assertAlmostEqual(stats.mann_whitney(a, b)[1], exact, delta=0.01)
        finally:
            stats.EXACT_LIMIT = saved

    def test_many_ties(self):
        """Samples of two values only, against p-values worked out from the counts alone. The
        30 ones share ranks 1..30 (midrank 15.5), the 20 twos ranks 31..50 (midrank 40.5)."""
        # 50 figures, past the exact limit: a's rank sum is 20 x 15.5 + 5 x 40.5 = 512.5, so
        # U = 512.5 - 25 x 26 / 2 = 187.5 against a mean of 25 x 25 / 2 = 312.5. The rank sum is
        # that of 25 midranks drawn without replacement from the 50, whose variance is
        # 25 x 25 / (50 x 49) times their sum of squares about 25.5, 30 x 10^2 + 20 x 15^2 = 7500:
        # 1913.27, where the formula without the tie correction gives 2656.25 (p 0.0157).
        a, b = [1.0] * 20 + [2.0] * 5, [1.0] * 10 + [2.0] * 15
        self.assertGreater(len(a) + len(b), stats.EXACT_LIMIT)
        variance = 25 * 25 / (50 * 49) * 7500
        z = (abs(187.5 - 312.5) - 0.5) / math.sqrt(variance)
        u, p = stats.mann_whitney(a, b)
        self.assertEqual(u, 187.5)
        self.assertAlmostEqual(p, math.erfc(z / math.sqrt(2)), places=12)
        self.assertAlmostEqual(p, 0.004423, places=6)
        # 40 figures, the exact limit: 24 ones and 16 twos. a's rank sum rises with the count k
        # of ones among its 20 figures, so its distribution is that of k, hypergeometric with
        # mean 12; a holds 16 ones, and as far from the mean lie k >= 16 and k <= 8.
        a, b = [1] * 16 + [2] * 4, [1] * 8 + [2] * 12
        self.assertEqual(len(a) + len(b), stats.EXACT_LIMIT)
        far = sum(math.comb(24, k) * math.comb(16, 20 - k) for k in range(25)
                  if 0 <= 20 - k <= 16 and abs(k - 12) >= 4)
        self.assertAlmostEqual(stats.mann_whitney(a, b)[1], far / math.comb(40, 20), places=12)

    def test_empty_sample_is_refused(self):
        with self.assertRaises(ValueError):
            stats.mann_whitney([], [1])

    def test_smallest_p(self):
        self.assertAlmostEqual(stats.smallest_p(5, 5), 2 / 252)
        self.assertGreaterEqual(stats.smallest_p(3, 3), 0.05)
        self.assertLess(stats.smallest_p(4, 4), 0.05)


class SpreadTest(unittest.TestCase):
    def test_summary(self):
        self.assertEqual(stats.summary([30, 10, 20]),
                         {"median": 20, "min": 10, "max": 30, "reps": 3, "spread": 3.0})
        self.assertEqual(stats.summary([0, 0])["spread"], 1.0)
        self.assertEqual(stats.summary([0, 5])["spread"], math.inf)
        with self.assertRaises(ValueError):
            stats.summary([])

    def test_sorted_median_is_the_median_of_figures_already_sorted(self):
        # The median the run marks and the pairs' ratios are read by, without a sort of its
        # own: what statistics.median gives, to the last bit, for odd and even counts.
        rng = random.Random(3)
        for n in [1, 2, 3, 4, 9, 10]:
            for figures in ([rng.gauss(0, 1) for _ in range(n)],
                            [rng.randrange(1 << 40) for _ in range(n)]):
                xs = sorted(figures)
                self.assertEqual(stats.sorted_median(xs), statistics.median(figures), xs)

    def test_integer_median(self):
        top = (1 << 64) - 1
        cases = [
            # figures, median
            ([30, 10, 20], 20),
            ([3, 4], 4),
            ([2, 3], 2),  # halves to the even neighbour, as round() does
            ([top, top], top),  # a float mean would be 2^64
            ([top - 1, top], top - 1),
            ([top - 2, top], top - 1),
            ([0, top], 1 << 63),
            ([7], 7),
        ]
        for figures, median in cases:
            self.assertEqual(stats.integer_median(figures), median, figures)
        rng = random.Random(5)
        for _ in range(500):
            bits = rng.choice([4, 40, 64])
            figures = [rng.randrange(1 << bits) for _ in range(rng.randint(1, 8))]
            exact = statistics.median(Fraction(x) for x in figures)
            self.assertEqual(stats.integer_median(figures), round(exact), figures)
        with self.assertRaises(ValueError):
            stats.integer_median([])

    def test_majority_spread_and_instability(self):
        cases = [
            # samples, majority spread, unstable at 1.25
            ([100], 1.0, False),
            ([100, 124], 1.24, False),
            ([100, 130], 1.3, True),
            # One slow run in five: the other four agree, the median is firm.
            ([100, 101, 102, 103, 200], 103 / 101, False),
            # Two slow runs of five still leave three that agree.
            ([100, 200, 101, 210, 102], 1.02, False),
            # Three of five slow but spread out: no three agree within 1.25x.
            ([100, 200, 105, 150, 300], 1.5, True),
        ]
        for samples, spread, unstable in cases:
            with self.subTest(samples=samples):
                self.assertAlmostEqual(stats.majority_spread(samples), spread)
                self.assertEqual(stats.is_unstable(samples), unstable)


class SentinelTest(unittest.TestCase):
    def test_score_is_the_geometric_mean_of_the_sentinel_methods(self):
        figures = {"DirectSearch": 600, "StdMapSearch": 1000, "StdUMapSearch": 1000,
                   "StdBinarySearch": 4000, "DpaHashSearch": 250}
        self.assertAlmostEqual(sentinel.score(figures), 1000.0)
        self.assertIsNone(sentinel.score(dict(figures, DpaHashSearch=0)))
        # A catalogue without the sentinel's methods is scored on all of its figures.
        self.assertAlmostEqual(sentinel.score({"A": 10, "B": 1000}), 100.0)

    def test_disturbed_against_the_best_score(self):
        for scores, flags in (([1000, 1150, 1250, None, 2000], [False, False, True, False, True]),
                              ([None, None], [False, False])):
            base = sentinel.baseline(scores)
            self.assertEqual([sentinel.disturbed(s, base) for s in scores], flags)


def record(cells, before=None, after=None, share=1.0, mode="cyclic", size=16, seconds=1.0):
    return {"mode": mode, "tbl_size": size, "cells": cells, "sentinel_before": before,
            "sentinel_after": after, "cpu_share": share, "seconds": seconds}


CATALOGUE = [Method("DirectSearch", True, False), Method("Spare", False, False),
             Method("DpaHashSearch", True, False)]


class RunStateTest(unittest.TestCase):
    @staticmethod
    def record(cells, side=None, size=16):
        r = {"mode": "cyclic", "tbl_size": size, "cells": cells, "seconds": 1.0}
        if side:
            r["side"] = side
        return r

    def test_a_run_slower_in_every_method_is_a_slow_run(self):
        base = [100, 0, 200, 300, 400]
        runs = [self.record(base), self.record([101, 0, 198, 303, 399]), self.record([99, 0, 202, 297, 401]),
                self.record([150, 0, 300, 450, 600]),   # 1.5 times in every method
                self.record([100, 0, 200, 900, 400]),   # one method three times: not the run's slowness
                self.record(base, size=32), self.record([300, 0, 600, 900, 1200], size=32)]  # 2 runs
        slowness = disturbance.run_slowness(runs)
        self.assertAlmostEqual(slowness[3], 1.5, delta=0.02)
        self.assertAlmostEqual(slowness[4], 1.0, delta=0.02)
        self.assertEqual(slowness[5:], [None, None])  # too few runs in their cell to tell
        disturbance.mark_disturbed(runs, use_sentinel=False)
        self.assertEqual([r["disturbed"] for r in runs],
                         [False, False, False, True, False, False, False])
        self.assertEqual(runs[3]["disturbed_by"], ["slow run"])

    def test_a_run_of_fewer_methods_is_read_by_the_methods_every_run_has(self):
        # A run without the slow methods (NOSLOW) among runs with them: the cell's medians
        # and every run's slowness are taken over the methods all its runs have, and a 0
        # leaves that method out of its run's slowness.
        runs = [self.record([100, 200, 300, 5000]), self.record([101, 198, 303, 9000]),
                self.record([99, 202, 297, 1]), self.record([150, 300, 450]),
                self.record([100, 0, 600])]
        slowness = disturbance.run_slowness(runs)
        self.assertAlmostEqual(slowness[3], 1.5, delta=0.02)
        self.assertAlmostEqual(slowness[4], math.sqrt(2), delta=0.03)  # 1.0 and 2.0
        self.assertAlmostEqual(slowness[2], 1.0, delta=0.02)  # its fourth method not counted

    def test_each_binary_is_its_own_yardstick(self):
        # B is 1.3 times A in every method and every run: no run of B is a slow one.
        runs = [self.record([100, 200, 300], side) for side in "ab" * 3]
        for r in runs:
            if r["side"] == "b":
                r["cells"] = [130, 260, 390]
        disturbance.mark_disturbed(runs, use_sentinel=False)
        self.assertFalse(any(r["disturbed"] for r in runs))


class JudgeTest(unittest.TestCase):
    def test_a_run_is_disturbed_between_two_slow_sentinels_or_without_its_cpu(self):
        runs = [record([1, 0, 1], None, 1000),   # first run: the sentinel after it alone
                record([1, 0, 1], 1000, 1300),   # slow after only
                record([1, 0, 1], 1300, 1400),   # slow on both sides
                record([1, 0, 1], 1400, 1000),
                record([1, 0, 1], 1000, 1000, share=0.6),
                record([1, 0, 1], 1000, 1300)]
        runs.append(record([1, 0, 1], 1300, None))  # the sweep's last sentinel is missing
        # Too short a run to tell waiting for the CPU from starting up.
        runs.append(record([1, 0, 1], 1000, 1000, share=0.6, seconds=0.1))
        runs.append(record([1, 0, 1], 1000, 1000, share=0.85))
        disturbance.mark_disturbed(runs)
        self.assertEqual([r["disturbed"] for r in runs],
                         [False, False, True, False, True, False, True, False, False])
        self.assertEqual(runs[2]["disturbed_by"], ["sentinel"])
        self.assertEqual(runs[4]["disturbed_by"], ["cpu share"])
        disturbance.mark_disturbed(runs, use_sentinel=False)
        self.assertEqual([r["disturbed"] for r in runs],
                         [False, False, False, False, True, False, False, False, False])
        # Without the kernel's marks only the sentinel's remain.
        for r in runs:
            r.update(involuntary_switches=500, steal_seconds=0.5)
        disturbance.mark_disturbed(runs, use_kernel=False)
        self.assertEqual([r["disturbed"] for r in runs],
                         [False, False, True, False, False, False, True, False, False])
        disturbance.mark_disturbed(runs)
        self.assertEqual(runs[0]["disturbed_by"], ["switches", "steal"])

    def test_cell_figures_leave_out_disturbed_runs_while_enough_remain(self):
        cases = [
            # DpaHashSearch's figures, which runs are disturbed,
            # (median, reps, left out, disturbed but counted)
            ([100, 102, 300, 104, 101], {2}, (102, 4, 1, 0)),
            ([100, 102, 300, 104, 101], set(), (102, 5, 0, 0)),
            # Two clean of three: too few, every run counts.
            ([100, 300, 310], {1}, (300, 3, 0, 1)),
            ([100, 300, 310, 104], {1, 2}, (202, 4, 0, 2)),
            # The largest figures a cell can have: a median results.csv's readers take.
            ([(1 << 64) - 1] * 4, set(), ((1 << 64) - 1, 4, 0, 0)),
        ]
        for figures, disturbed, (median, reps, left_out, kept) in cases:
            with self.subTest(figures=figures, disturbed=disturbed):
                runs = [dict(record([5, 0, v]), disturbed=i in disturbed)
                        for i, v in enumerate(figures)]
                cell = sweep_cells.cell_figures(runs, CATALOGUE)[("cyclic", 16, "DpaHashSearch")]
                self.assertEqual((cell["median"], cell["reps"], cell["disturbed"],
                                  cell["disturbed_kept"]), (median, reps, left_out, kept))
                self.assertEqual(cell["clean"], len(figures) - len(disturbed))
                self.assertNotIn(("cyclic", 16, "Spare"),
                                 sweep_cells.cell_figures(runs, CATALOGUE))

    def test_the_largest_figures_make_a_results_file_its_readers_take(self):
        top = (1 << 64) - 1
        runs = [record([top, 0, top - k]) for k in (0, 1, 0, 3)]
        rows = sweep_cells.results_of(sweep_cells.cell_figures(runs, CATALOGUE), CATALOGUE,
                                      ["cyclic"])
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "results.csv"
            results.write_csv(path, rows)
            read = results.read_csv(path)
        self.assertEqual([(r["method"], r["median"]) for r in read],
                         [("DirectSearch", top), ("DpaHashSearch", top - 1)])

    def test_unsettled_sizes(self):
        runs = [record([100, 0, v], size=16) for v in (100, 200, 150)]
        runs += [record([100, 0, 100], size=32) for _ in range(3)]
        runs += [dict(record([100, 0, 100], size=64), disturbed=i == 0) for i in range(3)]
        cells = sweep_cells.cell_figures(runs, CATALOGUE)
        self.assertEqual(sweep_cells.unsettled(cells, 3), {("cyclic", 16), ("cyclic", 64)})

    def test_layout_pads_differ_from_round_to_round(self):
        for rounds in (1, 2, 5, 7, 256):
            pads = [pinning.pad_length(r, rounds) for r in range(1, rounds + 1)]
            self.assertEqual(len(set(pads)), rounds)
            self.assertTrue(all(0 <= p < pinning.PAD_SPAN and p % 16 == 0 for p in pads))


class RecordLinesTest(unittest.TestCase):
    def test_lines_kept_between_writings_follow_what_changes_in_a_run(self):
        # run.json written again and again from the lines kept of its runs reads as written
        # afresh after each change a sweep makes to a run it holds: its marks, its sentinel
        # scores set or changed (a score of another type too), a field added, a run
        # replaced by another; a side's own record shares the lines.
        runs = [{"mode": "cyclic", "tbl_size": 16, "round": n, "side": "ab"[n % 2],
                 "cells": [100 + n, 0, 200], "command": f"seekbench -t 16 #{n}"}
                for n in range(6)]
        record = {"tool": "t", "runs": runs, "commands": [r["command"] for r in runs]}
        lines = results.LineCache()

        def same() -> None:
            self.assertEqual(results.format_record(record, lines), results.format_record(record))
            side = {"runs": runs[::2], "commands": [r["command"] for r in runs[::2]]}
            self.assertEqual(results.format_record(side, lines), results.format_record(side))

        changes = [
            lambda: disturbance.mark_disturbed(runs, use_sentinel=False),
            lambda: runs[1].update({"sentinel_before": 1000, "sentinel_after": 1100}),
            lambda: runs[1].update({"sentinel_after": 1200}),
            lambda: runs[1].update({"sentinel_after": 1200.0}),
            lambda: runs[2].update({"disturbed": True, "disturbed_by": ["sentinel"]}),
            lambda: runs[2].update({"disturbed_by": ["sentinel", "switches"]}),
            lambda: runs[3].update({"started": 17.5}),
            lambda: runs.__setitem__(4, {**runs[4], "cells": [1, 2, 3]}),
            lambda: runs.append({**runs[0], "round": 9}),
            # a file name's undecodable byte, written as '?'
            lambda: runs.append({**runs[0], "command": "seekbench \udcff -t 16"}),
            lambda: record["commands"].append("seekbench \udcff -t 16"),
        ]
        same()
        for change in changes:
            change()
            same()


if __name__ == "__main__":
    unittest.main()
