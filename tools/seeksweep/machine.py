"""The machine a sweep runs on and the build of the seekbench it runs, for run.json and
the charts' titles."""

import hashlib
import os
import platform
import re
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional

from .util import command_output, read_text
from .values import MAX_TEXT_CHARS, text_fault

CACHE_DIR = Path("/sys/devices/system/cpu/cpu0/cache")


def size_in_bytes(text: str) -> Optional[int]:
    """A cache size as sysfs writes it (32K, 1024K, 32M)."""
    m = re.fullmatch(r"(\d+)([KMG]?)", text.strip())
    if not m:
        return None
    return int(m.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2)]


def cpu_caches(base: Path = CACHE_DIR) -> List[Dict[str, Any]]:
    """The caches of CPU 0 from sysfs: level, type, size_bytes, and where sysfs says them,
    ways, line_bytes and the CPUs that share it."""
    caches = []
    for index in sorted(base.glob("index*")):
        fields = {name: (read_text(index / name, 4096) or "").strip()
                  for name in ("level", "type", "size", "ways_of_associativity",
                               "coherency_line_size", "shared_cpu_list")}
        size = size_in_bytes(fields["size"])
        if not fields["level"].isdigit() or text_fault(fields["type"]) or not fields["type"] \
                or not size:
            continue
        cache: Dict[str, Any] = {"level": int(fields["level"]), "type": fields["type"],
                                 "size_bytes": size,
                                 "shared_cpu_list": fields["shared_cpu_list"] or None}
        for key, name in (("ways", "ways_of_associativity"),
                          ("line_bytes", "coherency_line_size")):
            if fields[name].isdigit():
                cache[key] = int(fields[name])
        caches.append(cache)
    return caches


def short(text: Optional[str]) -> Optional[str]:
    """A text of the system as run.json may hold it: printable, at most MAX_TEXT_CHARS."""
    if text is None:
        return None
    text = re.sub(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]", " ", text).strip()
    return text[:MAX_TEXT_CHARS]


def machine_info() -> Dict[str, Any]:
    cpuinfo = read_text("/proc/cpuinfo") or ""
    model = re.search(r"^model name\s*:\s*(.+)$", cpuinfo, re.M)
    cores = {(m.group(1), m.group(2)) for m in re.finditer(
        r"^physical id\s*:\s*(\d+)$.*?^core id\s*:\s*(\d+)$", cpuinfo, re.M | re.S)}
    meminfo = read_text("/proc/meminfo") or ""
    mem = re.search(r"^MemTotal:\s*(\d+) kB", meminfo, re.M)
    os_release = read_text("/etc/os-release") or ""
    os_name = re.search(r'^PRETTY_NAME="?([^"\n]*)"?', os_release, re.M)
    uname = platform.uname()
    return {
        "cpu_model": short(model.group(1) if model else (platform.processor() or None)),
        "cores": len(cores) or os.cpu_count(),
        "logical_cpus": os.cpu_count(),
        "memory_bytes": int(mem.group(1)) * 1024 if mem else None,
        "kernel": short(f"{uname.system} {uname.release}"),
        "kernel_version": short(uname.version),
        "architecture": short(uname.machine),
        "os": short(os_name.group(1) if os_name else None),
        "caches": cpu_caches(),
    }


def machine_title(machine: Mapping[str, Any]) -> str:
    parts = [machine.get("cpu_model") or "unknown CPU"]
    if machine.get("cores"):
        parts.append(f"{machine['cores']} cores")
    if machine.get("memory_bytes"):
        parts.append(f"{round(machine['memory_bytes'] / (1 << 30))} GiB")
    if machine.get("kernel"):
        parts.append(machine["kernel"])
    return ", ".join(parts)


def find_cmake_cache(binary: Path) -> Optional[Path]:
    for directory in list(binary.parents)[:2]:
        if (directory / "CMakeCache.txt").is_file():
            return directory / "CMakeCache.txt"
    return None


def compile_flags_used(build_dir: Path) -> Optional[str]:
    """The flags the build really compiled seekbench's code with. These can differ from
    the cache's CMAKE_CXX_FLAGS_<TYPE>, since a CMakeLists.txt may set those variables."""
    for target in ("seekbench_core", "seekbench"):
        flags_make = read_text(build_dir / "CMakeFiles" / f"{target}.dir" / "flags.make")
        if flags_make:
            m = re.search(r"^CXX_FLAGS = (.*)$", flags_make, re.M)
            if m:
                return m.group(1).strip()
    ninja = read_text(build_dir / "build.ninja")
    if ninja:
        m = re.search(r"^build CMakeFiles/seekbench_core\.dir/\S+\.o:.*?^\s+FLAGS = (.*?)$",
                      ninja, re.M | re.S)
        if m:
            return m.group(1).strip()
    return None


def build_info(binary: Path) -> Dict[str, Any]:
    info: Dict[str, Any] = {
        "cmake_cache": None, "CMAKE_CXX_COMPILER": None, "CMAKE_BUILD_TYPE": None,
        "CMAKE_CXX_FLAGS": None, "CMAKE_CXX_FLAGS_RELEASE": None,
        "compiler_version": None, "compile_flags": None, "source_dir": None,
        "git_commit": None, "git_changes": None}
    cache = find_cmake_cache(binary)
    if cache is None:
        info["note"] = f"no CMakeCache.txt next to {binary}; build settings unknown"
        return info
    info["cmake_cache"] = str(cache)
    entries = {}
    for line in (read_text(cache) or "").splitlines():
        m = re.fullmatch(r"([A-Za-z0-9_]+):[A-Z]+=(.*)", line)
        if m:
            entries[m.group(1)] = m.group(2)
    for key in ("CMAKE_CXX_COMPILER", "CMAKE_BUILD_TYPE", "CMAKE_CXX_FLAGS",
                "CMAKE_CXX_FLAGS_RELEASE"):
        info[key] = entries.get(key)
    build_type = (entries.get("CMAKE_BUILD_TYPE") or "").upper()
    if build_type and build_type != "RELEASE":
        info[f"CMAKE_CXX_FLAGS_{build_type}"] = entries.get(f"CMAKE_CXX_FLAGS_{build_type}")
    if info["CMAKE_CXX_COMPILER"]:
        version = command_output([info["CMAKE_CXX_COMPILER"], "--version"])
        if version:
            info["compiler_version"] = version.splitlines()[0].strip()
    info["compile_flags"] = compile_flags_used(cache.parent)
    source = entries.get("CMAKE_HOME_DIRECTORY")
    if source:
        info["source_dir"] = source
        commit = command_output(["git", "-C", source, "rev-parse", "HEAD"])
        info["git_commit"] = commit.strip() if commit else None
        if commit:
            # --no-optional-locks: only look, never refresh the index of someone's checkout.
            changes = command_output(["git", "--no-optional-locks", "-C", source, "status",
                                      "--porcelain"])
            info["git_changes"] = bool(changes.strip()) if changes is not None else None
    return info


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
