#!/usr/bin/env python3
"""The properties of sweep_hostile.py driven by hypothesis: the readers of results.csv and
run.json, and the chart script writer, on inputs hypothesis draws and shrinks.

  python3 tests/sweep_hypothesis_test.py [unittest options]

Needs the Python module hypothesis (Debian: apt-get install python3-hypothesis, for
/usr/bin/python3). When this interpreter lacks it and /usr/bin/python3 has it, the test runs
there; when neither has it, it prints one line and exits with status 77 (skipped).
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

# hypothesis keeps files of its own (a cache of Unicode data) in a directory, by default
# .hypothesis in the working directory: here one of its own, removed at the end.
if "HYPOTHESIS_STORAGE_DIRECTORY" not in os.environ:
    os.environ["HYPOTHESIS_STORAGE_DIRECTORY"] = tempfile.mkdtemp(prefix="sweep-hypothesis-")
atexit.register(shutil.rmtree, os.environ["HYPOTHESIS_STORAGE_DIRECTORY"], True)

try:
    import hypothesis
except ImportError:
    if __name__ != "__main__":  # imported by pytest: skip this module's tests
        import unittest
        raise unittest.SkipTest("needs the Python module hypothesis "
                                "(apt-get install python3-hypothesis)")
    debian = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(debian) and os.path.exists(debian) \
            and subprocess.run([debian, "-c", "import hypothesis"],
                               capture_output=True).returncode == 0:
        os.execv(debian, [debian] + sys.argv)
    print("SKIPPED: needs the Python module hypothesis (apt-get install python3-hypothesis)")
    sys.exit(77)

import json  # noqa: E402
import random  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402
from pathlib import Path  # noqa: E402

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

import sweep_hostile as hostile  # noqa: E402

EXAMPLES = 300
SETTINGS = settings(max_examples=EXAMPLES, deadline=None, database=None,
                    suppress_health_check=list(HealthCheck))

# Texts: hostile pieces and any characters at all, surrogates and controls included.
texts = st.lists(st.one_of(st.sampled_from(hostile.PIECES), st.text(max_size=12)),
                 min_size=0, max_size=6).map("".join)
numbers = st.one_of(st.integers(min_value=-2**70, max_value=2**70).map(str),
                    st.sampled_from(["", "+5", " 5", "1e3", "0x10", "٣", "9" * 5000]))
modes = st.one_of(st.sampled_from(hostile.MODES), texts)
csv_rows = st.lists(st.tuples(modes, numbers, numbers, texts, numbers), max_size=6)
json_values = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(min_value=-2**80, max_value=2**80),
              st.floats(), texts),
    lambda inner: st.one_of(st.lists(inner, max_size=4),
                            st.dictionaries(st.one_of(texts, st.sampled_from(
                                ["level", "type", "size_bytes", "caches", "cores",
                                 "cpu_model", "kernel", "memory_bytes"])), inner, max_size=4)),
    max_leaves=20)


class HypothesisReadersTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sweep-hypothesis-")
        self.dir = Path(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    @SETTINGS
    @given(rows=csv_rows, header_order=st.permutations(hostile.HEADER),
           garbage=st.binary(max_size=8), at=st.integers(min_value=0))
    def test_results_csv(self, rows, header_order, garbage, at):
        rng = random.Random(at)
        text = "\n".join([hostile.csv_line(header_order, rng)]
                         + [hostile.csv_line(list(r), rng) for r in rows]) + "\n"
        data = text.encode("utf-8", errors="surrogatepass")
        at %= len(data) + 1
        path = self.dir / "results.csv"
        path.write_bytes(data[:at] + garbage + data[at:])
        hostile.check_csv_reader(path)

    @SETTINGS
    @given(machine=json_values, caches=json_values, status=json_values, whole=st.booleans())
    def test_run_json(self, machine, caches, status, whole):
        record = {"machine": machine, "status": status}
        if isinstance(machine, dict) and whole:
            machine.update(hostile.good_machine(), caches=caches)
        path = self.dir / "run.json"
        path.write_bytes(json.dumps(record).encode("utf-8", errors="surrogatepass"))
        hostile.check_record_reader(path)


class HypothesisChartScriptTest(unittest.TestCase):
    @SETTINGS
    @given(seed=st.integers(), title=texts, xlabel=texts, ylabel=texts,
           names=st.lists(texts, min_size=1, max_size=4, unique=True),
           marker=texts, subtitle=texts, svg=st.booleans())
    def test_texts_stay_inside_their_strings(self, seed, title, xlabel, ylabel, names,
                                             marker, subtitle, svg):
        points = [(16, 1000), (1024, 2500)]
        hostile_panels = [(subtitle, {name: points for name in names})]
        plain_panels = [("s", {f"n{i}": points for i in range(len(names))})]
        plain_title = "\n".join("t" for _ in title.split("\n"))
        hostile.check_chart_script(
            (hostile_panels, title, xlabel, ylabel, [(16, marker)]),
            (plain_panels, plain_title, "x", "y", [(16, "m")]), svg)


if __name__ == "__main__":
    print(f"sweep_hypothesis_test: hypothesis {hypothesis.__version__}, {EXAMPLES} examples "
          "per property")
    unittest.main()
