"""What two sweeps ran under, beside their figures: the state of the machine while each ran (the
sentinel beside its runs, the time the hypervisor took from its CPU, the switches the kernel
made), the machine each ran on and the build of each binary. What 'compare' says under its
table, so that a cell called slower is not taken for the binary's doing when the whole machine
was slower, or another machine; and what 'ab' says of the runs of its two sides, in words of
its own (Sides: TWO_SWEEPS, TWO_MACHINES or ONE_AB).

The state is read from the runs each sweep counted (those not marked disturbed): the cells are
drawn from them. A sweep judges its runs only against its own best sentinel, so a sweep that
ran slow from end to end marks none of them disturbed, and only this comparison of the two
sweeps' sentinels can show it.

When is one side slower? The sentinel's scores spread by themselves, in fast and slow states,
so the two sides' scores are compared as two samples: the interval of the U test's shift (as
for a cell) says how far apart the two states lie given that spread and the number of runs. A
state counts as slower when that interval lies wholly beyond +-precision, the smallest change
the comparison calls: the difference is then beyond the sentinel's own spread, and large enough
to move a cell by more than a call needs. A difference that is real but smaller than that is
within what a call is allowed to carry.
"""

import dataclasses
import math
import statistics
from dataclasses import dataclass
from typing import Any, List, Mapping, Optional, Sequence, Tuple

from . import intervals
from .change import Change
from .machine import cpu_title
from .sentinel import SENTINEL_METHODS
from .value_bounds import CONTROL, is_count, is_figure
from .verdicts import Rule

# The fields that tell two CPUs apart, where both records have them: a different value in any
# of them is another machine (or another host of a virtual one).
IDENTITY = ("cpu_model", "cpu_vendor", "cpu_family", "cpu_model_number", "cpu_stepping",
            "cpu_implementer", "cpu_part", "cpu_variant", "cpu_revision")
# Two clocks read at the sweeps' starts that differ by more than this are worth a word: a
# virtual machine moved to another host, or frequency scaling set differently.
CLOCK_RATIO = 1.02
# The most sentinel scores of a side compared: their pairwise differences are a million.
MAX_SCORES = 1000
# The fields of the build that make one binary differ from another beyond its source.
BUILD_FIELDS = (("compiler", "compiler_version"), ("build type", "CMAKE_BUILD_TYPE"),
                ("flags", "compile_flags"))


@dataclass(frozen=True)
class Sides:
    """How the lines name the two sides and what to do about a slower state: two sweeps that
    'compare' sets side by side, or the runs of A and of B in one A/B sweep. both: the two
    sides together, a plural that "'" makes possessive; between: the two sides after
    "between"; own: one side's runs, "{}" standing for its letter; scores_in: where the
    sentinel scores of sides are, "{}" standing for their letters; again: what to do when one
    side ran in a slower state; interleave: what to add when the states differed by less than
    that (may be empty)."""

    both: str
    between: str
    own: str
    scores_in: str
    again: str
    interleave: str


TWO_SWEEPS = Sides(
    both="the two sweeps", between="the two sweeps", own="{}'s sweep",
    scores_in="the run.json of {}",
    again="sweep again at a quieter time, or interleave the two binaries' runs in one sweep "
    "with tools/sweep ab",
    interleave=" (interleave the two binaries' runs in one sweep with tools/sweep ab)")
# Two sweeps on two machines: a time of day cannot make them alike.
TWO_MACHINES = dataclasses.replace(
    TWO_SWEEPS, again="they ran on different machines: measure both binaries on one machine, "
    "their runs interleaved, with tools/sweep ab")
ONE_AB = Sides(
    both="the two sides", between="the two sides' runs", own="{}'s runs",
    scores_in="the runs of {}", again="run again at a quieter time", interleave="")


@dataclass(frozen=True)
class SideState:
    """What the runs one sweep counted say of the machine's state: the sentinel scores beside
    them, the share of their time the hypervisor took (None when the runs do not record it),
    and the involuntary and voluntary switches per second of run; and how many sentinel scores
    the runs it left out as disturbed have."""
    runs: int
    sentinel: Tuple[float, ...]
    steal_share: Optional[float] = None
    involuntary_per_second: Optional[float] = None
    voluntary_per_second: Optional[float] = None
    left_out_scores: int = 0


