"""Where the tool runs from and where its seekbench is: the source tree (tools/sweep beside
CMakeLists.txt, the binary in build/), or an install (the package under libexec/seekbench, a
link bin/seekbench-sweep, the binary bin/seekbench beside it)."""

import os
import shutil
import sys
from pathlib import Path
from typing import List, Optional

from .messages import SweepError

PACKAGE = Path(__file__).resolve().parent
SOURCE_ROOT = PACKAGE.parent.parent
BUILD_HINT = "build it with 'cmake -S . -B build && cmake --build build'"


def in_source_tree() -> bool:
    return (SOURCE_ROOT / "CMakeLists.txt").is_file() and (SOURCE_ROOT / "tools" /
                                                            "seeksweep") == PACKAGE


def tool_name() -> str:
    """The name to show for the tool: tools/sweep in the source tree, else the name it was
    started by (seekbench-sweep when installed)."""
    if in_source_tree():
        return "tools/sweep"
    return os.path.basename(sys.argv[0]) or "seekbench-sweep"


def installed_binaries() -> List[Path]:
    """Where an installed tool looks for seekbench: beside the command that started it
    (bin/seekbench-sweep, a link into libexec), then in the bin/ beside the install's
    libexec/seekbench."""
    places = []
    if sys.argv and sys.argv[0]:
        places.append(Path(os.path.abspath(sys.argv[0])).parent / "seekbench")
    places.append(PACKAGE.parent.parent.parent / "bin" / "seekbench")
    return list(dict.fromkeys(places))


def default_binary_text() -> str:
    """The default of --bin, as the help says it."""
    if in_source_tree():
        return "build/seekbench in the source tree"
    return f"{installed_binaries()[0]}, else seekbench on PATH"


def find_binary(arg: Optional[Path]) -> Path:
    """The seekbench that --bin names (a binary, or a build directory holding one); without
    it, build/seekbench in the source tree, or for an installed tool the one beside it;
    else the one on PATH."""
    if arg is not None:
        path = arg / "seekbench" if arg.is_dir() else arg
        hint = ""
    elif in_source_tree():
        path = SOURCE_ROOT / "build" / "seekbench"
        if not path.exists() and shutil.which("seekbench"):
            path = Path(str(shutil.which("seekbench")))
        hint = f"; {BUILD_HINT}, or name one with --bin PATH"
    else:
        found = [p for p in installed_binaries() if p.exists()]
        on_path = shutil.which("seekbench")
        if found:
            path = found[0]
        elif on_path:
            path = Path(on_path)
        else:
            raise SweepError(f"no seekbench beside this tool ({installed_binaries()[0]}) nor "
                             "on PATH; install it with the tool (cmake --install), or name "
                             "it with --bin PATH")
        hint = ""
    path = path.resolve()
    if not path.exists():
        raise SweepError(f"no seekbench binary at {path}{hint}")
    if not path.is_file() or not os.access(path, os.X_OK):
        raise SweepError(f"{path} is not an executable file")
    return path
