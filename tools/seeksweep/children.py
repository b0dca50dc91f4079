"""The children the sweep starts: each in a process group of its own, its output read within
bounds, its resources and CPU migrations taken from the kernel at its end, and whatever it
started ended with it, so that no child outlives the call that started it."""

import contextlib
import ctypes
import os
import re
import resource
import selectors
import signal
import subprocess
import time
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

from .files import PathLike, read_text
from .messages import SweepError, fmt_bytes
from .values import MAX_CHILD_OUTPUT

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
