"""Files written whole or not at all: under a temporary name in the same folder, then renamed
over the file's name (git's lock-file habit), so that a reader never finds a cut or empty file.
What cannot be written or removed is one line naming the path and the reason. Which files the
commands may replace is outputs.py's one rule."""
import os
import signal
import tempfile
from contextlib import contextmanager
from pathlib import Path

# The signals that stop a run; a file is never left half-written by them.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class FileProblem(Exception):
    """A file that could not be written or removed."""

    def __init__(self, path, reason, doing="written"):
        super().__init__(f"{path} could not be {doing} ({reason})")
        self.path = Path(path)
        self.reason = reason


def reason_of(error):
    return error.strerror or str(error)


@contextmanager
def signals_held():
    """The stopping signals wait (they are not lost) until the block ends."""
    before = signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def write_whole(path, text, temporary_dir=None):
    """Writes text to path in UTF-8, whole or not at all, with the stopping signals held so
    that no temporary is left behind; raises FileProblem. The temporary is made in
    temporary_dir (on path's file system), by default beside path under a name made here."""
    with signals_held():
        _write_whole(Path(path), text, temporary_dir or Path(path).parent)


def _write_whole(path, text, temporary_dir):
    try:
        descriptor, temporary = tempfile.mkstemp(dir=temporary_dir, prefix=f".{path.name}.",
                                                 suffix=".part")
    except OSError as error:
        raise FileProblem(path, reason_of(error)) from error
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            file.write(text)
            file.flush()
            # A full disk may only show when the data is written out.
            os.fsync(file.fileno())
        os.chmod(temporary, mode_of_new(0o666))
        os.replace(temporary, path)
    except OSError as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise FileProblem(path, reason_of(error)) from error


def mode_of_new(mode):
    """The mode the user's umask gives a new file (0o666) or folder (0o777)."""
    umask = os.umask(0)
    os.umask(umask)
    return mode & ~umask


def remove(path):
    """Removes the file at path if there is one; raises FileProblem (a directory in the way)."""
    try:
        Path(path).unlink(missing_ok=True)
    except OSError as error:
        raise FileProblem(path, reason_of(error), "removed") from error
