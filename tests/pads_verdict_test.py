#!/usr/bin/python3
"""bench/pads' verdicts on made-up rounds: a spread across the pads is called within or outside
the limit only where its interval says so, and undecided, with the rounds it would take,
otherwise."""

import random
import sys
import unittest

from script_module import load_script  # noqa: E402

pads = load_script("pads", "pads")


def rounds(factors: list[float], noise: float, n: int, seed: int = 7,
           slow_rounds: int = 0) -> dict[str, list[int]]:
    """n rounds of builds whose true figures are 10000 ps times each factor, each run off by up
    to +-noise; the first slow_rounds rounds run 1.3x slow for every build alike."""
    generator = random.Random(seed)
    return {f"pad {i}": [round(10000 * f * (1.3 if r < slow_rounds else 1.0)
                               * (1 + generator.uniform(-noise, noise))) for r in range(n)]
            for i, f in enumerate(factors)}


class Verdicts(unittest.TestCase):
    def test_each_verdict_follows_the_interval(self) -> None:
        cases = [
            # (what, factors of the builds, noise, rounds, slow rounds, verdict)
            ("the same figure everywhere", [1, 1, 1, 1], 0.003, 15, 0, "within"),
            ("one pad 1 % slower", [1, 1.01, 1, 1], 0.003, 15, 0, "within"),
            ("one pad 8 % slower", [1, 1, 1.08, 1], 0.01, 15, 0, "outside"),
            ("a 3 % spread in 5 % noise", [1, 1.03, 1, 1], 0.05, 9, 0, "undecided"),
            ("a 5 % spread in 5 % noise", [1, 1.05, 1, 1], 0.05, 9, 0, "undecided"),
            ("slow rounds that hit every build alike", [1, 1.01, 1, 1], 0.003, 15, 3, "within"),
        ]
        for what, factors, noise, n, slow, expected in cases:
            with self.subTest(what):
                v = pads.verdict(rounds(factors, noise, n, slow_rounds=slow), 1.03)
                self.assertEqual(v.word, expected, v)
                self.assertLessEqual(v.low, v.ratio)
                self.assertLessEqual(v.ratio, v.high)

    def test_an_undecided_verdict_names_more_rounds_than_it_had(self) -> None:
        v = pads.verdict(rounds([1, 1.015, 1, 1], 0.04, 9), 1.03)
        self.assertEqual(v.word, "undecided")
        assert v.rounds is not None
        self.assertGreater(v.rounds, 9)
        self.assertIn(f"about {v.rounds} rounds would decide it", pads.verdict_text(v, 1.03))

    def test_too_few_rounds_for_any_interval_are_undecided_and_name_the_fewest_that_give_one(
            self) -> None:
        # four builds share 5 %: 1.25 % a build, 0.625 % a side, which the lowest and highest of
        # n runs reach from n = 8 on (2^-8 = 0.39 %)
        for n in (3, 7):
            v = pads.verdict(rounds([1, 1, 1, 1], 0.001, n), 1.03)
            self.assertEqual((v.word, v.rounds), ("undecided", 8))
        self.assertEqual(pads.verdict(rounds([1, 1, 1, 1], 0.001, 8), 1.03).word, "within")

    def test_the_interval_of_a_median_holds_the_order_statistics_the_binomial_allows(
            self) -> None:
        # n = 20 at 5 %: P(Bin(20, 1/2) <= 5) = 2.07 % <= 2.5 % < P(<= 6) = 5.77 %, so the 6th
        # smallest and the 6th largest
        self.assertEqual(pads.median_interval(list(range(1, 21)), 0.05), (6.0, 15.0))
        self.assertIsNone(pads.median_interval([1, 2, 3, 4, 5], 0.05))

    def test_a_method_missing_from_a_build_is_listed_and_has_no_verdict(self) -> None:
        runs = {"pad 0": {"A": [100, 101], "B": [200, 200]},
                "pad 8": {"A": [100, 100]}}
        lines, verdicts = pads.table(runs, 1.03)
        self.assertEqual(list(verdicts), ["A"])
        self.assertIn("| B | not measured in every build |", lines)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
