"""The command line of tools/sweep: the way in and out (the command named, signals, exit
statuses, an output that cannot be written). The sweep itself and the commands 'ab',
'compare', 'plot', 'cachegrind' and 'spread' are each a module of commands/, with its
settings."""

import signal
import sys
from types import FrameType
from typing import Callable, Dict, Optional, Sequence

from .children import become_subreaper
from .commands.ab import cmd_ab
from .commands.cachegrind import cmd_cachegrind
from .commands.compare import cmd_compare
from .commands.plot import cmd_plot
from .commands.spread import cmd_spread
from .commands.sweep import cmd_sweep
from .messages import EXIT_FAILED, EXIT_USAGE, SweepError, Terminated, say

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
    try:
        for signum in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(signum, on_signal)
        if sys.stdout is None:
            # Started with its standard output closed: --help, compare and spread have
            # nowhere to write, and a sweep's own output is no place to find out halfway.
            say("error: standard output is closed; run it with standard output open "
                "(>/dev/null to discard it)")
            return EXIT_FAILED
        become_subreaper()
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
