#!/usr/bin/env python3
"""Tests of the intervals of a change and of the four verdicts that tools/sweep 'ab' and
'compare' give a cell: faster, slower, same, undecided. Made-up figures; no seekbench runs."""

import itertools
import math
import random
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from sweep_support import skewed  # noqa: E402
from seeksweep import pairs, stats, verdicts  # noqa: E402
from seeksweep.verdicts import FASTER, SAME, SLOWER, UNDECIDED, Rule  # noqa: E402


def binomial_below(n, k):
    """P(Binomial(n, 1/2) <= k), by summing the terms."""
    return sum(math.comb(n, i) for i in range(k + 1)) / 2**n


# Figures skewed like a shared machine's (see skewed): mostly within a few per cent of the
# median, one in seven up to twice as slow.
SHARED = {"rate": 30, "slow": 0.15, "up_to": 0.7}


class MedianIntervalTest(unittest.TestCase):
    def test_rank_against_the_binomial_distribution(self):
        # The k returned covers with >= 95 %, and k + 1 would not.
        for n in range(1, 80):
            k = stats.median_interval_rank(n)
            with self.subTest(n=n):
                if k is None:
                    self.assertGreater(2 * binomial_below(n, 0), 0.05)
                    continue
                self.assertLessEqual(2 * binomial_below(n, k - 1), 0.05)
                self.assertGreater(2 * binomial_below(n, k), 0.05)
        # Rows of the published table of the sign test's interval.
        for n, k in [(5, None), (6, 1), (8, 1), (9, 2), (12, 3), (20, 6), (30, 10)]:
            self.assertEqual(stats.median_interval_rank(n), k, n)
        self.assertEqual(stats.smallest_paired_count(), 6)

    def test_sign_test(self):
        cases = [
            ([0.1] * 6, 2 / 64),
            ([0.1] * 5 + [-0.1], 2 * 7 / 64),
            ([0.1, 0.0, 0.0, -0.2], 1.0),  # the zeros are left out: 1 against 1
            ([0.0, 0.0], 1.0),
            ([-0.3] * 10, 2 / 1024),
        ]
        for diffs, p in cases:
            self.assertAlmostEqual(stats.sign_test_p(diffs), p, places=12, msg=diffs)

    def test_signed_rank_p_against_every_choice_of_signs(self):
        def brute(diffs):
            nonzero = [d for d in diffs if d != 0]
            r = stats.ranks([abs(d) for d in nonzero])
            mean = sum(r) / 2
            seen = abs(sum(x for x, d in zip(r, nonzero) if d > 0) - mean)
            sums = [sum(x for x, up in zip(r, signs) if up)
                    for signs in itertools.product([False, True], repeat=len(r))]
            return sum(1 for t in sums if abs(t - mean) >= seen - 1e-9) / len(sums)
        rng = random.Random(17)
        for _ in range(150):
            n = rng.randint(1, 11)
            # Few distinct sizes: shared ranks, and zeros now and then.
            diffs = [rng.choice([-1, 1]) * rng.randint(0, 4) / 100 for _ in range(n)]
            with self.subTest(diffs=diffs):
                if not any(diffs):
                    self.assertEqual(stats.signed_rank_p(diffs), 1.0)
                    continue
                self.assertAlmostEqual(stats.signed_rank_p(diffs), brute(diffs), places=12)

    def test_signed_rank_p_known_values_and_approximation(self):
        # All six one way: 2 of the 64 sign choices are as far; one small pair the other way
        # among ten costs the signed-rank test far less than it costs the sign test.
        self.assertAlmostEqual(stats.signed_rank_p([1, 2, 3, 4, 5, 6]), 2 / 64)
        self.assertAlmostEqual(stats.signed_rank_p([-1] + list(range(2, 11))), 4 / 1024)
        self.assertAlmostEqual(stats.sign_test_p([-1] + list(range(2, 11))), 22 / 1024)
        # Beyond the exact limit the normal approximation stays near the exact p (at the p
        # a call turns on; far in the tail it is good to a factor only).
        rng = random.Random(4)
        for n in range(20):
            # Half the cases of few distinct sizes: the approximation's correction for
            # shared ranks must hold there too.
            diffs = [rng.gauss(0.2, 1) if n % 2 else rng.choice([-1, 1, 1, 2, 3, -2])
                     for _ in range(stats.EXACT_SIGNED_LIMIT)]
            exact = stats.signed_rank_p(diffs)
            limit, stats.EXACT_SIGNED_LIMIT = stats.EXACT_SIGNED_LIMIT, 0
            try:
                approx = stats.signed_rank_p(diffs)
            finally:
                stats.EXACT_SIGNED_LIMIT = limit
            self.assertLess(abs(approx - exact), 0.05 * exact + 0.001, (approx, exact))

    def test_estimate_within_its_interval(self):
        rng = random.Random(11)
        for _ in range(300):
            n = rng.randint(6, 30)
            a = [skewed(rng, 1000, **SHARED) for _ in range(n)]
            b = [x * math.exp(rng.choice([0.0, 0.01, -0.02]) + rng.gauss(0, 0.02)) for x in a]
            c = stats.paired_change(a, b)
            self.assertLessEqual(c.low, c.ratio)
            self.assertLessEqual(c.ratio, c.high)

    def test_interval_covers_the_true_ratio(self):
        # Paired runs whose true ratio is 1.04, with a skewed spread on both sides: the 95 %
        # interval must hold 1.04 in at least 95 % of samples (minus the simulation's slack).
        rng = random.Random(3)
        for n in (6, 10, 25):
            covered = 0
            for _ in range(1500):
                a = [skewed(rng, 1000, **SHARED) for _ in range(n)]
                b = [x * 1.04 * math.exp(rng.gauss(0, 0.03)) for x in a]
                c = stats.paired_change(a, b)
                covered += c.low <= 1.04 <= c.high
            with self.subTest(n=n):
                self.assertGreaterEqual(covered / 1500, 0.94)

    def test_too_few_pairs_have_no_interval(self):
        c = stats.paired_change([100] * 5, [110] * 5)
        self.assertEqual((c.low, c.high), (None, None))
        self.assertAlmostEqual(c.ratio, 1.1)
        self.assertAlmostEqual(c.p, 2 / 32)  # all tied: the signed-rank test's floor for 5

    def test_refused_inputs(self):
        for a, b in [([], []), ([1, 2], [1]), ([0, 1], [1, 1]), ([1], [-1])]:
            with self.assertRaises(ValueError, msg=(a, b)):
                stats.paired_change(a, b)


