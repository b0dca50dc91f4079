"""Small helpers shared by the sweep's modules: the error it reports, messages on standard
error, number formats, files read within bounds and written whole, the lock on an output
directory, and the children it starts."""

import contextlib
import ctypes
import datetime
import errno
import fcntl
import os
import re
import resource
import selectors
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path
from typing import (Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple,
                    Union)

from .values import MAX_CHILD_OUTPUT, MAX_FILE_BYTES

PathLike = Union[str, Path]

# Exit statuses of tools/sweep; a signal N that ends it gives 128 + N (130 for Ctrl-C).
EXIT_OK = 0
EXIT_FAILED = 1
EXIT_USAGE = 2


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


def say(message: str) -> None:
    if sys.stderr is None:
        return  # standard error closed: nowhere to say it
    try:
        print(f"sweep: {message}", file=sys.stderr, flush=True)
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


# ----------------------------------------------------------------------------------------
# Files


def read_text(path: PathLike, limit: int = 4 << 20) -> Optional[str]:
    """The text of a file of the system (/proc, /sys, a CMake cache), at most limit bytes of
    it, bytes that are not UTF-8 replaced; None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read(limit).decode("utf-8", errors="replace")
    except OSError:
        return None


def read_file(path: PathLike, limit: int = MAX_FILE_BYTES) -> bytes:
    """The bytes of a regular file of at most limit bytes. Raises SweepError for anything
    else: a file that cannot be read, a device, a FIFO (opened without waiting for a
    writer), a file that is larger or grows while it is read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise SweepError(f"cannot read {path}: {e.strerror or e}") from None
    with os.fdopen(fd, "rb") as f:
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise SweepError(f"cannot read {path}: it is not a regular file")
            if info.st_size > limit:
                raise SweepError(f"cannot read {path}: it is larger than the "
                                 f"{fmt_bytes(limit)} a sweep's file can be")
            data = f.read(limit + 1)
        except OSError as e:
            raise SweepError(f"cannot read {path}: {e.strerror or e}") from None
    if len(data) > limit:
        raise SweepError(f"cannot read {path}: it is larger than the {fmt_bytes(limit)} a "
                         "sweep's file can be")
    return data


def _write_new(tmp: Path, data: bytes) -> None:
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


def replace_files(files: Sequence[Tuple[PathLike, bytes]]) -> None:
    """Writes each (path, data) whole to a new file next to path, and only when all of them
    are written renames each over its path, in the order given: a full disk replaces none
    of them, and a reader sees each old file or new one, never a part. A link at a path is
    replaced, not followed. Raises SweepError, naming the file, when one cannot be written."""
    written: List[Tuple[Path, Path]] = []
    try:
        for path, data in files:
            path = Path(path)
            tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
            try:
                _write_new(tmp, data)
            except OSError as e:
                with contextlib.suppress(OSError):
                    os.unlink(tmp)
                raise SweepError(f"cannot write {path}: {e.strerror or e}") from None
            written.append((tmp, path))
        for tmp, path in written:
            try:
                os.replace(tmp, path)
            except OSError as e:
                raise SweepError(f"cannot write {path}: {e.strerror or e}") from None
    finally:
        for tmp, _ in written:
            with contextlib.suppress(OSError):
                os.unlink(tmp)


def replace_file(path: PathLike, data: bytes) -> None:
    """Writes data to path as replace_files does."""
    replace_files([(path, data)])


def make_directory(directory: Path) -> None:
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise SweepError(f"cannot create {directory}: {e.strerror or e}") from None


def check_writable(directory: Path, names: Iterable[str] = ()) -> None:
    """Raises SweepError, naming what, unless a file can be made in directory and none of
    names in it is a directory: found before the work rather than after it."""
    probe = directory / f".sweep-probe.{os.getpid()}"
    try:
        _write_new(probe, b"")
    except OSError as e:
        raise SweepError(f"cannot write in {directory}: {e.strerror or e}") from None
    finally:
        with contextlib.suppress(OSError):
            os.unlink(probe)
    for name in names:
        if (directory / name).is_dir():
            raise SweepError(f"cannot write {directory / name}: Is a directory")


