"""Private copies of the binaries an A/B sweep runs.

A binary's file can be in a state of its own for an hour: where its pages lie in memory is
the file's, not the code's, and two byte-identical copies of one build have read 3 to 6 %
apart in a method that none of their code told apart, while a fresh copy of either read like
the other. So the sweep reads each binary once, at its start, runs only copies of what it
read (which a build or an editor replacing the file meanwhile cannot touch), and makes fresh
copies for every pair: a state of one file then falls on one pair, as noise. (Copies renewed
every two visits left the pairs of a visit alike: in an A/A sweep on a busy machine a tenth of
the cells had pairs that agreed within a visit more than across visits, a correlation of 0.2
to 0.7 that the sign test, which counts pairs as independent, took for evidence.)
"""

import contextlib
import fcntl
import hashlib
import os
import shutil
from pathlib import Path
from typing import List, Optional

from .files import read_file
from .messages import SweepError

# The largest binary taken: seekbench is about a megabyte; a wrapper script far less.
MAX_BINARY_BYTES = 1 << 30
COPIES_DIR = ".binaries"
# The name of every copy, whatever the binary's: the two sides' command lines are then of one
# length, and so is what the kernel puts on a run's stack before its first instruction (the
# path and the arguments), which would otherwise start the two sides' stacks apart.
COPY_NAME = "seekbench"
# The ioctl that makes a file share another's blocks (Linux's FICLONE).
FICLONE = 0x40049409


class PrivateCopies:
    """The copies of one binary: the bytes read from its file at the start, their SHA-256,
    and the copy in use, a file of its own (named COPY_NAME, of the binary's mode) in a
    directory of the sweep's that nothing else writes, side.N for the N-th copy.

    The copies of a visit are made before its first pair (prepare) and removed after its
    last (drop_used), so that no copy is written, and no file removed, between two runs that
    are measured; each pair still runs a copy of its own. Each copy is made in the kernel
    from the first one, which holds the bytes read at the start (a clone where the file
    system shares blocks between files, which costs next to nothing whatever the binary's
    size): a new file, whose pages are its own."""

    def __init__(self, original: Path, directory: Path, side: str) -> None:
        self.original = original
        self.directory = directory
        self.side = side
        try:
            self.mode = original.stat().st_mode & 0o7777 | 0o500
        except OSError as e:
            raise SweepError(f"cannot read {original}: {e.strerror or e}") from None
        self.data = read_file(original, MAX_BINARY_BYTES)
        self.sha256 = hashlib.sha256(self.data).hexdigest()
        self.made = 0
        self.current: Optional[Path] = None
        self.source: Optional[Path] = None  # the first copy, which the others are made from
        self.ready: List[Path] = []  # made ahead, not yet used
        self.used: List[Path] = []  # used and left for drop_used

    def _make(self) -> Path:
        self.made += 1
        place = self.directory / f"{self.side}.{self.made}"
        path = place / COPY_NAME
        try:
            place.mkdir(parents=True)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, self.mode)
            with os.fdopen(fd, "wb") as f:
                if self.source is None:
                    f.write(self.data)
                else:
                    copy_into(self.source, f.fileno(), len(self.data))
            os.chmod(path, self.mode)
        except OSError as e:
            raise SweepError(f"cannot copy {self.original} to {path}: {e.strerror or e}") \
                from None
        if self.source is None:
            self.source = path
        return path

    def prepare(self, count: int) -> None:
        """Makes copies until count are ready for the pairs to come."""
        while len(self.ready) < count:
            self.ready.append(self._make())

    def renew(self) -> Path:
        """A fresh copy (one made ahead, or a new one) in place of the one before, which is
        left for drop_used; returns its path."""
        path = self.ready.pop(0) if self.ready else self._make()
        if self.current is not None and self.current != self.source:
            self.used.append(self.current)
        self.current = path
        return path

    def path(self) -> Path:
        return self.current if self.current is not None else self.renew()

    def drop_used(self) -> None:
        """Removes the copies used before the one in use."""
        for path in self.used:
            remove_copy(path)
        self.used = []

    def drop(self) -> None:
        """Removes every copy."""
        for path in self.used + self.ready + [p for p in (self.current, self.source) if p]:
            shutil.rmtree(path.parent, ignore_errors=True)
        self.used, self.ready, self.current, self.source = [], [], None, None

    def changed(self) -> bool:
        """Whether the original file no longer holds the bytes read at the start."""
        try:
            return read_file(self.original, MAX_BINARY_BYTES) != self.data
        except SweepError:
            return True


def remove_copy(path: Path) -> None:
    """Removes a copy and its directory: the file and the directory alone, as they are made
    (two calls, where a walk of the directory would take many), and whatever else is there
    when something was put beside the copy."""
    try:
        os.unlink(path)
        os.rmdir(path.parent)
    except OSError:
        shutil.rmtree(path.parent, ignore_errors=True)


def copy_into(source: Path, fd: int, size: int) -> None:
    """Copies the size bytes of source into the empty file fd, in the kernel: a clone of its
    blocks where the file system can, else copy_file_range, else read and write."""
    with open(source, "rb") as f:
        try:
            fcntl.ioctl(fd, FICLONE, f.fileno())
            return
        except OSError:
            pass
        done = 0
        try:
            while done < size:
                n = os.copy_file_range(f.fileno(), fd, size - done)
                if n <= 0:
                    break
                done += n
        except (OSError, AttributeError):
            pass
        if done < size:
            f.seek(done)
            os.lseek(fd, done, os.SEEK_SET)
            data = f.read(size - done)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]


def copies_directory(out: Path) -> Path:
    """The directory of the copies in out, emptied of what an earlier sweep left there (one
    ended by SIGKILL leaves its copies)."""
    directory = out / COPIES_DIR
    try:
        if directory.is_symlink() or (directory.exists() and not directory.is_dir()):
            directory.unlink()  # a link (or a file) in its place: the link goes, not its target
        else:
            with contextlib.suppress(FileNotFoundError):
                shutil.rmtree(directory)
        directory.mkdir()
    except OSError as e:
        raise SweepError(f"cannot make {directory} afresh for the copies of the binaries: "
                         f"{e.strerror or e}") from None
    return directory
