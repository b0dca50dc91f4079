"""The machine a sweep runs on and the build of the seekbench it runs, for run.json and
the charts' titles."""

import hashlib
import os
import platform
import re
import struct
from pathlib import Path
from typing import Any, Dict, List, Mapping, Optional, Tuple

from .children import command_output
from .files import read_text
from .value_bounds import MAX_CPU_MHZ, MAX_CPU_NUMBER, MAX_TEXT_CHARS, text_fault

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


# What the first processor of /proc/cpuinfo says of the CPU, as run.json's machine holds it:
# (field, key in /proc/cpuinfo, kind). x86 names the vendor, family, model and stepping (the
# model name alone reads "AMD EPYC" for a Zen 3 and a Zen 5 alike); aarch64 names the
# implementer, the part, its variant and revision, in hexadecimal. A field the kernel does not
# write is None.
CPU_FIELDS = (
    ("cpu_vendor", "vendor_id", "text"),
    ("cpu_family", "cpu family", "number"),
    ("cpu_model_number", "model", "number"),
    ("cpu_stepping", "stepping", "number"),
    ("cpu_mhz", "cpu MHz", "mhz"),
    ("microcode", "microcode", "text"),
    ("cpu_implementer", "CPU implementer", "number"),
    ("cpu_part", "CPU part", "number"),
    ("cpu_variant", "CPU variant", "number"),
    ("cpu_revision", "CPU revision", "number"),
)
CPU_NUMBERS = tuple(name for name, _, kind in CPU_FIELDS if kind == "number")
CPU_TEXTS = tuple(name for name, _, kind in CPU_FIELDS if kind == "text")


def first_processor(cpuinfo: str) -> Dict[str, str]:
    """{key: value} of the first block of /proc/cpuinfo (aarch64 kernels put some keys after
    the processors' blocks; those are taken too where the first block lacks them)."""
    fields: Dict[str, str] = {}
    seen_processor = False
    for line in cpuinfo.splitlines():
        key, colon, value = line.partition(":")
        key = key.strip()
        if not colon:
            continue
        if key == "processor":
            if seen_processor:
                break
            seen_processor = True
        fields.setdefault(key, value.strip())
    return fields


def cpu_number(text: Optional[str]) -> Optional[int]:
    """A number of /proc/cpuinfo: decimal (x86's family, model, stepping) or 0x-hexadecimal
    (aarch64's implementer and part); None for anything else."""
    if text is None:
        return None
    m = re.fullmatch(r"(0x[0-9a-fA-F]{1,8}|[0-9]{1,9})", text)
    if not m:
        return None
    value = int(text, 0) if text.startswith("0x") else int(text)
    return value if value <= MAX_CPU_NUMBER else None


def cpu_mhz(text: Optional[str]) -> Optional[float]:
    if text is None or not re.fullmatch(r"[0-9]{1,7}(\.[0-9]{1,6})?", text):
        return None
    value = float(text)
    return value if 0 < value <= MAX_CPU_MHZ else None


def cpu_identity(cpuinfo: str) -> Dict[str, Any]:
    """The fields of CPU_FIELDS from the text of /proc/cpuinfo."""
    fields = first_processor(cpuinfo)
    identity: Dict[str, Any] = {}
    for name, key, kind in CPU_FIELDS:
        text = fields.get(key)
        if kind == "number":
            identity[name] = cpu_number(text)
        elif kind == "mhz":
            identity[name] = cpu_mhz(text)
        else:
            identity[name] = short(text) or None
    return identity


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
        **cpu_identity(cpuinfo),
        "cores": len(cores) or os.cpu_count(),
        "logical_cpus": os.cpu_count(),
        "memory_bytes": int(mem.group(1)) * 1024 if mem else None,
        "kernel": short(f"{uname.system} {uname.release}"),
        "kernel_version": short(uname.version),
        "architecture": short(uname.machine),
        "os": short(os_name.group(1) if os_name else None),
        "caches": cpu_caches(),
    }


# aarch64's implementer codes, for a title where the kernel writes no model name.
IMPLEMENTERS = {0x41: "Arm", 0x42: "Broadcom", 0x43: "Cavium", 0x46: "Fujitsu",
                0x48: "HiSilicon", 0x4E: "NVIDIA", 0x50: "APM", 0x51: "Qualcomm", 0x61: "Apple",
                0x6D: "Microsoft", 0xC0: "Ampere"}


def known(machine: Mapping[str, Any], key: str) -> Optional[int]:
    value = machine.get(key)
    return value if isinstance(value, int) and not isinstance(value, bool) else None


