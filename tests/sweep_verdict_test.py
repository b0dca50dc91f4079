#!/usr/bin/env python3
"""Tests of the intervals of a change and of the four verdicts that tools/sweep 'ab' and
'compare' give a cell: faster, slower, same, undecided. Made-up figures; no seekbench runs."""

import itertools
import math
import random
import statistics
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from sweep_support import skewed  # noqa: E402
from seeksweep import (distributions, group_split, intervals, keep_open, pairs, runs,  # noqa: E402
                       summary, verdicts)
from seeksweep.change import Change  # noqa: E402
from seeksweep.verdicts import FASTER, SAME, SLOWER, UNDECIDED, Rule, Verdict  # noqa: E402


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
            k = intervals.median_interval_rank(n)
            with self.subTest(n=n):
                if k is None:
                    self.assertGreater(2 * binomial_below(n, 0), 0.05)
                    continue
                self.assertLessEqual(2 * binomial_below(n, k - 1), 0.05)
                self.assertGreater(2 * binomial_below(n, k), 0.05)
        # Rows of the published table of the sign test's interval.
        for n, k in [(5, None), (6, 1), (8, 1), (9, 2), (12, 3), (20, 6), (30, 10)]:
            self.assertEqual(intervals.median_interval_rank(n), k, n)
        self.assertEqual(intervals.smallest_paired_count(), 6)

    def test_sign_test(self):
        cases = [
            ([0.1] * 6, 2 / 64),
            ([0.1] * 5 + [-0.1], 2 * 7 / 64),
            ([0.1, 0.0, 0.0, -0.2], 1.0),  # the zeros are left out: 1 against 1
            ([0.0, 0.0], 1.0),
            ([-0.3] * 10, 2 / 1024),
        ]
        for diffs, p in cases:
            self.assertAlmostEqual(intervals.sign_test_p(diffs), p, places=12, msg=diffs)
            # A paired change reads it from its sorted log ratios, pairs that read alike on
            # both sides (a log ratio of 0) left out there too.
            change = intervals.paired_change([1.0] * len(diffs), [math.exp(d) for d in diffs])
            self.assertAlmostEqual(change.p, p, places=12, msg=diffs)

    def test_the_call_agrees_with_the_interval_it_reports(self):
        # The p of a paired change is the sign test's, which its interval inverts: at any
        # confidence the interval leaves out 1 just when p is at most one minus it.
        rng = random.Random(17)
        for _ in range(300):
            n = rng.randint(6, 40)
            shift = rng.choice([0.0, 0.01, 0.03])
            a = [1000.0] * n
            b = [1000 * math.exp(shift + rng.gauss(0, 0.02)) for _ in range(n)]
            for confidence in (0.95, 0.99):
                ch = intervals.paired_change(a, b, confidence)
                if ch.low is None or ch.high is None:
                    continue
                with self.subTest(n=n, confidence=confidence):
                    self.assertEqual(ch.low > 1 or ch.high < 1, ch.p <= 1 - confidence,
                                     (ch, b))
        # One wild pair among eleven that agree moves the sign test by one pair only: the
        # interval and the call agree that B is slower.
        b = [1.066, 1.068, 1.070, 1.071, 1.072, 1.074, 1.075, 1.077, 1.079, 1.080, 1.082, 0.855]
        ch = intervals.paired_change([1.0] * 12, b)
        self.assertGreater(ch.low, 1.06)
        self.assertAlmostEqual(ch.p, 2 * 13 / 4096)

    def test_false_calls_stay_within_alpha_for_every_shape_of_noise(self):
        # Pairs of two equal binaries under noise of many shapes: the share of cells whose
        # call would be made at p < alpha (before any correction over cells) stays within
        # alpha, give or take three standard errors of the share over the trials.
        shapes = {
            "normal": lambda rng: math.exp(rng.gauss(0, 0.02)),
            "slow state on either side": lambda rng: skewed(rng, 1.0, **SHARED),
            "wild pairs": lambda rng: math.exp(rng.gauss(0, 0.01)) * (
                rng.choice([0.7, 1.4]) if rng.random() < 0.1 else 1.0),
            "coarse ties": lambda rng: rng.choice([0.98, 1.0, 1.0, 1.02]),
        }
        trials = 400
        for name, noise in shapes.items():
            for n, alpha in ((8, 0.05), (24, 0.05), (60, 0.01)):
                rng = random.Random(f"{name}:{n}")
                calls = 0
                for _ in range(trials):
                    b = [noise(rng) / noise(rng) for _ in range(n)]
                    ch = intervals.paired_change([1.0] * n, b, 1 - alpha)
                    calls += ch.p < alpha and ch.low is not None and (ch.low > 1 or ch.high < 1)
                bound = alpha + 3 * math.sqrt(alpha * (1 - alpha) / trials)
                with self.subTest(noise=name, pairs=n, alpha=alpha):
                    self.assertLessEqual(calls / trials, bound)

    def test_estimate_within_its_interval(self):
        rng = random.Random(11)
        for _ in range(300):
            n = rng.randint(6, 30)
            a = [skewed(rng, 1000, **SHARED) for _ in range(n)]
            b = [x * math.exp(rng.choice([0.0, 0.01, -0.02]) + rng.gauss(0, 0.02)) for x in a]
            c = intervals.paired_change(a, b)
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
                c = intervals.paired_change(a, b)
                covered += c.low <= 1.04 <= c.high
            with self.subTest(n=n):
                self.assertGreaterEqual(covered / 1500, 0.94)

    def test_too_few_pairs_have_no_interval(self):
        c = intervals.paired_change([100] * 5, [110] * 5)
        self.assertEqual((c.low, c.high), (None, None))
        self.assertAlmostEqual(c.ratio, 1.1)
        self.assertAlmostEqual(c.p, 2 / 32)  # all five one way: the sign test's floor for 5

    def test_refused_inputs(self):
        for a, b in [([], []), ([1, 2], [1]), ([0, 1], [1, 1]), ([1], [-1])]:
            with self.assertRaises(ValueError, msg=(a, b)):
                intervals.paired_change(a, b)


