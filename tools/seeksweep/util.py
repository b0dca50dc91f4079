"""Small helpers shared by the sweep's modules: the error it reports, messages on standard
error, number formats, reading files and commands that may be missing."""

import contextlib
import ctypes
import datetime
import os
import signal
import subprocess
import sys
from pathlib import Path

# Exit statuses of tools/sweep; a signal N that ends it gives 128 + N (130 for Ctrl-C).
EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2


class SweepError(Exception):
    """A failure the user can act on; main prints it and exits with status 1."""


class Terminated(BaseException):
    """Raised by the handler of SIGTERM and SIGHUP, so that the way out is the one of Ctrl-C:
    the child ends and the files say what was done."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def say(message):
    try:
        print(f"sweep: {message}", file=sys.stderr, flush=True)
    except OSError:
        pass  # nowhere left to say it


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
    """The text of a file of the system (/proc, /sys, a CMake cache), bytes that are not
    UTF-8 replaced; None when it cannot be read."""
    try:
        return Path(path).read_bytes().decode("utf-8", errors="replace")
    except OSError:
        return None


def clean_text(text):
    """text without the lone surrogates that undecodable bytes of a file name or argument
    become, so that it can be written as UTF-8."""
    return text.encode("utf-8", errors="replace").decode("utf-8")


def _pdeathsig():
    """A function for a child to call between fork and exec that asks Linux to kill it with
    SIGKILL when this process dies, even by SIGKILL; None where that is not to be had."""
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    parent = os.getpid()

    def set_pdeathsig():
        prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:  # the parent died before it was set
            os._exit(1)

    return set_pdeathsig


def run_child(argv, cwd=None, timeout=None, env=None):
    """Runs argv in a process group of its own and waits for it; returns (status, stdout,
    stderr), the output decoded with undecodable bytes replaced; env, when given, is the
    child's whole environment. Whatever ends the wait (an
    interrupt, a signal, a timeout) kills the whole group and waits for it before it goes on:
    no child outlives the call. Raises OSError when argv cannot be started."""
    child = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True,
                             preexec_fn=_pdeathsig())
    try:
        stdout, stderr = child.communicate(timeout=timeout)
    except BaseException:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except OSError:
            pass  # already gone
        child.wait()
        child.stdout.close()
        child.stderr.close()
        raise
    return (child.returncode, stdout.decode("utf-8", errors="replace"),
            stderr.decode("utf-8", errors="replace"))


def command_output(argv):
    try:
        status, stdout, _ = run_child(argv, timeout=20)
    except (OSError, subprocess.SubprocessError):
        return None
    return stdout if status == 0 else None


def replace_file(path, data):
    """Writes data (bytes) to a new file next to path and renames it over path in one step:
    a reader sees the old file or the new one, never a part. A link at path is replaced, not
    followed. Raises SweepError when it cannot be written."""
    path = Path(path)
    tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise
    except OSError as e:
        raise SweepError(f"cannot write {path}: {e.strerror or e}") from None


def now_iso():
    return datetime.datetime.now().astimezone().replace(microsecond=0).isoformat()
