"""What the tests of tools/sweep share: where the tool and the binary are, a fake seekbench
whose catalogue and figures are known in advance, and the checks of a failed command.

The binary is SEEKBENCH_BIN from the environment, else build/seekbench; a test program's
--bin (as CTest passes it) sets it with use_binary. Under pytest the same defaults hold.
"""

import csv
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SWEEP = ROOT / "tools" / "sweep"
DEFAULT_BIN = ROOT / "build" / "seekbench"

sys.path.insert(0, str(ROOT / "tools"))

# The seekbench binary the real sweeps run, and whether it was named (a named binary that is
# missing is a failure; the default one missing skips those tests).
BIN = Path(os.environ["SEEKBENCH_BIN"]) if os.environ.get("SEEKBENCH_BIN") else DEFAULT_BIN
BIN_GIVEN = bool(os.environ.get("SEEKBENCH_BIN"))

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
HEADER = "mode,tbl_size,map_size,method,ps_per_lookup"


def use_binary(path):
    """Takes the binary a test program was given with --bin (None: keep the default)."""
    global BIN, BIN_GIVEN
    if path is not None:
        BIN, BIN_GIVEN = Path(path), True


def skewed(rng, median, rate, slow, up_to):
    """A figure spread as a shared machine spreads them: the logarithm of its ratio to median
    drawn from a two-sided exponential of rate `rate` (most figures within about 1/rate of the
    median, as many above it as below), and in a share `slow` of the draws up to `up_to` more
    (a slow state, up to exp(up_to) times slower)."""
    return median * math.exp(rng.choice([-1, 1]) * rng.expovariate(rate)
                             + (rng.random() < slow) * rng.uniform(0, up_to))


def real_binary():
    """The binary for the tests that run the real seekbench; skips them when the default one
    has not been built."""
    if not BIN.exists():
        if BIN_GIVEN:
            raise AssertionError(f"no seekbench binary at {BIN}")
        raise unittest.SkipTest(f"no seekbench binary at {BIN}; build it, or set "
                                "SEEKBENCH_BIN")
    return BIN


# From a test program's --shard K/N: the run takes the Kth of every N of its tests, so that
# CTest can run one long program as N tests side by side. (1, 1) takes them all.
SHARD = (1, 1)


def use_shard(text):
    """Takes --shard K/N (None: every test)."""
    global SHARD
    if text is None:
        return
    k, _, n = text.partition("/")
    if not (k.isdigit() and n.isdigit() and 1 <= int(k) <= int(n)):
        raise SystemExit(f"--shard wants K/N with 1 <= K <= N, not {text!r}")
    SHARD = (int(k), int(n))


def chosen_tests(loader, namespace, attribute, wanted):
    """The tests of the classes of a module's NAMESPACE whose ATTRIBUTE (False when a class has
    none) equals WANTED, for its load_tests, and of those the run's shard: a test program that
    CTest runs in groups (with and without gnuplot, on fakes or on the real program) picks its
    classes by a mark on each, so that a class added to the file runs in the group of its mark,
    unmarked in the default one, and none is left out by a list of names."""
    tests = [test for case in list(namespace.values())
             if isinstance(case, type) and issubclass(case, unittest.TestCase)
             and getattr(case, attribute, False) == wanted
             for test in loader.loadTestsFromTestCase(case)]
    k, n = SHARD
    return unittest.TestSuite(test for i, test in enumerate(tests) if i % n == k - 1)


def needs_gnuplot(case):
    """A test class that needs gnuplot: skipped without it (under pytest; CTest runs such
    classes apart, with --charts)."""
    case.needs_gnuplot = True
    return unittest.skipUnless(shutil.which("gnuplot"),
                               "needs gnuplot (apt-get install gnuplot-nox)")(case)