# The largest figure taken from a run: a score in ps, a time in seconds (a sweep's are far
# smaller; a record from elsewhere may hold anything).
LARGEST = 1e15


def positive_figure(value: Any) -> Optional[float]:
    """value as a number above 0, or None when it is not one."""
    return float(value) if is_figure(value, 0, LARGEST) and value > 0 else None


def object_in(record: Mapping[str, Any], key: str) -> Mapping[str, Any]:
    value = record.get(key)
    return value if isinstance(value, dict) else {}


def runs_with_time(record: Mapping[str, Any]) -> List[Mapping[str, Any]]:
    """The runs of a record that are objects with a time."""
    runs = record.get("runs")
    if not isinstance(runs, list):
        return []
    return [r for r in runs if isinstance(r, dict) and is_figure(r.get("seconds"), 0, LARGEST)]


def counted_runs(record: Mapping[str, Any]) -> List[Mapping[str, Any]]:
    """The runs of a record that its cells were drawn from: those not marked disturbed (all of
    them in a record that marks none), each an object with a time."""
    return [r for r in runs_with_time(record) if r.get("disturbed") is not True]


def sentinel_scores(runs: Sequence[Mapping[str, Any]]) -> List[float]:
    """The sentinel scores beside the runs. The sentinel after a run is the one before the
    next: each is taken once, from the run it follows (the first run of a sweep has none
    before it)."""
    scores = []
    for r in runs:
        after = r.get("sentinel_after")
        score = positive_figure(after if after is not None else r.get("sentinel_before"))
        if score is not None:
            scores.append(score)
    return scores


def per_second(runs: Sequence[Mapping[str, Any]], key: str) -> Optional[float]:
    """The sum of a count over the runs divided by their time; None unless every run has it."""
    if not runs or not all(is_count(r.get(key), 0, int(LARGEST)) for r in runs):
        return None
    seconds = sum(r["seconds"] for r in runs)
    return sum(r[key] for r in runs) / seconds if seconds > 0 else None


def side_state(record: Mapping[str, Any]) -> SideState:
    runs = counted_runs(record)
    scores = sentinel_scores(runs)
    if len(scores) > MAX_SCORES:  # every k-th, so that the pairwise differences stay few
        scores = scores[::math.ceil(len(scores) / MAX_SCORES)]
    steal = None
    if runs and all(is_figure(r.get("steal_seconds"), 0, LARGEST) for r in runs):
        seconds = sum(r["seconds"] for r in runs)
        if seconds > 0:
            steal = min(1.0, sum(r["steal_seconds"] for r in runs) / seconds)
    left_out = [r for r in runs_with_time(record) if r.get("disturbed") is True]
    return SideState(len(runs), tuple(scores), steal, per_second(runs, "involuntary_switches"),
                     per_second(runs, "voluntary_switches"), len(sentinel_scores(left_out)))


def sentinel_lines(a: SideState, b: SideState, rule: Rule, same_binary: bool,
                   sides: Sides = TWO_SWEEPS) -> List[str]:
    """The sentinel of both sides and, when one ran in a slower state, what that means."""
    if not a.sentinel or not b.sentinel:
        return [no_scores_line(a, b, sides)]
    change = intervals.shift_change(a.sentinel, b.sentinel, rule.confidence)
    return [_sentinel_levels(a, b, change, rule)] + _state_meaning(change, rule, same_binary,
                                                                   sides)


def no_scores_line(a: SideState, b: SideState, sides: Sides) -> str:
    """Why the sides' states cannot be compared: a side without sentinel scores among the runs
    counted has none at all, or had them only beside the runs it left out as disturbed."""
    missing = [(name, s) for name, s in (("A", a), ("B", b)) if not s.sentinel]
    none = " and ".join(name for name, s in missing if not s.left_out_scores)
    left_out = " and ".join(name for name, s in missing if s.left_out_scores)
    why = []
    if none:
        why.append(f"no sentinel scores in {sides.scores_in.format(none)}")
    if left_out:
        why.append(f"every run of {left_out} with a sentinel score was left out as disturbed")
    return f"state: {'; '.join(why)}: the machine's state of {sides.both} cannot be compared"


