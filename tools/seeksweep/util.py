"""Small helpers shared by the sweep's modules: the error it reports, messages on standard
error, number formats, reading files and commands that may be missing."""

import datetime
import subprocess
import sys
from pathlib import Path

# Exit statuses of tools/sweep.
EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 130


class SweepError(Exception):
    """A failure the user can act on; main prints it and exits with status 1."""


def say(message):
    print(f"sweep: {message}", file=sys.stderr, flush=True)


def warn(message):
    say(f"warning: {message}")


def fmt_seconds(seconds):
    if seconds < 10:
        return f"{seconds:.1f} s"
    seconds = round(seconds)
    if seconds < 60:
        return f"{seconds} s"
    minutes, seconds = divmod(seconds, 60)
    if minutes < 60:
        return f"{minutes} min {seconds:02d} s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours} h {minutes:02d} min"


def fmt_bytes(n):
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return f"{n:.0f} {unit}" if unit == "B" or n == int(n) else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n} B"


def fmt_records(n):
    """Table sizes as axis labels: 512, 1K, 64K, 1M (binary multiples)."""
    for shift, suffix in ((30, "G"), (20, "M"), (10, "K")):
        if n >= 1 << shift and n % (1 << shift) == 0:
            return f"{n >> shift}{suffix}"
    return str(n)


def read_text(path):
    try:
        return Path(path).read_text()
    except OSError:
        return None


def command_output(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout if done.returncode == 0 else None


def now_iso():
    return datetime.datetime.now().astimezone().replace(microsecond=0).isoformat()
