"""The supervisor of a child: a fork of the sweep that starts the child and is its parent. It
makes itself the subreaper of everything the child starts (Linux hands it the orphans of the
child's tree, also of processes in sessions of their own), asks Linux to tell it when the sweep
dies (PR_SET_PDEATHSIG, even for SIGKILL), and then, or when the sweep tells it to end, kills
that whole tree and exits. Between the two it sleeps in sigwaitinfo: no wake-up but the child's
end, no work on the child's CPU.

It takes the child's end itself, so that the sweep still has the child's own figures: its
status, its resource usage from wait4 (its own and its waited-for children's, as the sweep
had it before), its CPU migrations from /proc/PID/sched (read before it is reaped), and when it
started and ended on the monotonic clock. It says them to the sweep on a pipe of its own, one
line of JSON each: {"started": true} once the child's exec has succeeded (or {"error": ERRNO}
when it failed), then {"ended": {...}}.
"""

import contextlib
import ctypes
import fcntl
import json
import os
import re
import resource
import signal
import time
from typing import Any, Callable, Dict, List, Mapping, NoReturn, Optional, Sequence, Tuple

from .files import PathLike, read_text

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# What a supervisor waits for: its child's end, and the word to end (SIGTERM, from the sweep
# or from Linux when the sweep dies; SIGHUP and SIGINT are taken as the same word).
WAITS = {signal.SIGCHLD, signal.SIGTERM, signal.SIGHUP, signal.SIGINT}
REPORT_FD = 3  # the supervisor's pipe to the sweep
# How long a supervisor goes on killing what is left below it before it gives up (a process
# stuck in the kernel cannot be reaped until it comes out).
END_SECONDS = 5.0


def prctl() -> Optional[Callable[..., int]]:
    try:
        return ctypes.CDLL(None, use_errno=True).prctl  # type: ignore[no-any-return]
    except (OSError, AttributeError):
        return None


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


def descendants(roots: List[int]) -> List[int]:
    """Every process below the processes roots, from /proc."""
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


# ----------------------------------------------------------------------------------------
# In the supervisor


def _report(message: Mapping[str, Any]) -> None:
    """One line to the sweep; a sweep that has gone hears nothing, and the supervisor goes
    on to end what it started."""
    with contextlib.suppress(OSError):
        os.write(REPORT_FD, (json.dumps(message) + "\n").encode())


def _arrange_descriptors(stdout: int, stderr: int, report: int) -> None:
    """The child's standard output and error on 1 and 2, its input from /dev/null, the
    report pipe on REPORT_FD (kept from the child), and nothing else of the sweep's open
    here: its locks and the pipes of its other children stay the sweep's own."""
    high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10) for fd in (stdout, stderr, report)]
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 0)
    os.dup2(high[0], 1)
    os.dup2(high[1], 2)
    os.dup2(high[2], REPORT_FD, inheritable=False)
    os.closerange(REPORT_FD + 1, max(REPORT_FD + 1, os.sysconf("SC_OPEN_MAX")))


def _exec_child(argv: Sequence[str], cwd: Optional[PathLike], env: Optional[Mapping[str, str]],
                supervisor: int, told: int, file_limit: Optional[int] = None) -> NoReturn:
    """In the child: its signals as a fresh process has them (Python ignores SIGPIPE and
    SIGXFSZ, and the supervisor blocks those it waits for), killed when the supervisor dies,
    no file it writes larger than file_limit bytes (its output, when that goes to files),
    then argv; the errno of an exec that failed is written to told."""
    try:
        if file_limit is not None:  # lower only: a limit the sweep runs under stays
            _, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
            if hard != resource.RLIM_INFINITY:
                file_limit = min(file_limit, hard)
            with contextlib.suppress(OSError, ValueError):
                resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))
        for signum in (signal.SIGPIPE, signal.SIGXFSZ):
            signal.signal(signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        call = prctl()
        if call is not None:
            call(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != supervisor:  # the supervisor died before it was set
            os._exit(1)
        if cwd is not None:
            os.chdir(cwd)
        os.execvpe(argv[0], list(argv), dict(os.environ) if env is None else dict(env))
    except OSError as e:
        with contextlib.suppress(OSError):
            os.write(told, str(e.errno or 0).encode())
    finally:
        os._exit(127)


def _start_child(argv: Sequence[str], cwd: Optional[PathLike],
                 env: Optional[Mapping[str, str]],
                 file_limit: Optional[int] = None) -> Tuple[int, Optional[int], float]:
    """Starts the child; returns its pid, the errno of its exec when that failed, and when
    it started (once its exec succeeded)."""
    told_r, told_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(told_r)
        _exec_child(argv, cwd, env, os.getppid(), told_w, file_limit)
    os.close(told_w)
    said = b""
    while True:
        chunk = os.read(told_r, 64)
        if not chunk:
            break
        said += chunk
    started = time.monotonic()
    os.close(told_r)
    return pid, int(said) if said.isdigit() else None, started


def _report_end(pid: int, started: float) -> None:
    """Reaps the child (its migrations read first, while it is there to be read) and says
    how it ended."""
    moved = migrations(pid)
    _, status, usage = os.wait4(pid, 0)
    _report({"ended": {"status": os.waitstatus_to_exitcode(status), "usage": list(usage),
                       "migrations": moved, "started": started, "ended": time.monotonic()}})


def _reap(pid: int, started: float, ended: bool) -> bool:
    """Reaps every child that has ended, the child itself with its report, the orphans
    handed here without a word; returns whether the child has ended."""
    while True:
        try:
            found = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return ended
        if found is None:
            return ended
        if found.si_pid == pid and not ended:
            _report_end(pid, started)
            ended = True
        else:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(found.si_pid, 0)


def _end_below() -> None:
    """Kills every process below this one, and reaps them: as a subreaper this process is
    handed the orphans of those it started, so that none is out of its reach."""
    deadline = time.monotonic() + END_SECONDS
    while time.monotonic() < deadline:
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            return  # no child left, and so nothing below
        for victim in descendants([os.getpid()]):
            with contextlib.suppress(OSError):
                os.kill(victim, signal.SIGKILL)
        time.sleep(0.005)


def supervise(argv: Sequence[str], cwd: Optional[PathLike], env: Optional[Mapping[str, str]],
              sweep: int, descriptors: Tuple[int, int, int],
              file_limit: Optional[int] = None) -> NoReturn:
    """The supervisor's life, in the child of a fork of the sweep (its signals of WAITS
    blocked from before the fork): its own session, the subreaper of its tree and told when
    the sweep (pid sweep) dies; the child started and reported; then asleep until the word
    to end, reaping and reporting the child's end when it comes; then everything below it
    ended. descriptors: the write ends of the child's standard output and error and of the
    report pipe; file_limit, the child's largest file (see _exec_child)."""
    try:
        os.setsid()
        call = prctl()
        if call is not None:
            call(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
            call(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != sweep:  # the sweep died before it was set
            os._exit(1)
        _arrange_descriptors(*descriptors)
        pid, error, started = _start_child(argv, cwd, env, file_limit)
        if error is not None:
            _report({"error": error})
            _end_below()
            os._exit(0)
        _report({"started": True})
        null = os.open(os.devnull, os.O_WRONLY)  # the child's pipes are its own from here
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.close(null)
        ended = False
        while signal.sigwaitinfo(WAITS).si_signo == signal.SIGCHLD:
            ended = _reap(pid, started, ended)
        if not ended:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
            _report_end(pid, started)
        _end_below()
    finally:
        os._exit(0)
