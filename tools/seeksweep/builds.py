"""The seekbench a side of an A/B sweep names: a binary, a build directory holding one, a
source tree built as it stands (uncommitted changes and all), or a git revision checked out
and built.

A revision is checked out into a git worktree of the sweep's own under OUT/.cache (never into
the user's checkout), and a source tree is built out of its tree into a build directory
there, so that nothing of the user's is written. Both are configured in Release with the
compiler and flags of the other side's build directory, where that side names one, else with
CMake's and the project's defaults, and only seekbench is built. A revision's build is kept
with what it was made from (built.json) and taken again by a later sweep made for the same
commit, compiler and flags; a source tree's build directory is kept, and make rebuilds only
what changed in it.

A revision is text from outside: it never reaches a shell, every command gets its arguments
as a list, and git's --end-of-options keeps it from being read as an option.
"""

import hashlib
import itertools
import json
import os
import re
import shutil
import subprocess
import textwrap
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

from .children import run_child, run_streamed
from .files import read_text
from .machine import find_cmake_cache, sha256_of
from .messages import SweepError, escaped, say, warn
from .source_or_install import SOURCE_ROOT

CACHE_DIR = ".cache"
BINARY, TREE, REVISION = "binary", "tree", "revision"
# What a build made here takes from the other side's CMake cache: its compiler and the flags
# of a Release build (a build of another type is built as Release all the same, with its own
# CMAKE_CXX_FLAGS), and the one switch of the project's that changes the measured code.
COPIED_ENTRIES = ("CMAKE_CXX_COMPILER", "CMAKE_CXX_FLAGS", "CMAKE_CXX_FLAGS_RELEASE",
                  "CMAKE_EXE_LINKER_FLAGS", "SEEKBENCH_SSE2")
# The arguments of every build made here: Release, seekbench alone.
FIXED_ARGS = ("-DCMAKE_BUILD_TYPE=Release", "-DSEEKBENCH_TESTS=OFF", "-DSEEKBENCH_BENCH=OFF")
PROGRESS = re.compile(r"^\[\s*([0-9]+)%\]\s*(.*)$")
GIT_SECONDS = 120.0


@dataclass(frozen=True)
class Origin:
    """What a side's --a or --b named. kind BINARY: path is the binary; TREE: path is the
    source tree; REVISION: path is the repository and commit the revision's commit."""

    given: str
    kind: str
    path: Path
    commit: Optional[str] = None
    dirty: Optional[bool] = None

    def shown(self) -> str:
        if self.kind == BINARY:
            return str(self.path)
        commit = (self.commit or "")[:12] or "no commit"
        if self.kind == TREE:
            return (f"the tree {self.path} at {commit}"
                    + (" with uncommitted changes" if self.dirty else ""))
        return f"{self.given} at {commit}"


def _git(repository: Path, *args: str) -> Tuple[int, str, str]:
    try:
        return run_child(["git", "-C", str(repository), *args], timeout=GIT_SECONDS)
    except FileNotFoundError:
        raise SweepError("git not found: a revision needs git (apt-get install git)") from None
    except subprocess.TimeoutExpired:
        raise SweepError(f"git {args[0]} in {repository} took more than {GIT_SECONDS:g} "
                         "seconds") from None
    except OSError as e:
        raise SweepError(f"cannot run git: {e.strerror or e}") from None


def repository_here() -> Optional[Path]:
    """The top of the git checkout the sweep is started in, else of the tool's own source
    tree; None when neither is one."""
    for place in (Path.cwd(), SOURCE_ROOT):
        if shutil.which("git") is None:
            return None
        status, out, _ = _git(place, "rev-parse", "--show-toplevel")
        if status == 0 and out.strip():
            return Path(out.strip())
    return None


def commit_of(repository: Path, revision: str) -> Optional[str]:
    """The commit revision names in repository, or None. The text goes to git as one
    argument after --end-of-options, so that no spelling is taken as an option, and ^{commit}
    takes only what names a commit."""
    if not revision or "\0" in revision:
        return None
    status, out, _ = _git(repository, "rev-parse", "--verify", "--quiet", "--end-of-options",
                          f"{revision}^{{commit}}")
    commit = out.strip()
    return commit if status == 0 and re.fullmatch(r"[0-9a-f]{40,64}", commit) else None


