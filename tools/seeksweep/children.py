"""The children the sweep starts: each under a supervisor of its own (see supervisor), which
ends the child's whole tree when the sweep tells it to, or when the sweep dies, even by
SIGKILL; the child's output read within bounds, its resources and CPU migrations taken from the
kernel at its end, and whatever it started ended with it, so that no child outlives the call
that started it, nor the sweep."""

import contextlib
import errno
import json
import os
import resource
import select
import selectors
import signal
import subprocess
import tempfile
import time
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from . import supervisor
from .files import PathLike
from .messages import SweepError, fmt_bytes
from .supervisor import descendants
from .value_bounds import MAX_CHILD_OUTPUT

_SUBREAPER = False
# How long a supervisor told to end is waited for before it is killed itself.
SUPERVISOR_SECONDS = supervisor.END_SECONDS + 1.0


def become_subreaper() -> None:
    """Asks Linux to hand this process the orphans of its children: a supervisor that was
    killed before it could end its tree leaves it here, to be found and ended."""
    global _SUBREAPER
    call = supervisor.prctl()
    if call is not None and call(supervisor.PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0:
        _SUBREAPER = True


def has_children() -> bool:
    """Whether this process has a child left, reaping one that has ended."""
    try:
        os.waitpid(-1, os.WNOHANG)
        return True
    except ChildProcessError:
        return False


class OutputTooLong(SweepError):
    """A child printed more than run_child takes."""


STREAMS = {1: "standard output", 2: "standard error"}
REPORT = 3  # the stream of a supervisor's report, beside the child's two


class Finished(NamedTuple):
    """A child that has ended: its status, what it printed (decoded, undecodable bytes
    replaced), its wall time from its start to its end, and the kernel's account of its
    resources (its own, from wait4; None when its end was not seen) and how often it moved
    from one CPU to another (its main thread's, from /proc; None where not given)."""

    returncode: int
    stdout: str
    stderr: str
    seconds: float
    usage: Optional[resource.struct_rusage]
    migrations: Optional[int] = None


class _Child:
    """A child under its supervisor, from this side: the supervisor's pid (its session and
    process group too, the child's as well), the read ends of the child's standard output
    and error and of the supervisor's report, and what the report has said of the child."""

    def __init__(self, pid: int, stdout: int, stderr: int, report: int,
                 to_files: bool = False) -> None:
        self.pid = pid
        self.stdout, self.stderr, self.report = stdout, stderr, report
        # With to_files, stdout and stderr are files the child writes, read at its end.
        self.to_files = to_files
        self.written: Tuple[bytes, bytes] = (b"", b"")
        self.said = bytearray()
        self.supervisor_status: Optional[int] = None
        self.started = time.monotonic()
        self.returncode: Optional[int] = None
        self.ended: Optional[float] = None
        self.usage: Optional[resource.struct_rusage] = None
        self.migrations: Optional[int] = None
        self.lost = False  # the report ended before it said how the child ended
        self.killed = False  # the supervisor did not end when told, and was killed

    @property
    def done(self) -> bool:
        return self.returncode is not None or self.lost

    def take(self, data: bytes) -> Optional[Dict[str, Any]]:
        """Takes what the report pipe gave; returns the start line once it is whole."""
        self.said += data
        start = None
        while b"\n" in self.said:
            line, _, rest = bytes(self.said).partition(b"\n")
            self.said = bytearray(rest)
            message = json.loads(line)
            if "ended" in message:
                end = message["ended"]
                self.returncode = end["status"]
                self.usage = resource.struct_rusage(end["usage"])
                self.migrations = end["migrations"]
                self.started, self.ended = end["started"], end["ended"]
            else:
                start = message
        return start

    def wait_started(self, argv: Sequence[str]) -> None:
        """Waits for the supervisor's word that the child has started; raises OSError when
        it could not be (its exec's errno) or the supervisor ended first."""
        while True:
            data = os.read(self.report, 4096)
            if not data:
                raise OSError(errno.ECHILD, "its supervisor ended before it started it")
            start = self.take(data)
            if start is not None:
                break
        if "error" in start:
            code = int(start["error"])
            raise OSError(code, os.strerror(code), argv[0])

    def poll(self) -> bool:
        """Whether the supervisor has ended, reaping it."""
        if self.supervisor_status is not None:
            return True
        try:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
        except ChildProcessError:  # reaped with the orphans
            self.supervisor_status = -1
            return True
        if pid == 0:
            return False
        self.supervisor_status = os.waitstatus_to_exitcode(status)
        return True

    def tell_to_end(self) -> None:
        if not self.poll():
            with contextlib.suppress(OSError):
                os.kill(self.pid, signal.SIGTERM)

    def wait_ended(self) -> None:
        """Waits for the supervisor told to end; kills it when it does not end in time. Where
        Linux gives a descriptor of the process (pidfd), the wait wakes as it ends, not on
        the next of a series of sleeps, which cost about a millisecond a run."""
        deadline = time.monotonic() + SUPERVISOR_SECONDS
        # Only while it is not reaped: a zombie's pid is not given to another process.
        with contextlib.suppress(OSError, AttributeError):
            if self.supervisor_status is not None:
                raise OSError("reaped")
            fd = os.pidfd_open(self.pid)
            try:
                select.select([fd], [], [], SUPERVISOR_SECONDS)
            finally:
                os.close(fd)
        pause = 0.001
        while not self.poll():
            if time.monotonic() > deadline:
                self.killed = True
                with contextlib.suppress(OSError):
                    os.killpg(self.pid, signal.SIGKILL)
            time.sleep(pause)
            pause = min(0.05, 2 * pause)

    def file_sizes(self) -> Tuple[int, int]:
        """The bytes written so far to the files of the child's output."""
        return (os.fstat(self.stdout).st_size, os.fstat(self.stderr).st_size)

    def close(self, max_output: int = MAX_CHILD_OUTPUT) -> None:
        """Reads the rest of the report and, with to_files, the child's output (up to one
        byte more than max_output each), and closes the pipes and files."""
        with contextlib.suppress(OSError):
            os.set_blocking(self.report, False)
            while (data := os.read(self.report, 4096)):
                self.take(data)
        if self.to_files:
            written = []
            for fd in (self.stdout, self.stderr):
                chunks = bytearray()
                with contextlib.suppress(OSError):
                    os.lseek(fd, 0, os.SEEK_SET)
                    while len(chunks) <= max_output and (data := os.read(fd, 1 << 16)):
                        chunks += data
                written.append(bytes(chunks))
            self.written = (written[0], written[1])
        for fd in (self.stdout, self.stderr, self.report):
            with contextlib.suppress(OSError):
                os.close(fd)

    def finished(self, out: bytes, err: bytes) -> Finished:
        status = self.returncode
        if status is None:
            status = self.supervisor_status if self.supervisor_status is not None else -1
        return Finished(status, out.decode("utf-8", errors="replace"),
                        err.decode("utf-8", errors="replace"),
                        (self.ended or time.monotonic()) - self.started, self.usage,
                        self.migrations)


def output_file() -> int:
    """A file for a child's output, of no name, gone when its last descriptor closes."""
    if hasattr(os, "memfd_create"):
        with contextlib.suppress(OSError):
            return os.memfd_create("sweep-child-output", os.MFD_CLOEXEC)
    with tempfile.TemporaryFile() as f:
        return os.dup(f.fileno())


def _start(children: List[_Child], argv: Sequence[str], cwd: Optional[PathLike],
           env: Optional[Dict[str, str]], to_files: bool = False,
           max_output: int = MAX_CHILD_OUTPUT) -> None:
    """Forks the supervisor of argv and adds it to children (before a signal that comes
    meanwhile can be taken, so that it is ended with the others); waits for its word that
    the child started (OSError when it could not). With to_files the child's standard
    output and error go to files, read when it has ended, instead of pipes read as it
    writes: the sweep, woken by every write of a pipe, would take the CPU of a child that it
    shares from it; the child then writes no file beyond max_output bytes and one more (a
    write past it fails, or ends the child by SIGXFSZ), so that a child printing without end
    fills no memory while it is not read."""
    # (read end, write end) of standard output, standard error and the report; a file's
    # one descriptor is both.
    ends: List[Tuple[int, Optional[int]]] = []
    sweep = os.getpid()
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, supervisor.WAITS)
    try:
        for stream in range(3):
            if to_files and stream < 2:
                ends.append((output_file(), None))
            else:
                ends.append(os.pipe())
        given = [write if write is not None else read for read, write in ends]
        pid = os.fork()
        if pid == 0:
            supervisor.supervise(argv, cwd, env, sweep, (given[0], given[1], given[2]),
                                 max_output + 1 if to_files else None)
        children.append(_Child(pid, ends[0][0], ends[1][0], ends[2][0], to_files))
        for _, write_end in ends:
            if write_end is not None:
                os.close(write_end)
    except BaseException:
        for read_end, write_end in ends:
            for fd in (read_end, write_end):
                if fd is not None:
                    with contextlib.suppress(OSError):
                        os.close(fd)
        raise
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    children[-1].wait_started(argv)


