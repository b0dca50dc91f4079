"""Where and how seekbench runs: the prefixes of its command line that pin it to a CPU
(taskset) and set its address layout (setarch -R), this process moved off the CPUs its runs
are pinned to, and the environment pad that moves the stack from one round to the next."""

import contextlib
import os
import shutil
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence, Tuple

from .messages import SweepError, warn
from .settings import SharedSettings

# The environment variable whose length moves the stack between repetitions.
PAD_VAR = "SEEKBENCH_SWEEP_PAD"
PAD_STEP = 16
PAD_SPAN = 4096


def pinning_prefix(cpu: Optional[int]) -> List[str]:
    """The command prefix that pins seekbench to cpu, or [] when taskset is missing."""
    if cpu is None:
        return []
    if shutil.which("taskset") is None:
        warn(f"taskset not found; seekbench runs unpinned instead of on CPU {cpu}")
        return []
    if hasattr(os, "sched_getaffinity") and cpu not in os.sched_getaffinity(0):
        raise SweepError(f"CPU {cpu} is not one this process may run on "
                         f"({sorted(os.sched_getaffinity(0))})")
    return ["taskset", "--cpu-list", str(cpu)]


def leave_cpus(cpus: Sequence[Optional[int]]) -> None:
    """Moves this process (and what it starts unpinned) off the CPUs its runs are pinned to,
    where other CPUs are left to it: its own wake-ups (reading a run's output, timing it)
    would otherwise take the measured run's CPU from it now and then."""
    pinned = {cpu for cpu in cpus if cpu is not None}
    if not pinned or not hasattr(os, "sched_setaffinity"):
        return
    rest = os.sched_getaffinity(0) - pinned
    if rest:
        with contextlib.suppress(OSError):
            os.sched_setaffinity(0, rest)
        return
    shown = ",".join(str(cpu) for cpu in sorted(pinned))
    warn(f"this process may run only on CPU {shown}, which the runs are pinned to: it shares "
         "their CPU (it sleeps while a run lasts, but starts and ends each one there); allow "
         f"it another CPU, as with taskset -c {shown},N, to keep it off theirs")


def layout_prefix(aslr_off: bool) -> List[str]:
    """The command prefix that runs seekbench with address randomisation off, or []."""
    if not aslr_off:
        return []
    setarch = shutil.which("setarch")
    if setarch is None:
        warn("setarch not found; seekbench runs with address randomisation as the system "
             "sets it")
        return []
    probe = [setarch, os.uname().machine, "-R", "true"]
    try:
        ok = os.spawnv(os.P_WAIT, setarch, probe) == 0
    except OSError:
        ok = False
    if not ok:
        warn("setarch -R does not work here; seekbench runs with address randomisation as "
             "the system sets it")
        return []
    return ["setarch", os.uname().machine, "-R"]


@dataclass(frozen=True)
class Prefix:
    """What stands before seekbench on every command line of a sweep: the pinning to a CPU
    and the layout, as far as this machine has the tools for them."""

    pin: Tuple[str, ...]
    layout: Tuple[str, ...]
    cpu: Optional[int] = None  # the CPU pinned to, when pinned

    @property
    def argv(self) -> List[str]:
        return list(self.pin + self.layout)


def command_prefix(settings: SharedSettings, cpu: Optional[int] = None) -> Prefix:
    """The prefix of the sweep's runs: pinned to cpu, or to the settings' CPU."""
    cpu = settings.taskset_cpu if cpu is None else cpu
    pin = tuple(pinning_prefix(cpu))
    return Prefix(pin, tuple(layout_prefix(settings.aslr_off)), cpu if pin else None)


def pad_length(round_no: int, rounds: int) -> int:
    """The environment pad of a round when the layout varies: spread evenly over 0 ..
    PAD_SPAN bytes in steps of PAD_STEP, a different length in every round."""
    slots = PAD_SPAN // PAD_STEP
    step = max(1, slots // max(1, rounds))
    return ((round_no - 1) * step % slots) * PAD_STEP


def environment(pad: Optional[int]) -> Dict[str, str]:
    env = dict(os.environ)
    env.pop(PAD_VAR, None)
    if pad is not None:
        env[PAD_VAR] = "x" * pad
    return env