def tree_state(tree: Path) -> Tuple[Optional[str], Optional[bool]]:
    """The commit a source tree has checked out and whether it has changes, where it is a git
    checkout. --no-optional-locks: only look, never refresh the index of the user's tree."""
    if shutil.which("git") is None:
        return None, None
    status, out, _ = _git(tree, "rev-parse", "--verify", "--quiet", "HEAD")
    if status != 0:
        return None, None
    status, changes, _ = _git(tree, "--no-optional-locks", "status", "--porcelain")
    return out.strip(), (bool(changes.strip()) if status == 0 else None)


def origin_of(given: str, option: str) -> Origin:
    """What the text of --a or --b names. A path that exists is a path: a file is the binary,
    a directory holding seekbench a build directory, a directory holding CMakeLists.txt a
    source tree (`.` at the top of a checkout: its working tree as it stands). Anything else
    must be a revision of the checkout the sweep is started in."""
    path = Path(given)
    if given and path.exists():
        if path.is_dir() and not (path / "seekbench").exists() \
                and (path / "CMakeLists.txt").is_file():
            tree = path.resolve()
            commit, dirty = tree_state(tree)
            return Origin(given, TREE, tree, commit, dirty)
        return Origin(given, BINARY, path)
    repository = repository_here()
    if repository is None:
        raise SweepError(f"{option} {given!r}: no such file or directory, and no git "
                         "checkout here to find it as a revision in")
    commit = commit_of(repository, given)
    if commit is None:
        raise SweepError(f"{option} {given!r}: no such file or directory, and no commit of "
                         f"the git checkout {repository}")
    return Origin(given, REVISION, repository, commit, False)


# ----------------------------------------------------------------------------------------
# The settings of a build


def cache_entries(binary: Path) -> Dict[str, str]:
    """The entries of the CMake cache of the build directory that holds binary ({} when
    there is none)."""
    cache = find_cmake_cache(binary.resolve())
    entries: Dict[str, str] = {}
    if cache is None:
        return entries
    for line in (read_text(cache) or "").splitlines():
        m = re.fullmatch(r"([A-Za-z0-9_]+):[A-Z]+=(.*)", line)
        if m:
            entries[m.group(1)] = m.group(2)
    return entries


def copied_settings(other: Optional[Path], other_name: str) -> Dict[str, str]:
    """The CMake settings a build of one side takes from the other side's binary: its
    compiler and flags where its build directory says them, else none (the defaults)."""
    if other is None:
        return {}
    entries = cache_entries(other)
    if not entries:
        warn(f"no CMakeCache.txt next to {other} (binary {other_name.upper()}): the other "
             "side is built with the default compiler and flags")
        return {}
    build_type = entries.get("CMAKE_BUILD_TYPE") or "(none)"
    if build_type.upper() != "RELEASE":
        warn(f"binary {other_name.upper()} is a {build_type} build; the other side is built "
             "as Release with its compiler and CMAKE_CXX_FLAGS")
    return {k: entries[k] for k in COPIED_ENTRIES if entries.get(k)}


def configure_args(settings: Mapping[str, str]) -> List[str]:
    return list(FIXED_ARGS) + [f"-D{k}={v}" for k, v in sorted(settings.items())]


def settings_key(settings: Mapping[str, str]) -> str:
    """A short name for a build's settings: those given, and the compiler CMake would pick by
    itself (from CXX) where none is given."""
    made = {"args": configure_args(settings), "CXX": None if settings.get("CMAKE_CXX_COMPILER")
            else os.environ.get("CXX")}
    return hashlib.sha256(json.dumps(made, sort_keys=True).encode()).hexdigest()[:12]


# ----------------------------------------------------------------------------------------
# Building


def check_out(repository: Path, commit: str, source: Path) -> None:
    """The commit checked out, detached and clean, in source, a worktree of repository's own
    (one the cache holds already is taken as it is when it is that)."""
    if source.is_dir():
        status, head, _ = _git(source, "rev-parse", "--verify", "--quiet", "HEAD")
        if status == 0 and head.strip() == commit:
            status, changes, _ = _git(source, "status", "--porcelain")
            if status == 0 and not changes.strip():
                return
        shutil.rmtree(source)
    source.parent.mkdir(parents=True, exist_ok=True)
    # --force: a worktree deleted by hand is still registered until git prunes it.
    status, _, err = _git(repository, "worktree", "add", "--detach", "--force", "--quiet",
                          str(source), commit)
    if status != 0:
        raise SweepError(f"cannot check {commit[:12]} out into {source}: "
                         f"{err.strip().splitlines()[-1] if err.strip() else 'git failed'}")