class ShiftIntervalTest(unittest.TestCase):
    def test_u_distribution_against_every_split(self):
        for n_a, n_b in [(1, 1), (2, 3), (3, 3), (4, 5), (6, 2)]:
            expected = [0] * (n_a * n_b + 1)
            for chosen in itertools.combinations(range(n_a + n_b), n_a):
                # a's figures at the positions chosen: U counts the b below each of them.
                expected[sum(pos - i for i, pos in enumerate(chosen))] += 1
            self.assertEqual(intervals.u_distribution(n_a, n_b), expected, (n_a, n_b))

    def test_critical_values(self):
        # c such that the c-th smallest and c-th largest pairwise difference bound the
        # 95 % interval; the rows are those of the published table of the U test.
        for n_a, n_b, c in [(3, 3, 0), (4, 4, 1), (5, 5, 3), (6, 6, 6), (8, 8, 14),
                            (10, 10, 24), (5, 8, 7)]:
            self.assertEqual(intervals.u_critical(n_a, n_b), c, (n_a, n_b))
        # Beyond the exact limit the normal approximation takes over, near the exact value.
        self.assertAlmostEqual(intervals.u_critical(25, 25), 211, delta=2)

    def test_interval_covers_the_true_shift(self):
        rng = random.Random(8)
        for n in (4, 5, 9):
            covered = 0
            for _ in range(1000):
                a = [skewed(rng, 1000, **SHARED) for _ in range(n)]
                b = [skewed(rng, 1000, **SHARED) * 1.1 for _ in range(n)]
                c = intervals.shift_change(a, b)
                covered += c.low <= 1.1 <= c.high
            with self.subTest(n=n):
                self.assertGreaterEqual(covered / 1000, 0.94)

    def test_end_points_are_the_shifts_the_test_stops_rejecting_at(self):
        # By hand: 4 against 4 (c = 1) runs from the smallest ratio of a run of B to one of
        # A to the largest (the next ones in are 110/300 and 440/200).
        c = intervals.shift_change([100, 200, 300, 400], [110, 220, 330, 440])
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
            counts = intervals.u_distribution(n_b, n_a)
            total = sum(counts)
            diffs = sorted(math.log(y / x) for x in a for y in b)

            def kept(d):
                u = sum(1 for t in diffs if t > d)  # pairs in which B / d is the larger
                return (sum(counts[:u + 1]) / total > 0.025
                        and sum(counts[u:]) / total > 0.025)

            inside = [i for i in range(len(diffs) - 1) if kept((diffs[i] + diffs[i + 1]) / 2)]
            c = intervals.shift_change(a, b)
            with self.subTest(n_a=n_a, n_b=n_b):
                self.assertAlmostEqual(math.log(c.low), diffs[inside[0]], places=12)
                self.assertAlmostEqual(math.log(c.high), diffs[inside[-1] + 1], places=12)
                self.assertEqual(inside, list(range(inside[0], inside[-1] + 1)))

    def test_three_against_three_has_no_interval(self):
        c = intervals.shift_change([100, 101, 102], [200, 201, 202])
        self.assertIsNone(c.low)
        self.assertAlmostEqual(c.p, 0.1)


