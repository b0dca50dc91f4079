"""The children the sweep starts: each started by the sweep's supervisor (see supervisor), one
small process for the whole sweep, which ends a child's whole tree when the sweep tells it to,
or every tree when the sweep dies, even by SIGKILL; the child's output read within bounds, its
resources and CPU migrations taken from the kernel at its end, and whatever it started ended
with it, so that no child outlives the call that started it, nor the sweep.

The supervisor is started the first time a child is, and serves the sweep until it exits. One
that has died is replaced by a new one at the next child's start; one that dies while children
of a call run leaves them to this process, a subreaper, which ends them, and the call fails
with SupervisorLost."""

import contextlib
import errno
import os
import resource
import selectors
import signal
import subprocess
import tempfile
import time
from typing import Any, Callable, Dict, Generator, List, Mapping, NamedTuple, Optional, Sequence, Tuple

from . import supervisor, supervisor_link
from .files import PathLike
from .messages import SweepError, fmt_bytes
from .supervisor import descendants
from .supervisor_link import SUPERVISOR_SECONDS
from .value_bounds import MAX_CHILD_OUTPUT

_SUBREAPER = False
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


class SupervisorLost(SweepError):
    """The supervisor ended while children it had started ran: they were ended, and how they
    would have ended is not known."""


STREAMS = {1: "standard output", 2: "standard error"}
REPORT = 3  # the stream of the supervisor's reports, beside the children's two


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
    # Of a child of a series (run_series): the steal time of its CPU over it, in clock
    # ticks (None where not read), and when it started, in seconds since the epoch.
    steal_ticks: Optional[int] = None
    started_at: Optional[float] = None


_NEXT_ID = [0]  # the id of the last child asked for


class _Child:
    """A child from this side: its request's id, the read ends of its standard output and
    error, and what the supervisor has said of it."""

    def __init__(self, ident: int, stdout: int, stderr: int, to_files: bool = False) -> None:
        self.ident = ident
        self.stdout, self.stderr = stdout, stderr
        # With to_files, stdout and stderr are files the child writes, read at its end.
        self.to_files = to_files
        self.written: Tuple[bytes, bytes] = (b"", b"")
        self.started = time.monotonic()
        self.returncode: Optional[int] = None
        self.ended: Optional[float] = None
        self.usage: Optional[resource.struct_rusage] = None
        self.migrations: Optional[int] = None
        self.steal: Optional[int] = None
        self.started_at: Optional[float] = None
        self.closed = False
        self.lost = False  # the supervisor ended before it said how the child ended

    @property
    def done(self) -> bool:
        return self.returncode is not None or self.lost

    def take_end(self, end: Mapping[str, Any]) -> None:
        self.returncode = end["status"]
        self.usage = resource.struct_rusage(end["usage"])
        self.migrations = end["migrations"]
        self.started, self.ended = end["times"]
        self.steal = end.get("steal")
        self.started_at = time.time() - (time.monotonic() - self.started)

    def file_sizes(self) -> Tuple[int, int]:
        """The bytes written so far to the files of the child's output."""
        return (os.fstat(self.stdout).st_size, os.fstat(self.stderr).st_size)

    def close(self, max_output: int = MAX_CHILD_OUTPUT) -> None:
        """Reads, with to_files, the child's output (up to one byte more than max_output
        each), and closes the pipes and files; once."""
        if self.closed:
            return
        self.closed = True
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
        for fd in (self.stdout, self.stderr):
            if fd >= 0:
                with contextlib.suppress(OSError):
                    os.close(fd)

    def finished(self, out: bytes, err: bytes) -> Finished:
        status = self.returncode if self.returncode is not None else -1
        return Finished(status, out.decode("utf-8", errors="replace"),
                        err.decode("utf-8", errors="replace"),
                        (self.ended or time.monotonic()) - self.started, self.usage,
                        self.migrations, self.steal, self.started_at)


