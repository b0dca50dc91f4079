"""How the commands declare their settings, each a dataclass whose fields are their options:
a field declares its flag, its type, its help and (for a sweep) how a resume treats it, and
the command-line parser, run.json and --resume all follow from that one line. Each command's
own dataclass is in its module (commands/); here are the argument types, the declaration of
an option, the parser, and SharedSettings.

SharedSettings holds what every sweep of seekbench is run with (sizes, modes, rounds, layout,
sentinel, CPU, time limit, output); the sweep's settings add the one binary it runs, and
ab's its two.
"""

import argparse
import dataclasses
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple, Type, TypeVar

from . import stats
from .value_bounds import MAX_TBL_SIZE, MODES

# How a resume treats a setting that differs from the earlier sweep's: RESUME_SAME refuses
# (the figures depend on it), RESUME_PLAN makes a new plan (the earlier runs are all kept),
# RESUME_FREE takes the new value.
RESUME_SAME, RESUME_PLAN, RESUME_FREE = "same", "plan", "free"


# ----------------------------------------------------------------------------------------
# Argument types


def parse_sizes(text: str) -> List[int]:
    """'4..22' is 2^4 .. 2^22 (the exponents); '100,1000' is a list of table sizes (4 is a
    table of 4 records); both forms may be mixed."""
    sizes: Set[int] = set()
    for item in text.split(","):
        item = item.strip()
        m = re.fullmatch(r"([0-9]+)\.\.([0-9]+)", item)
        if m:
            lo, hi = int(m.group(1)), int(m.group(2))
            if lo > hi or hi > 30:
                raise argparse.ArgumentTypeError(
                    f"bad range {item!r}: want LO..HI with LO <= HI <= 30 (powers of two)")
            sizes.update(1 << e for e in range(lo, hi + 1))
        elif re.fullmatch(r"[0-9]{1,10}", item):
            size = int(item)
            if not 1 <= size <= MAX_TBL_SIZE:
                raise argparse.ArgumentTypeError(
                    f"bad size {item}: table sizes run from 1 to {MAX_TBL_SIZE}")
            sizes.add(size)
        else:
            raise argparse.ArgumentTypeError(
                f"bad size {item[:40]!r}: want a range of powers of two such as 4..22, "
                "or table sizes such as 100,1000")
    return sorted(sizes)


def parse_modes(text: str) -> List[str]:
    modes: List[str] = []
    for item in text.split(","):
        item = item.strip()
        if item not in MODES:
            raise argparse.ArgumentTypeError(f"bad mode {item[:40]!r}: want cyclic, random "
                                             "or both")
        if item not in modes:
            modes.append(item)
    return modes


def nonnegative(text: str) -> int:
    if not re.fullmatch(r"[0-9]{1,12}", text):
        raise argparse.ArgumentTypeError(f"want a number of 0 or more, not {text[:40]!r}")
    return int(text)


def positive_count(text: str) -> int:
    value = nonnegative(text)
    if value < 1:
        raise argparse.ArgumentTypeError("want a number of 1 or more")
    return value


def number_between(low: float, high: float, what: str,
                   example: str) -> Callable[[str], float]:
    """An argument type: a number strictly between low and high, such as example."""
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"want {what} such as {example}, "
                                             f"not {text[:40]!r}") from None
        if not low < value < high:
            raise argparse.ArgumentTypeError(f"want {what} between {low:g} and {high:g} "
                                             f"(such as {example})")
        return value
    return parse


ratio_value = number_between(1, 100, "a ratio", "1.25")
alpha_value = number_between(0, 1, "a p-value", "0.05")
seconds_value = number_between(0, 1e7, "a number of seconds", "600")


def runs_pair(text: str) -> Tuple[int, int]:
    m = re.fullmatch(r"([0-9]{1,8}),([0-9]{1,8})", text)
    if not m or not 1 <= int(m.group(1)) < int(m.group(2)) <= 1048576:
        raise argparse.ArgumentTypeError(f"want two values of -r such as 1,2 (the first "
                                         f"smaller), not {text[:40]!r}")
    return int(m.group(1)), int(m.group(2))


def seed_value(text: str) -> int:
    value = nonnegative(text)
    if value >= 1 << 32:
        raise argparse.ArgumentTypeError("the seed is a 32-bit number (0 to 4294967295)")
    return value


def cpu_value(text: str) -> int:
    value = nonnegative(text)
    if value >= 1 << 16:
        raise argparse.ArgumentTypeError("want the number of a CPU")
    return value


# ----------------------------------------------------------------------------------------
# Options declared on the fields of a settings dataclass