class FalseDiscoveryTest(unittest.TestCase):
    def test_adjusted_values(self):
        # Worked by hand: sorted 0.01, 0.03, 0.04, 0.5 times 4/rank is 0.04, 0.06, 0.0533,
        # 0.5, made non-decreasing from the top.
        got = intervals.false_discovery_adjusted([0.01, None, 0.04, 0.03, 0.5])
        self.assertIsNone(got[1])
        for g, want in zip([got[0], got[2], got[3], got[4]], [0.04, 0.16 / 3, 0.16 / 3, 0.5]):
            self.assertAlmostEqual(g, want)
        self.assertEqual(intervals.false_discovery_adjusted([]), [])
        self.assertEqual(intervals.false_discovery_adjusted([1.0, 0.9]), [1.0, 1.0])


def change(ratio, low, high, p, n=10):
    return Change(ratio, low, high, p, n, n)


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
        got = verdicts.judge({"c": intervals.shift_change([100] * 3, [100] * 3)}, Rule(), 4)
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
        self.assertIn("smallest change it could call", line)
        none = verdicts.judge({"c": change(1.0, None, None, 1.0, 3)}, Rule(), 6)
        self.assertIn("no change could be seen", verdicts.summary_line(none, Rule()))


class EndOfAbTest(unittest.TestCase):
    """What an A/B sweep says at its end: the same cells that changed a little, the smallest
    change it could call, the lines per method, and a table that a terminal holds."""

    def test_a_same_cell_that_changed_within_the_precision_says_so(self):
        cases = [
            (change(1.0122, 1.0115, 1.0127, 1e-5), "1.2% slower, within +-2.0%"),
            (change(1 / 1.015, 1 / 1.019, 1 / 1.011, 1e-5), "1.5% faster, within +-2.0%"),
            (change(1.004, 0.998, 1.01, 0.4), ""),  # its interval holds 1
        ]
        for ch, note in cases:
            v = verdicts.judge({"c": ch}, Rule(), 6)["c"]
            self.assertEqual((v.verdict, v.note), (SAME, note))

    def test_smallest_change_it_could_call(self):
        # A change is called only beyond +-precision and with its interval clear of 1: with a
        # half-width w around it, it must exceed w and the precision less w.
        for half, smallest in ((0.004, 0.016), (0.01, 0.01), (0.03, 0.03)):
            ch = change(1.0, 1 / (1 + half), 1 + half, 0.5)
            self.assertAlmostEqual(verdicts.callable_change(ch, Rule()), smallest, delta=3e-4)
        self.assertIsNone(verdicts.callable_change(change(1.0, None, None, 1.0, 3), Rule()))

    def test_ratios_are_formatted_not_cut(self):
        for ratio, shown in ((1.0534, "1.053"), (0.9999, "1.000"), (3.2175e14, "3.22e+14"),
                             (1e-5, "1e-05")):
            self.assertEqual(summary.fmt_ratio(ratio), shown)

    def test_lines_per_method_and_a_narrow_table(self):
        def verdict(kind, ratio, low, high, why="", needs=None):
            return Verdict(change(ratio, low, high, 1e-4, 30), 1e-3, kind, why, needs)
        verdict_of = {("random", 65536, "DpaHashSearch"): verdict(SLOWER, 1.382, 1.361, 1.394),
                      ("cyclic", 4096, "DpaHashSearch"): verdict(SLOWER, 1.02, 1.015, 1.03),
                      ("cyclic", 512, "DpaHashSearch"): verdict(SAME, 1.0, 0.99, 1.01),
                      ("cyclic", 16, "DpaHashSearch"): verdict(SAME, 1.0, 0.99, 1.01),
                      ("cyclic", 16, "StdLowerBound"): verdict(SAME, 1.0, 0.99, 1.01),
                      ("cyclic", 32, "StdLowerBound"): verdict(
                          UNDECIDED, 1.0, 0.9, 1.1, "interval +-10.0%, wider than +-2.0%, holds 1",
                          400),
                      ("cyclic", 16, "StdMapSearch"): Verdict(None, None, verdicts.NOT_JUDGED)}
        outcome = summary.Outcome(verdict_of, ("StdLowerBound", "DpaHashSearch"), Rule())
        self.assertEqual(summary.method_lines(outcome), [
            "DpaHashSearch: slower in 2 of 4 cells, 1.02-1.38x (random 65536: 1.382 [1.361, "
            "1.394]); same in 2 (16 .. 512 records)",
            "no other method changed: 1 same, 1 undecided"])
        self.assertTrue(outcome.found("slower") and outcome.found("change"))
        self.assertFalse(outcome.found("faster"))
        cells = {c: pairs.PairedCell(a=[123456] * 30, b=[170000] * 30) for c in verdict_of}
        rows = summary.ab_rows(cells, verdict_of, lambda size, mode: 8 * size)
        lines = summary.table_lines(rows)
        self.assertLessEqual(max(len(line) for line in lines), summary.WIDTH)
        self.assertIn("1 cells of the methods not judged", "\n".join(lines))
        self.assertIn("[1] cyclic 32 StdLowerBound: interval +-10.0%", "\n".join(lines))
        document = summary.json_document(outcome, rows, {"tool": "t"})
        self.assertEqual(document["counts"], {FASTER: 0, SLOWER: 2, SAME: 3, UNDECIDED: 1,
                                              verdicts.NOT_JUDGED: 1, verdicts.SMALL: 0,
                                              verdicts.INTERMITTENT: 0, verdicts.NOT_MEASURED: 0})
        markdown = summary.markdown(outcome, rows, "B | against A")
        self.assertIn("### B \\| against A", markdown)
        self.assertIn("| random | 65536 | DpaHashSearch | 123456 | 170000 | 1.382 |", markdown)


