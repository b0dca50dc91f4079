"""The supervisor of the sweep's children: one small process for the whole sweep, a fresh
Python interpreter started once (see children), that starts every child the sweep asks for and
is its parent. It makes itself the subreaper of everything its children start (Linux hands it
the orphans of their trees, also of processes in sessions of their own), asks Linux to tell it
when the sweep dies (PR_SET_PDEATHSIG, even for SIGKILL), and then, or when the sweep closes its
end of the channel, kills every process below it and exits. Between requests it sleeps in
select: no wake-up but a request or a child's end, and it runs on the sweep's CPUs, never on a
run's.

A child is started by vfork and exec (subprocess's own, with no copy of this process's pages,
which a fork of the sweep made twice a run), its signals all at their defaults and none blocked
(this process keeps none ignored or blocked but the two Python ignores, which the child gets at
their defaults), in this process's session, its standard input /dev/null, its output on the
descriptors the sweep sent with the request, and no file it writes larger than the request's
limit. Should this process be killed, its children go to the sweep, itself a subreaper, which
ends them.

It takes each child's end itself, so that the sweep still has the child's own figures: its
status, its resource usage from wait4 (its own and its waited-for children's), its CPU
migrations from /proc/PID/sched (read before it is reaped), and when it started (its exec done)
and ended on the monotonic clock.

The channel is a Unix socket of packets, one JSON object each; the sweep says
{"start": ID, "argv": [...], "env": {"set": {...}, "unset": [...]} or null, "cwd": PATH or null,
"file_limit": BYTES or null} with the child's standard output and error as descriptors, and
{"series": [[REQUEST, ...], ...]} with two descriptors for each request in turn: groups of
children, the children of each group started together once every child before has ended (the
sweep works on the runs that have ended while the next run), each request one of "start" with
"steal_cpu": CPU, whose steal time is read over the child; and {"end": [ID, ...]}, which also
drops what is left of a series. The supervisor answers {"error": ID, "errno": N} when it could not start
a child, {"ended": ID, "status": ..., "usage": [...], "migrations": N or null,
"times": [STARTED, ENDED], "steal": TICKS or null, "alone": BOOL} when the child has ended (alone: nothing is left
below the supervisor, and the sweep need not ask it to end anything), and {"cleared": BOOL} once
it has ended the children of an "end" and everything left below it (False: a process it could
not end in time).
"""

import contextlib
import ctypes
import errno
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import time
from typing import (Any, Callable, Dict, List, Mapping, NamedTuple, NoReturn, Optional, Sequence,
                    Set, Tuple)

from .files import read_text

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# The word to end: SIGTERM, from Linux when the sweep dies or from the sweep; SIGHUP and
# SIGINT are taken as the same word.
ENDS = {signal.SIGTERM, signal.SIGHUP, signal.SIGINT}
# The largest packet on the channel, either way (a request is its argv and the changes of
# its environment from the sweep's).
MAX_PACKET = 1 << 20
MAX_FDS = 250  # the descriptors of a packet (Linux takes at most 253): two a child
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


def descendants(roots: List[int], spared: Sequence[int] = ()) -> List[int]:
    """Every process below the processes roots, from /proc; the processes spared and
    those below them left out."""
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
            if child not in found and child not in spared:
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


class _Channel:
    """The supervisor's end of the channel to the sweep."""

    def __init__(self, fd: int) -> None:
        self.sock = socket.socket(fileno=fd)
        self.gone = False  # the sweep's end is closed

    def say(self, message: Mapping[str, Any]) -> None:
        """One packet to the sweep; a sweep that has gone hears nothing, and the supervisor
        goes on to end what it started."""
        if self.gone:
            return
        try:
            self.sock.send(json.dumps(message).encode())
        except OSError:
            self.gone = True

    def hear(self) -> Optional[Tuple[Dict[str, Any], List[int]]]:
        """The next request and the descriptors it came with; None when the sweep's end is
        closed."""
        try:
            data, fds, flags, _ = socket.recv_fds(self.sock, MAX_PACKET, MAX_FDS)
        except OSError:
            data, fds, flags = b"", [], 0
        if not data or flags & socket.MSG_TRUNC:
            for fd in fds:
                os.close(fd)
            self.gone = True
            return None
        message: Dict[str, Any] = json.loads(data)
        return message, list(fds)


def _environment(base: Mapping[str, str], change: Optional[Mapping[str, Any]]) -> Dict[str, str]:
    env = dict(base)
    if change:
        for key in change.get("unset", []):
            env.pop(key, None)
        env.update(change.get("set", {}))
    return env