@dataclass(frozen=True)
class Option:
    flags: Tuple[str, ...]
    help: str
    type: Optional[Callable[[str], Any]] = None
    metavar: Optional[str] = None
    action: Optional[str] = None
    nargs: Optional[str] = None
    resume: str = RESUME_FREE


def option(*flags: str, default: Any, help: str, type: Optional[Callable[[str], Any]] = None,
           metavar: Optional[str] = None, action: Optional[str] = None,
           nargs: Optional[str] = None, resume: str = RESUME_FREE) -> Any:
    """A field of a settings dataclass that is also an option of its command."""
    return field(default=default, metadata={"option": Option(flags, help, type, metavar,
                                                             action, nargs, resume)})


def option_of(f: "dataclasses.Field[Any]") -> Option:
    opt = f.metadata["option"]
    assert isinstance(opt, Option)
    return opt


class Parser(argparse.ArgumentParser):
    """argparse's parser, but a usage or help text that cannot be written is an error (argparse
    drops it silently)."""

    def _print_message(self, message: str, file: Any = None) -> None:
        if message:
            (file or sys.stderr).write(message)


def add_options(parser: argparse.ArgumentParser, cls: type) -> None:
    """One option of parser for every field of the settings dataclass cls."""
    for f in dataclasses.fields(cls):
        opt = option_of(f)
        kwargs: Dict[str, Any] = {"help": opt.help}
        if opt.action:
            kwargs["action"] = opt.action
        else:
            kwargs.update(type=opt.type, metavar=opt.metavar)
            if opt.nargs:
                kwargs["nargs"] = opt.nargs
        if opt.flags[0].startswith("-"):
            kwargs.update(dest=f.name, default=f.default)
            parser.add_argument(*opt.flags, **kwargs)
        else:
            parser.add_argument(f.name, **kwargs)


S = TypeVar("S")


def parse(cls: Type[S], argv: Sequence[str], prog: str, description: str,
          epilog: Optional[str] = None) -> S:
    """The settings of cls from a command line (argparse exits on --help and on a bad one)."""
    parser = Parser(prog=prog, description=description, epilog=epilog)
    add_options(parser, cls)
    namespace = parser.parse_args(list(argv))
    values = {}
    for f in dataclasses.fields(cls):  # type: ignore[arg-type]
        value = getattr(namespace, f.name)
        values[f.name] = tuple(value) if isinstance(value, list) else value
    return cls(**values)


def as_json(value: Any) -> Any:
    if isinstance(value, Path):
        return str(value)
    if isinstance(value, tuple):
        return [as_json(v) for v in value]
    return value


def record_of(settings: Any) -> Dict[str, Any]:
    """Every field of a settings dataclass, as run.json holds it."""
    return {f.name: as_json(getattr(settings, f.name)) for f in dataclasses.fields(settings)}


# ----------------------------------------------------------------------------------------
# The sweep


DEFAULT_SIZES = "4..18"
# Five repetitions: the median then stands when two of them fall into the slow state, and
# five against five is the smallest even design in which the Mann-Whitney U test can call a
# difference at p < 0.05 (three against three cannot go below p = 0.1).
DEFAULT_REPEAT = 5
UNSTABLE_RATIO = stats.UNSTABLE_RATIO