def _sentinel_levels(a: SideState, b: SideState, change: Change, rule: Rule) -> str:
    """The line of both sides' sentinel levels and their ratio."""
    fast = min(b.sentinel) / min(a.sentinel)
    interval = (f"; {rule.confidence * 100:g}% interval of the shift {change.low:.3f} .. "
                f"{change.high:.3f}" if change.low is not None and change.high is not None
                else "")
    return (f"state: the sentinel beside the runs counted: A median "
            f"{statistics.median(a.sentinel):.0f} ps, fastest {min(a.sentinel):.0f} "
            f"({len(a.sentinel)} runs); B median {statistics.median(b.sentinel):.0f} ps, "
            f"fastest {min(b.sentinel):.0f} ({len(b.sentinel)} runs): B/A "
            f"{change.ratio:.3f} (medians{interval}), {fast:.3f} (fastest)")


def _state_meaning(change: Change, rule: Rule, same_binary: bool,
                   sides: Sides) -> List[str]:
    """What the sentinels' shift says of the two sides' states: one clearly slower, one
    slower within the precision, both in one state, or that it cannot be told."""
    if change.low is None or change.high is None:
        return [f"state: too few sentinel runs for an interval ({rule.confidence * 100:g}% "
                "needs more a side): whether one side ran slower cannot be told"]
    bound = 1 + rule.precision
    slower, other = ("B", "A") if change.low > 1 else ("A", "B")
    factor = change.ratio if slower == "B" else 1 / change.ratio
    direction = "slower" if slower == "B" else "faster"
    if change.low > bound or change.high < 1 / bound:
        lines = [
            f"state: {slower}'s sentinel runs read {factor:.2f}x {other}'s (medians): "
            f"{sides.own.format(slower)} ran while the machine was slower; its cells read "
            f"slower by about that much, and B's cells called {direction} by less than about "
            f"{factor:.2f}x may be the machine's doing, not the binary's ({sides.again})"]
        if not same_binary:
            lines.append(
                "state: the sentinel runs each sweep's own binary: a change to "
                f"{', '.join(SENTINEL_METHODS)} moves it too, and then this difference is "
                "partly the binaries'")
        return lines
    if change.low > 1 or change.high < 1:
        return [
            f"state: {slower}'s sentinel runs read {factor:.3f}x {other}'s (medians), beyond "
            "the sentinel's own spread (its interval leaves out 1) though not clearly beyond "
            f"+-{rule.precision:.1%}: the machine's state differed between {sides.between}, "
            "and it moves some methods' figures by more than the sentinel's, so calls that B "
            f"is {direction} are in doubt{sides.interleave}"]
    if change.low >= 1 / bound and change.high <= bound:
        return [f"state: {sides.both}' sentinels agree within +-{rule.precision:.1%}: "
                "as far as the sentinel sees, both ran in one state"]
    return [f"state: whether {sides.both}' states differ by more than "
            f"+-{rule.precision:.1%} the sentinel cannot tell (its interval "
            "reaches past that without lying wholly beyond it)"]


def kernel_lines(a: SideState, b: SideState, rule: Rule) -> List[str]:
    """What the kernel counted of the runs: the time the hypervisor took from their CPU, and
    the switches, when both sides record them."""
    lines = []
    if a.steal_share is not None and b.steal_share is not None:
        line = (f"state: the hypervisor took {a.steal_share:.1%} of the time of A's runs, "
                f"{b.steal_share:.1%} of B's")
        # A run that lost a share s of its CPU took up to 1 / (1 - s) as long.
        slow_a, slow_b = 1 / (1 - min(a.steal_share, 0.99)), 1 / (1 - min(b.steal_share, 0.99))
        if max(slow_a, slow_b) / min(slow_a, slow_b) > 1 + rule.precision:
            slower = "B" if slow_b > slow_a else "A"
            line += (f": {slower}'s runs may read up to "
                     f"{max(slow_a, slow_b) / min(slow_a, slow_b):.2f}x slower for it")
        lines.append(line)
    switches = [(what, getattr(a, key), getattr(b, key))
                for what, key in (("involuntary", "involuntary_per_second"),
                                  ("voluntary", "voluntary_per_second"))]
    known = [f"{what} {x:.1f}/s in A's runs, {y:.1f}/s in B's" for what, x, y in switches
             if x is not None and y is not None]
    if known:
        lines.append("state: context switches: " + "; ".join(known))
    return lines