def run(side, round_no, cells, mode="cyclic", size=16, disturbed_by=(), warmup=False):
    return {"side": side, "round": round_no, "mode": mode, "tbl_size": size, "cells": cells,
            "disturbed": bool(disturbed_by), "disturbed_by": list(disturbed_by),
            "warmup": warmup}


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
        def runs_with(disturbed_rounds, rounds, why=("sentinel",)):
            out = []
            for r in range(1, rounds + 1):
                out += [run("a", r, [100, 0, 100]),
                        run("b", r, [300 if r in disturbed_rounds else 105, 0, 100],
                            disturbed_by=why if r in disturbed_rounds else ())]
            return out
        cell = pairs.paired_cells(runs_with({2, 5}, 8), self.LABELS, 6)[("cyclic", 16,
                                                                      "DirectSearch")]
        self.assertEqual((len(cell.a), cell.left_out, cell.disturbed_kept), (6, 2, 0))
        self.assertNotIn(300, cell.b)
        # With 7 pairs, 2 disturbed, too few clean ones remain: all are counted, and marked.
        cell = pairs.paired_cells(runs_with({2, 5}, 7), self.LABELS, 6)[("cyclic", 16,
                                                                      "DirectSearch")]
        self.assertEqual((len(cell.a), cell.left_out, cell.disturbed_kept), (7, 0, 2))
        # A run slow by its own figures is what its binary did: its pair stays, unless its
        # partner was slow too (a slow state of the machine that both shared).
        cell = pairs.paired_cells(runs_with({2, 5}, 8, ("slow run",)), self.LABELS, 6)[
            ("cyclic", 16, "DirectSearch")]
        self.assertEqual((len(cell.a), cell.left_out), (8, 0))
        both = [dict(r, disturbed=True, disturbed_by=["slow run"]) if r["round"] == 2 else r
                for r in runs_with({2}, 8, ("slow run",))]
        cell = pairs.paired_cells(both, self.LABELS, 6)[("cyclic", 16, "DirectSearch")]
        self.assertEqual((len(cell.a), cell.left_out), (7, 1))

    def test_which_marks_leave_a_pair_out(self):
        # A mark that would have hit either side alike leaves its pair out from either run; a
        # mark of the run's own only from both runs. A mark the table does not know counts as
        # one that hits both sides, so that a new mark cannot keep a pair by being forgotten.
        from_one_run = {runs.SLOW_RUN: False, runs.SENTINEL: True, runs.CPU_SHARE: True,
                        runs.SWITCHES: True, runs.STEAL: True}
        self.assertEqual([m.name for m in runs.MARKS], list(from_one_run))
        for name, from_one in [*from_one_run.items(), ("a mark not yet known", True)]:
            with self.subTest(mark=name):
                clean, marked = run("a", 1, [1]), run("b", 1, [1], disturbed_by=[name])
                self.assertEqual(pairs.left_out((clean, marked)), from_one)
                self.assertEqual(pairs.left_out((marked, clean)), from_one)
                self.assertTrue(pairs.left_out((dict(clean, disturbed_by=[name]), marked)))
                # Beside a run's own mark on the other run, the pair goes whatever this one is.
                own = run("a", 1, [1], disturbed_by=[runs.SLOW_RUN])
                self.assertTrue(pairs.left_out((own, marked)))
        self.assertFalse(pairs.left_out((run("a", 1, [1]), run("b", 1, [1]))))

    def test_warm_up_pairs_and_zero_figures(self):
        runs = [run("a", 1, [1000, 0, 20], warmup=True), run("b", 1, [1100, 0, 22], warmup=True)]
        for r in range(2, 9):
            runs += [run("a", r, [10, 0, 20]), run("b", r, [10, 0, 0])]
        cells = pairs.paired_cells(runs, self.LABELS, 6)
        direct = cells[("cyclic", 16, "DirectSearch")]
        self.assertEqual((direct.a, direct.rounds), ([10] * 7, list(range(2, 9))))
        # A cell whose B reads 0 ps in every pair is kept and said undecided, with why.
        dpa = cells[("cyclic", 16, "DpaHashSearch")]
        self.assertEqual((dpa.a, dpa.zero), ([], {"a": 0, "b": 7}))
        verdict_of = verdicts.pair_verdicts(cells, Rule())
        self.assertEqual(verdict_of[("cyclic", 16, "DpaHashSearch")].verdict, UNDECIDED)
        self.assertIn("B read 0 ps in 7 of its pairs", verdict_of[("cyclic", 16, "DpaHashSearch")].why)
        rows = summary.ab_rows(cells, verdict_of, lambda size, mode: size)
        self.assertEqual(len(rows), 2)

    def test_one_side_slow_in_a_share_of_its_pairs(self):
        up, down = math.log(1.5), math.log(1 / 1.5)
        cases = [
            # (pairs' log ratios, alpha, the slow side or None)
            ([0.0] * 20 + [up] * 10, 0.05, "b"),
            ([0.0] * 20 + [down] * 10, 0.05, "a"),
            ([0.0] * 20 + [up] * 5 + [down] * 5, 0.05, None),  # both alike: the machine
            ([0.0] * 20 + [up] * 3, 0.05, None),  # too few to tell
            ([up] * 30, 0.05, None),  # slow throughout: a change the cells call
            ([0.05] * 30, 0.05, None),  # within the bound: a change, not a slow state
        ]
        for log_ratios, alpha, side in cases:
            with self.subTest(log_ratios=log_ratios):
                found = pairs.slow_side_of(log_ratios, alpha)
                self.assertEqual(found and found.side, side)
        found = pairs.slow_side_of([0.0] * 20 + [up] * 10, 0.05)
        self.assertEqual((found.slow, found.other, found.pairs), (10, 0, 30))
        self.assertTrue(found.line().startswith("B is slower in 10 of 30 runs: bimodal"))
        # While it holds no cell is the same.
        runs = []
        for r in range(1, 13):
            runs += [run("a", r, [100, 0, 100]), run("b", r, [100, 0, 100])]
        cells = pairs.paired_cells(runs, self.LABELS, 6)
        self.assertEqual({v.verdict for v in verdicts.pair_verdicts(cells, Rule()).values()}, {SAME})
        verdict_of = verdicts.pair_verdicts(cells, Rule(), slow=found)
        self.assertEqual({v.verdict for v in verdict_of.values()}, {UNDECIDED})
        self.assertIn("B is slower in 10 of 30 runs", verdict_of[("cyclic", 16, "DirectSearch")].why)

    def test_only_the_methods_judged_are_corrected_for_and_keep_sizes_open(self):
        runs = []
        for r in range(1, 9):
            runs += [run("a", r, [100, 0, 200]), run("b", r, [60 + 20 * r, 0, 200])]
        cells = pairs.paired_cells(runs, self.LABELS, 6)
        verdict_of = verdicts.pair_verdicts(cells, Rule(), judged_methods=["DpaHashSearch"])
        self.assertEqual(verdict_of[("cyclic", 16, "DirectSearch")].verdict, verdicts.NOT_JUDGED)
        self.assertIsNotNone(verdict_of[("cyclic", 16, "DirectSearch")].change)
        self.assertEqual(verdict_of[("cyclic", 16, "DpaHashSearch")].verdict, SAME)
        self.assertEqual(keep_open.open_sizes(verdict_of), set())
        self.assertEqual(keep_open.open_sizes(verdicts.pair_verdicts(cells, Rule())), {("cyclic", 16)})

    def test_table_order_and_open_sizes(self):
        runs = []
        for r in range(1, 9):
            # DirectSearch 10 % slower in B, DpaHashSearch alike; at 32 a wild spread.
            runs += [run("a", r, [100, 0, 200]), run("b", r, [110 + r % 2, 0, 200 + r % 3]),
                     run("a", r, [100, 0, 100], size=32),
                     run("b", r, [60 + 20 * r, 0, 100], size=32)]
        cells = pairs.paired_cells(runs, self.LABELS, 6)
        verdict_of = verdicts.pair_verdicts(cells, Rule())
        order = summary.ordered(verdict_of)
        self.assertEqual(order[0], ("cyclic", 16, "DirectSearch"))
        self.assertEqual(verdict_of[order[0]].verdict, SLOWER)
        self.assertEqual(verdict_of[("cyclic", 16, "DpaHashSearch")].verdict, SAME)
        self.assertEqual(verdict_of[("cyclic", 32, "DirectSearch")].verdict, UNDECIDED)
        self.assertEqual(keep_open.open_sizes(verdict_of), {("cyclic", 32)})
        # A size stays open while one of its cells is undecided, whatever the others are;
        # one with a cell called and the others same is closed.
        self.assertEqual(keep_open.open_sizes({**verdict_of, ("cyclic", 32, "DirectSearch"):
                                           verdict_of[("cyclic", 16, "DirectSearch")]}), set())
        rows = summary.ab_rows(cells, verdict_of, lambda size, mode: size)
        self.assertEqual([r["verdict"] for r in rows][0], SLOWER)
        self.assertEqual(rows[-1]["verdict"], SAME)
        lines = summary.table_lines(rows)
        self.assertEqual(lines[0].split()[:3], ["mode", "size", "method"])
        self.assertIn("undecided [1]", lines[2])
        self.assertEqual(lines[1 + len(rows)], "notes:")
        self.assertIn("needs ~", lines[2 + len(rows)])


