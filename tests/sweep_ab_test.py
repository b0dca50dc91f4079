#!/usr/bin/env python3
"""Tests of tools/sweep ab, the A/B sweep of two binaries, on fake seekbench binaries whose
figures carry a known noise and a known change: A against a copy of itself is never called
faster or slower, a method made slower by a known factor is called slower with that factor
inside its interval and nothing else is called, a binary slow in a share of its runs is said
to be so, the sizes are visited while a judged cell is open and the budget holds, and the
answers for people and scripts say what was found. One test runs the real seekbench against
a copy of it scaled in one method."""

import argparse
import csv
import json
import math
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import sweep_support as support  # noqa: E402
from sweep_support import (FAKE_CATALOGUE, InTempDir, failed_with, read_rows,  # noqa: E402
                           run_sweep, write_fake, write_script)
from seeksweep import ab_sweep, change_charts, keep_open, machine, pairs, summary  # noqa: E402
from seeksweep import size_figures, verdicts, visits  # noqa: E402
from seeksweep.disturbance import mark_disturbed  # noqa: E402
from seeksweep.messages import fmt_seconds  # noqa: E402
from seeksweep.commands import ab  # noqa: E402
from seeksweep.pairs import PairedCell  # noqa: E402
from seeksweep.seekbench import Method  # noqa: E402
from seeksweep.settings import SharedSettings  # noqa: E402
from seeksweep.verdicts import NOT_JUDGED, NOT_MEASURED, SAME, SLOWER, UNDECIDED  # noqa: E402
from seeksweep.verdicts import Rule, Verdict  # noqa: E402

# Figures with noise: a state of the machine that both binaries of a pair share (drawn from
# the pair's call number, the same for A and B), and noise of each binary's own on top.
# FACTORS multiplies chosen cells; SEED tells the two binaries' own noise apart; SLOW_SHARE
# of the runs are SLOW_FACTOR slower in every method.
NOISY_BODY = """
import math, random
labels = {noslow} if flags & 16 else {cells}
zero = {zero}
state = math.exp(random.Random(f"state:{{args}}:{{calls}}").gauss(0, 0.05))
own = random.Random(f"{{SEED}}:{{args}}:{{calls}}")
slow = SLOW_FACTOR if random.Random(f"slow:{{SEED}}:{{args}}:{{calls}}").random() < SLOW_SHARE else 1
cells = [0 if i in zero else
         round((1000 * (i + 1) + size) * state * slow * FACTORS.get(i, 1.0)
               * math.exp(own.gauss(0, 0.01)))
         for i in range(labels)]
print(" ".join(str(c) for c in cells) + " ")
""".format(noslow=support.FAKE_CELLS_NOSLOW, cells=support.FAKE_CELLS, zero=support.FAKE_ZEROS)

LABELS = [label for label, _, _ in FAKE_CATALOGUE]
NEW_SEARCH = LABELS.index("NewSearch")
DPA = LABELS.index("DpaHashSearch")


def noisy_fake(directory, name, seed, factors=None, slow_share=0.0, slow_factor=1.0,
               before=""):
    body = (f"SEED = {seed!r}\nFACTORS = {factors or {}!r}\nSLOW_SHARE = {slow_share!r}\n"
            f"SLOW_FACTOR = {slow_factor!r}\n{before}" + NOISY_BODY)
    return write_fake(directory, name, body)