def cpu_title(machine: Mapping[str, Any]) -> str:
    """The CPU as a title names it: its model with the family and model numbers, which tell
    apart two CPUs of one model name ("AMD EPYC (family 26, model 2)"), or on aarch64 the
    implementer and part."""
    model = machine.get("cpu_model")
    family, number = known(machine, "cpu_family"), known(machine, "cpu_model_number")
    implementer, part = known(machine, "cpu_implementer"), known(machine, "cpu_part")
    if family is not None and number is not None:
        return f"{model or machine.get('cpu_vendor') or 'unknown CPU'} " \
            f"(family {family}, model {number})"
    if implementer is not None and part is not None:
        name = model or IMPLEMENTERS.get(implementer, f"implementer 0x{implementer:02x}")
        return f"{name} (part 0x{part:03x})"
    return model or "unknown CPU"


def machine_title(machine: Mapping[str, Any]) -> str:
    parts = [cpu_title(machine)]
    if machine.get("cores"):
        parts.append(f"{machine['cores']} cores")
    if machine.get("memory_bytes"):
        parts.append(f"{round(machine['memory_bytes'] / (1 << 30))} GiB")
    if machine.get("kernel"):
        parts.append(machine["kernel"])
    return ", ".join(parts)


def compiler_title(version: Optional[str]) -> Optional[str]:
    """The compiler as a title names it, from the first line of its --version: "g++ 12.2.0"
    from "g++ (Debian 12.2.0-14) 12.2.0" (or c++, as Debian's alternative is called), "clang
    14.0.6" from "Debian clang version 14.0.6"; the line itself, cut short, for another."""
    if not version:
        return None
    m = re.search(r"\bclang version ([0-9][0-9.]*)", version)
    if m:
        return f"clang {m.group(1).rstrip('.')}"
    m = re.fullmatch(r"(\S*(?:g\+\+|c\+\+)(?:-[0-9.]+)?) \(.*\) ([0-9][0-9.]*)", version.strip())
    if m:
        return f"g++ {m.group(2)}"
    return version.strip()[:60]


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


# The most of a binary's section headers and of a section read for its facts.
MAX_ELF_SECTIONS = 4096
MAX_ELF_SECTION = 1 << 16


def elf_facts(binary: Path) -> Dict[str, Any]:
    """What a binary says of its own build, wherever it was copied: its build id (the
    linker's note .note.gnu.build-id, in hex) and the compilers named in its .comment
    section; None for what it lacks or for a file that is not a 64-bit little-endian ELF."""
    facts: Dict[str, Any] = {"build_id": None, "comment": None}
    try:
        with open(binary, "rb") as f:
            head = f.read(64)
            if len(head) < 64 or head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
                return facts
            shoff, = struct.unpack_from("<Q", head, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from("<HHH", head, 0x3A)
            if shentsize < 64 or not 0 < shnum <= MAX_ELF_SECTIONS or shstrndx >= shnum:
                return facts
            f.seek(shoff)
            table = f.read(shentsize * shnum)
            if len(table) < shentsize * shnum:
                return facts

            def section(n: int) -> Tuple[int, bytes]:
                name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", table, n * shentsize)
                f.seek(offset)
                return name, f.read(min(size, MAX_ELF_SECTION))
            _, names = section(shstrndx)
            for n in range(shnum):
                name_at, body = section(n)
                name = names[name_at:names.find(b"\0", name_at)]
                if name == b".comment":
                    found = [c.decode("utf-8", "replace") for c in body.split(b"\0") if c]
                    facts["comment"] = short("; ".join(dict.fromkeys(found))) or None
                elif name == b".note.gnu.build-id" and len(body) >= 16:
                    namesz, descsz, _ = struct.unpack_from("<III", body)
                    start = 12 + (namesz + 3) // 4 * 4
                    facts["build_id"] = body[start:start + descsz].hex() or None
    except (OSError, struct.error, ValueError):
        pass
    return facts


def compiler_of_comment(comment: Optional[str]) -> Optional[str]:
    """The compiler that built a binary, from its .comment: a clang build names GCC too
    (for the C library's start-up files it links), so clang's entry goes first."""
    if not comment:
        return None
    entries = comment.split("; ")
    return next((e for e in entries if "clang" in e), entries[-1])


def build_info(binary: Path) -> Dict[str, Any]:
    info: Dict[str, Any] = {
        "cmake_cache": None, "CMAKE_CXX_COMPILER": None, "CMAKE_BUILD_TYPE": None,
        "CMAKE_CXX_FLAGS": None, "CMAKE_CXX_FLAGS_RELEASE": None,
        "compiler_version": None, "compile_flags": None, "source_dir": None,
        "git_commit": None, "git_changes": None, **elf_facts(binary)}
    cache = find_cmake_cache(binary)
    if cache is None:
        info["compiler_version"] = compiler_of_comment(info["comment"])
        info["note"] = (f"no CMakeCache.txt next to {binary}; build settings unknown"
                        + ("; the compiler from the binary's .comment"
                           if info["compiler_version"] else ""))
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
            info["compiler_version"] = short(version.splitlines()[0])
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