class _Call:
    """The children of one call of run_children and the supervisor that started them; the
    supervisor's reports, each handed to the child it is of."""

    def __init__(self, sup: supervisor_link.Supervisor) -> None:
        self.sup = sup
        self.children: List[_Child] = []
        self.gone = False  # the supervisor ended during the call
        self.cleared: Optional[bool] = None  # its answer to the last "end"
        self.alone = False  # nothing left below it, said with the last child's end
        self.argvs: List[Sequence[str]] = []  # the command line of each child
        self.failed: Optional[OSError] = None  # a child that could not be started

    def take(self, message: Mapping[str, Any]) -> None:
        """Hands a report to its child: its end, or that it could not be started."""
        if "ended" in message:
            for child in self.children:
                if child.ident == message["ended"]:
                    child.take_end(message)
            self.alone = bool(message.get("alone"))
        elif "cleared" in message:
            self.cleared = bool(message["cleared"])
        elif "error" in message:
            code = int(message["errno"])
            for argv, child in zip(self.argvs, self.children):
                if child.ident == message["error"] and self.failed is None:
                    self.failed = OSError(code, os.strerror(code), argv[0])

    def lose(self) -> None:
        """The supervisor has gone: what it had not said of a child is lost. Its end is
        waited for a moment (its channel closes as it exits, before it can be reaped), so
        that how it ended can be said."""
        self.gone = True
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.sup.process.wait(timeout=2.0)
        for child in self.children:
            if child.returncode is None:
                child.lost = True

    def hear(self, timeout: Optional[float]) -> None:
        """The next report, handed to its child, if one comes within timeout seconds and
        the supervisor has not gone."""
        if self.gone:
            return
        try:
            message = self.sup.receive(timeout)
        except EOFError:
            self.lose()
            return
        if message is not None:
            self.take(message)


def output_file() -> int:
    """A file for a child's output, of no name, gone when its last descriptor closes."""
    if hasattr(os, "memfd_create"):
        with contextlib.suppress(OSError):
            return os.memfd_create("sweep-child-output", os.MFD_CLOEXEC)
    with tempfile.TemporaryFile() as f:
        return os.dup(f.fileno())


def _start(call: _Call, argv: Sequence[str], cwd: Optional[PathLike],
           env: Optional[Mapping[str, str]], to_files: bool = False,
           max_output: int = MAX_CHILD_OUTPUT, merged: bool = False) -> None:
    """Asks the supervisor to start argv and adds the child to the call (before a signal
    that comes meanwhile can be taken, so that it is ended with the others); its word that
    the child could not be started (OSError) comes to _collect. With to_files the child's
    standard output and error go to files, read when it has ended, instead of pipes read as
    it writes: the sweep, woken by every write of a pipe, would take the CPU of a child that
    it shares from it; the child then writes no file beyond max_output bytes and one more (a
    write past it fails, or ends the child by SIGXFSZ), so that a child printing without end
    fills no memory while it is not read. With merged, standard output and error are one
    pipe, read as standard output."""
    # (read end, write end) of standard output and standard error; a file's one descriptor
    # is both.
    ends: List[Tuple[int, Optional[int]]] = []
    _NEXT_ID[0] += 1
    ident = _NEXT_ID[0]
    request = {"start": ident, "argv": [os.fsdecode(a) for a in argv],
               "env": call.sup.environment_change(env),
               "cwd": None if cwd is None else os.fsdecode(cwd),
               "file_limit": max_output + 1 if to_files else None}
    try:
        for _ in range(1 if merged else 2):
            ends.append((output_file(), None) if to_files else os.pipe())
        given = [write if write is not None else read for read, write in ends]
        if merged:
            given.append(given[0])
        call.children.append(_Child(ident, ends[0][0], -1 if merged else ends[1][0],
                                    to_files))
        call.argvs.append(argv)
        try:
            call.sup.send(request, given)
        except OSError as e:
            if e.errno == errno.E2BIG:
                raise
            if len(call.children) > 1:
                call.lose()
            else:  # it has gone since the last call, which it served: a new one serves this
                call.sup = supervisor_link.current()
                call.sup.send(request, given)
        for _, write_end in ends:
            if write_end is not None:
                os.close(write_end)
    except BaseException:
        if call.children and call.children[-1].ident == ident:
            call.children.pop()
            call.argvs.pop()
        for read_end, write_end in ends:
            for fd in (read_end, write_end):
                if fd is not None:
                    with contextlib.suppress(OSError):
                        os.close(fd)
        raise


