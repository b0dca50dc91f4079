"""The machine a sweep runs on and the build of the seekbench it runs, for run.json and
the charts' titles."""

import hashlib
import os
import platform
import re
from pathlib import Path

from .util import command_output, read_text


def cpu_caches():
    caches = []
    base = Path("/sys/devices/system/cpu/cpu0/cache")
    for index in sorted(base.glob("index*")):
        level, kind, size = (read_text(index / name) for name in ("level", "type", "size"))
        if not (level and kind and size):
            continue
        m = re.fullmatch(r"(\d+)([KMG]?)", size.strip())
        if not m:
            continue
        scale = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2)]
        shared = read_text(index / "shared_cpu_list")
        caches.append({"level": int(level), "type": kind.strip(),
                       "size_bytes": int(m.group(1)) * scale,
                       "shared_cpu_list": shared.strip() if shared else None})
    return caches


def machine_info():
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
        "cpu_model": model.group(1).strip() if model else (platform.processor() or None),
        "cores": len(cores) or os.cpu_count(),
        "logical_cpus": os.cpu_count(),
        "memory_bytes": int(mem.group(1)) * 1024 if mem else None,
        "kernel": f"{uname.system} {uname.release}",
        "kernel_version": uname.version,
        "architecture": uname.machine,
        "os": os_name.group(1) if os_name else None,
        "caches": cpu_caches(),
    }


def machine_title(machine):
    parts = [machine.get("cpu_model") or "unknown CPU"]
    if machine.get("cores"):
        parts.append(f"{machine['cores']} cores")
    if machine.get("memory_bytes"):
        parts.append(f"{round(machine['memory_bytes'] / (1 << 30))} GiB")
    if machine.get("kernel"):
        parts.append(machine["kernel"])
    return ", ".join(parts)


def find_cmake_cache(binary):
    for directory in list(binary.parents)[:2]:
        if (directory / "CMakeCache.txt").is_file():
            return directory / "CMakeCache.txt"
    return None


def compile_flags_used(build_dir):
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


def build_info(binary):
    info = {"cmake_cache": None, "CMAKE_CXX_COMPILER": None, "CMAKE_BUILD_TYPE": None,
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


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()