def _spawn(argv: Sequence[str], env: Dict[str, str], outputs: Sequence[int],
           cwd: Optional[str], file_limit: Optional[int]) -> subprocess.Popen:
    """Starts argv with outputs as its standard output and error (vfork and exec, no
    copy of this process's pages); returns it once its exec has succeeded, or raises
    OSError with the errno of the exec that failed."""
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    try:
        if file_limit is not None:  # lower only: a limit the sweep runs under stays
            soft = file_limit if limit[1] == resource.RLIM_INFINITY else min(file_limit,
                                                                               limit[1])
            with contextlib.suppress(OSError, ValueError):
                resource.setrlimit(resource.RLIMIT_FSIZE, (soft, limit[1]))
        return subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=outputs[0],
                                stderr=outputs[1], env=env, cwd=cwd, close_fds=True,
                                restore_signals=True)
    finally:
        if file_limit is not None:
            with contextlib.suppress(OSError, ValueError):
                resource.setrlimit(resource.RLIMIT_FSIZE, limit)


def default_signals(handled: Set[int]) -> None:
    """Every signal of this process at its default action but those of handled, which get a
    handler that does nothing (their number comes on the wake-up descriptor), and SIGPIPE and
    SIGXFSZ, which Python ignores (a child gets them at their defaults); none blocked. What
    this process ignores, its children would ignore too."""
    for signum in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP, signal.SIGPIPE,
                                            signal.SIGXFSZ}:
        with contextlib.suppress(OSError, ValueError):
            signal.signal(signum, (lambda *_: None) if signum in handled else signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


STEAL = re.compile(r"^cpu([0-9]+) ((?:[0-9]+ ?)+)$", re.M)


def steal_ticks(cpu: Optional[int]) -> Optional[int]:
    """The steal time of one CPU so far, in clock ticks, from its line of /proc/stat (the
    eighth figure: time the hypervisor ran something else on it); None where unknown."""
    if cpu is None:
        return None
    text = read_text("/proc/stat", 1 << 20) or ""
    for m in STEAL.finditer(text):
        if int(m.group(1)) == cpu:
            figures = m.group(2).split()
            return int(figures[7]) if len(figures) > 7 else None
    return None


class _Running(NamedTuple):
    ident: int  # its request's id
    started: float
    child: subprocess.Popen
    steal_cpu: Optional[int]  # the CPU whose steal time is read over it
    steal: Optional[int]  # that CPU's steal time when it started


class _Supervisor:
    """The children started and not yet reaped, by pid, and the series to come: groups of
    requests, each group started once every child before it has ended."""

    def __init__(self, channel: _Channel, sweep: int) -> None:
        self.channel = channel
        self.sweep = sweep
        self.running: Dict[int, _Running] = {}
        self.queue: List[List[Tuple[Mapping[str, Any], List[int]]]] = []
        self.base = dict(os.environ)

    def start(self, request: Mapping[str, Any], fds: List[int]) -> bool:
        """Starts the child of a request; says so and returns False when it could not."""
        ident = request["start"]
        try:
            if len(fds) != 2:
                raise OSError(errno.EBADF, "the child's output did not come")
            with contextlib.suppress(OSError):  # the sweep's CPUs, as it was moved
                os.sched_setaffinity(0, os.sched_getaffinity(self.sweep))
            env = _environment(self.base, request.get("env"))
            cpu = request.get("steal_cpu")
            steal = steal_ticks(cpu)
            child = _spawn(request["argv"], env, fds, request.get("cwd"),
                           request.get("file_limit"))
        except OSError as e:
            self.channel.say({"error": ident, "errno": e.errno or 0})
            return False
        finally:
            for fd in fds:
                os.close(fd)
        self.running[child.pid] = _Running(ident, time.monotonic(), child, cpu, steal)
        return True

    def series(self, request: Mapping[str, Any], fds: List[int]) -> None:
        """Queues the groups of a series, each request with its two descriptors, and starts
        the first group when nothing runs."""
        n = 0
        for group in request["series"]:
            self.queue.append([(one, fds[n + 2 * k:n + 2 * k + 2])
                               for k, one in enumerate(group)])
            n += 2 * len(group)
        for fd in fds[n:]:
            os.close(fd)
        self.next_group()

    def next_group(self) -> None:
        """Starts the next group of the series once nothing runs; a start that fails drops
        the rest of the series."""
        if self.running or not self.queue:
            return
        group = self.queue.pop(0)
        for k, (request, fds) in enumerate(group):
            if not self.start(request, fds):
                for _, later in group[k + 1:]:
                    for fd in later:
                        os.close(fd)
                self.drop_queue()
                return

    def drop_queue(self) -> None:
        for group in self.queue:
            for _, fds in group:
                for fd in fds:
                    os.close(fd)
        self.queue = []

    def take_end(self, pid: int, ended: Optional[float] = None) -> Dict[str, Any]:
        """Reaps a child (its migrations read first, while it is there to be read); returns
        the report of how it ended (at ended, when its end was found, else now)."""
        run = self.running.pop(pid)
        ended = time.monotonic() if ended is None else ended
        moved = migrations(pid)
        _, status, usage = os.wait4(pid, 0)
        run.child.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        after = steal_ticks(run.steal_cpu)
        steal = None if after is None or run.steal is None else max(0, after - run.steal)
        return {"ended": run.ident, "status": run.child.returncode, "usage": list(usage),
                "migrations": moved, "times": [run.started, ended], "steal": steal}

    def say_ends(self, reports: Sequence[Dict[str, Any]]) -> None:
        """The reports of the children that have ended, the last one saying whether this
        process is left with no child at all, so that nothing is left to end below it."""
        for n, report in enumerate(reports):
            if n == len(reports) - 1:
                report["alone"] = not self.running and not self.queue and not self.children()
            self.channel.say(report)

    def reap(self) -> None:
        """Reaps every child that has ended, the orphans handed here without a word, starts
        the next group of a series when the last of its group has ended, and then reports
        the children's ends: the sweep, woken by a report, would take this process's CPU
        before the next run has started."""
        reports = []
        while True:
            try:
                found = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                break
            if found is None:
                break
            if found.si_pid in self.running:
                reports.append(self.take_end(found.si_pid, time.monotonic()))
            else:
                with contextlib.suppress(ChildProcessError):
                    os.waitpid(found.si_pid, 0)
        if reports:
            self.next_group()
            self.say_ends(reports)

    def end(self, idents: Sequence[int]) -> bool:
        """Kills the children of idents still running and reports their ends, then
        everything else below this process but the other children the sweep asked for;
        returns whether nothing of it is left. A series not yet run is dropped."""
        self.drop_queue()
        for pid, run in list(self.running.items()):
            if run.ident in idents:
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGKILL)
                self.say_ends([self.take_end(pid)])
        return self.end_below(list(self.running))

    def end_below(self, spared: Sequence[int] = ()) -> bool:
        """Kills every process below this one but the processes spared and theirs, and reaps
        them: as a subreaper this process is handed the orphans of those it started, so that
        none is out of its reach. Returns whether none is left."""
        deadline = time.monotonic() + END_SECONDS
        while True:
            self.reap()
            if not [pid for pid in self.children() if pid not in spared]:
                return True
            if time.monotonic() > deadline:
                return False
            for victim in descendants([os.getpid()], spared):
                with contextlib.suppress(OSError):
                    os.kill(victim, signal.SIGKILL)
            time.sleep(0.005)

    def children(self) -> List[int]:
        """This process's children, from /proc (its task's list of them)."""
        me = os.getpid()
        text = read_text(f"/proc/{me}/task/{me}/children", 1 << 20)
        if text is None:
            return [pid for pid, parent in _parents().items() if parent == me]
        return [int(word) for word in text.split()]