def end_trees(children: Sequence[_Child]) -> None:
    """Ends every child's supervisor, which ends everything below it (and says how the child
    ended, if it had not), and waits for them; then whatever a supervisor that was killed
    left behind: its process group, and the orphans handed to this process (a subreaper)."""
    for child in children:
        child.tell_to_end()
    for child in children:
        child.wait_ended()
    for _ in range(50):
        victims = descendants([os.getpid()]) if _SUBREAPER and has_children() else []
        for child in children:
            if child.killed:
                with contextlib.suppress(OSError):
                    os.killpg(child.pid, signal.SIGKILL)
        for pid in victims:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        for pid in victims:  # orphans handed to this process: reap them
            with contextlib.suppress(ChildProcessError, OSError):
                os.waitpid(pid, os.WNOHANG)
        if not victims:
            return
        time.sleep(0.01)


def _collect(children: Sequence[_Child], argvs: Sequence[Sequence[str]],
             timeout: Optional[float], max_output: int) -> List[Tuple[bytes, bytes]]:
    """Reads every child's standard output and error to their ends and every supervisor's
    report until it says the child ended, or until the children have ended and what they
    left behind holds the pipes open (ended when it can be found, else given up on after a
    second of silence), or until their outputs have ended and a second has gone by without
    the child's end; raises subprocess.TimeoutExpired after timeout seconds and OutputTooLong
    beyond max_output bytes on any stream."""
    deadline = None if timeout is None else time.monotonic() + timeout
    quiet_since: Optional[float] = None
    read: Dict[Tuple[int, int], bytearray] = {}
    selector = selectors.DefaultSelector()
    for n, child in enumerate(children):
        for stream, fd in ((1, child.stdout), (2, child.stderr), (REPORT, child.report)):
            read[(n, stream)] = bytearray()
            if stream == REPORT or not child.to_files:
                selector.register(fd, selectors.EVENT_READ, (n, stream))

    def outputs_open() -> bool:
        """A child's output may yet come: a pipe of it still open, or a file that a child
        still running writes."""
        return (any(key.data[1] != REPORT for key in selector.get_map().values())
                or any(c.to_files and not c.done for c in children))

    def check_files() -> None:
        for n, child in enumerate(children):
            if child.to_files:
                for stream, size in zip((1, 2), child.file_sizes()):
                    if size > max_output:
                        raise OutputTooLong(f"{' '.join(argvs[n])[:300]} printed more than "
                                            f"{fmt_bytes(max_output)} on its {STREAMS[stream]}")

    try:
        while outputs_open() or not all(c.done for c in children):
            wait = 0.5
            if deadline is not None:
                wait = min(wait, deadline - time.monotonic())
                if wait <= 0:
                    raise subprocess.TimeoutExpired(list(argvs[0]), timeout or 0)
            events = selector.select(wait)
            check_files()
            if not events:
                if all(c.done for c in children):
                    end_trees(children)  # they have gone; whatever holds their pipes goes too
                elif outputs_open():
                    continue  # a child at work, silent for now
                quiet_since = quiet_since or time.monotonic()
                if time.monotonic() - quiet_since > 1.0:
                    break  # held open by a process out of reach, or the end never said
                continue
            quiet_since = None
            for key, _ in events:
                _read_chunk(key, selector, read, children, argvs, max_output)
    finally:
        selector.close()
    return [(bytes(read[(n, 1)]), bytes(read[(n, 2)])) for n in range(len(children))]