class ShiftIntervalTest(unittest.TestCase):
    def test_u_distribution_against_every_split(self):
        for n_a, n_b in [(1, 1), (2, 3), (3, 3), (4, 5), (6, 2)]:
            expected = [0] * (n_a * n_b + 1)
            for chosen in itertools.combinations(range(n_a + n_b), n_a):
                # a's figures at the positions chosen: U counts the b below each of them.
                expected[sum(pos - i for i, pos in enumerate(chosen))] += 1
            self.assertEqual(stats.u_distribution(n_a, n_b), expected, (n_a, n_b))

    def test_critical_values(self):
        # c such that the c-th smallest and c-th largest pairwise difference bound the
        # 95 % interval; the rows are those of the published table of the U test.
        for n_a, n_b, c in [(3, 3, 0), (4, 4, 1), (5, 5, 3), (6, 6, 6), (8, 8, 14),
                            (10, 10, 24), (5, 8, 7)]:
            self.assertEqual(stats.u_critical(n_a, n_b), c, (n_a, n_b))
        # Beyond the exact limit the normal approximation takes over, near the exact value.
        self.assertAlmostEqual(stats.u_critical(25, 25), 211, delta=2)

    def test_interval_covers_the_true_shift(self):
        rng = random.Random(8)
        for n in (4, 5, 9):
            covered = 0
            for _ in range(1000):
                a = [skewed(rng, 1000, **SHARED) for _ in range(n)]
                b = [skewed(rng, 1000, **SHARED) * 1.1 for _ in range(n)]
                c = stats.shift_change(a, b)
                covered += c.low <= 1.1 <= c.high
            with self.subTest(n=n):
                self.assertGreaterEqual(covered / 1000, 0.94)

    def test_end_points_are_the_shifts_the_test_stops_rejecting_at(self):
        # By hand: 4 against 4 (c = 1) runs from the smallest ratio of a run of B to one of
        # A to the largest (the next ones in are 110/300 and 440/200).
        c = stats.shift_change([100, 200, 300, 400], [110, 220, 330, 440])
        self.assertAlmostEqual(c.low, 110 / 400)
        self.assertAlmostEqual(c.high, 440 / 100)
        # Any sizes: the interval holds exactly the shifts d at which the two-sided exact U
        # test of B / d against A, from every ordering of the two samples, does not reject
        # at 95 %; between two pairwise ratios the U statistic does not change.
        rng = random.Random(21)
        for _ in range(200):
            n_a, n_b = rng.randint(4, 8), rng.randint(4, 8)
            a = [rng.uniform(100, 200) for _ in range(n_a)]
            b = [rng.uniform(100, 200) * 1.1 for _ in range(n_b)]
            counts = stats.u_distribution(n_b, n_a)
            total = sum(counts)
            diffs = sorted(math.log(y / x) for x in a for y in b)

            def kept(d):
                u = sum(1 for t in diffs if t > d)  # pairs in which B / d is the larger
                return (sum(counts[:u + 1]) / total > 0.025
                        and sum(counts[u:]) / total > 0.025)

            inside = [i for i in range(len(diffs) - 1) if kept((diffs[i] + diffs[i + 1]) / 2)]
            c = stats.shift_change(a, b)
            with self.subTest(n_a=n_a, n_b=n_b):
                self.assertAlmostEqual(math.log(c.low), diffs[inside[0]], places=12)
                self.assertAlmostEqual(math.log(c.high), diffs[inside[-1] + 1], places=12)
                self.assertEqual(inside, list(range(inside[0], inside[-1] + 1)))

    def test_three_against_three_has_no_interval(self):
        c = stats.shift_change([100, 101, 102], [200, 201, 202])
        self.assertIsNone(c.low)
        self.assertAlmostEqual(c.p, 0.1)


