"""The sweep's supervisor from the sweep's side: one small process for the whole sweep (see
supervisor), started the first time a child is, spoken to over a socket, replaced when it has
gone, and ended when this process ends. The one process-wide supervisor of the sweep lives
here."""

import atexit
import contextlib
import errno
import json
import os
import select
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, Mapping, Optional, Sequence

from . import supervisor

# How long the supervisor told to end children is waited for before it is killed itself.
SUPERVISOR_SECONDS = supervisor.END_SECONDS + 1.0
# The supervisor's life: a fresh interpreter, isolated from the user's Python settings,
# that imports this package from where it is and serves the sweep whose pid it is given.
SUPERVISOR_CODE = ("import sys; sys.path.insert(0, sys.argv[1]); "
                   "from seeksweep.supervisor import serve; "
                   "serve(int(sys.argv[2]), int(sys.argv[3]))")


class Supervisor:
    """The supervisor from this side: its pid (its session and process group too), this end
    of the channel, the environment it started with (a request says only what a child's
    differs by), and the process that started it (a fork of this process has none)."""

    def __init__(self) -> None:
        here, there = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        package = str(Path(__file__).resolve().parent.parent)
        self.base = dict(os.environ)
        self.owner = os.getpid()
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-I", "-S", "-c", SUPERVISOR_CODE, package, str(self.owner),
                 str(there.fileno())], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, env=self.base, pass_fds=[there.fileno()],
                start_new_session=True, restore_signals=True)
        except BaseException:
            here.close()
            raise
        finally:
            there.close()
        self.pid = self.process.pid
        self.sock = here

    @property
    def alive(self) -> bool:
        """Whether it is there to serve, reaping it once it has ended."""
        return self.process.poll() is None

    def said_end(self) -> str:
        """How it ended, in words."""
        status = self.process.poll()
        if status is None:
            return "stopped answering"
        if status < 0:
            return f"was killed by signal {-status}"
        return f"ended with status {status}"

    def send(self, message: Mapping[str, Any], fds: Sequence[int] = ()) -> None:
        """One request; OSError when the supervisor is gone."""
        data = json.dumps(message).encode()
        if len(data) > supervisor.MAX_PACKET:
            raise OSError(errno.E2BIG, "its command line and environment are too long")
        socket.send_fds(self.sock, [data], list(fds))

    def receive(self, timeout: Optional[float]) -> Optional[Dict[str, Any]]:
        """The next report, None when none came within timeout seconds; raises EOFError when
        the supervisor has gone."""
        if timeout is not None and not select.select([self.sock], [], [], max(0.0, timeout))[0]:
            return None
        try:
            data = self.sock.recv(supervisor.MAX_PACKET)
        except OSError:
            data = b""
        if not data:
            raise EOFError
        message: Dict[str, Any] = json.loads(data)
        return message

    def kill(self) -> None:
        """Kills it and its process group (a child it started there goes too), and reaps
        it."""
        with contextlib.suppress(OSError):
            os.killpg(self.pid, signal.SIGKILL)
        with contextlib.suppress(OSError):
            self.process.kill()
        self.process.wait()
        self.close()

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.sock.close()

    def environment_change(self, env: Optional[Mapping[str, str]]) -> Dict[str, Any]:
        """What a child's environment (None: this process's) differs by from the
        supervisor's."""
        env = os.environ if env is None else env
        return {"set": {k: v for k, v in env.items() if self.base.get(k) != v},
                "unset": [k for k in self.base if k not in env]}


_SUPERVISOR: Optional[Supervisor] = None


def current() -> Supervisor:
    """The sweep's supervisor, started when there is none yet, when the last one has gone,
    or when this process is a fork of the one that started it."""
    global _SUPERVISOR
    if (_SUPERVISOR is not None and _SUPERVISOR.owner == os.getpid()
            and _SUPERVISOR.alive):
        return _SUPERVISOR
    if _SUPERVISOR is not None and _SUPERVISOR.owner == os.getpid():
        _SUPERVISOR.close()
    _SUPERVISOR = Supervisor()
    return _SUPERVISOR


@atexit.register
def close_supervisor() -> None:
    """Ends the supervisor at this process's end: the channel closed, it ends whatever is
    left below it and exits; waited for, killed should it not end in time."""
    global _SUPERVISOR
    sup, _SUPERVISOR = _SUPERVISOR, None
    if sup is None or sup.owner != os.getpid():
        return
    sup.close()
    deadline = time.monotonic() + SUPERVISOR_SECONDS
    pause = 0.001
    while sup.alive:
        if time.monotonic() > deadline:
            sup.kill()
            return
        time.sleep(pause)
        pause = min(0.05, 2 * pause)


