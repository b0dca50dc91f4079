"""The command line of tools/sweep: the sweep itself and the commands 'compare', 'plot',
'cachegrind' and 'spread', each in a module of its own with its settings; here the way in
and out (signals, exit statuses, an output that cannot be written)."""

import signal
import sys
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import Callable, Dict, Optional, Sequence

from . import compare
from .ab import cmd_ab
from .cachegrind import cmd_cachegrind
from .children import become_subreaper
from .messages import EXIT_FAILED, EXIT_USAGE, SweepError, Terminated, say
from .places import tool_name
from .plot import cmd_plot
from .settings import alpha_value, option, parse
from .spread import cmd_spread
from .sweep import cmd_sweep
from .verdicts import Rule


@dataclass(frozen=True)
class CompareSettings:
    a: Path = option("a", default=None, type=Path, metavar="A.csv",
                     help="the results.csv of sweep A")
    b: Path = option("b", default=None, type=Path, metavar="B.csv",
                     help="the results.csv of sweep B")
    alpha: float = option("--alpha", default=compare.ALPHA, type=alpha_value, metavar="Q",
                          help="the false discovery rate of the calls over all cells, and one "
                          "minus the confidence of the intervals "
                          f"(default {compare.ALPHA})")
    precision: float = option(
        "--min-change", "--precision", default=compare.PRECISION,
        type=compare.precision_value, metavar="P",
        help="the smallest change that matters, +-P: a cell whose interval lies inside it is "
        "'same', and one called faster or slower has its interval outside it; a share such "
        f"as 0.05 or, as older scripts give it, a ratio such as 1.05 (default "
        f"{compare.PRECISION})")


def cmd_compare(argv: Sequence[str]) -> int:
    settings = parse(CompareSettings, argv, f"{tool_name()} compare",
                     "For every (mode, tbl_size, method) in both files, print the two figures "
                     "(the medians, with repetitions) and their ratio B/A, the changed cells "
                     "first; with repetitions on both sides, the 95% interval of the change "
                     "and a verdict: faster, slower, same (the interval inside +-P) or "
                     "undecided (with why, and the runs a side that would decide). Then what "
                     "the run.json beside each file says of the machine's state, the machine "
                     "and the build of the two sweeps.")
    compare.compare_files(settings.a, settings.b, sys.stdout,
                          Rule(settings.alpha, settings.precision))
    return 0


COMMANDS: Dict[str, Callable[[Sequence[str]], int]] = {
    "compare": cmd_compare, "plot": cmd_plot, "cachegrind": cmd_cachegrind,
    "spread": cmd_spread, "ab": cmd_ab}


def on_signal(signum: int, frame: Optional[FrameType]) -> None:
    raise Terminated(signum)


def quiet_stdout() -> None:
    """Points standard output at /dev/null, so that what is still buffered for a closed or
    full output goes nowhere at exit instead of raising again."""
    import os
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def note(e: BaseException) -> None:
    """What the sweep left behind, if it got that far."""
    text = getattr(e, "sweep_note", None)
    if text:
        say(text)


def run(argv: Sequence[str]) -> int:
    """The command argv names, or the sweep; its status, argparse's after --help (0) or a
    bad command line (2)."""
    try:
        if argv and argv[0] in COMMANDS:
            return COMMANDS[argv[0]](argv[1:])
        return cmd_sweep(argv)
    except SystemExit as e:
        return e.code if isinstance(e.code, int) else EXIT_USAGE


def main(argv: Sequence[str]) -> int:
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, on_signal)
    if sys.stdout is None:
        # Started with its standard output closed: --help, compare and spread have nowhere
        # to write, and a sweep's own output is no place to find out halfway.
        say("error: standard output is closed; run it with standard output open (>/dev/null "
            "to discard it)")
        return EXIT_FAILED
    become_subreaper()
    try:
        status = run(argv)
        sys.stdout.flush()  # a failing write of the output is a failure too
        return status
    except SweepError as e:
        say(f"error: {e}")
        note(e)
        return EXIT_FAILED
    except KeyboardInterrupt as e:
        say("interrupted")
        note(e)
        return 128 + signal.SIGINT
    except Terminated as e:
        say(f"ended by {signal.Signals(e.signum).name}")
        note(e)
        return 128 + e.signum
    except BrokenPipeError:
        # The reader of the output has gone (| head): nothing more to say, nobody to say it to.
        quiet_stdout()
        return 128 + signal.SIGPIPE
    except OSError as e:
        # Only the output is written outside a SweepError's reach: a full disk, say.
        quiet_stdout()
        say(f"error: cannot write the output: {e.strerror or e}")
        return EXIT_FAILED