def _read_chunk(key: selectors.SelectorKey, selector: selectors.BaseSelector,
                read: Dict[Tuple[int, int], bytearray], children: Sequence[_Child],
                argvs: Sequence[Sequence[str]], max_output: int) -> None:
    """Reads what one ready pipe holds onto what was read of its (child, stream), or into
    its supervisor's report, or unregisters it at its end; raises OutputTooLong beyond
    max_output bytes on a stream of the child."""
    n, stream = key.data
    data = os.read(key.fd, 1 << 16)
    if not data:
        selector.unregister(key.fileobj)
        if stream == REPORT and not children[n].done:
            children[n].lost = True  # the supervisor is gone without a word of the end
        return
    if stream == REPORT:
        children[n].take(data)
        return
    read[key.data] += data
    if len(read[key.data]) > max_output:
        raise OutputTooLong(f"{' '.join(argvs[n])[:300]} printed more than "
                            f"{fmt_bytes(max_output)} on its {STREAMS[stream]}")


def run_children(argvs: Sequence[Sequence[str]], cwd: Optional[PathLike] = None,
                 timeout: Optional[float] = None,
                 envs: Optional[Sequence[Optional[dict]]] = None,
                 max_output: int = MAX_CHILD_OUTPUT, to_files: bool = False) -> List[Finished]:
    """Runs every argv at the same time, each under a supervisor of its own (see
    supervisor), and waits for them all; envs, when given, holds each child's whole
    environment (None: this one's). Each stream is read up to max_output bytes
    (OutputTooLong beyond). Whatever ends the wait (the end of the children, an interrupt, a
    signal, a timeout, too much output) ends the whole tree of processes each started and
    waits for it before it goes on: no child outlives the call, and should this process die
    meanwhile, the supervisors end them. Raises OSError when an argv cannot be started (the
    others started are ended), subprocess.TimeoutExpired after timeout seconds. With
    to_files, what the children print goes to files read once they have ended (see _start),
    their size checked now and then while they run."""
    children: List[_Child] = []
    outputs: List[Tuple[bytes, bytes]] = []
    try:
        for n, argv in enumerate(argvs):
            _start(children, argv, cwd, envs[n] if envs is not None else None, to_files,
                   max_output)
        outputs = _collect(children, argvs, timeout, max_output)
    finally:
        end_trees(children)
        for child in children:
            child.close(max_output)
    if to_files:
        outputs = [child.written for child in children]
        for argv, written in zip(argvs, outputs):
            for stream, data in zip((1, 2), written):
                if len(data) > max_output:
                    raise OutputTooLong(f"{' '.join(argv)[:300]} printed more than "
                                        f"{fmt_bytes(max_output)} on its {STREAMS[stream]}")
    return [c.finished(out, err) for c, (out, err) in zip(children, outputs)]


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
