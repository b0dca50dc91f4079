"""The files the sweep reads and writes: files read within bounds, files written whole and
renamed into place (or written through a device or a FIFO that stands there), the output
directory made, checked writable and locked against another sweep."""

import contextlib
import errno
import fcntl
import os
import re
import stat
from pathlib import Path
from typing import Dict, Iterable, Optional, Sequence, Tuple, Union

from .messages import SweepError, fmt_bytes
from .value_bounds import MAX_FILE_BYTES

PathLike = Union[str, Path]


def read_text(path: PathLike, limit: int = 4 << 20) -> Optional[str]:
    """The text of a file of the system (/proc, /sys, a CMake cache), at most limit bytes of
    it, bytes that are not UTF-8 replaced; None when it cannot be read."""
    try:
        with open(path, "rb") as f:
            return f.read(limit).decode("utf-8", errors="replace")
    except OSError:
        return None


def read_file(path: PathLike, limit: int = MAX_FILE_BYTES) -> bytes:
    """The bytes of a regular file of at most limit bytes. Raises SweepError for anything
    else: a file that cannot be read, a device, a FIFO (opened without waiting for a
    writer), a file that is larger or grows while it is read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise SweepError(f"cannot read {path}: {e.strerror or e}") from None
    with os.fdopen(fd, "rb") as f:
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode):
                raise SweepError(f"cannot read {path}: it is not a regular file")
            if info.st_size > limit:
                raise SweepError(f"cannot read {path}: it is larger than the "
                                 f"{fmt_bytes(limit)} a sweep's file can be")
            data = f.read(limit + 1)
        except OSError as e:
            raise SweepError(f"cannot read {path}: {e.strerror or e}") from None
    if len(data) > limit:
        raise SweepError(f"cannot read {path}: it is larger than the {fmt_bytes(limit)} a "
                         "sweep's file can be")
    return data


def _write_new(tmp: Path, data: bytes) -> None:
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


# The directory of a process's descriptors, where /dev/stdout and /dev/fd/N lead.
DESCRIPTORS = re.compile(r"/proc/[0-9]+(/task/[0-9]+)?/fd")
REPLACE, THROUGH = "replace", "through"


def _descriptor_link(path: Path) -> bool:
    """Whether path is a link that leads, maybe over other links, to a descriptor of a
    process (/dev/stdout, /proc/self/fd/1): a file that is open there, not one of a
    directory that a new file could be renamed into."""
    name = str(path)
    for _ in range(40):
        try:
            target = os.readlink(name)
        except OSError:
            return False
        if DESCRIPTORS.fullmatch(os.path.realpath(os.path.dirname(name) or ".")):
            return True
        name = os.path.join(os.path.dirname(name), target)
    return False


def _way_to_write(path: Path) -> str:
    """How a file is written at path: REPLACE (a new file renamed over it) where there is
    none, a regular file, or a link to anything but a device or FIFO (the link is replaced,
    not followed, so that the file is written where it was named and nowhere else); THROUGH
    where path is a character device or a FIFO, or a link to one (/dev/null, a terminal, a
    pipe), which a rename would destroy. Raises SweepError for what can be neither: a
    directory, a block device, a socket, a descriptor of a regular file."""
    try:
        own = os.lstat(path)
    except FileNotFoundError:
        return REPLACE
    except OSError as e:
        raise SweepError(f"cannot write {path}: {e.strerror or e}") from None
    if stat.S_ISREG(own.st_mode):
        return REPLACE
    try:
        mode = os.stat(path).st_mode
    except OSError:  # a link that leads nowhere
        mode = None
    if mode is not None and (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
        return THROUGH
    if stat.S_ISLNK(own.st_mode) and not _descriptor_link(path):
        return REPLACE
    mode = own.st_mode if mode is None else mode
    if stat.S_ISDIR(mode):
        raise SweepError(f"cannot write {path}: Is a directory")
    if stat.S_ISREG(mode):
        raise SweepError(f"cannot write {path}: it leads to a process's descriptor of a "
                         "regular file, which the sweep neither replaces nor writes through; "
                         "name the file itself")
    what = ("a block device" if stat.S_ISBLK(mode) else "a socket" if stat.S_ISSOCK(mode)
            else "neither a file nor a device")
    raise SweepError(f"cannot write {path}: it is {what}, which the sweep neither replaces "
                     "nor writes through; name a file, a character device or a FIFO")


def written_through(path: PathLike) -> bool:
    """Whether a file written to path is written through what is there (a character device,
    a FIFO, a link to one) rather than renamed over it."""
    try:
        return _way_to_write(Path(path)) == THROUGH
    except SweepError:
        return False


def _write_through(path: Path, data: bytes) -> None:
    """Writes data into the character device or FIFO at path, as it is. A FIFO that nothing
    reads is refused at once rather than waited on."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as e:
        if e.errno == errno.ENXIO:
            raise SweepError(f"cannot write {path}: it is a FIFO that nothing reads") from None
        raise SweepError(f"cannot write {path}: {e.strerror or e}") from None
    try:
        mode = os.fstat(fd).st_mode
        if not (stat.S_ISCHR(mode) or stat.S_ISFIFO(mode)):
            raise SweepError(f"cannot write {path}: it was replaced while it was written")
        os.set_blocking(fd, True)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    except OSError as e:
        raise SweepError(f"cannot write {path}: {e.strerror or e}") from None
    finally:
        os.close(fd)