def _stream(argv: Sequence[str], log, label: str) -> int:
    """Runs argv under the sweep's supervisor, its output into log and each step of the
    build it shows ([ 40%] ...) on standard error; its whole tree of processes is ended
    should the sweep be interrupted, or killed (even by SIGKILL)."""
    log.write(f"$ {' '.join(argv)}\n")
    log.flush()
    pending = bytearray()

    def lines(data: bytes) -> None:
        pending.extend(data)
        while b"\n" in pending:
            raw, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            show(raw.decode(errors="replace") + "\n")

    def show(line: str) -> None:
        log.write(line)
        m = PROGRESS.match(line.strip())
        if m:
            say(f"building {label}: [{int(m.group(1)):3d}%] {m.group(2)[:80]}")

    try:
        status = run_streamed(argv, lines)
    except OSError as e:
        raise SweepError(f"cannot run {argv[0]}: {e.strerror or e}") from None
    if pending:
        show(bytes(pending).decode(errors="replace"))
    return status


def run_build(source: Path, build: Path, settings: Mapping[str, str], log_path: Path,
              label: str) -> Path:
    """seekbench configured and built from source in build, every line of the tools' output
    in log_path; its binary, or SweepError with the log's path."""
    if shutil.which("cmake") is None:
        raise SweepError("cmake not found: building a revision needs cmake and a compiler "
                         "(apt-get install cmake g++)")
    jobs = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    build.mkdir(parents=True, exist_ok=True)
    with open(log_path, "w", encoding="utf-8") as log:
        say(f"configuring {label} in {build} (log: {log_path})")
        steps = [["cmake", "-S", str(source), "-B", str(build), *configure_args(settings)],
                 ["cmake", "--build", str(build), "--target", "seekbench", "-j",
                  str(jobs or 1)]]
        for argv in steps:
            status = _stream(argv, log, label)
            if status != 0:
                raise SweepError(f"the build of {label} failed; its log is {log_path}")
    binary = build / "seekbench"
    if not binary.is_file():
        raise SweepError(f"the build of {label} made no {binary}; its log is {log_path}")
    return binary


def build_revision(origin: Origin, settings: Mapping[str, str], cache: Path,
                   label: str) -> Tuple[Path, Dict[str, Any]]:
    """The binary of a revision: the build the cache holds for its commit and settings, else
    one made now; with what run.json records of it."""
    assert origin.commit is not None
    home = cache / f"{origin.commit[:12]}-{settings_key(settings)}"
    binary, stamp = home / "build" / "seekbench", home / "built.json"
    made = {"commit": origin.commit, "settings": dict(settings)}
    try:
        before = json.loads(read_text(stamp) or "null")
    except ValueError:
        before = None
    if isinstance(before, dict) and {k: before.get(k) for k in made} == made \
            and binary.is_file() and before.get("sha256") == sha256_of(binary):
        say(f"{label}: the build made for this commit and these settings, {binary}")
        return binary, {"build_dir": str(home / "build"), "build_reused": True}
    stamp.unlink(missing_ok=True)
    binary.unlink(missing_ok=True)  # made again, whatever make thinks of its age
    check_out(origin.path, origin.commit, home / "src")
    binary = run_build(home / "src", home / "build", settings, home / "build.log", label)
    stamp.write_text(json.dumps({**made, "sha256": sha256_of(binary)}, indent=1) + "\n")
    return binary, {"build_dir": str(home / "build"), "build_reused": False}


def build_tree(origin: Origin, settings: Mapping[str, str], cache: Path,
               label: str) -> Tuple[Path, Dict[str, Any]]:
    """The binary of a source tree as it stands, from a build directory of the cache's for
    that tree and these settings (make rebuilds what changed since the last sweep)."""
    named = hashlib.sha256(str(origin.path).encode()).hexdigest()[:8]
    home = cache / f"tree-{named}-{settings_key(settings)}"
    home.mkdir(parents=True, exist_ok=True)
    binary = run_build(origin.path, home / "build", settings, home / "build.log", label)
    return binary, {"build_dir": str(home / "build"), "build_reused": False}