def serve(sweep: int, channel: int) -> NoReturn:
    """The supervisor's life, in a process of its own (see children) with the channel on
    descriptor channel: the subreaper of its children's trees and told when the sweep (pid
    sweep) dies; the requests on the channel served until the sweep closes it or the word to
    end comes; then everything below it ended."""
    try:
        call = prctl()
        if call is not None:
            call(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
            call(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != sweep:  # the sweep died before it was set
            os._exit(1)
        os.set_inheritable(channel, False)  # the channel is no child's
        wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        default_signals(ENDS | {signal.SIGCHLD})
        signal.set_wakeup_fd(wake_w, warn_on_full_buffer=False)
        supervisor = _Supervisor(_Channel(channel), sweep)
        ending = False
        while not ending and not supervisor.channel.gone:
            ready, _, _ = select.select([channel, wake_r], [], [])
            if wake_r in ready:
                woken: Set[int] = set()
                with contextlib.suppress(BlockingIOError):
                    while (data := os.read(wake_r, 256)):
                        woken.update(data)
                ending = bool(woken & {int(s) for s in ENDS})
                supervisor.reap()
            if channel in ready and not ending:
                heard = supervisor.channel.hear()
                if heard is None:
                    break
                request, fds = heard
                if "start" in request:
                    supervisor.start(request, fds)
                elif "series" in request:
                    supervisor.series(request, fds)
                elif "end" in request:
                    for fd in fds:
                        os.close(fd)
                    supervisor.channel.say({"cleared": supervisor.end(request["end"])})
        for pid in list(supervisor.running):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        supervisor.end_below()
    finally:
        os._exit(0)
