#!/usr/bin/env python3
"""Tests of tools/sweep compare: the verdict of every cell of two results files (faster,
slower, same, undecided, with the interval and the reason), the cut-offs in both directions,
A/A and a known shift over many cells, and what the run.json files beside them say of the
two sweeps' machine state, machines and builds. Made-up figures; no seekbench runs."""

import json
import math
import random
import re
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from sweep_support import InTempDir, one_error_line, run_sweep, skewed  # noqa: E402
from seeksweep import side_conditions, verdicts  # noqa: E402
from seeksweep.commands import compare  # noqa: E402
from seeksweep.commands.compare import UNTESTED  # noqa: E402
from seeksweep.verdicts import FASTER, SAME, SLOWER, SLOW_STATE, UNDECIDED, ZERO, Rule  # noqa: E402

HEADER = ("mode,tbl_size,map_size,method,ps_per_lookup,median,min,max,reps,spread,unstable,"
          "disturbed,disturbed_kept,samples")


def row(samples=None, median=None, size=16, method="DpaHashSearch", mode="cyclic", kept=0):
    """A results row as a sweep writes it: with samples, their median and fastest; without,
    the one figure of an older file."""
    r = {"mode": mode, "tbl_size": size, "map_size": size, "method": method}
    if samples is None:
        return dict(r, ps_per_lookup=median)
    s = sorted(samples)
    return dict(r, ps_per_lookup=s[0], median=round(s[len(s) // 2]) if len(s) % 2
                else round((s[len(s) // 2 - 1] + s[len(s) // 2]) / 2),
                min=s[0], max=s[-1], reps=len(s), spread=s[-1] / s[0] if s[0] else math.inf,
                unstable=0, disturbed=kept, disturbed_kept=kept, samples=list(samples))


def csv_text(rows):
    lines = [HEADER]
    for r in rows:
        lines.append(",".join(str(v) for v in (
            r["mode"], r["tbl_size"], r["map_size"], r["method"], r["ps_per_lookup"],
            r["median"], r["min"], r["max"], r["reps"], f"{r['spread']:.3f}", r["unstable"],
            r["disturbed"], r["disturbed_kept"], " ".join(map(str, r["samples"])))))
    return "\n".join(lines) + "\n"


# Figures spread as a pinned CPU of a shared machine spreads them (see skewed): mostly within
# a per cent or two of the median, one run in twenty up to 1.5x slower.
PINNED = {"rate": 100, "slow": 0.05, "up_to": 0.4}


def many_cells(rng, runs, factor=lambda method: 1.0):
    """Rows of 250 cells on both sides, as a default sweep has: 10 methods x 25 sizes, each
    cell's runs on both sides drawn alike, B's times factor(method)."""
    a_rows, b_rows = [], []
    for i in range(10):
        method = f"Method{i}"
        for size in range(4, 29):
            base = 1000 * (i + 1) + 50 * size
            for rows, median in ((a_rows, base), (b_rows, base * factor(method))):
                rows.append(row([round(skewed(rng, median, **PINNED)) for _ in range(runs)],
                                size=size, method=method))
    return a_rows, b_rows


def verdict_of(a, b, rule=Rule()):
    comparison = compare.compare_rows([a], [b], rule)
    key = (a["mode"], a["tbl_size"], a["method"])
    return comparison.verdict(key), comparison.verdict_of.get(key)


class CellVerdictTest(unittest.TestCase):
    FAST = [1000, 1010, 1005, 990, 1002]
    SLOW = [1500, 1490, 1510, 1505, 1520]

    def test_verdicts_and_why(self):
        cases = [
            # name, A, B, verdict, words in why
            ("slower", row(self.FAST), row(self.SLOW), SLOWER, ""),
            ("faster", row(self.SLOW), row(self.FAST), FASTER, ""),
            # 8 % in every run: called, where a fixed 10 % floor once said "within noise".
            ("small shift", row(self.FAST), row([x + 80 for x in self.FAST]), SLOWER, ""),
            ("alike", row(self.FAST), row([x + 1 for x in self.FAST] * 2), SAME,
             "inside +-2.0%"),
            # A large change of the medians that the runs do not bear out.
            ("overlap", row(self.FAST), row([1000, 1500, 2000, 990, 1600]), UNDECIDED,
             "holds 1"),
            # Three a side can give no interval: never same, however alike, nor called,
            # however far apart.
            ("three alike", row([1000, 1001, 1002]), row([1000, 1001, 1002]), UNDECIDED,
             "3 runs a side"),
            ("three apart", row([1000, 1001, 1002]), row([2000, 2001, 2002]), UNDECIDED,
             "3 runs a side"),
            ("old file", row(median=1000), row([2000, 2001]), UNTESTED, None),
            ("slow state", row(self.FAST), row(self.SLOW, kept=2), UNDECIDED, SLOW_STATE),
            ("zero", row([0, 0, 1, 0, 0]), row(self.FAST), UNDECIDED, ZERO),
        ]
        for name, a, b, want, why in cases:
            with self.subTest(name):
                got, v = verdict_of(a, b)
                self.assertEqual(got, want)
                if why is not None:
                    self.assertIn(why, compare.why_of(v, Rule()))

    def test_every_verdict_counted_and_the_changed_first(self):
        a_rows = [row([1000] * 5, size=s) for s in (1, 2, 3, 5)]
        b_rows = [row([2000, 2001, 2002, 2003, 2004], size=1),
                  row([1000, 999, 1001, 1002, 998], size=2),
                  row([400, 401, 402, 403, 404], size=3),
                  row([400, 401, 402, 403, 404], size=4),
                  row([900, 1100, 1000], size=5)]
        comparison = compare.compare_rows(a_rows, b_rows)
        self.assertEqual((comparison.only_a, comparison.only_b), (0, 1))
        self.assertEqual(verdicts.counts(comparison.verdict_of),
                         {FASTER: 1, SLOWER: 1, SAME: 1, UNDECIDED: 1})
        # The largest change first among the calls, then the undecided, then the same.
        self.assertEqual([k[1] for k in comparison.order], [3, 1, 5, 2])
        self.assertEqual([r[7] for r in compare.table_rows(comparison)[1:]],
                         [FASTER, SLOWER, UNDECIDED, SAME])

    def test_interval_holds_the_ratio_of_the_medians(self):
        comparison = compare.compare_rows([row(self.FAST)], [row(self.SLOW)])
        table = compare.table_rows(comparison)
        self.assertEqual(table[0][:8], ("mode", "tbl_size", "method", "A ps", "B ps", "B/A",
                                        "p", "verdict"))
        self.assertEqual(table[1][3:8], ("1002", "1505", "1.502", "0.008", "slower"))
        low, high = map(float, table[1][8].split(".."))
        self.assertLess(low, 1.502)
        self.assertLess(1.502, high)

    def test_cut_offs_in_both_directions(self):
        # Five identical runs a side: the interval is the ratio itself, and p is the least
        # that 5 against 5 gives (0.008). The cut-off of +-precision is symmetric in the
        # logarithm: slower beyond 1 + P, faster below 1 / (1 + P), which at 2 % is 0.98039
        # (so 0.9801, inside 1 - P, is faster all the same).
        cases = [(0.02, 10199, SAME), (0.02, 10201, SLOWER),
                 (0.02, 9805, SAME), (0.02, 9803, FASTER), (0.02, 9801, FASTER),
                 (0.05, 10490, SAME), (0.05, 10510, SLOWER),
                 (0.05, 9526, SAME), (0.05, 9522, FASTER)]
        for precision, b, want in cases:
            with self.subTest(precision=precision, b=b):
                got, _ = verdict_of(row([10000] * 5), row([b] * 5), Rule(precision=precision))
                self.assertEqual(got, want)

    def test_precision_as_a_share_or_as_a_ratio(self):
        for text, want in [("0.02", 0.02), ("1.10", 0.10), ("0.5", 0.5), ("2", 1.0)]:
            self.assertAlmostEqual(verdicts.precision_value(text), want, msg=text)
        for text in ("1", "0", "-0.1", "100", "x", "nan"):
            with self.assertRaises(Exception, msg=text):
                verdicts.precision_value(text)


class ManyCellsTest(unittest.TestCase):
    """250 cells, as a default sweep has. The calls are made at a false discovery rate of
    0.05: when nothing changed, a comparison makes any call with a chance of about 0.05, and
    when some cells changed, about 0.05 of the calls may be false. So these tests count over
    several seeds instead of trusting one."""

    def test_a_a_calls_nothing(self):
        # At the default 5 runs a side no cell can reach a q below 0.05 by chance.
        for seed in range(4):
            comparison = compare.compare_rows(*many_cells(random.Random(seed), 5))
            said = [comparison.verdict(k) for k in comparison.order]
            self.assertEqual(said.count(FASTER) + said.count(SLOWER), 0, seed)
            self.assertEqual(said.count(SAME) + said.count(UNDECIDED), 250)
            self.assertGreater(said.count(SAME), 5)
        # At 9 a side, a comparison that calls anything is the rare one (about 1 in 20).
        calling = 0
        for seed in range(100, 120):
            comparison = compare.compare_rows(*many_cells(random.Random(seed), 9))
            calls = sum(comparison.verdict(k) in (FASTER, SLOWER) for k in comparison.order)
            self.assertLessEqual(calls, 2, seed)
            calling += calls > 0
        self.assertLessEqual(calling, 3)

    def test_a_known_shift_is_called_with_its_ratio_inside_and_nothing_else(self):
        called = covered = false_calls = 0
        for seed in range(5):
            comparison = compare.compare_rows(*many_cells(
                random.Random(seed), 9, lambda method: 1.10 if method == "Method3" else 1.0))
            for key in comparison.order:
                v = comparison.verdict_of[key]
                if key[2] == "Method3":
                    called += v.verdict == SLOWER
                    covered += v.change.low <= 1.10 <= v.change.high
                else:
                    false_calls += v.verdict in (FASTER, SLOWER)
            # The changed cells come first in the table.
            self.assertEqual(sum(k[2] == "Method3" for k in comparison.order[:20]), 20)
        self.assertGreaterEqual(called, 0.9 * 125)
        self.assertGreaterEqual(covered, 0.9 * 125)  # a 95 % interval, 125 cells
        self.assertLessEqual(false_calls, 0.05 * called)

    def test_few_runs_a_side_leave_a_change_in_few_cells_undecided_and_say_why(self):
        # 5 runs a side cannot go below p = 0.008; among 250 cells a change confined to one
        # method's 25 is then not called, and the summary says what it would take.
        comparison = compare.compare_rows(*many_cells(
            random.Random(9), 5, lambda method: 1.5 if method == "Method3" else 1.0))
        said = {comparison.verdict(k) for k in comparison.order if k[2] == "Method3"}
        self.assertEqual(said, {UNDECIDED})
        lines = compare.summary_lines(comparison)
        self.assertIn("0 faster, 0 slower", lines[1])
        self.assertIn("smallest change it could call", lines[1])
        self.assertIn("not at a false discovery rate of 0.05 over all 250 cells", lines[2])
        self.assertIn("their runs can give no p below 0.0079", lines[2])


def sweep_record(sentinel, seed, **fields):
    """A run.json of 30 runs whose sentinels read about `sentinel` ps."""
    rng = random.Random(seed)
    runs = []
    for i in range(30):
        score = round(sentinel * rng.lognormvariate(0, 0.02))
        runs.append({"mode": "cyclic", "tbl_size": 16, "round": i + 1, "seconds": 2.0,
                     "sentinel_before": runs[-1]["sentinel_after"] if runs else None,
                     "sentinel_after": score, **fields.get("run", {})})
    machine = {"cpu_model": "AMD EPYC", "cpu_vendor": "AuthenticAMD", "cpu_family": 26,
               "cpu_model_number": 2, "cpu_stepping": 1, "microcode": "0x1000065",
               "cpu_mhz": 2695.9, **fields.get("machine", {})}
    return {"status": "complete", "machine": machine, "runs": runs,
            "seekbench": {"sha256": fields.get("sha256", "ab" * 32)},
            "build": {"compiler_version": "g++ (Debian 12.2.0-14) 12.2.0",
                      "compile_flags": "-O2 -DNDEBUG", **fields.get("build", {})}}


class StatesTest(InTempDir, unittest.TestCase):
    """What compare says of the two sweeps beyond their cells, from the run.json beside
    each results.csv."""

    def write_sides(self, record_a, record_b):
        """a/results.csv and b/results.csv in a directory of their own, each with its
        run.json (None: none)."""
        paths = []
        base = self.dir / str(len(list(self.dir.iterdir())))
        for side, record in (("a", record_a), ("b", record_b)):
            directory = base / side
            directory.mkdir(parents=True)
            (directory / "results.csv").write_text(
                csv_text([row([1000, 1001, 1002, 1003, 1004])]))
            if record is not None:
                (directory / "run.json").write_text(json.dumps(record))
            paths.append(directory / "results.csv")
        return paths

    def compared(self, record_a, record_b):
        done = run_sweep("compare", *self.write_sides(record_a, record_b))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_a_side_in_a_slower_state(self):
        cases = [
            # name, A's sentinel, B's, words that must be there, words that must not
            ("B slower", 2000, 2360, ["B's sentinel runs read 1.1",
                                      "B's sweep ran while the machine was slower",
                                      "called slower by less than about 1.1"], []),
            ("A slower", 2360, 2000, ["A's sentinel runs read 1.1",
                                      "called faster by less than"], []),
            ("alike", 2000, 2004, ["agree within +-2.0%"], ["ran while the machine"]),
            # 1 % apart: beyond the sentinel's spread over 30 runs, perhaps, but not beyond
            # the smallest change that matters.
            ("one per cent", 2000, 2020, [], ["ran while the machine"]),
            # 2 %: beyond the sentinel's spread, not clearly beyond +-2 %: the state differed,
            # and calls that B is slower are in doubt.
            ("two per cent", 2000, 2040, ["B's sentinel runs read 1.0",
                                          "beyond the sentinel's own spread",
                                          "calls that B is slower are in doubt"],
             ["ran while the machine"]),
        ]
        for name, a, b, present, absent in cases:
            with self.subTest(name):
                out = self.compared(sweep_record(a, 1), sweep_record(b, 2))
                for words in present:
                    self.assertIn(words, out)
                for words in absent:
                    self.assertNotIn(words, out)
                read = re.search(r"sentinel runs read ([0-9.]+)x", out)
                if name.endswith("slower"):  # the sentinels' true ratio is 1.18
                    self.assertAlmostEqual(float(read.group(1)), 1.18, delta=0.03)
                # One binary (the same SHA-256): no word on the sentinel's own methods.
                self.assertNotIn("each sweep's own binary", out)
                self.assertNotIn("build:", out)

    def test_the_state_is_that_of_the_runs_counted(self):
        # B's slow runs were marked disturbed and left out of its cells: its cells come from
        # runs in A's state.
        b = sweep_record(2000, 2)
        slow = sweep_record(3000, 3)["runs"]
        for run in slow:
            run["disturbed"] = True
        b["runs"] += slow
        out = self.compared(sweep_record(2000, 1), b)
        self.assertIn("agree within +-2.0%", out)
        self.assertIn("(30 runs); B median", out)

    def test_machines_builds_and_the_kernel(self):
        kernel = {"steal_seconds": 0.0, "involuntary_switches": 2, "voluntary_switches": 1}
        stolen = dict(kernel, steal_seconds=0.2)
        out = self.compared(
            sweep_record(2000, 1, run=kernel),
            sweep_record(2000, 2, run=stolen, sha256="cd" * 32,
                         machine={"cpu_family": 25, "cpu_model_number": 1,
                                  "microcode": "0xa0011d1", "cpu_mhz": 3000.0},
                         build={"compile_flags": "-O3 -DNDEBUG"}))
        for words in ["A and B ran on different machines: A on AMD EPYC (family 26, model 2), "
                      "B on AMD EPYC (family 25, model 1)",
                      "the microcode differs", "A 2696 MHz, B 3000 MHz",
                      "the binaries were built differently: flags -O2 -DNDEBUG against -O3",
                      "the hypervisor took 0.0% of the time of A's runs, 10.0% of B's: B's "
                      "runs may read up to 1.11x slower for it",
                      "involuntary 1.0/s in A's runs, 1.0/s in B's"]:
            self.assertIn(words, out)

    def test_other_machines_are_said_first_and_no_time_is_blamed(self):
        other = {"machine": {"cpu_family": 25, "cpu_model_number": 1}}
        for name, b in [("B slower", sweep_record(2360, 2, **other)),
                        ("alike", sweep_record(2000, 2, **other))]:
            with self.subTest(name):
                out = self.compared(sweep_record(2000, 1), b)
                notes = [line for line in out.splitlines()
                         if line.startswith(("state:", "machine:", "build:"))]
                self.assertTrue(notes[0].startswith("machine: A and B ran on different "
                                                    "machines"), notes)
                self.assertNotIn("quieter", out)
                if name == "B slower":
                    self.assertIn("(they ran on different machines: measure both binaries on "
                                  "one machine", out)

    def test_records_that_say_less(self):
        older = sweep_record(2000, 1)
        for key in ("cpu_vendor", "cpu_family", "cpu_model_number", "cpu_stepping",
                    "microcode", "cpu_mhz"):
            del older["machine"][key]
        for run in older["runs"]:
            del run["sentinel_before"], run["sentinel_after"]
        out = self.compared(older, sweep_record(2000, 2))
        self.assertIn("no sentinel scores in the run.json of A", out)
        self.assertIn("names no CPU family and model (an older sweep)", out)
        self.assertNotIn("different machines", out)
        out = self.compared(None, sweep_record(2000, 2))
        self.assertRegex(out, r"state: no \S*a/run.json: the machine's state of the two "
                         "sweeps cannot be compared")
        # Too few sentinel runs for an interval.
        few_a, few_b = sweep_record(2000, 1), sweep_record(2000, 2)
        few_a["runs"], few_b["runs"] = few_a["runs"][:3], few_b["runs"][:3]
        self.assertIn("too few sentinel runs", self.compared(few_a, few_b))

    def test_hostile_fields_of_the_runs_are_left_out(self):
        record = sweep_record(2000, 1)
        # None is no score, and the score before the run stands in for it.
        for run, bad in zip(record["runs"], ["x", -5, 0, [1], {"a": 1}, True, 1e400,
                                             float("nan"), 10**400]):
            run["sentinel_after"] = bad
            run["steal_seconds"] = bad
        record["runs"].append("not a run")
        state = side_conditions.side_state(json.loads(json.dumps(record)))
        self.assertEqual(len(state.sentinel), 30 - 9)
        self.assertIsNone(state.steal_share)


def all_disturbed(record):
    for run in record["runs"]:
        run["disturbed"] = True
    return record


def without_sentinel(record):
    for run in record["runs"]:
        del run["sentinel_before"], run["sentinel_after"]
    return record


class StateWordingTest(unittest.TestCase):
    """The state lines in the words of each kind of comparison: two sweeps ('compare'), or
    the two sides of one A/B sweep, whose lines never speak of sweeps."""

    def test_the_lines_of_both_wordings(self):
        wide = side_conditions.SideState(8, (1000, 1100, 900, 1050, 950, 1200, 800, 1000))
        few = side_conditions.SideState(3, (1000, 1001, 1002))
        cases = [
            # name, A, B (a record or a SideState), words of two sweeps, words of one A/B
            ("B slower", sweep_record(2000, 1), sweep_record(2360, 2),
             "B's sweep ran while the machine was slower; its cells read slower by about that "
             "much, and B's cells called slower by less than about 1.19x may be the machine's "
             "doing, not the binary's (sweep again at a quieter time, or interleave the two "
             "binaries' runs in one sweep with tools/sweep ab)",
             "B's runs ran while the machine was slower; its cells read slower by about that "
             "much, and B's cells called slower by less than about 1.19x may be the machine's "
             "doing, not the binary's (run again at a quieter time)"),
            ("two per cent", sweep_record(2000, 1), sweep_record(2040, 2),
             "the machine's state differed between the two sweeps, and it moves some methods' "
             "figures by more than the sentinel's, so calls that B is slower are in doubt "
             "(interleave the two binaries' runs in one sweep with tools/sweep ab)",
             "the machine's state differed between the two sides' runs, and it moves some "
             "methods' figures by more than the sentinel's, so calls that B is slower are in "
             "doubt"),
            ("alike", sweep_record(2000, 1), sweep_record(2004, 2),
             "state: the two sweeps' sentinels agree within +-2.0%",
             "state: the two sides' sentinels agree within +-2.0%"),
            ("cannot tell", wide, wide,
             "state: whether the two sweeps' states differ by more than +-2.0% the sentinel "
             "cannot tell", "state: whether the two sides' states differ by more than +-2.0% "
             "the sentinel cannot tell"),
            ("too few", few, few, "too few sentinel runs for an interval",
             "too few sentinel runs for an interval"),
            ("no scores", without_sentinel(sweep_record(2000, 1)), sweep_record(2000, 2),
             "state: no sentinel scores in the run.json of A: the machine's state of the two "
             "sweeps cannot be compared", "state: no sentinel scores in the runs of A: the "
             "machine's state of the two sides cannot be compared"),
            # The scores are there, but beside runs that the cells left out.
            ("left out", sweep_record(2000, 1), all_disturbed(sweep_record(2000, 2)),
             "state: every run of B with a sentinel score was left out as disturbed: the "
             "machine's state of the two sweeps cannot be compared", "state: every run of B "
             "with a sentinel score was left out as disturbed: the machine's state of the two "
             "sides cannot be compared"),
            ("none and left out", without_sentinel(sweep_record(2000, 1)),
             all_disturbed(sweep_record(2000, 2)),
             "state: no sentinel scores in the run.json of A; every run of B with a sentinel "
             "score was left out as disturbed", "state: no sentinel scores in the runs of A; "
             "every run of B with a sentinel score was left out as disturbed"),
        ]
        for name, a, b, of_sweeps, of_sides in cases:
            a, b = (s if isinstance(s, side_conditions.SideState) else side_conditions.side_state(s)
                    for s in (a, b))
            for sides, words in ((side_conditions.TWO_SWEEPS, of_sweeps), (side_conditions.ONE_AB, of_sides)):
                with self.subTest(name, sides=sides.both):
                    lines = side_conditions.sentinel_lines(a, b, Rule(), same_binary=True, sides=sides)
                    self.assertIn(words, "\n".join(lines))
                    if sides is side_conditions.ONE_AB:
                        self.assertNotIn("sweep", "\n".join(lines))
                    self.assertTrue(all(line.startswith("state: ") for line in lines), lines)


class StateFiguresTest(unittest.TestCase):
    """The figures behind the state lines: the steal time worth a word, and the sentinel
    scores a side keeps when it has more than can be compared."""

    def test_steal_time_worth_a_word(self):
        cases = [
            # A's steal share, B's, the smallest change that matters, what the line adds
            # (None: nothing). A run that lost a share s of its CPU took up to 1 / (1 - s)
            # as long: the two sides' slowdowns are compared, not their shares.
            (0.0, 0.015, 0.02, None),  # 1.015x
            (0.0, 0.025, 0.02, "B's runs may read up to 1.03x slower for it"),
            (0.0, 0.025, 0.05, None),
            (0.10, 0.12, 0.02, "B's runs may read up to 1.02x slower"),  # 0.90 / 0.88
            (0.12, 0.10, 0.02, "A's runs may read up to 1.02x slower"),
            (0.50, 0.51, 0.02, "B's runs may read up to 1.02x slower"),  # 0.50 / 0.49
            (0.30, 0.31, 0.02, None),  # 0.70 / 0.69
            (0.995, 0.0, 0.02, "A's runs may read up to 100.00x slower"),  # 0.99 at most
        ]
        for a, b, precision, words in cases:
            with self.subTest(a=a, b=b, precision=precision):
                line = side_conditions.kernel_lines(side_conditions.SideState(1, (), steal_share=a),
                                           side_conditions.SideState(1, (), steal_share=b),
                                           Rule(precision=precision))[0]
                self.assertTrue(line.startswith("state: the hypervisor took"), line)
                if words:
                    self.assertIn(words, line)
                else:
                    self.assertNotIn("may read", line)

    def test_sentinel_scores_beyond_the_most_compared_are_thinned_to_every_kth(self):
        for runs, every in [(10, 1), (side_conditions.MAX_SCORES, 1), (side_conditions.MAX_SCORES + 1, 2),
                            (2500, 3), (3000, 3), (3001, 4)]:
            with self.subTest(runs=runs):
                record = {"runs": [{"seconds": 1.0, "sentinel_after": 1000 + i}
                                   for i in range(runs)]}
                kept = side_conditions.side_state(record).sentinel
                self.assertEqual(kept, tuple(float(1000 + i) for i in range(0, runs, every)))
                self.assertLessEqual(len(kept), side_conditions.MAX_SCORES)


class CommandTest(InTempDir, unittest.TestCase):
    def write(self, name, rows):
        path = self.dir / name
        path.write_text(csv_text(rows))
        return path

    def test_table_summary_and_options(self):
        fast = [1000, 1001, 1002, 1003, 1004]
        a = self.write("a.csv", [row(fast, size=16), row(fast, size=32),
                                 row([1000, 1001, 1002], size=64)])
        # 16: every run 7 % slower; 32: alike; 64: three runs a side.
        b = self.write("b.csv", [row([x + 70 for x in fast], size=16), row(fast, size=32),
                                 row([1000, 1001, 1002], size=64)])
        cases = [([], "slower", "1 slower, 1 same (within +-2.0%), 1 undecided"),
                 (["--min-change", "1.10"], "same", "0 slower, 2 same (within +-10.0%)"),
                 (["--min-change", "0.10"], "same", "0 slower, 2 same (within +-10.0%)"),
                 (["--precision", "0.05"], "slower", "1 slower, 1 same (within +-5.0%)")]
        for options, verdict, summary in cases:
            with self.subTest(options=options):
                done = run_sweep("compare", a, b, *options)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = done.stdout.splitlines()
                self.assertEqual(lines[2].split()[:3], ["mode", "tbl_size", "method"])
                rows = {line.split()[1]: line for line in lines
                        if line.startswith("cyclic ")}
                self.assertEqual(rows["16"].split()[3:8],
                                 ["1002", "1072", "1.070", "0.008", verdict])
                self.assertRegex(rows["64"], r"undecided\s+-\s+\S+\s+3 runs a side")
                self.assertIn(summary, done.stdout)
                self.assertIn("with too few runs for an interval (fewer than 4 a side)",
                              done.stdout)
                # Changed cells first.
                if verdict == "slower":
                    self.assertTrue(lines[3].startswith("cyclic  16 "), lines[3])
        for bad in ("1", "0", "x"):
            done = run_sweep("compare", a, b, "--min-change", bad)
            self.assertEqual(done.returncode, 2, done.stderr)
        self.assertNotIn("within noise", run_sweep("compare", a, b).stdout)


    def test_a_sweep_directory_stands_for_its_results_file(self):
        fast = [1000, 1001, 1002, 1003, 1004]
        for side in ("a", "b"):
            (self.dir / side).mkdir()
            self.write(f"{side}/results.csv", [row(fast, size=16)])
        by_file = run_sweep("compare", self.dir / "a" / "results.csv",
                            self.dir / "b" / "results.csv")
        by_directory = run_sweep("compare", self.dir / "a", self.dir / "b")
        self.assertEqual(by_directory.returncode, 0, by_directory.stderr)
        self.assertEqual(by_directory.stdout, by_file.stdout)
        empty = self.dir / "empty"
        empty.mkdir()
        done = run_sweep("compare", empty, self.dir / "b")
        self.assertIn(f"{empty} is a directory without a results.csv",
                      one_error_line(self, done))
        (empty / "ab.csv").write_text("")
        done = run_sweep("compare", empty, self.dir / "b")
        self.assertIn(f"it holds an A/B sweep, whose sides are {empty / 'a'} and "
                      f"{empty / 'b'}", one_error_line(self, done))

if __name__ == "__main__":
    unittest.main()