class FalseDiscoveryTest(unittest.TestCase):
    def test_adjusted_values(self):
        # Worked by hand: sorted 0.01, 0.03, 0.04, 0.5 times 4/rank is 0.04, 0.06, 0.0533,
        # 0.5, made non-decreasing from the top.
        got = stats.false_discovery_adjusted([0.01, None, 0.04, 0.03, 0.5])
        self.assertIsNone(got[1])
        for g, want in zip([got[0], got[2], got[3], got[4]], [0.04, 0.16 / 3, 0.16 / 3, 0.5]):
            self.assertAlmostEqual(g, want)
        self.assertEqual(stats.false_discovery_adjusted([]), [])
        self.assertEqual(stats.false_discovery_adjusted([1.0, 0.9]), [1.0, 1.0])


def change(ratio, low, high, p, n=10):
    return stats.Change(ratio, low, high, p, n, n)


class VerdictTest(unittest.TestCase):
    def test_each_verdict_and_why(self):
        rule = Rule(alpha=0.05, precision=0.02)
        cases = {
            # key: (change, verdict, words in why)
            "slower": (change(1.05, 1.03, 1.07, 0.002), SLOWER, ""),
            "faster": (change(0.95, 0.93, 0.97, 0.002), FASTER, ""),
            "same": (change(1.001, 0.99, 1.015, 0.6), SAME, ""),
            # Leaves out 1 but lies inside +-2 %: a change smaller than what matters.
            "small": (change(1.008, 1.004, 1.012, 0.001), SAME, ""),
            "wide": (change(1.01, 0.9, 1.2, 0.5), UNDECIDED, "wider than"),
            # Narrow, but off to one side: neither inside +-2 % nor clear of 1.
            "off": (change(0.99, 0.977, 1.003, 0.07), UNDECIDED, "reaches past"),
            "few": (change(1.2, None, None, 0.06, 3), UNDECIDED, "3 runs a side"),
            "missing": (None, UNDECIDED, "no figures"),
        }
        got = verdicts.judge({k: c for k, (c, _, _) in cases.items()}, rule, fewest=6)
        for key, (_, want, why) in cases.items():
            with self.subTest(key=key):
                self.assertEqual(got[key].verdict, want)
                self.assertIn(why, got[key].why)
                if want == UNDECIDED and key != "missing":
                    self.assertGreater(got[key].needs, 3 if key == "few" else 10)

    def test_too_few_runs_are_never_same(self):
        # Two figures that agree to the picosecond, but with 3 runs a side: undecided.
        got = verdicts.judge({"c": stats.shift_change([100] * 3, [100] * 3)}, Rule(), 4)
        self.assertEqual(got["c"].verdict, UNDECIDED)
        self.assertEqual(got["c"].needs, 4)

    def test_a_significant_cell_among_many_is_not_called_on_p_alone(self):
        # One cell at p = 0.01 among 100 that show nothing: its q is 1, so no call.
        cells = {i: change(1.0, 0.9, 1.1, 1.0) for i in range(99)}
        cells["lone"] = change(1.05, 1.01, 1.09, 0.01)
        got = verdicts.judge(cells, Rule(), 6)
        self.assertEqual(got["lone"].verdict, UNDECIDED)
        self.assertIn("q", got["lone"].why)
        # The same cell among cells that changed alike is called.
        cells = {i: change(1.05, 1.01, 1.09, 0.01) for i in range(100)}
        self.assertEqual(verdicts.judge(cells, Rule(), 6)[0].verdict, SLOWER)

    def test_runs_needed_grow_with_the_square_of_the_width(self):
        rule = Rule(precision=0.02)
        narrow = verdicts.runs_needed(change(1, 1 / 1.04, 1.04, 0.5, 10), rule, 6)
        wide = verdicts.runs_needed(change(1, 1 / 1.08, 1.08, 0.5, 10), rule, 6)
        self.assertAlmostEqual(narrow, 40, delta=1)
        self.assertAlmostEqual(wide, 155, delta=3)

    def test_summary_counts_and_detectable_change(self):
        cells = {"a": change(1.05, 1.03, 1.07, 0.001), "b": change(1.0, 0.99, 1.01, 0.9),
                 "c": change(1.0, None, None, 1.0, 3)}
        got = verdicts.judge(cells, Rule(), 6)
        self.assertEqual(verdicts.counts(got), {FASTER: 0, SLOWER: 1, SAME: 1, UNDECIDED: 1})
        line = verdicts.summary_line(got, Rule())
        self.assertIn("0 faster, 1 slower, 1 same", line)
        self.assertIn("1 undecided", line)
        self.assertIn("smallest change it could detect", line)
        none = verdicts.judge({"c": change(1.0, None, None, 1.0, 3)}, Rule(), 6)
        self.assertIn("no change could be seen", verdicts.summary_line(none, Rule()))