def end_trees(call: _Call) -> None:
    """Tells the supervisor to end the call's children and whatever they left below it (and
    say how each child ended, if it had not), and waits for its word; kills it when the word
    does not come in time. Then, when the supervisor has gone, whatever it left behind: its
    process group, and the orphans handed to this process (a subreaper)."""
    sup = call.sup
    if not call.gone and call.alone and all(c.returncode is not None for c in call.children):
        return  # the last child's end found nothing left below the supervisor
    if not call.gone:
        call.cleared = None
        try:
            sup.send({"end": [child.ident for child in call.children]})
        except OSError:
            call.lose()
        deadline = time.monotonic() + SUPERVISOR_SECONDS
        while call.cleared is None and not call.gone:
            left = deadline - time.monotonic()
            if left <= 0:
                sup.kill()
                call.lose()
                break
            call.hear(left)
    if not call.gone:
        return
    for child in call.children:
        if child.returncode is None:
            child.lost = True
    if sup.alive:
        sup.kill()
    for _ in range(50):
        victims = descendants([os.getpid()]) if _SUBREAPER and has_children() else []
        with contextlib.suppress(OSError):
            os.killpg(sup.pid, signal.SIGKILL)
        for pid in victims:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        for pid in victims:  # orphans handed to this process: reap them
            with contextlib.suppress(ChildProcessError, OSError):
                os.waitpid(pid, os.WNOHANG)
        if not victims:
            return
        time.sleep(0.01)


def _collect(call: _Call, argvs: Sequence[Sequence[str]], timeout: Optional[float],
             max_output: int,
             on_output: Optional[Callable[[bytes], None]] = None) -> List[Tuple[bytes, bytes]]:
    """Reads every child's standard output and error to their ends and the supervisor's
    reports until each child's end is said, or until the children have ended and what they
    left behind holds the pipes open (ended when it can be found, else given up on after a
    second of silence), or until their outputs have ended and a second has gone by without
    the child's end; raises subprocess.TimeoutExpired after timeout seconds and OutputTooLong
    beyond max_output bytes on any stream. With on_output, what the pipes give is handed to it
    as it comes, neither kept nor bounded."""
    children = call.children
    deadline = None if timeout is None else time.monotonic() + timeout
    quiet_since: Optional[float] = None
    read: Dict[Tuple[int, int], bytearray] = {}
    selector = selectors.DefaultSelector()
    if not call.gone:
        selector.register(call.sup.sock, selectors.EVENT_READ, (-1, REPORT))
    for n, child in enumerate(children):
        for stream, fd in ((1, child.stdout), (2, child.stderr)):
            read[(n, stream)] = bytearray()
            if not child.to_files and fd >= 0:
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
                    end_trees(call)  # they have gone; whatever holds their pipes goes too
                elif outputs_open():
                    continue  # a child at work, silent for now
                quiet_since = quiet_since or time.monotonic()
                if time.monotonic() - quiet_since > 1.0:
                    break  # held open by a process out of reach, or the end never said
                continue
            quiet_since = None
            for key, _ in events:
                if key.data[1] == REPORT:
                    call.hear(0)
                    if call.failed is not None:
                        raise call.failed
                    if call.gone:
                        selector.unregister(key.fileobj)
                else:
                    _read_chunk(key, selector, read, argvs, max_output, on_output)
    finally:
        selector.close()
    return [(bytes(read[(n, 1)]), bytes(read[(n, 2)])) for n in range(len(children))]


