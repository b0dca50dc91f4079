"""What a value of a sweep may be, wherever it comes from: the catalogue and the rows that
seekbench prints, results.csv and run.json as the sweep writes them and as its readers take
them back. One set of bounds for all of them, so that the sweep never writes what its own
readers refuse, and the readers never hand on what the sweep could not have written."""

import math
import re
from typing import Optional

MODES = ("cyclic", "random")
# The bounds of the numbers seekbench takes and prints: -t up to 2^30, -m 32-bit, ps 64-bit.
MAX_TBL_SIZE = 1 << 30
MAX_MAP_SIZE = (1 << 32) - 1
MAX_PS = (1 << 64) - 1
MAX_REPS = 1 << 16
# A method's label as the catalogue reports it, and any other text of run.json that the
# charts or a resume read (the CPU model, the kernel, a cache's type): printable, and short.
MAX_METHOD_CHARS = 100
MAX_TEXT_CHARS = 200
# The numbers of the CPU in run.json's machine (family, model, stepping; aarch64's implementer
# and part), and its clock in MHz.
MAX_CPU_NUMBER = (1 << 32) - 1
MAX_CPU_MHZ = 1e6
# A command line of run.json: a path and a dozen options.
MAX_COMMAND_CHARS = 8192
# The most the sweep reads of a file (results.csv) and of a child's output on each of its
# streams. A sweep's own files are far smaller: seekbench's row is a few hundred bytes.
MAX_FILE_BYTES = 16 << 20
# The most it reads of a run.json. run.json holds a run a line, some 600 bytes with its command: a
# sweep's rounds stay far below this, and an A/B sweep, whose visits could go on for as long
# as it is given, starts no visit that would take its record past RECORD_ROOM of it, so
# that what it writes its --resume reads back.
MAX_RECORD_BYTES = 64 << 20
RECORD_ROOM = 0.9
MAX_CHILD_OUTPUT = 4 << 20

CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]")
NUMBER = re.compile(r"[0-9]{1,20}")


def shown(value: object, limit: int = 60) -> str:
    """A value as a message shows it: quoted, escaped, and cut short."""
    text = repr(value) if not isinstance(value, str) or len(value) <= 4 * limit \
        else repr(value[:4 * limit])
    return text if len(text) <= limit else text[:limit] + "..."


def number_in(text: object, low: int, high: int) -> Optional[int]:
    """text (a string of digits) as an integer from low to high, or None."""
    if not isinstance(text, str) or not NUMBER.fullmatch(text):
        return None
    value = int(text)
    return value if low <= value <= high else None


def is_count(value: object, low: int = 0, high: Optional[int] = None) -> bool:
    """value is an integer (not a bool) from low to high."""
    return (isinstance(value, int) and not isinstance(value, bool) and value >= low
            and (high is None or value <= high))


def is_figure(value: object, low: float = 0.0, high: float = math.inf) -> bool:
    """value is a finite number (int or float, not a bool) from low to high. An integer is
    compared as it is: one too large for a float (JSON's digits may be any number of them)
    is merely out of bounds."""
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        return False
    if isinstance(value, float) and not math.isfinite(value):
        return False
    return low <= value <= high


def text_fault(value: object, limit: int = MAX_TEXT_CHARS) -> Optional[str]:
    """What keeps value from being a text of a sweep (a string of printable characters, at
    most limit of them), or None."""
    if not isinstance(value, str):
        return f"is {shown(value)}, not a text"
    if len(value) > limit:
        return f"is {len(value)} characters long, more than the {limit} allowed"
    if CONTROL.search(value):
        return f"is {shown(value)}, which holds a control character"
    return None


def label_fault(label: object) -> Optional[str]:
    """What keeps label from being a method's label, or None."""
    if label == "":
        return "is empty"
    return text_fault(label, MAX_METHOD_CHARS)


def cell_fault(text: str) -> Optional[str]:
    """What keeps text, a cell of seekbench's row, from being a figure in picoseconds."""
    if number_in(text, 0, MAX_PS) is None:
        return (f"cell {shown(text, 40)} is not a whole number of picoseconds from 0 to "
                f"{MAX_PS}")
    return None