def run(side, round_no, cells, mode="cyclic", size=16, disturbed=False):
    return {"side": side, "round": round_no, "mode": mode, "tbl_size": size, "cells": cells,
            "disturbed": disturbed}


class PairsTest(unittest.TestCase):
    LABELS = ["DirectSearch", None, "DpaHashSearch"]

    def test_pairs_are_rounds_with_both_sides(self):
        runs = [run("a", 1, [10, 0, 20]), run("b", 1, [11, 0, 22]),
                run("b", 2, [12, 0, 24]),  # its A is missing: no pair
                run("a", 3, [10, 0, 0]), run("b", 3, [11, 0, 21]),  # a 0: out of that cell
                run("a", 1, [5, 0, 5], size=32)]
        cells = pairs.paired_cells(runs, self.LABELS, fewest=6)
        self.assertEqual(set(cells), {("cyclic", 16, "DirectSearch"),
                                      ("cyclic", 16, "DpaHashSearch")})
        self.assertEqual(cells[("cyclic", 16, "DirectSearch")].a, [10, 10])
        self.assertEqual(cells[("cyclic", 16, "DirectSearch")].rounds, [1, 3])
        self.assertEqual(cells[("cyclic", 16, "DpaHashSearch")].b, [22])

    def test_disturbed_pairs_left_out_while_enough_clean_ones_remain(self):
        def runs_with(disturbed_rounds, rounds):
            out = []
            for r in range(1, rounds + 1):
                out += [run("a", r, [100, 0, 100]),
                        run("b", r, [300 if r in disturbed_rounds else 105, 0, 100],
                            disturbed=r in disturbed_rounds)]
            return out
        cell = pairs.paired_cells(runs_with({2, 5}, 8), self.LABELS, 6)[("cyclic", 16,
                                                                      "DirectSearch")]
        self.assertEqual((len(cell.a), cell.left_out, cell.disturbed_kept), (6, 2, 0))
        self.assertNotIn(300, cell.b)
        # With 7 pairs, 2 disturbed, too few clean ones remain: all are counted, and marked.
        cell = pairs.paired_cells(runs_with({2, 5}, 7), self.LABELS, 6)[("cyclic", 16,
                                                                      "DirectSearch")]
        self.assertEqual((len(cell.a), cell.left_out, cell.disturbed_kept), (7, 0, 2))

    def test_table_order_and_open_sizes(self):
        runs = []
        for r in range(1, 9):
            # DirectSearch 10 % slower in B, DpaHashSearch alike; at 32 a wild spread.
            runs += [run("a", r, [100, 0, 200]), run("b", r, [110 + r % 2, 0, 200 + r % 3]),
                     run("a", r, [100, 0, 100], size=32),
                     run("b", r, [60 + 20 * r, 0, 100], size=32)]
        cells = pairs.paired_cells(runs, self.LABELS, 6)
        judged = pairs.pair_verdicts(cells, Rule())
        order = pairs.ordered(judged)
        self.assertEqual(order[0], ("cyclic", 16, "DirectSearch"))
        self.assertEqual(judged[order[0]].verdict, SLOWER)
        self.assertEqual(judged[("cyclic", 16, "DpaHashSearch")].verdict, SAME)
        self.assertEqual(judged[("cyclic", 32, "DirectSearch")].verdict, UNDECIDED)
        self.assertEqual(pairs.open_sizes(judged), {("cyclic", 32)})
        rows = pairs.ab_rows(cells, judged, lambda size, mode: size)
        self.assertEqual([r["verdict"] for r in rows][0], SLOWER)
        self.assertEqual(rows[-1]["verdict"], SAME)
        lines = pairs.table_lines(rows)
        self.assertEqual(len(lines), 1 + len(rows))
        self.assertIn("needs ~", lines[2])


if __name__ == "__main__":
    unittest.main()