def default_sigint():
    """In a child before it starts: SIGINT as the system sets it, whatever the tests were
    started with (nohup, or '&' in a shell without job control, start them with it ignored,
    and a child inherits that)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def ab_rows(out):
    with open(Path(out) / "ab.csv", newline="") as f:
        return list(csv.DictReader(f))


def record_of(out):
    return json.loads((Path(out) / "run.json").read_text())


def visits_by_size(out):
    """{(mode, size): sorted visit numbers} of the runs recorded."""
    made = {}
    for r in record_of(out)["runs"]:
        made.setdefault((r["mode"], r["tbl_size"]), set()).add(r["visit"])
    return {size: sorted(v) for size, v in made.items()}


class VisitsTest(unittest.TestCase):
    """The shape of a visit and the choice of the next: pure functions, no binary."""

    def test_the_length_of_a_run_and_of_a_visit(self):
        self.assertEqual([visits.runs_per_trial(m) for m in (16, 128, 16384, 1 << 21)],
                         [1024, 128, 1, 1])
        self.assertEqual([visits.pairs_per_visit(s) for s in (0.01, 0.6, 2.0, 30.0)],
                         [8, 6, 4, 2])
        for seconds in (0.0, 0.49, 0.5, 3.9, 4.0, 1e3):
            self.assertEqual(visits.pairs_per_visit(seconds) % 2, 0)  # as many AB as BA

    def test_a_visit_puts_a_first_as_often_as_b(self):
        starts = set()
        for visit in range(1, 21):
            orders = visits.visit_orders(0, ("cyclic", 16), visit, 6)
            self.assertEqual(len(orders), 7)
            firsts = [o[0] for o in orders[1:]]
            self.assertEqual(firsts.count("a"), 3)
            self.assertNotEqual(orders[0], orders[1])
            starts.add(orders[0][0])
        self.assertEqual(starts, {"a", "b"})
        self.assertEqual(visits.visit_orders(5, ("random", 64), 3, 4),
                         visits.visit_orders(5, ("random", 64), 3, 4))

    def test_the_next_visit(self):
        order = [("cyclic", 16), ("random", 16), ("cyclic", 32)]
        cost = {("cyclic", 16): 1.0, ("random", 16): 5.0, ("cyclic", 32): 2.0}

        def plan(size):
            return visits.Visit(size, 1, 8, True, cost[size])
        cases = [
            # (open sizes, visits made, seconds left, max visits, the size visited)
            (order, {}, None, 0, ("cyclic", 16)),
            (order, {("cyclic", 16): 1}, None, 0, ("random", 16)),  # visited least first
            (order, {("cyclic", 16): 1, ("random", 16): 1}, None, 0, ("cyclic", 32)),
            (order, {s: 2 for s in order}, None, 0, ("cyclic", 16)),
            (order[1:], {}, None, 0, ("random", 16)),  # only the open ones
            (order, {("cyclic", 16): 1}, 3.0, 0, ("cyclic", 32)),  # what fits the time left
            (order, {}, 0.5, 0, None),
            (order, {s: 3 for s in order}, None, 3, None),  # every one had its visits
            (order, {("cyclic", 16): 3}, None, 3, ("random", 16)),
            ([], {}, None, 0, None),
        ]
        for open_sizes, made, left, most, want in cases:
            with self.subTest(open=open_sizes, made=made, left=left, most=most):
                got = visits.next_visit(open_sizes, made, order, plan, left, most)
                self.assertEqual(got and got.size, want)
        # Once every size is visited, the one whose runs have taken the least time is next,
        # however often it was visited.
        made = {("cyclic", 16): 9, ("random", 16): 1, ("cyclic", 32): 2}
        spent = {("cyclic", 16): 2.0, ("random", 16): 30.0, ("cyclic", 32): 4.0}
        self.assertEqual(visits.next_visit(order, made, order, plan, None, 0, spent).size,
                         ("cyclic", 16))
        self.assertEqual(visits.next_visit(order, {("cyclic", 16): 9}, order, plan, None, 0,
                                           spent).size, ("random", 16))  # never visited


class OpenSizesTest(unittest.TestCase):
    """Which sizes another visit is for, from the verdicts so far."""

    def test_a_call_keeps_its_size_open_until_it_has_held(self):
        def v(verdict):
            return Verdict(None, None, verdict)
        order = [("cyclic", 16), ("cyclic", 32), ("cyclic", 64)]
        verdict_of = {("cyclic", 16, "X"): v(SLOWER), ("cyclic", 16, "Y"): v(SAME),
                      ("cyclic", 32, "X"): v(SAME), ("cyclic", 32, "Y"): v(UNDECIDED),
                      ("cyclic", 32, "Z"): v(NOT_JUDGED)}
        held = {}
        # No pairs yet at 64; 32 has an undecided cell; 16's call has not held yet.
        self.assertEqual(keep_open.open_of(order, verdict_of, held), order)
        keep_open.note_calls(held, verdict_of, ("cyclic", 16))
        self.assertEqual(keep_open.open_of(order, verdict_of, held), order)
        keep_open.note_calls(held, verdict_of, ("cyclic", 16))
        self.assertEqual(keep_open.open_of(order, verdict_of, held), order[1:])  # held after two visits
        # A call taken back starts again.
        keep_open.note_calls(held, {**verdict_of, ("cyclic", 16, "X"): v(SAME)}, ("cyclic", 16))
        keep_open.note_calls(held, verdict_of, ("cyclic", 16))
        self.assertIn(("cyclic", 16), keep_open.open_of(order, verdict_of, held))
        # A cell not judged keeps nothing open, an undecided one of those judged does.
        self.assertEqual(keep_open.open_of(order[1:2], {("cyclic", 32, "Z"): v(NOT_JUDGED)}, {}),
                         [])


    def test_stale_figures_are_worked_out_afresh_to_close_a_size_or_confirm_a_call(self):
        # Of the sizes with stale figures: one they would close, and one with a call not yet
        # held over the confirming visits, are worked out afresh; one kept open by an
        # undecided cell alone, or whose call has held (and is open for another cell), not.
        def v(verdict):
            return Verdict(None, None, verdict)
        sizes = [("cyclic", 16 << n) for n in range(5)]
        verdict_of = {(*sizes[0], "X"): v(SAME), (*sizes[1], "X"): v(UNDECIDED),
                      (*sizes[2], "X"): v(SLOWER), (*sizes[2], "Y"): v(UNDECIDED),
                      (*sizes[3], "X"): v(SLOWER), (*sizes[3], "Y"): v(UNDECIDED),
                      (*sizes[4], "X"): v(verdicts.SMALL)}
        held = {(*sizes[2], "X"): keep_open.CONFIRMING_VISITS - 1,
                (*sizes[3], "X"): keep_open.CONFIRMING_VISITS}
        still = keep_open.open_of(sizes, verdict_of, held)
        self.assertEqual(still, sizes[1:])
        self.assertEqual(keep_open.to_work_out(sizes, still, verdict_of, held),
                         {sizes[0], sizes[2], sizes[4]})
        self.assertEqual(keep_open.to_work_out(sizes[1:2], still, verdict_of, held), set())


class SweepUnderWayTest(unittest.TestCase):
    """The figures an A/B sweep keeps of each size, and when it works them out again."""

    @staticmethod
    def pairs_of_runs(size, score, count=8):
        return [{"mode": "cyclic", "tbl_size": size, "round": n, "visit": 1 + n // 4,
                 "side": side, "warmup": False, "cells": [1000 + n], "seconds": 0.1,
                 "command": "x", "sentinel_before": score, "sentinel_after": score}
                for n in range(count) for side in ("a", "b")]

    def test_a_lower_sentinel_best_marks_the_runs_of_every_size_again(self):
        settings = SharedSettings(sizes=(16, 32), modes=("cyclic",), use_kernel_marks=False)
        record = {"runs": self.pairs_of_runs(16, 100), "commands": []}
        sweep = ab_sweep.AbSweep(settings, Rule(), (), None, [Method("X", True, False)],
                                 record, {}, Path("unused"))
        self.assertEqual(sweep.sizes.base, 100)  # the earlier runs' scores, taken at the start
        cell = ("cyclic", 16, "X")
        self.assertEqual(sweep.cell_verdicts()[0][cell].disturbed_kept, 0)
        # Runs of another size read the machine twice as fast: at 16 every run now lies
        # beyond the sentinel's bound, its pairs counted only for want of clean ones.
        sweep.add(self.pairs_of_runs(32, 50), write=False)
        self.assertEqual(sweep.sizes.base, 50)
        self.assertEqual(sweep.cell_verdicts()[0][cell].disturbed_kept, 8)


    def test_the_pairs_with_a_slow_side_are_counted_over_every_size(self):
        # B slow by 1.3x in every method in a share of the pairs of each size: the side
        # slow in some runs is read from the pairs of both sizes together.
        settings = SharedSettings(sizes=(16, 32), modes=("cyclic",), use_kernel_marks=False)
        runs = self.pairs_of_runs(16, 100, 40) + self.pairs_of_runs(32, 100, 30)
        for n, run in enumerate(runs):
            if run["side"] == "b" and n % 10 < 3:
                run["cells"] = [round(1.3 * run["cells"][0])]
        record = {"runs": runs, "commands": []}
        sweep = ab_sweep.AbSweep(settings, Rule(), (), None, [Method("X", True, False)],
                                 record, {}, Path("unused"))
        slow = sweep.cell_verdicts()[2]
        logs = pairs.pair_log_ratios(runs, ["X"])
        self.assertEqual(slow, pairs.slow_side_of(logs, Rule().alpha))
        self.assertEqual((slow.side, slow.pairs), ("b", 70))
        self.assertEqual(slow.slow, sum(1 for x in logs if x > math.log(pairs.SLOW_PAIR_RATIO)))

    def test_work_ahead_brings_the_other_sizes_figures_up_to_date(self):
        # While a visit of one size runs, the figures of the others are worked out afresh
        # where the next decisions would work them out between visits: never the size
        # being visited, whose runs change meanwhile; a size that one more visit would take
        # past the stale growth, not one it would not; all of them after a lower sentinel.
        settings = SharedSettings(sizes=(16, 32, 64), modes=("cyclic",),
                                  use_kernel_marks=False)
        runs = [r for size in (16, 32, 64) for r in self.pairs_of_runs(size, 100, 200)]
        figures = size_figures.FiguresBySize(settings, Rule(), ["X"])
        for run in runs:
            figures.take(run)
        figures.take_scores(runs)
        figures.every_size()
        coming = 18  # the runs of a visit
        past = math.ceil(400 * size_figures.STALE_GROWTH) - coming  # runs, of 400

        def more(size, count):
            made = [dict(r, round=r["round"] + 1000)
                    for r in self.pairs_of_runs(size, 100, count // 2)]
            for run in made:
                figures.take(run)
            figures.forget(("cyclic", size))

        def fresh():
            return {s for s, f in figures.figures.items()
                    if not f.stale and f.runs == len(figures.by_size[s])}

        more(16, past)
        more(32, past - 2)
        more(64, past)
        figures.work_ahead(("cyclic", 64), coming)
        self.assertEqual(fresh(), {("cyclic", 16)})
        figures.take_scores([{"sentinel_before": 50, "sentinel_after": 50}])
        self.assertEqual(figures.figures, {})
        figures.work_ahead(("cyclic", 16), coming)
        self.assertEqual(fresh(), {("cyclic", 32), ("cyclic", 64)})


class JudgingTest(unittest.TestCase):
    """The figures behind the verdicts, on made-up pairs: which cells are corrected for
    together, what counts as a slow side, what ab.json says could be seen, and how the
    runs' states are read."""

    RULE = Rule(0.05, 0.02)

    @staticmethod
    def cell(rng, ratio, noise, pairs=24):
        a = [round(1000 * math.exp(rng.gauss(0, 0.01))) for _ in range(pairs)]
        b = [round(x * ratio * math.exp(rng.gauss(0, noise))) for x in a]
        return PairedCell(a, b, list(range(1, pairs + 1)), [1 + n // 8 for n in range(pairs)])

    def cells(self):
        rng = random.Random(7)
        cells = {("cyclic", 16 << n, "NewSearch"): self.cell(rng, 1.03, 0.02) for n in range(4)}
        cells.update({("cyclic", 16 << n, label): self.cell(rng, 1.0, 0.02)
                      for n in range(4) for label in ("DirectSearch", "StdMapSearch",
                                                      "DpaHashSearch", "LinearSearch")})
        return cells

    def test_only_the_methods_judged_are_corrected_for_together(self):
        cells = self.cells()
        mine = {k: c for k, c in cells.items() if k[2] == "NewSearch"}
        alone = verdicts.pair_verdicts(mine, self.RULE, ("NewSearch",))
        among = verdicts.pair_verdicts(cells, self.RULE, ("NewSearch",))
        every = verdicts.pair_verdicts(cells, self.RULE)
        for k in mine:
            with self.subTest(cell=k):
                self.assertEqual(among[k].q, alone[k].q)
                self.assertEqual(among[k].verdict, alone[k].verdict)
        # Taken among every method's cells the q-values would differ: the test can tell.
        self.assertNotEqual([every[k].q for k in mine], [alone[k].q for k in mine])
        self.assertEqual({among[k].verdict for k in cells if k[2] != "NewSearch"}, {NOT_JUDGED})

    def test_a_side_slow_in_some_runs_counts_for_fail_on(self):
        verdict_of = {("cyclic", 16, "NewSearch"): Verdict(None, None, UNDECIDED)}
        cases = [(None, {"slower": False, "faster": False, "change": False}),
                 ("b", {"slower": True, "faster": False, "change": True}),
                 ("a", {"slower": False, "faster": True, "change": True})]
        for side, found in cases:
            slow = None if side is None else pairs.SlowSide(side, 9, 1, 40, 0.01)
            outcome = summary.Outcome(verdict_of, ("NewSearch",), self.RULE, slow)
            for what, expected in found.items():
                with self.subTest(side=side, what=what):
                    self.assertEqual(outcome.found(what), expected)

    def test_ab_json_says_the_smallest_change_of_the_median_cell(self):
        rng = random.Random(3)
        cells = {("cyclic", 16 << n, "NewSearch"): self.cell(rng, 1.0, 0.002 * (n + 1) ** 2)
                 for n in range(7)}
        verdict_of = verdicts.pair_verdicts(cells, self.RULE)
        callable_ = sorted(verdicts.callable_change(v.change, self.RULE)
                           for v in verdict_of.values())
        self.assertNotEqual(statistics.median(callable_), callable_[-1])
        outcome = summary.Outcome(verdict_of, ("NewSearch",), self.RULE)
        document = summary.json_document(outcome, [], {})
        self.assertEqual(document["smallest_callable_change"],
                         round(statistics.median(callable_), 6))

    def test_each_sides_runs_are_read_against_their_own(self):
        # B 50 % slower in every method than A, steadily: against its own runs no run of
        # either side is slow; against both sides' runs pooled every one of B's would be.
        runs = [{"side": side, "mode": "cyclic", "tbl_size": 16, "round": n,
                 "cells": [round(factor * (1000 + 10 * (n % 3))), round(factor * 2000)],
                 "seconds": 0.01}
                for n in range(1, 9) for side, factor in (("a", 1.0), ("b", 1.5))]
        mark_disturbed(runs, use_sentinel=False, use_kernel=False)
        self.assertEqual([r for r in runs if r["disturbed"]], [])


class FakeAbTest(InTempDir, unittest.TestCase):
    # The fakes' figures know no disturbance, so no sentinel runs beside them (a sentinel of
    # a fake would only read its noise), and what the kernel counts of them does not mark
    # them: on a loaded machine it would leave pairs out, and the verdicts would depend on
    # the load. No budget in minutes: the visits end by the verdicts or --max-visits.
    SMALL = ["--sizes", "4..5", "--modes", "cyclic,random", "--no-sentinel", "--no-kernel-marks",
             "--minutes", "0", "--no-charts"]

    def ab(self, a, b, *extra, timeout=300):
        done = run_sweep("ab", "--a", a, "--b", b, "--out", self.out, *self.SMALL, *extra,
                         timeout=timeout)
        self.assertNotIn("Traceback", done.stderr)
        return done

    def test_a_against_a_copy_of_itself_calls_nothing(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two")  # the same figures, its own noise
        done = self.ab(a, b, "--max-visits", "4")
        self.assertEqual(done.returncode, 0, done.stderr)
        verdicts = [r["verdict"] for r in ab_rows(self.out)]
        self.assertEqual(len(verdicts), 4 * len(support.FAKE_MEASURED))
        self.assertFalse({"faster", "slower"} & set(verdicts), verdicts)
        self.assertGreater(verdicts.count("same"), len(verdicts) // 2, verdicts)
        self.assertIn("no method changed: ", done.stdout)

    def test_a_known_slowdown_is_called_with_its_ratio_inside_the_interval(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {NEW_SEARCH: 1.10})
        done = self.ab(a, b, "--max-visits", "6", "--fail-on", "slower")
        self.assertEqual(done.returncode, 3, done.stderr)  # found what --fail-on names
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
        # A line per method that changed, then the others together, then the table (narrow
        # enough for a terminal of 100 columns), the changed cells first.
        out = done.stdout.splitlines()
        self.assertRegex(out[2], r"^NewSearch: slower in 4 of 4 cells, 1\.[01][0-9](-1\.[01][0-9])?x "
                                 r"\((cyclic|random) (16|32): 1\.[01][0-9]{2} \[")
        self.assertRegex(out[3], r"^no other method changed: [0-9]+ same, [0-9]+ undecided$")
        head = out.index(next(line for line in out if line.startswith("mode ")))
        self.assertIn("NewSearch", out[head + 1])
        self.assertLessEqual(max(len(line) for line in out if not line.startswith("state:")), 100)
        # Below the table, the machine's state of the two sides, read by the same yardstick.
        self.assertNotIn("sweeps'", done.stdout)
        # For scripts: the same verdicts as JSON and a Markdown table for a pull request.
        document = json.loads((self.out / "ab.json").read_text())
        self.assertEqual(document["counts"]["slower"], 4)
        self.assertEqual({c["method"] for c in document["cells"] if c["verdict"] == "slower"},
                         {"NewSearch"})
        self.assertTrue(document["summary"][0].startswith("NewSearch: slower in 4 of 4"))
        markdown = (self.out / "ab.md").read_text()
        self.assertIn("| cyclic | 16 | NewSearch |", markdown)

    def test_json_and_fail_on(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {NEW_SEARCH: 0.85})
        for fail_on, status in (("slower", 0), ("faster", 3), ("change", 3)):
            with self.subTest(fail_on=fail_on):
                shutil.rmtree(self.out, ignore_errors=True)
                done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-visits", "3",
                               "--json", "--fail-on", fail_on)
                self.assertEqual(done.returncode, status, done.stderr)
                document = json.loads(done.stdout)  # nothing but the JSON on stdout
                self.assertEqual(document["counts"]["faster"], 1)
                self.assertEqual(document["fail_on"], fail_on)
                self.assertEqual(document, json.loads((self.out / "ab.json").read_text()))
        self.assertIn("--fail-on: want one of slower, faster, change",
                      self.ab(a, b, "--fail-on", "worse").stderr)

    def test_a_side_slow_in_a_share_of_its_runs_is_said_and_never_same(self):
        # B is half as slow again in every method in about a third of its runs: a rule that
        # left out each side's runs slower than its own others would drop them with their
        # A partners and call B the same.
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", slow_share=1 / 3, slow_factor=1.5)
        done = self.ab(a, b, "--max-visits", "4", "--fail-on", "slower")
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertRegex(done.stdout.splitlines()[2],
                         r"^B is slower in [0-9]+ of [0-9]+ runs: bimodal")
        verdicts = {r["verdict"] for r in ab_rows(self.out)}
        self.assertNotIn("same", verdicts)
        # A side slow in every run is a change of its cells, not this finding.
        shutil.rmtree(self.out)
        b = noisy_fake(self.dir, "b2", "two", slow_share=1.0, slow_factor=1.5)
        done = self.ab(a, b, "--max-visits", "2")
        self.assertNotIn("bimodal", done.stdout)
        self.assertEqual({r["verdict"] for r in ab_rows(self.out)}, {"slower"})

    def test_a_cell_that_one_side_reads_as_0_ps_is_listed_undecided(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {DPA: 0})
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-visits", "2")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = {r["method"]: r for r in ab_rows(self.out)}
        self.assertEqual(len(rows), len(support.FAKE_MEASURED))
        self.assertEqual(rows["DpaHashSearch"]["verdict"], "undecided")
        self.assertIn("B read 0 ps", rows["DpaHashSearch"]["why"])
        self.assertIn("B read 0 ps", done.stdout)
        # Such a cell keeps no size open: more pairs of the same binaries cannot decide it.
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-visits", "30",
                       "--precision", "0.5")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("every judged cell decided but 1 that a side read as 0 ps", done.stderr)
        self.assertLess(len(visits_by_size(self.out)[("cyclic", 4)]), 4)

    def test_sizes_are_visited_only_while_a_judged_cell_is_open(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {NEW_SEARCH: 1.10})
        # At +-50 % every cell is decided once two visits show how little visits differ
        # (one visit alone cannot): no third one is made.
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-visits", "30",
                       "--precision", "0.5")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("every judged cell decided", done.stderr)
        self.assertEqual(visits_by_size(self.out), {("cyclic", 4): [1, 2]})
        # Each side's files are a sweep's own: compare reads them.
        for side in "ab":
            side_record = json.loads((self.out / side / "run.json").read_text())
            self.assertEqual({r["side"] for r in side_record["runs"]}, {side})
            self.assertFalse(any(r["warmup"] for r in side_record["runs"]))
        compared = run_sweep("compare", self.out / "a" / "results.csv",
                             self.out / "b" / "results.csv")
        self.assertEqual(compared.returncode, 0, compared.stderr)
        # With --methods, a method not judged keeps no size open however noisy it is.
        shutil.rmtree(self.out)
        noisy = {i: 1.0 for i in range(len(LABELS))}
        c = noisy_fake(self.dir, "c", "three", noisy, before="import random as r\n"
                       "FACTORS[0] = r.Random(str(sys.argv)).uniform(0.5, 2)\n")
        done = self.ab(a, c, "--sizes", "4", "--modes", "cyclic", "--max-visits", "5",
                       "--methods", "NewSearch,StdMapSearch")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("every judged cell decided", done.stderr)
        rows = {r["method"]: r for r in ab_rows(self.out)}
        self.assertEqual(rows["DirectSearch"]["verdict"], "not judged")
        self.assertEqual(rows["DirectSearch"]["judged"], "0")
        self.assertIn(rows["NewSearch"]["verdict"], ("same", "undecided"))
        self.assertNotIn("DirectSearch", done.stdout.split("mode ", 1)[1].split("notes:")[0])
        unknown = self.ab(a, b, "--methods", "NoSuchSearch")
        self.assertIn("--methods names NoSuchSearch", failed_with(self, unknown))

    def test_the_figures_at_the_end_are_of_every_pair(self):
        # Hundreds of runs a size, whose figures the visits work out afresh only now and
        # then: the files at the end hold every pair made.
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two")
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-visits", "30",
                       "--precision", "0.0001")
        self.assertEqual(done.returncode, 0, done.stderr)
        measured = [r for r in record_of(self.out)["runs"] if not r["warmup"]]
        self.assertGreater(len(measured), 2 * size_figures.STALE_FLOOR)
        for row in ab_rows(self.out):
            with self.subTest(method=row["method"]):
                self.assertEqual(int(row["pairs"]) + int(row["disturbed_pairs"]),
                                 len(measured) // 2)

    def test_the_slow_methods_are_run_while_a_cell_of_theirs_is_open(self):
        # NewSearch's noise keeps the size open; the slow methods (LinearSearch, ScanSearch)
        # read alike on both sides and are decided after two visits: the later visits make
        # their runs without them (NOSLOW, on both sides), and their cells keep their pairs.
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", before="import random as r\n"
                       f"FACTORS[{NEW_SEARCH}] = r.Random(str(sys.argv) + str(calls))"
                       ".uniform(0.8, 1.25)\n")
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-visits", "4",
                       "--min-change", "1.05")  # compare's name and form of --precision
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(record_of(self.out)["settings"]["precision"], 0.05)
        rows = {r["method"]: r for r in ab_rows(self.out)}
        self.assertEqual(rows["LinearSearch"]["verdict"], "same")
        self.assertEqual(rows["NewSearch"]["verdict"], "undecided")
        widths = {(r["visit"], r["side"]): len(r["cells"]) for r in record_of(self.out)["runs"]}
        self.assertEqual({widths[(v, "a")] for v in (1, 2)}, {support.FAKE_CELLS})
        self.assertEqual({widths[(v, s)] for v in (3, 4) for s in "ab"},
                         {support.FAKE_CELLS_NOSLOW})
        self.assertIn("(NOSLOW)", done.stderr)

    def test_max_visits_gives_every_open_size_exactly_that_many(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two")
        # At +-0.01 % no cell is ever the same: every size stays open to its last visit.
        done = self.ab(a, b, "--precision", "0.0001", "--max-visits", "3")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(set(map(tuple, visits_by_size(self.out).values())), {(1, 2, 3)})
        self.assertIn("the open sizes have had their 3 visits", done.stderr)

    def test_each_visit_warms_up_then_alternates_ab_and_ba(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two")
        self.assertEqual(self.ab(a, b, "--max-visits", "3", "--precision", "0.0001").returncode, 0)
        runs = record_of(self.out)["runs"]
        visits = {}
        for r in runs:
            visits.setdefault((r["mode"], r["tbl_size"], r["visit"]), []).append(r)
        warmup_firsts = set()
        for key, made in visits.items():
            with self.subTest(visit=key):
                firsts = [r["side"] for r in sorted(made, key=lambda r: r["round"])
                          if r["position"] == 1]
                self.assertTrue(made[0]["warmup"] and made[1]["warmup"])
                self.assertFalse(any(r["warmup"] for r in made[2:]))
                warmup_firsts.add(firsts[0])
                # AB and BA in turn: A first as often as B in the pairs counted.
                self.assertEqual(firsts[1:].count("a"), firsts[1:].count("b"), firsts)
                self.assertTrue(all(x != y for x, y in zip(firsts, firsts[1:])), firsts)
        self.assertEqual(warmup_firsts, {"a", "b"})  # which side starts is drawn
        # The warm-up pairs are left out of every cell's pairs.
        pairs = {int(r["pairs"]) for r in ab_rows(self.out)}
        counted = sum(1 for r in runs if not r["warmup"] and r["mode"] == "cyclic"
                      and r["tbl_size"] == 16) // 2
        self.assertIn(counted, pairs)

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
                  "FACTORS.update({i: 0.9 for i in range(20)} if second else {})\n")
        a = noisy_fake(self.dir, "a", "one", before=second)
        b = noisy_fake(self.dir, "b", "two", before=second)
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-visits", "3")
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

    def test_both_binaries_are_required_and_rounds_have_no_meaning(self):
        a = noisy_fake(self.dir, "a", "one")
        done = run_sweep("ab", "--a", a, "--out", self.out)
        self.assertIn("needs both --a A and --b B", failed_with(self, done))
        done = run_sweep("ab", "--a", a, "--b", a, "--out", self.out, "--max-repeat", "20")
        self.assertIn("--max-repeat counts a sweep's rounds", failed_with(self, done))

    def test_the_budget_in_minutes_ends_the_visits(self):
        a = noisy_fake(self.dir, "a", "one", before="import time\ntime.sleep(0.05)\n")
        b = noisy_fake(self.dir, "b", "two", before="import time\ntime.sleep(0.05)\n")
        budget = 6  # seconds
        start = time.monotonic()
        done = self.ab(a, b, "--precision", "0.0001", "--minutes", str(budget / 60),
                       "--max-visits", "0")
        took = time.monotonic() - start
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("the budget of 6.0 s is spent", done.stderr)
        self.assertIn("of 6.0 s, at most", done.stderr)  # the time left is the budget's
        # No visit starts that its guessed time does not fit in: the sweep ends within the
        # budget and the start-up around it, far before the visits it would make otherwise.
        self.assertLess(record_of(self.out)["seconds"], budget + 3)
        self.assertLess(took, 60)

    def test_a_size_whose_first_visit_does_not_fit_is_not_measured(self):
        # A visit of random 2^19 is guessed at many seconds: not one fits in 3 s, so the size
        # is said unmeasured and never run, alone or first, while 16 records are visited.
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two")
        for sizes, measured in (("524288", set()), ("16,524288", {"16"})):
            with self.subTest(sizes=sizes):
                shutil.rmtree(self.out, ignore_errors=True)
                start = time.monotonic()
                done = self.ab(a, b, "--sizes", sizes, "--modes", "random", "--minutes",
                               "0.05", "--precision", "0.0001")
                self.assertLess(time.monotonic() - start, 60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("not measured: random 524288, whose first visit", done.stderr)
                self.assertFalse([c for c in support.fake_calls(a) if "-t 524288" in c])
                summary = json.loads((self.out / "ab.json").read_text())
                self.assertEqual(summary["not_measured"],
                                 [{"mode": "random", "tbl_size": 524288}])
                self.assertEqual({r["tbl_size"] for r in ab_rows(self.out)
                                  if r["verdict"] != NOT_MEASURED}, measured)

    def test_resume_keeps_the_pairs_made_and_visits_in_turn(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {NEW_SEARCH: 1.10})
        first = self.ab(a, b, "--precision", "0.0001", "--max-visits", "2")
        self.assertEqual(first.returncode, 0, first.stderr)
        # A run whose partner is missing (a record cut short by hand, or by an older tool)
        # is left out: a pair needs both.
        record = record_of(self.out)
        orphan = next(r for r in record["runs"] if r["side"] == "b" and not r["warmup"])
        record["runs"].remove(orphan)
        (self.out / "run.json").write_text(json.dumps(record))
        kept = self.ab(a, b, "--precision", "0.0001", "--max-visits", "2", "--resume")
        self.assertEqual(kept.returncode, 0, kept.stderr)
        self.assertIn("1 runs of the earlier sweep had no partner and are left out", kept.stderr)
        rounds = {(r["mode"], r["tbl_size"], r["round"]) for r in record_of(self.out)["runs"]}
        self.assertNotIn((orphan["mode"], orphan["tbl_size"], orphan["round"]), rounds)
        calls = len(support.fake_calls(a))
        again = self.ab(a, b, "--precision", "0.0001", "--max-visits", "3", "--resume")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(set(map(tuple, visits_by_size(self.out).values())), {(1, 2, 3)})
        made_again = len(support.fake_calls(a)) - calls
        runs = record_of(self.out)["runs"]
        self.assertEqual(made_again, sum(1 for r in runs if r["visit"] == 3 and r["side"] == "a"))
        changed = run_sweep("ab", "--a", b, "--b", a, "--out", self.out, *self.SMALL, "--resume")
        self.assertIn("binary A was another", failed_with(self, changed))

    def test_an_interrupted_sweep_resumed_skips_no_visit(self):
        # Interrupted in the middle of a visit (at A's 40th run), then resumed: every size
        # gets all its visits, none twice, and every pair both its runs.
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two")
        args = ["--precision", "0.0001", "--max-visits", "3"]
        tool = subprocess.Popen([sys.executable, str(support.SWEEP), "ab", "--a", str(a), "--b",
                                 str(b), "--out", str(self.out), *self.SMALL, *args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                preexec_fn=default_sigint)
        while tool.poll() is None and len(support.fake_calls(a)) < 40:
            time.sleep(0.01)
        tool.send_signal(signal.SIGINT)
        _, stderr = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 130, stderr)
        self.assertEqual(record_of(self.out)["status"], "interrupted")
        again = self.ab(a, b, *args, "--resume")
        self.assertEqual(again.returncode, 0, again.stderr)
        runs = record_of(self.out)["runs"]
        for size, made in visits_by_size(self.out).items():
            with self.subTest(size=size):
                self.assertEqual(made, [1, 2, 3])
                mine = [r for r in runs if (r["mode"], r["tbl_size"]) == size]
                rounds = sorted(r["round"] for r in mine if r["side"] == "a")
                self.assertEqual(rounds, sorted(r["round"] for r in mine if r["side"] == "b"))
                self.assertEqual(len(rounds), len(set(rounds)))

    def test_the_files_of_the_end_are_those_a_resume_without_visits_writes(self):
        # While the visits go on, a size's figures are worked out again only as its runs
        # grow; the end's files hold every figure afresh: just what the same sweep resumed,
        # with no visit left to make, works out from run.json alone.
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two")
        args = ["--sizes", "4", "--modes", "cyclic", "--precision", "0.0001",
                "--max-visits", "15"]
        done = self.ab(a, b, *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        runs = record_of(self.out)["runs"]
        self.assertGreater(len(runs), size_figures.STALE_FLOOR)
        names = ["ab.csv", "a/results.csv", "b/results.csv"]
        first = {name: (self.out / name).read_bytes() for name in names}
        again = self.ab(a, b, *args, "--resume")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("have had their 15 visits", again.stderr)
        for name in names:
            with self.subTest(file=name):
                self.assertEqual((self.out / name).read_bytes(), first[name])
        self.assertEqual(record_of(self.out)["runs"], runs)

    def test_a_write_failing_at_the_end_keeps_every_run(self):
        # A's last run of the only visit turns ab.md into a directory, so that the files of
        # the end cannot all be written: run.json is, alone, marked failed with every run
        # made, and a resume goes on from them.
        md = self.out / "ab.md"
        spoil = ("import os\n"
                 f"if sum(1 for _ in open({str(self.dir / 'a.log')!r})) == 9:\n"
                 f"    os.unlink({str(md)!r})\n"
                 f"    os.mkdir({str(md)!r})\n")
        a = noisy_fake(self.dir, "a", "one", before=spoil)
        b = noisy_fake(self.dir, "b", "two")
        args = ["--sizes", "4", "--modes", "cyclic"]
        done = self.ab(a, b, *args, "--max-visits", "1")
        self.assertIn(f"cannot write {md}: Is a directory", failed_with(self, done))
        record = record_of(self.out)
        self.assertEqual(record["status"], "failed")
        self.assertEqual(len(record["runs"]), 18)
        self.assertIn(f"18 runs done, kept in {self.out / 'run.json'} (marked failed)",
                      done.stderr)
        md.rmdir()
        again = self.ab(a, b, *args, "--max-visits", "2", "--resume")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(visits_by_size(self.out), {("cyclic", 4): [1, 2]})
        self.assertEqual(record_of(self.out)["status"], "complete")

    def test_an_interrupt_keeps_every_pair_made_before_it(self):
        # A's fifth run of the first visit (its warm-up pair and three pairs made) sends the
        # tool SIGINT: those four pairs are in run.json, and nothing of the fifth.
        pid = self.dir / "pid"
        stop = ("import os, signal, time\n"
                f"if sum(1 for _ in open({str(self.dir / 'a.log')!r})) == 5:\n"
                f"    while not os.path.exists({str(pid)!r}): time.sleep(0.01)\n"
                f"    os.kill(int(open({str(pid)!r}).read()), signal.SIGINT)\n"
                "    time.sleep(30)\n")
        a = noisy_fake(self.dir, "a", "one", before=stop)
        b = noisy_fake(self.dir, "b", "two")
        tool = subprocess.Popen([sys.executable, str(support.SWEEP), "ab", "--a", str(a), "--b",
                                 str(b), "--out", str(self.out), *self.SMALL, "--sizes", "4",
                                 "--modes", "cyclic", "--max-visits", "1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                preexec_fn=default_sigint)
        (self.dir / "pid.new").write_text(str(tool.pid))
        os.replace(self.dir / "pid.new", pid)
        _, stderr = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 130, stderr)
        record = record_of(self.out)
        self.assertEqual(record["status"], "interrupted")
        self.assertEqual(sorted((r["pair"], r["side"]) for r in record["runs"]),
                         [(n, side) for n in range(4) for side in "ab"])

    def test_a_pair_on_one_cpu_is_guessed_at_both_its_runs(self):
        # Runs of 0.3 s: a pair of them one after the other takes 0.6 s, for which a visit
        # makes 6 pairs (8 would be for pairs under 0.5 s); the second visit guesses from the
        # first one's runs.
        a = noisy_fake(self.dir, "a", "one", before="import time\ntime.sleep(0.3)\n")
        done = self.ab(a, a, "--sizes", "4", "--modes", "cyclic", "--max-visits", "2",
                       "--precision", "0.0001")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("its visit 2: 1 + 6 pairs", done.stderr)
        self.assertEqual(visits.pairs_per_visit(0.3), 8)

    def test_the_binaries_run_from_private_copies(self):
        # A's fourth run replaces B's file by a binary twice as slow in NewSearch: the sweep
        # goes on with the copies it read at the start, and says that the file changed.
        b = noisy_fake(self.dir, "b", "two")
        slower = noisy_fake(self.dir, "b-slower", "two", {NEW_SEARCH: 2.0})
        replace = ("import os, shutil\n"
                   f"if sum(1 for _ in open({str(self.dir / 'a.log')!r})) == 4:\n"
                   f"    shutil.copy({str(slower)!r}, {str(b) + '.new'!r})\n"
                   f"    os.replace({str(b) + '.new'!r}, {str(b)!r})\n")
        a = noisy_fake(self.dir, "a", "one", before=replace)
        done = self.ab(a, b, "--max-visits", "3")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"{b} (binary B) changed during the sweep", done.stderr)
        rows = {r["method"]: r for r in ab_rows(self.out) if r["mode"] == "cyclic"
                and r["tbl_size"] == "16"}
        self.assertLess(float(rows["NewSearch"]["ratio"]), 1.2)
        self.assertEqual(support.fake_calls(slower), [])
        runs = record_of(self.out)["runs"]
        for side in "ab":  # fresh copies for every pair, of one name
            copies = [r["command"].split("/.binaries/")[1].split()[0] for r in runs
                      if r["side"] == side]
            self.assertEqual(len(set(copies)), len(copies))
            self.assertEqual({c.split("/")[1] for c in copies}, {"seekbench"})
        self.assertFalse((self.out / ".binaries").exists())  # the copies are gone at the end
        # The sentinel is a run of A's, for both sides.
        shutil.rmtree(self.out)
        (self.dir / "a.log").unlink()
        a = noisy_fake(self.dir, "a", "one")
        done = run_sweep("ab", "--a", a, "--b", b, "--out", self.out, "--sizes", "4",
                         "--modes", "cyclic", "--no-kernel-marks", "--minutes", "0",
                         "--max-visits", "2", "--no-charts")
        self.assertEqual(done.returncode, 0, done.stderr)
        sentinel = "-f 28 -t 256 -r 1024"
        self.assertIn(sentinel, "\n".join(support.fake_calls(a)))
        self.assertNotIn(sentinel, "\n".join(support.fake_calls(slower)))
        self.assertNotIn(sentinel, "\n".join(support.fake_calls(b)))

    def test_the_copies_of_a_visit_are_made_before_it_and_removed_after_it(self):
        # Each run notes the copies there are, and which: every copy of a visit is there from
        # its first run, and the copies of earlier visits are gone.
        seen = self.dir / "seen"
        note = ("import os\n"
                f"with open({str(seen)!r}, 'a') as f:\n"
                f"    f.write(' '.join(sorted(os.listdir({str(self.out / '.binaries')!r})))"
                " + '\\n')\n")
        a = noisy_fake(self.dir, "a", "one", before=note)
        b = noisy_fake(self.dir, "b", "two")
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-visits", "4",
                       "--precision", "0.0001")
        self.assertEqual(done.returncode, 0, done.stderr)
        listings = [line.split() for line in seen.read_text().splitlines()]
        per_visit = visits.WARMUP_PAIRS + 8
        self.assertEqual(len(listings), 4 * per_visit)
        for n in range(4):
            with self.subTest(visit=n + 1):
                first = listings[n * per_visit]
                # The first copy of each side, the copy before the visit, and the visit's own.
                self.assertLessEqual(len(first), 2 * (per_visit + 2), first)
                self.assertEqual({tuple(x) for x in listings[n * per_visit:(n + 1) * per_visit]},
                                 {tuple(first)})

    def test_the_side_directories_are_locked_while_it_runs(self):
        waiting = self.dir / "waiting"
        hold = ("import os, time\n"
                f"if sum(1 for _ in open({str(self.dir / 'a.log')!r})) == 3:\n"
                f"    open({str(waiting)!r}, 'w').close()\n"
                "    time.sleep(5)\n")
        a = noisy_fake(self.dir, "a", "one", before=hold)
        b = noisy_fake(self.dir, "b", "two")
        tool = subprocess.Popen([sys.executable, str(support.SWEEP), "ab", "--a", str(a), "--b",
                                 str(b), "--out", str(self.out), *self.SMALL, "--max-visits", "1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(600):
                if waiting.exists() or tool.poll() is not None:
                    break
                time.sleep(0.05)
            self.assertTrue(waiting.exists())
            for side in "ab":
                done = run_sweep("--bin", a, "--out", self.out / side, "--sizes", "4")
                self.assertIn("is in use by another sweep", failed_with(self, done))
        finally:
            tool.wait(timeout=120)

    def test_texts_are_shown_escaped(self):
        a = noisy_fake(self.dir, "a", "one")
        odd = self.dir / "b\x1b[2J\nname"
        shutil.copy(noisy_fake(self.dir, "b", "two"), odd)
        done = self.ab(a, odd, "--sizes", "4", "--modes", "cyclic", "--max-visits", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("B = " + str(self.dir) + "/b\\x1b[2J\\nname\n", done.stdout)
        self.assertNotIn("\x1b", done.stdout)

    def test_a_name_that_is_not_utf8_or_holds_markup_is_shown_as_it_is(self):
        # Bytes that are not UTF-8, and a name Markdown would take as a tag and a link: every
        # file is written, each shows the name escaped, and ab.md renders no markup of it.
        a = noisy_fake(self.dir, "a", "one")
        odd = os.path.join(os.fsencode(self.dir), b"b\xff<i>[x](y)")
        shutil.copy(noisy_fake(self.dir, "b", "two"), odd)
        done = run_sweep("ab", "--a", a, "--b", os.fsdecode(odd), "--out", self.out,
                         *self.SMALL, "--sizes", "4", "--modes", "cyclic", "--max-visits", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertIn("B = " + str(self.dir) + "/b\\xff<i>[x](y)\n", done.stdout)
        heading = (self.out / "ab.md").read_text().splitlines()[0]
        self.assertIn("b\\\\xff\\<i\\>\\[x\\]\\(y\\)", heading)
        self.assertEqual(json.loads((self.out / "ab.json").read_text())["b"]["path"],
                         str(self.dir) + "/b?<i>[x](y)")
        self.assertEqual(record_of(self.out)["seekbench"]["b"]["path"],
                         str(self.dir) + "/b?<i>[x](y)")

    @unittest.skipUnless(hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) >= 2
                         and shutil.which("taskset"), "needs two CPUs and taskset")
    def test_at_once_on_two_cpus_swapped_every_pair(self):
        cpus = sorted(os.sched_getaffinity(0))[-2:]
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {NEW_SEARCH: 1.10})
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-visits", "3",
                       "--taskset", str(cpus[0]), "--second-cpu", str(cpus[1]))
        self.assertEqual(done.returncode, 0, done.stderr)
        runs = record_of(self.out)["runs"]
        for r in runs:
            other = next(x for x in runs if x["round"] == r["round"] and x["side"] != r["side"])
            self.assertNotEqual(r["cpu"], other["cpu"])
        self.assertEqual({r["cpu"] for r in runs if r["side"] == "a"}, set(cpus))
        self.assertEqual([r["verdict"] for r in ab_rows(self.out)
                          if r["method"] == "NewSearch"], ["slower"])
        self.assertIn("at once", done.stderr)

    @unittest.skipUnless(hasattr(os, "sched_getaffinity") and len(os.sched_getaffinity(0)) >= 2
                         and shutil.which("taskset"), "needs two CPUs and taskset")
    def test_the_tool_leaves_the_measured_cpu_to_the_runs(self):
        cpu = max(os.sched_getaffinity(0))
        seen = self.dir / "parent-cpus"
        body = (f"import os\nwith open({str(seen)!r}, 'a') as f:\n"
                "    f.write(repr(sorted(os.sched_getaffinity(os.getppid()))) + '\\n')\n")
        a = noisy_fake(self.dir, "a", "x", before=body)
        done = self.ab(a, a, "--sizes", "4", "--modes", "cyclic", "--max-visits", "1",
                       "--taskset", str(cpu))
        self.assertEqual(done.returncode, 0, done.stderr)
        parents = seen.read_text().splitlines()
        self.assertGreater(len(parents), 4)
        for line in parents:
            self.assertNotIn(cpu, eval(line))  # the tool, the runs' parent, stays off it

    def test_the_runs_output_is_read_once_they_have_ended(self):
        # A run that writes to a pipe wakes the tool at every write, and a tool that shares
        # the run's CPU then takes it from the run: each run writes to a file instead, read
        # when it has ended, with nothing to wake for meanwhile.
        seen = self.dir / "stdout-kinds"
        body = ("import os, stat\n"
                f"with open({str(seen)!r}, 'a') as f:\n"
                "    mode = os.fstat(1).st_mode\n"
                "    f.write('fifo\\n' if stat.S_ISFIFO(mode) else 'file\\n' if "
                "stat.S_ISREG(mode) else 'other\\n')\n")
        a = noisy_fake(self.dir, "a", "x", before=body)
        done = self.ab(a, a, "--sizes", "4", "--modes", "cyclic", "--max-visits", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        kinds = seen.read_text().splitlines()
        self.assertGreater(len(kinds), 4)
        self.assertEqual(set(kinds), {"file"})

    @unittest.skipUnless(hasattr(os, "sched_getaffinity") and shutil.which("taskset"),
                         "needs taskset")
    def test_a_tool_confined_to_the_measured_cpu_says_so(self):
        cpu = max(os.sched_getaffinity(0))
        a = noisy_fake(self.dir, "a", "x")
        done = run_sweep("ab", "--a", a, "--b", a, "--out", self.out, *self.SMALL, "--sizes",
                         "4", "--modes", "cyclic", "--max-visits", "1", "--taskset", str(cpu),
                         preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"this process may run only on CPU {cpu}, which the runs are pinned to",
                      done.stderr)
        self.assertIn(f"taskset -c {cpu},N", done.stderr)

    def test_cells_of_sizes_never_visited_are_listed_and_the_answer_partial(self):
        # The budget ends after the first size or two: the sizes never visited are still
        # the plan's, their cells listed not measured everywhere the cells are.
        slow = "import time\ntime.sleep(0.1)\n"
        a = noisy_fake(self.dir, "a", "one", before=slow)
        b = noisy_fake(self.dir, "b", "two", before=slow)
        sizes = ["--sizes", "4..7", "--modes", "cyclic", "--minutes", str(4 / 60),
                 "--max-visits", "0"]
        for fail_on, status in (("change", 0), ("undecided", 3), ("slower,undecided", 3)):
            with self.subTest(fail_on=fail_on):
                shutil.rmtree(self.out, ignore_errors=True)
                done = self.ab(a, b, *sizes, "--fail-on", fail_on)
                self.assertEqual(done.returncode, status, done.stderr)
        rows = ab_rows(self.out)
        self.assertEqual(len(rows), 4 * len(support.FAKE_MEASURED))
        unmeasured = [r for r in rows if r["verdict"] == "not measured"]
        self.assertTrue(unmeasured, done.stderr)
        self.assertEqual({r["pairs"] for r in unmeasured}, {"0"})
        visited = {size for _, size in visits_by_size(self.out)}
        self.assertFalse({int(r["tbl_size"]) for r in unmeasured} & visited)
        document = json.loads((self.out / "ab.json").read_text())
        self.assertEqual(document["status"], "partial")
        self.assertEqual(document["counts"]["not measured"], len(unmeasured))
        self.assertEqual(len(document["cells"]), len(rows))
        self.assertIn("not measured: ", done.stdout)
        self.assertIn("| not measured", (self.out / "ab.md").read_text())
        self.assertIn("the answer partial", done.stderr)

    def test_a_change_in_every_other_run_of_one_method_is_said_intermittent(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", before=f"FACTORS[{NEW_SEARCH}] = 1.2 if calls % 2 "
                       "else 1.0\n")
        done = self.ab(a, b, "--sizes", "4", "--modes", "cyclic", "--max-visits", "5",
                       "--fail-on", "slower")
        self.assertEqual(done.returncode, 3, done.stderr)
        rows = {r["method"]: r for r in ab_rows(self.out)}
        new = rows["NewSearch"]
        self.assertEqual(new["verdict"], "intermittent", done.stdout)
        self.assertRegex(new["note"], r"^slower by 1\.[12][0-9]{2}x in [3-6][0-9]% of its pairs, "
                                      r"same \([01]\.[09][0-9]{2}x\) in the other")
        self.assertRegex(done.stdout, r"NewSearch: intermittent in 1 of 1 cells: slower by "
                                      r"1\.[12][0-9]x in [3-6][0-9]% of their pairs")
        others = {r["verdict"] for m, r in rows.items() if m != "NewSearch"}
        self.assertFalse(others & {"slower", "faster", "intermittent"}, others)

    def test_second_cpu_needs_a_first(self):
        a = noisy_fake(self.dir, "a", "one")
        done = self.ab(a, a, "--second-cpu", "0")
        self.assertIn("--second-cpu needs --taskset", failed_with(self, done))


class CopiedBinaryTest(InTempDir, unittest.TestCase):
    needs_real_program = True  # run with --real, where the binary is named

    def test_a_binary_copied_from_its_build_says_its_compiler_and_build_id(self):
        real = support.real_binary()
        copy = self.dir / "seekbench-before"
        shutil.copy(real, copy)
        info = machine.build_info(copy)
        self.assertIsNone(info["cmake_cache"])
        self.assertRegex(info["compiler_version"] or "", r"GCC|clang")
        self.assertRegex(info["build_id"] or "", r"^[0-9a-f]{16,}$")
        self.assertIn("the compiler from the binary's .comment", info["note"])
        # What is no ELF file, or a broken one, says nothing and fails nothing.
        for name, data in (("text", b"#!/bin/sh\n"), ("cut", real.read_bytes()[:100]),
                           ("headers", b"\x7fELF\x02\x01" + b"\xff" * 200)):
            broken = self.dir / name
            broken.write_bytes(data)
            self.assertEqual(machine.elf_facts(broken), {"build_id": None, "comment": None})


class ChangeChartScriptTest(unittest.TestCase):
    """The script of a chart of the change, without gnuplot: every cell with a ratio drawn,
    and the axis over the sizes measured."""

    def test_cells_without_an_interval_are_drawn_and_the_axis_ends_at_the_last_size(self):
        def row(size, method, ratio, low, high, verdict):
            return {"mode": "random", "tbl_size": size, "method": method, "ratio": ratio,
                    "low": low, "high": high, "verdict": verdict}
        rows = [row(65536, "BinarySearch", "1.0500", "1.0400", "1.0600", "slower"),
                row(131072, "BinarySearch", "1.0600", "1.0300", "1.0900", "slower"),
                row(262144, "BinarySearch", "1.0700", "", "", "undecided"),  # 2 pairs
                row(262144, "DpaHashSearch", "", "", "", "not measured"),
                row(65536, "DpaHashSearch", "1.0000", "0.9900", "1.0100", "same")]
        points = ab.change_points(rows, ("BinarySearch", "DpaHashSearch"))
        self.assertEqual([p.tbl_size for p in points["random"]["BinarySearch"]],
                         [65536, 131072, 262144])
        script, data = change_charts.change_chart_script(points["random"], "t", 0.02, "pngcairo")
        self.assertIn("set xrange [52428.8:327680.0]", script)  # 2^16 / 1.25 .. 2^18 * 1.25
        self.assertNotIn("524288", script)
        self.assertIn(" 1.07 1.07 1.07", data)  # the point without a bar

@support.needs_gnuplot
class AbEdgesTest(InTempDir, unittest.TestCase):
    """The edges of the command line and of the files around an A/B sweep."""

    def test_a_budget_below_zero_or_not_a_number_is_refused(self):
        a = noisy_fake(self.dir, "a", "one")
        for text in ("-1e-10", "-1", "nan", "inf", "1e7", "x"):
            with self.subTest(text):
                done = run_sweep("ab", "--a", a, "--b", a, "--out", self.out,
                                 f"--minutes={text}")
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("want a number of minutes from 0", done.stderr)
        self.assertEqual(ab.minutes_value("-0"), 0.0)
        self.assertEqual(str(ab.minutes_value("-0")), "0.0")

    def test_times_beyond_reason_are_said_briefly(self):
        self.assertEqual(fmt_seconds(1e308), "2.78e+304 h")
        self.assertEqual(fmt_seconds(3 * 3600 + 125), "3 h 02 min")

    def test_a_record_that_says_a_sweep_ran_for_ages_is_not_resumed(self):
        a = noisy_fake(self.dir, "a", "one")
        args = ["--a", a, "--b", a, "--out", self.out, *FakeAbTest.SMALL, "--sizes", "4",
                "--modes", "cyclic", "--max-visits", "1"]
        self.assertEqual(run_sweep("ab", *args).returncode, 0)
        record = record_of(self.out)
        record["seconds"] = 1e308
        (self.out / "run.json").write_text(json.dumps(record))
        done = run_sweep("ab", *args, "--resume")
        self.assertIn("seconds 1e+308, not the length of a sweep", failed_with(self, done))

    def test_a_link_in_place_of_the_copies_directory_is_replaced_not_followed(self):
        a = noisy_fake(self.dir, "a", "one")
        kept = self.dir / "kept"
        kept.mkdir()
        (kept / "precious").write_text("x")
        self.out.mkdir()
        (self.out / ".binaries").symlink_to(kept)
        done = run_sweep("ab", "--a", a, "--b", a, "--out", self.out, *FakeAbTest.SMALL,
                         "--sizes", "4", "--modes", "cyclic", "--max-visits", "1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual((kept / "precious").read_text(), "x")
        self.assertFalse((self.out / ".binaries").exists())

    def test_a_script_is_said_to_be_one_and_its_failure_said_in_one_line(self):
        real = noisy_fake(self.dir, "real", "one")
        for name, line, fails in (("by-place", 'exec "$(dirname "$0")/real" "$@"', True),
                                  ("by-path", f'exec {real} "$@"', False)):
            with self.subTest(name):
                script = write_script(self.dir, name, f"#!/bin/sh\n{line}\n")
                done = run_sweep("ab", "--a", real, "--b", script, "--out", self.out,
                                 *FakeAbTest.SMALL, "--sizes", "4", "--modes", "cyclic",
                                 "--max-visits", "1")
                self.assertIn(f"warning: binary B, {script}, is a script: its private copies "
                              "are of the script alone", done.stderr)
                if fails:
                    error = failed_with(self, done)
                    self.assertEqual(done.stderr.splitlines()[-1], error)
                    self.assertIn("is a script, and run from its private copy it failed: ",
                                  error)
                    self.assertIn("real: not found; a private copy is of the script alone",
                                  error)
                else:
                    self.assertEqual(done.returncode, 0, done.stderr)

    def test_ctrl_c_while_it_starts_ends_it_without_a_traceback(self):
        a = noisy_fake(self.dir, "a", "one")
        for delay in (0.0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.5):
            with self.subTest(delay=delay):
                shutil.rmtree(self.out, ignore_errors=True)
                tool = subprocess.Popen(
                    [sys.executable, str(support.SWEEP), "ab", "--a", str(a), "--b", str(a),
                     "--out", str(self.out), *FakeAbTest.SMALL, "--max-visits", "1"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                    preexec_fn=default_sigint)
                time.sleep(delay)
                tool.send_signal(signal.SIGINT)
                _, stderr = tool.communicate(timeout=120)
                # A Ctrl-C that comes while the interpreter itself starts (its site module, before
                # the script's first line) gets the interpreter's own traceback; none may name a
                # file of the tool.
                frames = re.findall(r'File "([^"]*)"', stderr)
                self.assertEqual([f for f in frames if str(support.ROOT / "tools") in f], [], stderr)
                if "Traceback" in stderr:
                    self.assertEqual(delay, 0.0, stderr)
                    self.assertEqual(stderr.strip().splitlines()[-1], "KeyboardInterrupt")
                self.assertIn(tool.returncode, (0, 130, -signal.SIGINT), stderr)


class PrivateCopiesTest(InTempDir, unittest.TestCase):
    def test_used_copies_are_removed_with_their_directories_and_the_rest_kept(self):
        # The copies a visit used go after it, each with its directory, also one beside
        # which something else was put; the first copy (the others' source) and the one
        # in use stay, and hold the bytes read at the start.
        binary = self.dir / "seekbench"
        binary.write_bytes(b"\x7fELF" + bytes(range(256)) * 64)
        binary.chmod(0o755)
        directory = self.dir / "copies"
        copies = ab.PrivateCopies(binary, directory, "a")
        copies.prepare(3)
        made = [copies.renew() for _ in range(4)]
        (made[1].parent / "stray").write_text("left beside the copy")
        copies.drop_used()
        kept = sorted(p.name for p in directory.iterdir())
        self.assertEqual(kept, sorted({made[0].parent.name, made[-1].parent.name}))
        for path in (made[0], made[-1]):
            self.assertEqual(path.read_bytes(), binary.read_bytes())
        copies.drop()
        self.assertEqual(list(directory.iterdir()), [])


class AbChartTest(InTempDir, unittest.TestCase):
    def test_a_chart_of_the_change_for_each_mode(self):
        a = noisy_fake(self.dir, "a", "one")
        b = noisy_fake(self.dir, "b", "two", {NEW_SEARCH: 1.10})
        done = run_sweep("ab", "--a", a, "--b", b, "--out", self.out, *FakeAbTest.SMALL[:-1],
                         "--max-visits", "2")
        self.assertEqual(done.returncode, 0, done.stderr)
        for mode in ("cyclic", "random"):
            for suffix in (".png", ".svg"):
                path = self.out / f"change-{mode}{suffix}"
                self.assertTrue(path.exists(), done.stderr)
            self.assertTrue((self.out / f"change-{mode}.png").read_bytes().startswith(
                support.PNG_MAGIC))
            svg = (self.out / f"change-{mode}.svg").read_text()
            self.assertIn("called slower", svg)
            self.assertIn("NewSearch", svg)


# The program that runs seekbench and scales one method's figures (tests/scaled_seekbench.cpp),
# as CTest names it with --scaled; else where the quick start's build puts it.
SCALED = support.ROOT / "build" / "tests" / "scaled_seekbench"


class RealAbTest(InTempDir, unittest.TestCase):
    needs_real_program = True  # run with --real, apart from the tests on fakes

    def test_real_binary_against_a_copy_slower_in_one_method(self):
        real = support.real_binary()
        if not SCALED.exists():
            self.skipTest(f"no {SCALED}; build the tests, or name it with --scaled")
        # Both sides run the real program under the wrapper, A's scaled by 1, so that the
        # only difference between them is the factor. The factor is large because this
        # tests the tool's path from runs to verdicts, not its power.
        factor = 2.0
        scaled = {name: write_script(self.dir, name, f"#!/bin/sh\nexec {SCALED} {real} "
                                     f"BinarySearch {f} \"$@\"\n")
                  for name, f in (("a", 1.0), ("b", factor))}
        # Pinned to a CPU of its own where it can be: unpinned, the sentinel's own spread
        # marks many runs disturbed.
        pin = (["--taskset", str(max(os.sched_getaffinity(0)))]
               if hasattr(os, "sched_getaffinity") and shutil.which("taskset") else [])
        # The changed cells, slower in every pair, are called at q < 0.001 with 15 clean
        # pairs (2 visits); a false call among the others has a chance of 1 in 1000 at
        # most, and this test runs once in every CI run.
        done = run_sweep("ab", "--a", scaled["a"], "--b", scaled["b"], "--out", self.out,
                         "--sizes", "4..5", "--modes", "cyclic", "--max-visits", "6",
                         "--minutes", "10", "--alpha", "0.001", "--no-charts", *pin,
                         timeout=1500)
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
        self.assertIn("BinarySearch: slower in 2 of 2 cells", done.stdout)
        # The wrapper leaves the runs as clean as the real program's own: they are judged by
        # every rule, and most of them are counted.
        runs = [r for r in record_of(self.out)["runs"] if not r["warmup"]]
        disturbed = [r for r in runs if r["disturbed"]]
        self.assertLess(len(disturbed), len(runs) / 4, f"{len(disturbed)} of {len(runs)} "
                        f"disturbed:\n{done.stderr[-1500:]}")


REAL = False  # from --real: run the tests of the real program, and only those


def load_tests(loader, tests, pattern):
    """The test classes of this run: those of the real program with --real, the others (on
    fake binaries and made-up figures) without."""
    return support.chosen_tests(loader, globals(), "needs_real_program", REAL)


def main():
    global SCALED, REAL
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", type=Path)
    parser.add_argument("--scaled", type=Path)
    parser.add_argument("--real", action="store_true")
    parser.add_argument("--shard")
    args, rest = parser.parse_known_args()
    support.use_binary(args.bin)
    support.use_shard(args.shard)
    SCALED = args.scaled or SCALED
    REAL = args.real
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