def side_label(name: str, origin: Origin) -> str:
    """The side as the build's lines name it, control characters of a path shown escaped."""
    return f"{name.upper()} ({escaped(origin.shown(), lines=False)})"


def record_of_origin(origin: Origin, made: Mapping[str, Any]) -> Dict[str, Any]:
    """What run.json and ab.json say of where a side's binary came from (nothing more than
    its path for a binary named)."""
    if origin.kind == BINARY:
        return {}
    return {"given": origin.given, "kind": origin.kind, "shown": origin.shown(),
            "commit": origin.commit, "dirty": origin.dirty, **made}


def binaries_of(origins: Mapping[str, Origin], out: Path,
                find_binary: Any) -> Dict[str, Tuple[Path, Dict[str, Any]]]:
    """Each side's binary, those named found with find_binary (a path -> Path, which checks
    it), the others built under out's cache with the other side's settings; with what
    run.json records of where each came from."""
    found: Dict[str, Tuple[Path, Dict[str, Any]]] = {}
    for name, origin in origins.items():
        if origin.kind == BINARY:
            found[name] = (find_binary(origin.path), {})
    # Only a binary the user named lends its settings: two sides built here are built alike,
    # whichever is built first.
    named = dict(found)
    cache = out.resolve() / CACHE_DIR
    for name, origin in origins.items():
        if origin.kind == BINARY:
            continue
        other = next((n for n in named if n != name), None)
        settings = copied_settings(named[other][0] if other else None, other or "")
        label = side_label(name, origin)
        build = build_revision if origin.kind == REVISION else build_tree
        binary, made = build(origin, settings, cache, label)
        found[name] = (binary, record_of_origin(origin, {**made, "cmake_settings": settings}))
    return found


# ----------------------------------------------------------------------------------------
# The two builds side by side


SIDE_COLUMN = 42
SHOWN_SETTINGS = (("from", None), ("commit", "git_commit"), ("changes", "git_changes"),
                  ("compiler", "compiler_version"), ("build type", "CMAKE_BUILD_TYPE"),
                  ("flags", "compile_flags"))


def _shown(value: Any) -> str:
    if value is None:
        return "?"
    if isinstance(value, bool):
        return "uncommitted" if value else "none"
    text = str(value)
    return text[:12] if re.fullmatch(r"[0-9a-f]{40,64}", text) else text


def settings_lines(sides: Mapping[str, Mapping[str, Any]],
                   builds: Mapping[str, Mapping[str, Any]]) -> List[str]:
    """The two sides' build settings in two columns, when they differ in anything but the
    commit and its changes: sides holds each side's entry of run.json's seekbench, builds its
    build."""
    rows = []
    for what, key in SHOWN_SETTINGS:
        pair = []
        for name in ("a", "b"):
            side, build = sides.get(name) or {}, builds.get(name) or {}
            value = (side.get("given") or side.get("path")) if key is None else build.get(key)
            pair.append(_shown(value))
        rows.append((what, pair))
    built = [(w, p) for w, p in rows if w in ("compiler", "build type", "flags")]
    if all(p[0] == p[1] for _, p in built):
        return []
    width = max(len(w) for w, _ in rows)
    # Two columns within a terminal of 100: a long value (the flags) wraps within its column.
    column = min(SIDE_COLUMN, max(12, max(len(p[0]) for _, p in rows)))
    lines = ["build: the two sides were built differently (* where they differ):",
             f"  {'':{width}}  {'A':{column}}  B"]
    for what, (a, b) in rows:
        left = textwrap.wrap(a, column, break_on_hyphens=False, break_long_words=False) or [""]
        right = textwrap.wrap(b, SIDE_COLUMN, break_on_hyphens=False,
                              break_long_words=False) or [""]
        for n, (x, y) in enumerate(itertools.zip_longest(left, right, fillvalue="")):
            head = f"{'*' if a != b else ' '} {what:{width}}" if n == 0 else f"  {'':{width}}"
            lines.append(f"{head}  {x:{column}}  {y}".rstrip())
    return lines