def visit_pairs(ratios_by_visit):
    """A cell's pairs from the ratios of each visit: A at 1000, B at 1000 times the ratio."""
    cell = pairs.PairedCell()
    for visit, ratios in enumerate(ratios_by_visit, 1):
        for r in ratios:
            cell.a.append(1000)
            cell.b.append(round(1000 * r))
            cell.visits.append(visit)
    return cell


class AbVerdictsTest(unittest.TestCase):
    """The verdicts an A/B sweep adds to the four: a cell of the plan never measured, a
    change the test is sure of that lies within the precision, a change in some runs only;
    and the answer said partial while a judged cell is open."""

    PLAN = [("cyclic", 16, "DirectSearch"), ("cyclic", 16, "StdMapSearch"),
            ("cyclic", 32, "DirectSearch"), ("cyclic", 32, "StdMapSearch")]

    def steady(self, ratio, visits=8, rng=None):
        rng = rng or random.Random(f"steady:{ratio}")
        return visit_pairs([[ratio * math.exp(rng.gauss(0, 0.002)) for _ in range(8)]
                            for _ in range(visits)])

    def test_cells_never_visited_are_listed_not_measured_and_the_answer_partial(self):
        cells = {("cyclic", 16, "DirectSearch"): self.steady(1.0),
                 ("cyclic", 16, "StdMapSearch"): self.steady(1.10)}
        verdict_of = verdicts.pair_verdicts(cells, Rule(), planned=self.PLAN)
        self.assertEqual({c: v.verdict for c, v in verdict_of.items()},
                         {self.PLAN[0]: SAME, self.PLAN[1]: SLOWER,
                          self.PLAN[2]: verdicts.NOT_MEASURED, self.PLAN[3]: verdicts.NOT_MEASURED})
        # Of a method not verdict_of, a cell without pairs is still listed, not judged.
        only = verdicts.pair_verdicts(cells, Rule(), judged_methods=["StdMapSearch"], planned=self.PLAN)
        self.assertEqual(only[self.PLAN[2]].verdict, verdicts.NOT_JUDGED)
        self.assertEqual(only[self.PLAN[3]].verdict, verdicts.NOT_MEASURED)
        outcome = summary.Outcome(verdict_of, ("DirectSearch", "StdMapSearch"), Rule())
        rows = summary.ab_rows(cells, verdict_of, lambda size, mode: size)
        self.assertEqual(len(rows), 4)
        # After the changed and the undecided cells, before the same.
        self.assertEqual([r["verdict"] for r in rows],
                         [SLOWER, verdicts.NOT_MEASURED, verdicts.NOT_MEASURED, SAME])
        self.assertEqual((rows[1]["pairs"], rows[1]["ratio"]), (0, ""))
        document = summary.json_document(outcome, rows, {"status": "complete"})
        self.assertEqual(document["status"], "partial")
        self.assertEqual(document["counts"][verdicts.NOT_MEASURED], 2)
        self.assertEqual(len(document["cells"]), 4)
        self.assertIn("StdMapSearch: slower in 1 of 2 cells", document["summary"][0])
        self.assertIn("1 not measured", document["summary"][0])
        self.assertIn("2 not measured of 4 cells judged (partial)", document["summary"][-1])
        text = "\n".join(summary.table_lines(rows))
        self.assertIn("not measured: 2 judged cells, no pair of their size made (1 sizes: "
                      "cyclic 32)", text)
        self.assertIn("| cyclic | 32 | StdMapSearch |", summary.markdown(outcome, rows, "h"))
        # --fail-on: a partial answer is found by undecided, and by nothing else.
        for what, found in (("undecided", True), ("change", True), ("faster", False),
                            ("faster,undecided", True)):
            self.assertEqual(outcome.found(what), found, what)
        whole = verdicts.pair_verdicts(cells, Rule(), planned=self.PLAN[:2])
        whole_outcome = summary.Outcome(whole, ("DirectSearch", "StdMapSearch"), Rule())
        self.assertEqual(whole_outcome.status(), "complete")
        self.assertFalse(whole_outcome.found("undecided"))

    def test_a_sure_change_within_the_precision_is_small_and_no_call(self):
        # The cases of a sweep that called them slower: 1.014 [1.007, 1.022] and the like,
        # under a rule of +-2 %: the side is sure, the size of the change not.
        for ratio in (1.014, 1.018, 1 / 1.012):
            with self.subTest(ratio=ratio):
                rng = random.Random(f"small:{ratio}")
                key = ("cyclic", 64, "StdMapSearch")
                while True:  # its interval leaves out 1 and reaches past 2 %, its estimate not
                    cell = visit_pairs([[ratio * math.exp(rng.gauss(0, 0.015))
                                         for _ in range(8)] for _ in range(4)])
                    ch = pairs.cell_change(cell, Rule().confidence)
                    if ch.low and ch.high and not (ch.low <= 1 <= ch.high) \
                            and not Rule().inside(ch) and 1 / 1.02 <= ch.ratio <= 1.02:
                        break
                v = verdicts.pair_verdicts({key: cell}, Rule())[key]
                self.assertEqual(v.verdict, verdicts.SMALL, v)
                self.assertFalse(Rule().inside(v.change))  # not same: it may reach past 2 %
                self.assertIn("within +-2.0%", v.note)
                outcome = summary.Outcome({key: v}, ("StdMapSearch",), Rule())
                self.assertFalse(outcome.found("change"))
                self.assertEqual(summary.method_lines(outcome),
                                 ["no method changed: 0 same, 1 changed within +-2.0% (small), "
                                  "0 undecided"])

    def test_a_change_in_some_runs_only_is_said_with_the_share_and_size_of_each_group(self):
        rng = random.Random(5)
        key = ("cyclic", 64, "StdMapSearch")
        # B slower by 1.2x in every other run: its median lands between the two groups.
        cell = visit_pairs([[(1.2 if (v + i) % 2 else 1.0) * math.exp(rng.gauss(0, 0.01))
                             for i in range(8)] for v in range(5)])
        v = verdicts.pair_verdicts({key: cell}, Rule())[key]
        self.assertEqual(v.verdict, verdicts.INTERMITTENT)
        self.assertAlmostEqual(v.groups.high_share, 0.5, delta=0.05)
        self.assertAlmostEqual(v.groups.high_ratio, 1.2, delta=0.01)
        self.assertAlmostEqual(v.groups.low_ratio, 1.0, delta=0.01)
        self.assertRegex(v.note, r"^slower by 1\.[12][0-9]{2}x in [45][0-9]% of its pairs, same "
                                 r"\([01]\.[09][0-9]{2}x\) in the other [45][0-9]%: a change in "
                                 "some runs only")
        outcome = summary.Outcome({key: v}, ("StdMapSearch",), Rule())
        self.assertTrue(outcome.found("slower"))
        self.assertFalse(outcome.found("faster"))
        self.assertRegex(summary.method_lines(outcome)[0],
                         r"^StdMapSearch: intermittent in 1 of 1 cells: slower by 1\.[12][0-9]x "
                         r"in [45][0-9]% of their pairs$")
        rows = summary.ab_rows({key: cell}, {key: v}, lambda size, mode: size)
        self.assertRegex(rows[0]["groups"],
                         r"^0\.[0-9]{3}:[01]\.[09][0-9]{3} 0\.[0-9]{3}:1\.[12][0-9]{3}$")
        cells = summary.json_document(outcome, rows, {})["cells"]
        self.assertAlmostEqual(cells[0]["groups"][1]["ratio"], 1.2, delta=0.01)

    def test_one_group_of_any_shape_is_never_two(self):
        # A/A cells of 30 to 300 pairs under the noise shapes of the interval tests, the
        # spread as wide as +-10 %: none is split in two groups.
        shapes = {
            "normal": lambda rng: math.exp(rng.gauss(0, 0.05)),
            "slow state on either side": lambda rng: skewed(rng, 1.0, **SHARED),
            "wild pairs": lambda rng: math.exp(rng.gauss(0, 0.01)) * (
                rng.choice([0.7, 1.4]) if rng.random() < 0.1 else 1.0),
            "coarse ties": lambda rng: rng.choice([0.98, 1.0, 1.0, 1.02]),
            "two-sided exponential": lambda rng: math.exp(
                rng.choice([-1, 1]) * rng.expovariate(30)),
            # either side 1.1x slower in 40 % of its runs: three groups, the outer two
            # each other's mirror image
            "slow runs on both sides": lambda rng: math.exp(
                rng.gauss(0, 0.005) + (0.1 if rng.random() < 0.4 else 0.0)),
        }
        for name, noise in shapes.items():
            rng = random.Random(name)
            split = 0
            for trial in range(200):
                n = (30, 60, 300)[trial % 3]
                logs = [math.log(noise(rng) / noise(rng)) for _ in range(n)]
                split += group_split.two_groups(logs, math.log(1.02)) is not None
            with self.subTest(noise=name):
                self.assertLessEqual(split, 1)

    def test_intervals_cover_when_the_pairs_of_a_visit_agree(self):
        # The log ratio of a pair: a level of its visit plus its own noise, the correlation
        # within a visit rho. Counted as independent, the pairs give an interval that covers
        # the true ratio in 65-90 % of cells; with the visit as the unit, about 95 %.
        for rho, visits in ((0.5, 10), (0.7, 20), (0.0, 10)):
            rng = random.Random(f"cover:{rho}")
            covered = bounded = 0
            trials = 300
            for _ in range(trials):
                cell = visit_pairs([[1.04 * math.exp(level + rng.gauss(0, math.sqrt(1 - rho))
                                                     * 0.01) for _ in range(8)]
                                    for level in (rng.gauss(0, math.sqrt(rho)) * 0.01
                                                  for _ in range(visits))])
                ch = pairs.cell_change(cell, Rule().confidence)
                bounded += ch.low is not None and ch.high is not None
                covered += (ch.low is None or ch.low <= 1.04) and (ch.high is None
                                                                   or 1.04 <= ch.high)
            with self.subTest(rho=rho, visits=visits):
                self.assertGreaterEqual(covered / trials, 0.91)
                self.assertEqual(bounded, trials)
        # Pairs that share nothing with their visit: about as narrow as the plain interval
        # (the median cell's; the visits' estimate of the spread varies from cell to cell).
        rng = random.Random(9)
        widths = []
        for _ in range(40):
            a = [1000.0] * 160
            b = [1000 * math.exp(rng.gauss(0, 0.01)) for _ in a]
            by_visit = intervals.paired_change(a, b, visits=[n // 8 for n in range(160)])
            widths.append(verdicts.half_width(by_visit)
                          / verdicts.half_width(intervals.paired_change(a, b)))
        self.assertLess(statistics.median(widths), 1.15)
        # A visit alone cannot show how visits differ: no interval, and why.
        one = self.steady(1.0, visits=1)
        key = ("cyclic", 16, "DirectSearch")
        v = verdicts.pair_verdicts({key: one}, Rule())[key]
        self.assertEqual((v.verdict, v.change.low), (UNDECIDED, None))
        self.assertIn("its pairs come from 1 visit, too few", v.why)

    def test_the_sign_test_at_thousands_of_pairs(self):
        # Beyond the exact sums, the incomplete beta function: the same figures.
        for n in (65, 100, 255, 400):
            for k in (0, n // 3, n // 2 - 3, n // 2, n - 1):
                self.assertAlmostEqual(distributions.binomial_half_below(n, k), binomial_below(n, k),
                                       delta=1e-12 * max(1e-300, binomial_below(n, k)) + 1e-300)
            k = intervals.median_interval_rank(n)
            self.assertLessEqual(2 * binomial_below(n, k - 1), 0.05)
            self.assertGreater(2 * binomial_below(n, k), 0.05)


class SlowSideLooksTest(unittest.TestCase):
    """The rule that says one side slow in some of its runs, over growing records looked at
    after every visit, as a sweep and its resumes look at them."""

    def test_a_against_a_is_never_called_however_often_it_is_looked_at(self):
        # A against A: in 2 % of the pairs each side is slow by 1.5x, the rest within 1 %;
        # the record looked at after every visit of 8 pairs, up to 1600 pairs. The sign test
        # at alpha, made at every look, called one side slow in about a fifth of records.
        up = math.log(1.5)
        called = 0
        records = 60
        for seed in range(records):
            rng = random.Random(f"looks:{seed}")
            log_ratios = []
            for _ in range(200):
                for _ in range(8):
                    draw = rng.random()
                    log_ratios.append(up if draw < 0.02 else -up if draw < 0.04
                                      else rng.gauss(0, 0.01))
                if pairs.slow_side_of(log_ratios, 0.05) is not None:
                    called += 1
                    break
        self.assertLessEqual(called, 3)  # alpha of 60, and slack

    def test_records_of_the_sweeps_that_were_called_bimodal(self):
        up = math.log(1.5)
        cases = [
            # slow pairs of B, of A, others: a long resumed A/A said "B is slower in 49 of
            # 4833 runs: bimodal", and a replay of 1274 pairs "A is slower in 17"
            (49, 20, 4833 - 69, None),
            (3, 17, 1274 - 20, None),
            # B slow in a third of its runs, and in a tenth: said
            (100, 2, 200, "b"),
            (60, 5, 535, "b"),
        ]
        for b, a, rest, side in cases:
            with self.subTest(b=b, a=a):
                found = pairs.slow_side_of([up] * b + [-up] * a + [0.0] * rest, 0.05)
                self.assertEqual(found and found.side, side)


if __name__ == "__main__":
    unittest.main()