@dataclass(frozen=True)
class SharedSettings:
    """What every sweep of seekbench is run with, whatever binary it runs: what it
    measures, how, and where its files go. A command that runs two binaries side by side
    takes these fields and adds its binaries, as the sweep's settings add its one."""

    sizes: Tuple[int, ...] = option(
        "--sizes", default=tuple(parse_sizes(DEFAULT_SIZES)), type=parse_sizes,
        metavar="SIZES", resume=RESUME_PLAN,
        help="table sizes: LO..HI for the powers of two 2^LO .. 2^HI (4..6 is 16, 32 and 64 "
        "records), or a comma list of sizes (4 is a table of 4 records); both may be mixed "
        f"(default {DEFAULT_SIZES})")
    modes: Tuple[str, ...] = option(
        "--modes", default=MODES, type=parse_modes, metavar="MODES", resume=RESUME_PLAN,
        help="lookup maps: cyclic, random or cyclic,random (default both)")
    seed: int = option("--seed", default=0, type=seed_value, resume=RESUME_SAME,
                       help="seed of the random lookup maps (default 0)")
    slow_limit: int = option(
        "--slow-limit", default=8192, type=nonnegative, metavar="N", resume=RESUME_SAME,
        help="largest table size at which LinearSearch and StdFindSearch run; above it "
        "seekbench runs with NOSLOW (default 8192)")
    repeat: int = option(
        "--repeat", default=DEFAULT_REPEAT, type=positive_count, metavar="N",
        resume=RESUME_PLAN,
        help="measure every cell in N seekbench processes, the rounds interleaved over the "
        f"sweep, and draw its median (default {DEFAULT_REPEAT})")
    settle: int = option(
        "--settle", default=0, type=nonnegative, metavar="N", resume=RESUME_PLAN,
        help="then run the sizes with unstable or disturbed cells again, one round at a "
        "time, up to N more rounds (default 0)")
    max_repeat: int = option(
        "--max-repeat", default=0, type=nonnegative, metavar="N", resume=RESUME_PLAN,
        help="the most rounds any cell gets: the sweep tops up the sizes whose cells have "
        "fewer clean runs than a comparison needs (4) until they have them, up to N rounds in "
        "all (default: --repeat + 3)")
    max_minutes: float = option(
        "--max-minutes", default=0.0, type=number_between(0, 1e6, "minutes", "60"),
        metavar="M", help="start no more rounds of topping up once M minutes have passed since "
        "the sweep started; the planned rounds all run (default: no limit; 'ab' has a budget "
        "of its own, --minutes)")
    unstable_ratio: float = option(
        "--unstable-ratio", default=UNSTABLE_RATIO, type=ratio_value, metavar="R",
        help="a cell is unstable when more than half of its repetitions do not agree within "
        f"this ratio (default {UNSTABLE_RATIO})")
    use_sentinel: bool = option(
        "--no-sentinel", default=True, action="store_false", resume=RESUME_SAME,
        help="run no sentinel beside the repetitions (a run's own figures and the kernel's "
        "account of it then mark it disturbed)")
    use_kernel_marks: bool = option(
        "--no-kernel-marks", default=True, action="store_false",
        help="mark no run disturbed by what the kernel counted of it (its share of the CPU, "
        "its switches, steal time), only by its own figures and the sentinel: for a "
        "container or a CI machine where every run is switched out often; the counts are "
        "still recorded")
    aslr_off: bool = option(
        "--aslr-off", default=False, action="store_true", resume=RESUME_SAME,
        help="run seekbench with address-space randomisation off (setarch -R)")
    vary_layout: bool = option(
        "--vary-layout", default=False, action="store_true", resume=RESUME_SAME,
        help="move the stack between rounds by an environment variable of a different "
        "length (0 .. 4096 bytes)")
    taskset_cpu: Optional[int] = option(
        "--taskset", default=None, type=cpu_value, metavar="CPU", resume=RESUME_SAME,
        help="pin seekbench to this CPU with taskset (warns and runs unpinned when taskset "
        "is missing)")
    run_timeout: float = option(
        "--run-timeout", default=0.0, type=seconds_value, metavar="SECONDS",
        help="end a run of seekbench that takes longer than this, and the sweep with it "
        "(default: twenty times what the run's work is guessed to take, and at least five "
        "minutes)")
    out: Path = option("--out", default=Path("out/sweep"), type=Path, metavar="DIR",
                       help="directory for results.csv, run.json and the charts "
                       "(default out/sweep)")
    resume: bool = option(
        "--resume", default=False, action="store_true",
        help="go on with the sweep recorded in DIR/run.json: keep every run it holds (also "
        "those outside this sweep's sizes, modes or rounds), and make the others")
    charts: bool = option(
        "--no-charts", default=True, action="store_false",
        help="draw no charts: results.csv, run.json and report.html only (draw them later "
        "with 'plot DIR')")


def resume_conflict(before: Dict[str, Any], now: Dict[str, Any]) -> Optional[str]:
    """Why a sweep recorded with the settings before cannot be resumed with now (both as
    run.json holds them), or None: a setting the figures depend on differs. A record of an
    older tool that lacks use_sentinel says it by its sentinel."""
    before = dict(before)
    if "use_sentinel" not in before and "sentinel" in before:
        before["use_sentinel"] = before["sentinel"] is not None
    for f in dataclasses.fields(SharedSettings):
        if option_of(f).resume != RESUME_SAME:
            continue
        if f.name not in before:
            return f"its run.json does not record its {f.name}"
        if before[f.name] != now[f.name] or type(before[f.name]) is not type(now[f.name]):
            return f"its {f.name} was {before[f.name]!r}, this one's is {now[f.name]!r}"
    # What the runs were made with beyond the options: the sentinel's command and bounds,
    # the prefix that set the layout.
    for key in ("sentinel", "layout_prefix"):
        if key in before and before[key] != now.get(key):
            return f"its {key} was {before[key]!r}, this one's is {now.get(key)!r}"
    return None