def assert_gone(test, pid, what):
    """Fails TEST unless process PID (WHAT, in the message) ends within 10 s; kills it then."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    test.fail(f"{what} (pid {pid}) outlived the sweep")


def run_sweep(*args, env=None, timeout=120, **kwargs):
    return subprocess.run([sys.executable, str(SWEEP), *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=timeout, **kwargs)


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def path_with(tmp, *tools):
    """A directory for PATH holding only the named tools (those that exist here)."""
    bindir = Path(tmp) / ("path-" + "-".join(tools) if tools else "path-empty")
    bindir.mkdir()
    for tool in tools:
        found = shutil.which(tool)
        if found:
            (bindir / tool).symlink_to(found)
    return str(bindir)


# The catalogue of the fake seekbench below, (label, measured, slow): not seekbench's own,
# so that a sweep of the fake shows the tool following whatever catalogue the binary reports.
FAKE_CATALOGUE = [("DirectSearch", True, False), ("Spare", False, False),
                  ("StdMapSearch", True, False), ("NewSearch", True, False),
                  ("Spare_BL", False, False), ("DpaHashSearch", True, False),
                  ("LinearSearch", True, True), ("Spare_NB", False, True),
                  ("ScanSearch", True, True)]
FAKE_MEASURED = [label for label, measured, _ in FAKE_CATALOGUE if measured]
FAKE_SLOW = {label for label, _, slow in FAKE_CATALOGUE if slow}
FAKE_CELLS = len(FAKE_CATALOGUE)
FAKE_CELLS_NOSLOW = FAKE_CELLS - len(FAKE_SLOW)
FAKE_ZEROS = [i for i, (_, measured, _) in enumerate(FAKE_CATALOGUE) if not measured]

# A fake seekbench. With VERBOSE (2) set it reports its catalogue as seekbench does, five
# trial lines before each measured method's report line, and nothing else. Otherwise it logs
# its arguments, then runs BODY with `flags`, `size` and `calls` (how often it was called
# with these arguments before) defined.
FAKE = """#!{python}
import sys
args = sys.argv[1:]
flags = int(args[args.index("-f") + 1])
size = int(args[args.index("-t") + 1])
if flags & 2:
    for label, measured, slow in {catalogue!r}:
        if slow and flags & 16:
            break
        print("td=0 (0) sum=0\\n" * 5 if measured else "", end="")
        print(label + ": 0 ps")
    sys.exit(0)
with open({log!r}, "a+") as log:
    log.seek(0)
    calls = sum(1 for line in log if line.split() == args)
    log.write(" ".join(args) + "\\n")
{body}
"""

# Cell i of a measured method is 1000 * (i + 1) + size, times 3, 1, 2 on the first, second
# and third call with the same arguments; placeholders print 0.
GOOD_BODY = """
labels = {noslow} if flags & 16 else {cells}
zero = {zero}
factor = (3, 1, 2)[calls % 3]
cells = [0 if i in zero else factor * (1000 * (i + 1) + size) for i in range(labels)]
print(" ".join(str(c) for c in cells) + " ")
""".format(noslow=FAKE_CELLS_NOSLOW, cells=FAKE_CELLS, zero=FAKE_ZEROS)

# The same cells every call: a cell of a method is 1000 * (i + 1) + size.
STEADY_BODY = GOOD_BODY.replace("(3, 1, 2)[calls % 3]", "1")


def write_fake(directory, name, body, catalogue=None):
    path = Path(directory) / name
    path.write_text(FAKE.format(python=sys.executable, log=str(path) + ".log", body=body,
                                catalogue=FAKE_CATALOGUE if catalogue is None else catalogue))
    path.chmod(0o755)
    return path


def fake_calls(fake):
    log = Path(str(fake) + ".log")
    return log.read_text().splitlines() if log.exists() else []


def write_script(directory, name, text):
    """An executable script of text in directory."""
    path = Path(directory) / name
    path.write_text(text)
    path.chmod(0o755)
    return path


class InTempDir:
    """A temporary directory for each test: self.dir, with self.out a path inside it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="sweep-test-")
        self.dir = Path(self.tmp.name)
        self.out = self.dir / "out"

    def tearDown(self):
        self.tmp.cleanup()


def one_error_line(test, done):
    """The run failed with status 1 and said why in one line of its own, and only that."""
    stderr = done.stderr if isinstance(done.stderr, str) else done.stderr.decode(errors="replace")
    test.assertEqual(done.returncode, 1, stderr)
    test.assertNotIn("Traceback", stderr)
    lines = stderr.splitlines()
    test.assertEqual(len(lines), 1, stderr)
    test.assertTrue(lines[0].startswith("sweep: error: "), stderr)
    return lines[0]


def failed_with(test, done):
    """The run failed with status 1 and one line "sweep: error: ...", perhaps followed by
    the line on what its files hold; returns the error line."""
    stderr = done.stderr if isinstance(done.stderr, str) else done.stderr.decode(errors="replace")
    test.assertEqual(done.returncode, 1, stderr)
    test.assertNotIn("Traceback", stderr)
    errors = [line for line in stderr.splitlines() if line.startswith("sweep: error: ")]
    test.assertEqual(len(errors), 1, stderr)
    return errors[0]