def _lock_holder(info: os.stat_result) -> Optional[int]:
    """The pid holding a flock on the file of info, from /proc/locks (Linux)."""
    inode = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    for line in (read_text("/proc/locks") or "").splitlines():
        fields = line.split()
        if "FLOCK" in fields and inode in fields:
            pid = fields[fields.index(inode) - 1]
            if pid.isdigit() and int(pid) > 0:
                return int(pid)
    return None


def lock_directory(directory: Path, instead: str) -> int:
    """Takes the lock on directory that every command writing its files there takes (an
    exclusive flock of the directory itself, so that no lock file is left behind), and keeps
    it until the process ends; returns its descriptor. Raises SweepError, naming the process
    that holds it and saying what to do instead, when another has it."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise SweepError(f"cannot open {directory}: {e.strerror or e}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
            os.close(fd)
            raise SweepError(f"cannot lock {directory}: {e.strerror or e}") from None
        holder = _lock_holder(os.fstat(fd))
        os.close(fd)
        who = f"pid {holder}" if holder else "another process"
        raise SweepError(f"{directory} is in use by another sweep ({who}), which writes its "
                         f"files there; wait for it to end, or {instead}") from None
    return fd


# ----------------------------------------------------------------------------------------
# Children


PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def _prctl() -> Optional[Callable[..., int]]:
    try:
        return ctypes.CDLL(None, use_errno=True).prctl  # type: ignore[no-any-return]
    except (OSError, AttributeError):
        return None


_SUBREAPER = False


def become_subreaper() -> None:
    """Asks Linux to hand this process the orphans of its children, so that a process a
    child started in a session of its own (out of reach of the child's process group) is
    still found, and ended, when the child has gone."""
    global _SUBREAPER
    prctl = _prctl()
    if prctl is not None and prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0:
        _SUBREAPER = True


def _pdeathsig() -> Optional[Callable[[], None]]:
    """A function for a child to call between fork and exec that asks Linux to kill it with
    SIGKILL when this process dies, even by SIGKILL; None where that is not to be had."""
    found = _prctl()
    if found is None:
        return None
    prctl: Callable[..., int] = found
    parent = os.getpid()

    def set_pdeathsig() -> None:
        prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != parent:  # the parent died before it was set
            os._exit(1)

    return set_pdeathsig


PPID = re.compile(r"\) \S+ (\d+) ")


def _parents() -> Dict[int, int]:
    """{pid: parent pid} of every process, from /proc."""
    parents = {}
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            text = read_text(f"/proc/{entry.name}/stat", 4096)
            m = PPID.match(text[text.rfind(")"):]) if text else None  # the name may hold ")"
            if m:
                parents[int(entry.name)] = int(m.group(1))
    return parents


def _descendants(roots: List[int]) -> List[int]:
    if not roots:
        return []
    parents = _parents()
    children: Dict[int, List[int]] = {}
    for pid, parent in parents.items():
        children.setdefault(parent, []).append(pid)
    found: List[int] = []
    todo = list(roots)
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            if child not in found:
                found.append(child)
                todo.append(child)
    return found


def has_children() -> bool:
    """Whether this process has a child left, reaping one that has ended."""
    try:
        return os.waitpid(-1, os.WNOHANG) is not None
    except ChildProcessError:
        return False


def end_tree(child: "subprocess.Popen[bytes]") -> None:
    """Ends child, its process group and every process it started, also those that left
    the group for a session of their own (their orphans come to this process when it is a
    subreaper), and waits for them."""
    for _ in range(50):
        roots = [child.pid] if child.poll() is None else []
        if _SUBREAPER and (roots or has_children()):
            roots.append(os.getpid())
        victims = [pid for pid in _descendants(roots) if pid != child.pid]
        with contextlib.suppress(OSError):
            os.killpg(child.pid, signal.SIGKILL)
        for pid in victims + ([child.pid] if child.poll() is None else []):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        child.wait()
        if _SUBREAPER:
            for pid in victims:  # orphans handed to this process: reap them
                with contextlib.suppress(ChildProcessError, OSError):
                    os.waitpid(pid, os.WNOHANG)
        if not victims:
            return
        time.sleep(0.01)


class OutputTooLong(SweepError):
    """A child printed more than run_child takes."""


STREAMS = {1: "standard output", 2: "standard error"}


class Finished(NamedTuple):
    """A child that has ended: its status, what it printed (decoded, undecodable bytes
    replaced), its wall time from its start to its end, and the kernel's account of its
    resources (its own, from wait4; None when the end was seen elsewhere) and how often it
    moved from one CPU to another (its main thread's, from /proc; None where not given)."""

    returncode: int
    stdout: str
    stderr: str
    seconds: float
    usage: Optional[resource.struct_rusage]
    migrations: Optional[int] = None


MIGRATIONS = re.compile(rb"^se\.nr_migrations\s*:\s*([0-9]+)\s*$", re.M)


def migrations(pid: int) -> Optional[int]:
    """How often the scheduler has moved process pid's main thread to another CPU, from
    /proc/PID/sched (kept until the process is reaped); None where the kernel does not
    keep it."""
    try:
        with open(f"/proc/{pid}/sched", "rb") as f:
            m = MIGRATIONS.search(f.read(1 << 16))
    except OSError:
        return None
    return int(m.group(1)) if m else None


class _Child:
    """A child being collected: its process, when it started, and once it has ended, when
    that was and its resource usage."""

    def __init__(self, process: "subprocess.Popen[bytes]") -> None:
        self.process = process
        self.started = time.monotonic()
        self.ended: Optional[float] = None
        self.usage: Optional[resource.struct_rusage] = None
        self.migrations: Optional[int] = None

    def reap(self, block: bool = False) -> bool:
        """Whether the child has ended, waiting for it when block; its usage is taken with
        its status, and its migrations just before (while it is still there to be read)."""
        p = self.process
        if p.returncode is not None:
            return True
        try:
            if hasattr(os, "waitid") and hasattr(os, "WNOWAIT"):
                ended = os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT
                                  | (0 if block else os.WNOHANG))
                if ended is None:
                    return False
                self.migrations = migrations(p.pid)
            pid, status, usage = os.wait4(p.pid, 0 if block else os.WNOHANG)
        except ChildProcessError:  # reaped by someone else: its status is lost
            p.returncode = -1
            self.ended = time.monotonic()
            return True
        if pid == 0:
            return False
        p.returncode = os.waitstatus_to_exitcode(status)
        self.ended = time.monotonic()
        self.usage = usage
        return True


def _collect(children: Sequence[_Child], argvs: Sequence[Sequence[str]],
             timeout: Optional[float], max_output: int) -> List[Tuple[bytes, bytes]]:
    """Reads every child's standard output and error to their ends, or until the children
    have ended and what they left behind holds the pipes open (ended when it can be found,
    else given up on after a second of silence); raises subprocess.TimeoutExpired after
    timeout seconds and OutputTooLong beyond max_output bytes on any stream."""
    deadline = None if timeout is None else time.monotonic() + timeout
    quiet_since: Optional[float] = None
    read: Dict[Tuple[int, int], bytearray] = {}
    selector = selectors.DefaultSelector()
    for n, child in enumerate(children):
        p = child.process
        assert p.stdout is not None and p.stderr is not None
        for stream, pipe in ((1, p.stdout), (2, p.stderr)):
            selector.register(pipe, selectors.EVENT_READ, (n, stream))
            read[(n, stream)] = bytearray()
    try:
        while selector.get_map():
            wait = 0.5
            if deadline is not None:
                wait = min(wait, deadline - time.monotonic())
                if wait <= 0:
                    raise subprocess.TimeoutExpired(list(argvs[0]), timeout or 0)
            events = selector.select(wait)
            for child in children:
                child.reap()
            if not events and all(c.process.returncode is not None for c in children):
                for child in children:  # they have gone; whatever holds their pipes goes too
                    end_tree(child.process)
                quiet_since = quiet_since or time.monotonic()
                if time.monotonic() - quiet_since > 1.0:
                    break  # held open by a process out of reach: no more is coming
                continue
            quiet_since = None
            for key, _ in events:
                _read_chunk(key, selector, read, argvs, max_output)
    finally:
        selector.close()
    return [(bytes(read[(n, 1)]), bytes(read[(n, 2)])) for n in range(len(children))]


def _read_chunk(key: selectors.SelectorKey, selector: selectors.BaseSelector,
                read: Dict[Tuple[int, int], bytearray], argvs: Sequence[Sequence[str]],
                max_output: int) -> None:
    """Reads what one ready pipe holds onto what was read of its (child, stream), or
    unregisters it at its end; raises OutputTooLong beyond max_output bytes on the stream."""
    data = os.read(key.fd, 1 << 16)
    if not data:
        selector.unregister(key.fileobj)
        return
    read[key.data] += data
    if len(read[key.data]) > max_output:
        n, stream = key.data
        raise OutputTooLong(f"{' '.join(argvs[n])[:300]} printed more than "
                            f"{fmt_bytes(max_output)} on its {STREAMS[stream]}")


def run_children(argvs: Sequence[Sequence[str]], cwd: Optional[PathLike] = None,
                 timeout: Optional[float] = None,
                 envs: Optional[Sequence[Optional[dict]]] = None,
                 max_output: int = MAX_CHILD_OUTPUT) -> List[Finished]:
    """Runs every argv at the same time, each in a process group of its own, and waits for
    them all; envs, when given, holds each child's whole environment (None: this one's).
    Each stream is read up to max_output bytes (OutputTooLong beyond). Whatever ends the wait
    (the end of the children, an interrupt, a signal, a timeout, too much output) ends the
    whole tree of processes each started and waits for it before it goes on: no child
    outlives the call. Raises OSError when an argv cannot be started (the others started are
    ended), subprocess.TimeoutExpired after timeout seconds."""
    children: List[_Child] = []
    try:
        for n, argv in enumerate(argvs):
            env = envs[n] if envs is not None else None
            children.append(_Child(subprocess.Popen(
                list(argv), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                preexec_fn=_pdeathsig())))
        outputs = _collect(children, argvs, timeout, max_output)
    finally:
        # Each child's own end first, with its usage, so that ending the trees (which
        # reaps any orphan) cannot take another child's status.
        for child in children:
            if not child.reap():
                with contextlib.suppress(OSError):
                    os.killpg(child.process.pid, signal.SIGKILL)
                child.reap(block=True)
        for child in children:
            end_tree(child.process)
            assert child.process.stdout is not None and child.process.stderr is not None
            child.process.stdout.close()
            child.process.stderr.close()
    return [Finished(c.process.returncode, out.decode("utf-8", errors="replace"),
                     err.decode("utf-8", errors="replace"),
                     (c.ended or time.monotonic()) - c.started, c.usage, c.migrations)
            for c, (out, err) in zip(children, outputs)]


def run_child(argv: Sequence[str], cwd: Optional[PathLike] = None,
              timeout: Optional[float] = None, env: Optional[dict] = None,
              max_output: int = MAX_CHILD_OUTPUT) -> Tuple[int, str, str]:
    """Runs argv as run_children does, alone; returns (status, stdout, stderr)."""
    done = run_children([argv], cwd=cwd, timeout=timeout, envs=[env], max_output=max_output)[0]
    return done.returncode, done.stdout, done.stderr


def command_output(argv: Sequence[str]) -> Optional[str]:
    """The standard output of a command that ended with status 0, or None."""
    try:
        status, stdout, _ = run_child(argv, timeout=20)
    except (OSError, subprocess.SubprocessError, SweepError):
        return None
    return stdout if status == 0 else None
