"""Files written whole or not at all: under a temporary name in the same folder, then renamed
over the file's name (git's lock-file habit), so that a reader never finds a cut or empty file.
What cannot be written or removed is one line naming the path and the reason. A file or folder
is replaced or removed only when it is one the commands wrote, known by its mark: a user's file
in the way is left as it is (git's refusal to overwrite what it does not track)."""
import os
import re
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
    """A file or folder that is not one the commands wrote stands where one of theirs goes."""

    def __init__(self, path):
        super().__init__(f"{path} is in the way: it is not one this command wrote, and is left "
                         "as it is (move it, or choose another place)")
        self.path = Path(path)


# The marks the commands' outputs carry: a page's generator, a JUnit file's first comment, the
# file in a coverage report's folder.
PAGE_MARK = '<meta name="generator" content="cunit_runs">'
JUNIT_MARK = "<!-- cunit_runs: JUnit XML rendered from a CUnit results file -->"
REPORT_FOLDER_MARK = ".cunit_runs-coverage"
MARK_WITHIN_BYTES = 512
# What a coverage report made before reports carried their mark holds, and nothing else.
REPORT_FILES = re.compile(r"index(\.[^/]+)?\.(html|css)|coverage\.xml|summary\.(txt|json)")


# How the commands' pages and JUnit files began before they carried their marks.
UNMARKED_STARTS = {PAGE_MARK: re.compile(rb'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta '
                                         rb'charset="utf-8">\n<title>[^<]*</title>\n<style>\n'
                                         rb'body \{ font-family: system-ui'),
                   JUNIT_MARK: re.compile(rb"<\?xml version='1.0' encoding='utf-8'\?>\n"
                                          rb'<testsuites name="')}


def is_ours(path, mark):
    """Whether path is free or holds a regular file the commands wrote, carrying mark near its
    start (or beginning as theirs did before they carried it); a link, a folder or any other
    file is someone else's."""
    try:
        if os.path.islink(path):
            return False
        with open(path, "rb") as file:
            start = file.read(MARK_WITHIN_BYTES)
        return mark.encode() in start or bool(UNMARKED_STARTS[mark].match(start))
    except FileNotFoundError:
        return True
    except OSError:
        return False


def is_our_folder(path):
    """Whether path is free, an empty folder, or a folder the commands made (it holds the mark)."""
    if os.path.islink(path) or (os.path.lexists(path) and not os.path.isdir(path)):
        return False
    try:
        entries = os.listdir(path)
    except FileNotFoundError:
        return True
    except OSError:
        return False
    return not entries or REPORT_FOLDER_MARK in entries or (
        "index.html" in entries and all(REPORT_FILES.fullmatch(entry) for entry in entries))


def refuse_unless_ours(path, mark):
    """Raises InTheWay unless path is free or holds a file marked as the commands' own."""
    if not is_ours(path, mark):
        raise InTheWay(path)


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


def write_whole(path, text):
    """Writes text to path in UTF-8, whole or not at all, with the stopping signals held so
    that no temporary is left behind; raises FileProblem."""
    with signals_held():
        _write_whole(Path(path), text)


def _write_whole(path, text):
    try:
        descriptor, temporary = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.",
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