def replace_files(files: Sequence[Tuple[PathLike, bytes]]) -> None:
    """Writes each (path, data) whole to a new file next to path, and only when all of them
    are written renames each over its path, in the order given: a full disk replaces none
    of them, and a reader sees each old file or new one, never a part. A link at a path is
    replaced, not followed. A path that is a character device or a FIFO, or a link to one,
    is written through in its turn instead (see _way_to_write); one that can be neither
    replaced nor written through is refused before anything is written. Raises SweepError,
    naming the file, when one cannot be written."""
    ways = [(Path(path), data, _way_to_write(Path(path))) for path, data in files]
    written: Dict[Path, Path] = {}
    try:
        for path, data, way in ways:
            if way != REPLACE:
                continue
            tmp = path.with_name(f".{path.name}.{os.getpid()}.tmp")
            try:
                _write_new(tmp, data)
            except OSError as e:
                with contextlib.suppress(OSError):
                    os.unlink(tmp)
                raise SweepError(f"cannot write {path}: {e.strerror or e}") from None
            written[path] = tmp
        for path, data, way in ways:
            if way == THROUGH:
                _write_through(path, data)
                continue
            try:
                os.replace(written.pop(path), path)
            except OSError as e:
                raise SweepError(f"cannot write {path}: {e.strerror or e}") from None
    finally:
        for tmp in written.values():
            with contextlib.suppress(OSError):
                os.unlink(tmp)


def replace_file(path: PathLike, data: bytes) -> None:
    """Writes data to path as replace_files does."""
    replace_files([(path, data)])


def place_file(made: PathLike, path: PathLike) -> None:
    """Puts the file made (written whole elsewhere in path's directory) at path as
    replace_files would write it: renamed over path, or written through it."""
    path = Path(path)
    try:
        if _way_to_write(path) == REPLACE:
            os.replace(made, path)
            return
        with open(made, "rb") as f:
            data = f.read()
    except OSError as e:
        raise SweepError(f"cannot write {path}: {e.strerror or e}") from None
    _write_through(path, data)


def make_directory(directory: Path) -> None:
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise SweepError(f"cannot create {directory}: {e.strerror or e}") from None


def check_writable(directory: Path, names: Iterable[str] = ()) -> None:
    """Raises SweepError, naming what, unless a file can be made in directory and none of
    names in it is a directory: found before the work rather than after it."""
    probe = directory / f".sweep-probe.{os.getpid()}"
    try:
        _write_new(probe, b"")
    except OSError as e:
        raise SweepError(f"cannot write in {directory}: {e.strerror or e}") from None
    finally:
        with contextlib.suppress(OSError):
            os.unlink(probe)
    for name in names:
        if (directory / name).is_dir():
            raise SweepError(f"cannot write {directory / name}: Is a directory")


def check_file_writable(path: Path) -> None:
    """Raises SweepError, naming what, unless a file can be written at path as
    replace_files writes it (renamed into place in its directory, or written through a
    device or FIFO that stands there): found before the work rather than after it."""
    if _way_to_write(path) == REPLACE:
        check_writable(path.parent)


def _lock_holder(info: os.stat_result) -> Optional[int]:
    """The pid holding a flock on the file of info, from /proc/locks (Linux)."""
    inode = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    for line in (read_text("/proc/locks") or "").splitlines():
        fields = line.split()
        if "FLOCK" in fields and inode in fields:
            pid = fields[fields.index(inode) - 1]
            if pid.isdigit() and int(pid) > 0:
                return int(pid)
    return None


def lock_directory(directory: Path, instead: str) -> int:
    """Takes the lock on directory that every command writing its files there takes (an
    exclusive flock of the directory itself, so that no lock file is left behind), and keeps
    it until the process ends; returns its descriptor. Raises SweepError, naming the process
    that holds it and saying what to do instead, when another has it."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise SweepError(f"cannot open {directory}: {e.strerror or e}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
            os.close(fd)
            raise SweepError(f"cannot lock {directory}: {e.strerror or e}") from None
        holder = _lock_holder(os.fstat(fd))
        os.close(fd)
        who = f"pid {holder}" if holder else "another process"
        raise SweepError(f"{directory} is in use by another sweep ({who}), which writes its "
                         f"files there; wait for it to end, or {instead}") from None
    return fd