def _read_chunk(key: selectors.SelectorKey, selector: selectors.BaseSelector,
                read: Dict[Tuple[int, int], bytearray], argvs: Sequence[Sequence[str]],
                max_output: int, on_output: Optional[Callable[[bytes], None]] = None) -> None:
    """Reads what one ready pipe holds onto what was read of its (child, stream), or
    unregisters it at its end; raises OutputTooLong beyond max_output bytes on a stream of
    the child."""
    n, stream = key.data
    data = os.read(key.fd, 1 << 16)
    if not data:
        selector.unregister(key.fileobj)
        return
    if on_output is not None:
        on_output(data)
        return
    read[key.data] += data
    if len(read[key.data]) > max_output:
        raise OutputTooLong(f"{' '.join(argvs[n])[:300]} printed more than "
                            f"{fmt_bytes(max_output)} on its {STREAMS[stream]}")


def run_children(argvs: Sequence[Sequence[str]], cwd: Optional[PathLike] = None,
                 timeout: Optional[float] = None,
                 envs: Optional[Sequence[Optional[dict]]] = None,
                 max_output: int = MAX_CHILD_OUTPUT, to_files: bool = False) -> List[Finished]:
    """Runs every argv at the same time, each started by the supervisor (see supervisor),
    and waits for them all; envs, when given, holds each child's whole environment (None:
    this one's). Each stream is read up to max_output bytes (OutputTooLong beyond). Whatever
    ends the wait (the end of the children, an interrupt, a signal, a timeout, too much
    output) ends the whole tree of processes each started and waits for it before it goes
    on: no child outlives the call, and should this process die meanwhile, the supervisor
    ends them. Raises OSError when an argv cannot be started (the others started are
    ended), subprocess.TimeoutExpired after timeout seconds, SupervisorLost when the
    supervisor ended before a child's end was said. With to_files, what the children print
    goes to files read once they have ended (see _start), their size checked now and then
    while they run."""
    call = _Call(supervisor_link.current())
    outputs: List[Tuple[bytes, bytes]] = []
    try:
        for n, argv in enumerate(argvs):
            _start(call, argv, cwd, envs[n] if envs is not None else None, to_files,
                   max_output)
        outputs = _collect(call, argvs, timeout, max_output)
    finally:
        end_trees(call)
        for child in call.children:
            child.close(max_output)
    lost = [argv for argv, child in zip(argvs, call.children) if child.lost]
    if lost:
        raise SupervisorLost(f"the supervisor of the sweep's children {call.sup.said_end()} "
                             f"while {' '.join(lost[0])[:300]} ran; it and whatever it "
                             "started were ended, and how it would have ended is not known")
    if to_files:
        outputs = [child.written for child in call.children]
        for argv, written in zip(argvs, outputs):
            for stream, data in zip((1, 2), written):
                if len(data) > max_output:
                    raise OutputTooLong(f"{' '.join(argv)[:300]} printed more than "
                                        f"{fmt_bytes(max_output)} on its {STREAMS[stream]}")
    return [c.finished(out, err) for c, (out, err) in zip(call.children, outputs)]


def run_streamed(argv: Sequence[str], on_output: Callable[[bytes], None],
                 cwd: Optional[PathLike] = None, timeout: Optional[float] = None) -> int:
    """Runs argv as run_children does, its standard output and error one pipe whose bytes
    are handed to on_output as they come (a build's log, however long); returns its
    status."""
    call = _Call(supervisor_link.current())
    try:
        _start(call, argv, cwd, None, merged=True)
        _collect(call, [argv], timeout, MAX_CHILD_OUTPUT, on_output)
    finally:
        end_trees(call)
        for child in call.children:
            child.close()
    if call.children[0].lost:
        raise SupervisorLost(f"the supervisor of the sweep's children {call.sup.said_end()} "
                             f"while {' '.join(argv)[:300]} ran; it and whatever it started "
                             "were ended, and how it would have ended is not known")
    return call.children[0].finished(b"", b"").returncode


class Planned(NamedTuple):
    """A child of a series: its command line, its whole environment (None: this one's) and
    the CPU whose steal time is read over it (None: none)."""

    argv: Sequence[str]
    env: Optional[Mapping[str, str]] = None
    steal_cpu: Optional[int] = None


