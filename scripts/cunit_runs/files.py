"""Files written whole or not at all: under a temporary name in the same folder, then renamed
over the file's name (git's lock-file habit), so that a reader never finds a cut or empty file.
What cannot be written or removed is one line naming the path and the reason. A file or folder
is replaced or removed only when it is one the commands wrote, known by its mark: a user's file
in the way is left as it is (git's refusal to overwrite what it does not track)."""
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


class InTheWay(Exception):
    """A file or folder that is not one the commands can tell they wrote stands where one of
    theirs goes."""

    def __init__(self, path):
        super().__init__(f"{path} is in the way: it carries no mark of these commands, and is "
                         "left as it is (remove it if it is an earlier output of theirs, or "
                         "choose another place)")
        self.path = Path(path)


# The marks the commands' outputs carry: a page's generator, a JUnit file's first comment, the
# file in a coverage report's folder that lists the files the report wrote.
PAGE_MARK = '<meta name="generator" content="cunit_runs">'
JUNIT_MARK = "<!-- cunit_runs: JUnit XML rendered from a CUnit results file -->"
REPORT_FOLDER_MARK = ".cunit_runs-coverage"
REPORT_LISTING_HEADER = "A coverage report made by scripts/coverage-report; the files it wrote:"
MARK_WITHIN_BYTES = 512


def is_ours(path, mark):
    """Whether path is free or holds a regular file the commands wrote, carrying mark near its
    start; a link, a folder or any other file is someone else's. A path that cannot be there
    (a file where one of its folders goes) is an OSError, not a file in the way."""
    try:
        if os.path.islink(path):
            return False
        with open(path, "rb") as file:
            return mark.encode() in file.read(MARK_WITHIN_BYTES)
    except FileNotFoundError:
        return True
    except NotADirectoryError:
        raise
    except OSError:
        return False


def refuse_unless_ours(path, mark):
    """Raises InTheWay unless path is free or holds a file marked as the commands' own."""
    if not is_ours(path, mark):
        raise InTheWay(path)


def report_listing(files):
    """The mark's text for a coverage report made of these files."""
    return "".join(f"{line}\n" for line in [REPORT_LISTING_HEADER, *sorted(files)])


def report_files(folder):
    """The files a coverage report's folder records as its own, by its mark; None when it
    holds no mark that lists them (a report made before reports listed their files, too)."""
    try:
        lines = (Path(folder) / REPORT_FOLDER_MARK).read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError):
        return None
    names = lines[1:]
    if lines[:1] != [REPORT_LISTING_HEADER] or not all(
            name and "/" not in name and name not in (".", "..", REPORT_FOLDER_MARK)
            for name in names):
        return None
    return set(names)


def in_the_way_of_report(folder):
    """What keeps a coverage report from replacing folder: None when it is free, an empty
    folder or a report whose mark lists every file in it; otherwise the folder itself, or the
    first entry in it that the report did not write."""
    folder = Path(folder)
    if os.path.islink(folder) or (os.path.lexists(folder) and not folder.is_dir()):
        return folder
    try:
        entries = sorted(os.listdir(folder))
    except FileNotFoundError:
        return None
    if not entries:
        return None
    listed = report_files(folder)
    if listed is None:
        return folder
    for entry in entries:
        path = folder / entry
        if entry != REPORT_FOLDER_MARK and (entry not in listed or path.is_symlink()
                                            or not path.is_file()):
            return path
    return None


def remove_report(folder):
    """Removes a coverage report's folder, file by file as its mark lists them; what it did not
    write stays, and so does the folder then (an OSError, Directory not empty)."""
    folder = Path(folder)
    for name in report_files(folder) or ():
        (folder / name).unlink(missing_ok=True)
    (folder / REPORT_FOLDER_MARK).unlink(missing_ok=True)
    folder.rmdir()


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
