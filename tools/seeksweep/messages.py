"""What the sweep says and how it says it: the error it reports and the exception that a
signal raises, the exit statuses, messages on standard error, and the formats of times,
sizes and dates in them."""

import datetime
import re
import sys
from typing import Optional

# Exit statuses of tools/sweep; a signal N that ends it gives 128 + N (130 for Ctrl-C).
EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
# ab --fail-on: the comparison found what it names.
EXIT_FOUND = 3


class SweepError(Exception):
    """A failure the user can act on; main prints it and exits with status 1. note, when
    set, says what the sweep left behind."""

    note: Optional[str] = None


class Terminated(BaseException):
    """Raised by the handler of SIGTERM and SIGHUP, so that the way out is the one of Ctrl-C:
    the child ends and the files say what was done."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


# The characters a terminal takes as commands (the C0 and C1 controls, DEL) and Unicode's line
# separators. What a child printed, a file held or a path is named may hold them: shown as
# they are, they would move the cursor, retitle or clear the terminal the message is read on.
# The lone surrogates too: the bytes of a file name or an argument that are not UTF-8, which
# no output could write.
UNSAFE = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f\u2028\u2029\ud800-\udfff]")
UNSAFE_IN_LINE = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029\ud800-\udfff]")


def _escape(char: str) -> str:
    if "\udc80" <= char <= "\udcff":  # an undecodable byte, shown as the byte it was
        return f"\\x{ord(char) - 0xdc00:02x}"
    return repr(char)[1:-1]


def escaped(text: str, lines: bool = True) -> str:
    """text with each character a terminal takes as a command written as repr writes it
    (\\x1b, \\r, \\u2028), the newline and the tab left as they are (or, lines False, for a
    text of one line, escaped too), and each byte of a name that was not UTF-8 as \\xNN."""
    return (UNSAFE if lines else UNSAFE_IN_LINE).sub(lambda m: _escape(m.group()), text)


def say(message: str) -> None:
    """Says message on standard error after "sweep: ", with what a terminal would take as a
    command escaped (see escaped): every message of the tool goes through here."""
    if sys.stderr is None:
        return  # standard error closed: nowhere to say it
    try:
        print(f"sweep: {escaped(message)}", file=sys.stderr, flush=True)
    except OSError:
        pass  # nowhere left to say it


def warn(message: str) -> None:
    say(f"warning: {message}")


def fmt_seconds(seconds: float) -> str:
    if seconds < 10:
        return f"{seconds:.1f} s"
    whole = round(seconds)
    if whole < 60:
        return f"{whole} s"
    minutes, whole = divmod(whole, 60)
    if minutes < 60:
        return f"{minutes} min {whole:02d} s"
    hours, minutes = divmod(minutes, 60)
    if hours >= 100000:  # no longer a time to read to the minute
        return f"{seconds / 3600:.3g} h"
    return f"{hours} h {minutes:02d} min"


def fmt_bytes(n: float) -> str:
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return f"{n:.0f} {unit}" if unit == "B" or n == int(n) else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n} B"


def fmt_records(n: int) -> str:
    """Table sizes as axis labels: 512, 1K, 64K, 1M (binary multiples)."""
    for shift, suffix in ((30, "G"), (20, "M"), (10, "K")):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift}{suffix}"
    return str(n)


def now_iso() -> str:
    return datetime.datetime.now().astimezone().replace(microsecond=0).isoformat()


def clean_text(text: str) -> str:
    """text without the lone surrogates that undecodable bytes of a file name or argument
    become, so that it can be written as UTF-8."""
    return text.encode("utf-8", errors="replace").decode("utf-8")