def said(value: Any, limit: int = 120) -> str:
    """A value of a record as a line of the output shows it."""
    if value is None:
        return "unknown"
    text = CONTROL.sub(" ", str(value))
    return text if len(text) <= limit else text[:limit] + "..."


def named(machine: Mapping[str, Any]) -> bool:
    """The machine's record names its CPU beyond the model name (x86's family, aarch64's
    implementer), as records before these fields did not."""
    return machine.get("cpu_family") is not None or machine.get("cpu_implementer") is not None


def identity_differs(a: Mapping[str, Any], b: Mapping[str, Any]) -> List[str]:
    """The fields of IDENTITY in which two records' machines differ: other machines."""
    return [key for key in IDENTITY if a.get(key) is not None and b.get(key) is not None
            and a.get(key) != b.get(key)]


def machine_lines(a: Mapping[str, Any], b: Mapping[str, Any]) -> List[str]:
    """Whether the two sweeps ran on one kind of machine, from their records' machines."""
    differ = identity_differs(a, b)
    lines = []
    if differ:
        lines.append(f"machine: A and B ran on different machines: A on {said(cpu_title(a))}, "
                     f"B on {said(cpu_title(b))} ({', '.join(differ)} differ): their figures "
                     "differ by the machines as well as by the binaries")
    elif not (named(a) and named(b)):
        unnamed = [side for side, m in (("A", a), ("B", b)) if not named(m)]
        lines.append(f"machine: the run.json of {' and '.join(unnamed)} names no CPU family "
                     "and model (an older sweep): whether both ran on one kind of CPU cannot "
                     f"be told beyond the model name ({said(a.get('cpu_model'))}, "
                     f"{said(b.get('cpu_model'))})")
    if a.get("microcode") and b.get("microcode") and a["microcode"] != b["microcode"]:
        lines.append(f"machine: the microcode differs: A {said(a['microcode'])}, "
                     f"B {said(b['microcode'])}")
    ma, mb = positive_figure(a.get("cpu_mhz")), positive_figure(b.get("cpu_mhz"))
    if ma is not None and mb is not None and max(ma, mb) / min(ma, mb) > CLOCK_RATIO:
        lines.append(f"machine: the clocks read at the sweeps' starts differ: A {ma:.0f} MHz, "
                     f"B {mb:.0f} MHz")
    return lines


def build_lines(a: Mapping[str, Any], b: Mapping[str, Any]) -> List[str]:
    """Whether the two binaries are one, and else how their builds differ."""
    if same_binary(a, b):
        return []
    build_a, build_b = object_in(a, "build"), object_in(b, "build")
    differ = [f"{what} {said(build_a.get(key))} against {said(build_b.get(key))}"
              for what, key in BUILD_FIELDS
              if build_a.get(key) is not None and build_b.get(key) is not None
              and build_a.get(key) != build_b.get(key)]
    if not differ:
        return []
    return [f"build: the binaries were built differently: {'; '.join(differ)}"]


def same_binary(a: Mapping[str, Any], b: Mapping[str, Any]) -> bool:
    shas = [object_in(r, "seekbench").get("sha256") for r in (a, b)]
    return isinstance(shas[0], str) and shas[0] == shas[1]


def notes(a: Mapping[str, Any], b: Mapping[str, Any], rule: Rule) -> List[str]:
    """Every line on the two sweeps' state, machines and builds, from their records. Two
    sweeps on different machines are said to be first, and a slower state is not put down
    to the time they ran at."""
    state_a, state_b = side_state(a), side_state(b)
    machines: List[str] = []
    other = False
    if isinstance(a.get("machine"), dict) and isinstance(b.get("machine"), dict):
        machines = machine_lines(a["machine"], b["machine"])
        other = bool(identity_differs(a["machine"], b["machine"]))
    lines = list(machines) if other else []
    lines += sentinel_lines(state_a, state_b, rule, same_binary(a, b),
                            TWO_MACHINES if other else TWO_SWEEPS)
    lines += kernel_lines(state_a, state_b, rule)
    if not other:
        lines += machines
    lines += build_lines(a, b)
    return lines