def _wait_group(call: _Call, members: Sequence[_Child], argvs: Sequence[Sequence[str]],
                timeout: Optional[float], max_output: int) -> None:
    """Waits for the end of every child of members, their files' sizes checked now and then;
    raises OSError for a child that could not be started, subprocess.TimeoutExpired after
    timeout seconds, OutputTooLong beyond max_output bytes, SupervisorLost when the
    supervisor has gone."""
    deadline = None if timeout is None else time.monotonic() + timeout
    while not all(c.done for c in members):
        wait = 0.5
        if deadline is not None:
            wait = min(wait, deadline - time.monotonic())
            if wait <= 0:
                raise subprocess.TimeoutExpired(list(argvs[0]), timeout or 0)
        call.hear(wait)
        if call.failed is not None:
            raise call.failed
        for child, argv in zip(members, argvs):
            for stream, size in zip((1, 2), child.file_sizes()):
                if size > max_output:
                    raise OutputTooLong(f"{' '.join(argv)[:300]} printed more than "
                                        f"{fmt_bytes(max_output)} on its {STREAMS[stream]}")
    lost = [argv for argv, child in zip(argvs, members) if child.lost]
    if lost:
        raise SupervisorLost(f"the supervisor of the sweep's children {call.sup.said_end()} "
                             f"while {' '.join(lost[0])[:300]} ran; it and whatever it "
                             "started were ended, and how it would have ended is not known")


def run_series(groups: Sequence[Sequence[Planned]], timeout: Optional[float] = None,
               max_output: int = MAX_CHILD_OUTPUT) -> Generator[List[Finished], None, None]:
    """Runs the groups of children one after another, the children of a group at the same
    time, each group started by the supervisor the moment the one before has ended: yields
    each group's children as they have ended, so that the work on them goes on while the
    next group runs (the time between two groups is the supervisor's start of the next).
    Their output goes to files, as run_children's with to_files does; each group is bounded
    by timeout seconds from when it is waited for. Whatever ends the series (its end, an
    interrupt, a signal, a timeout, too much output, the caller closing the generator) ends
    every child it started and drops the groups not yet started. Raises as run_children
    does."""
    call = _Call(supervisor_link.current())
    try:
        requests: List[List[Dict[str, Any]]] = []
        given: List[int] = []
        for group in groups:
            requests.append([])
            for one in group:
                _NEXT_ID[0] += 1
                files = (output_file(), output_file())
                call.children.append(_Child(_NEXT_ID[0], files[0], files[1], True))
                call.argvs.append(one.argv)
                given += files
                requests[-1].append({
                    "start": _NEXT_ID[0], "argv": [os.fsdecode(a) for a in one.argv],
                    "env": call.sup.environment_change(one.env), "cwd": None,
                    "file_limit": max_output + 1, "steal_cpu": one.steal_cpu})
        if len(given) > supervisor.MAX_FDS:
            raise OSError(errno.E2BIG, "a series of too many children")
        try:
            call.sup.send({"series": requests}, given)
        except OSError as e:
            if e.errno == errno.E2BIG:
                raise
            call.sup = supervisor_link.current()  # it has gone since the last call: a new one serves
            call.sup.send({"series": requests}, given)
        n = 0
        for group in groups:
            members = call.children[n:n + len(group)]
            argvs = call.argvs[n:n + len(group)]
            n += len(group)
            _wait_group(call, members, argvs, timeout, max_output)
            for child in members:
                child.close(max_output)
            for argv, child in zip(argvs, members):
                for stream, data in zip((1, 2), child.written):
                    if len(data) > max_output:
                        raise OutputTooLong(f"{' '.join(argv)[:300]} printed more than "
                                            f"{fmt_bytes(max_output)} on its {STREAMS[stream]}")
            yield [c.finished(*c.written) for c in members]
    finally:
        end_trees(call)
        for child in call.children:
            child.close(max_output)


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
