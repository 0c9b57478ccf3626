"""What the commands own, by one rule: a folder they write into is theirs by the manifest at its
top, which names every file they wrote there. A missing or empty folder becomes theirs; a folder
whose manifest lists all it holds is replaced whole; anything it does not list, and a non-empty
folder without one, is the user's, and a command refuses it (74) before it runs or writes
anything. A folder output (the run's, a coverage report's) is built in a working folder beside
it and put in place in one step; a command that writes single files into a folder of the user's
(report-results, report-index) replaces only the files its manifest there lists."""
import ctypes
import errno
import fcntl
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

from . import files
from .cli import fail_os

# No leading dot: an upload of the folder as a CI artifact keeps it.
MANIFEST = "cunit-runs-manifest.txt"
WHOLE = "cunit-runs: this folder is these commands' output; they wrote every file listed below"
SOME = "cunit-runs: these commands wrote the files listed below; the others here are not theirs"


class InTheWay(Exception):
    """A file or folder that is not the commands' own stands where they would write."""

    def __init__(self, path):
        super().__init__(f"{path} is in the way: these commands did not write it (their "
                         f"manifest, {MANIFEST}, does not list it), and it is left as it is "
                         "(remove it if it is an earlier output of theirs, or choose another "
                         "place)")
        self.path = Path(path)


def read_manifest(folder):
    """(whole, names) of the folder's manifest: whether the whole folder is the commands', and
    the files it lists, as paths relative to the folder. None when there is no manifest, or when
    the file by that name is not one (a file of the user's)."""
    path = Path(folder) / MANIFEST
    if path.is_symlink() or not path.is_file():
        return None
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except (OSError, UnicodeDecodeError):
        return None
    if lines[:1] not in ([WHOLE], [SOME]):
        return None
    names = set(lines[1:])
    if any(not name or name.startswith("/") or ".." in name.split("/") for name in names):
        return None
    return lines[0] == WHOLE, names


def manifest_text(whole, names):
    return "".join(f"{line}\n" for line in [WHOLE if whole else SOME, *sorted(names)])


def in_the_way(folder):
    """What keeps the commands from replacing folder whole: None when it is missing, empty or
    everything in it is listed by its manifest, or is an output folder of theirs in its turn
    (results/windows in results/); otherwise the folder itself or the first entry in it that is
    not listed."""
    folder = Path(folder)
    if folder.is_symlink() or (os.path.lexists(folder) and not folder.is_dir()):
        return folder
    try:
        if not os.listdir(folder):
            return None
    except (FileNotFoundError, NotADirectoryError):
        return None
    manifest = read_manifest(folder)
    if manifest is None:
        return folder
    names = manifest[1]
    folders = {parent.as_posix() for name in names for parent in Path(name).parents}
    for parent, dirs, found in os.walk(folder):
        nested = set()
        for entry in sorted(found) + sorted(dirs):
            path = Path(parent, entry)
            name = path.relative_to(folder).as_posix()
            if path.is_symlink():
                return path
            if path.is_dir() and name not in folders and is_output(path):
                nested.add(entry)
            elif not (path.is_file() and name in names or path.is_dir() and name in folders
                      or name == MANIFEST):
                return path
        dirs[:] = sorted(set(dirs) - nested)
    return None


def is_output(folder):
    """Whether folder is an output folder of the commands, whole and with nothing else in it."""
    manifest = read_manifest(folder)
    return manifest is not None and manifest[0] and in_the_way(folder) is None


def refuse_unless_ours(folder, command):
    """Ends the command with one line and status 74 unless folder is the commands' own."""
    path = in_the_way(folder)
    if path is not None:
        fail_os(f"{command}: {InTheWay(path)}")


# Single files in a folder that need not be the commands' own.

def refuse_unless_files_ours(folder, names, command):
    """Ends the command with 74 unless each of names in folder is absent or a file its manifest
    lists (and the manifest, if there is a file by its name, is one)."""
    folder = Path(folder)
    manifest = read_manifest(folder)
    if manifest is None and os.path.lexists(folder / MANIFEST):
        fail_os(f"{command}: {InTheWay(folder / MANIFEST)}")
    listed = manifest[1] if manifest else set()
    for name in names:
        path = folder / name
        if os.path.lexists(path) and (name not in listed or path.is_symlink()
                                      or not path.is_file()):
            fail_os(f"{command}: {InTheWay(path)}")


def record_files(folder, names):
    """Adds names to the folder's manifest (made when missing), before the files are written;
    raises FileProblem naming the first file that cannot be written then."""
    whole, listed = read_manifest(folder) or (False, set())
    new = sorted(set(names) - listed)
    if new:
        try:
            files.write_whole(Path(folder) / MANIFEST, manifest_text(whole, listed | set(new)))
        except files.FileProblem as problem:
            raise files.FileProblem(Path(folder) / new[0], problem.reason) from problem


# A folder output, built aside and put in place whole.

AT_FDCWD = -100
RENAME_EXCHANGE = 2


def exchange(first, second):
    """Swaps two paths in one step (Linux's renameat2); an OSError where the file system cannot."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(AT_FDCWD, os.fsencode(first), AT_FDCWD, os.fsencode(second),
                      RENAME_EXCHANGE) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number), str(second))


class FolderOutput:
    """An output folder held by one command for the length of its run.

    hold(): the folder is checked (nothing of the user's in it), made with its missing parents,
    locked (flock on the folder itself: it writes no lock file, so it makes no folder of the
    user's its own), checked again, and then swapped in one step with an empty folder, the
    earlier output removed: from there no earlier verdict speaks for this run, whichever step of
    it fails or whatever kills it. The run writes into self.working, beside the folder.
    put_in_place(): the manifest is written last, and the working folder renamed over the empty
    one in one step. Readers see the earlier output, an empty folder, or the new one: never a mix.
    """

    def __init__(self, target, command):
        self.target = Path(os.path.abspath(target))
        self.command = command
        self.working = None
        self._locks = []

    def hold(self, wait=True, on_wait=None, poll=lambda: None):
        refuse_unless_ours(self.target, self.command)
        made = [parent for parent in self.target.parents if not os.path.lexists(parent)]
        try:
            self.target.mkdir(parents=True, exist_ok=True)
            # A folder made here is the commands' own, with nothing of theirs in it yet: so
            # a later run into it finds only its own outputs there (results/ of results/windows).
            for parent in made:
                files.write_whole(parent / MANIFEST, manifest_text(True, ()))
        except files.FileProblem as problem:
            fail_os(f"FAILED: {problem}")
        except OSError as error:
            fail_os(f"FAILED: {self.target} could not be made ({files.reason_of(error)})")
        self._lock_target(wait, on_wait, poll)
        # Another command may have written meanwhile: only its own files.
        refuse_unless_ours(self.target, self.command)
        with files.signals_held():
            self._swap_in_empty()

    def _lock_target(self, wait, on_wait, poll):
        said = False
        while True:
            descriptor = os.open(self.target, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                while True:
                    try:
                        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        break
                    except BlockingIOError:
                        pass
                    if not said and on_wait is not None:
                        on_wait()
                        said = True
                    if not wait:
                        sys.exit(75)
                    # Asked in turns rather than blocked in flock, so that a signal is heard.
                    time.sleep(0.05)
                    poll()
            except BaseException:
                os.close(descriptor)
                raise
            # The run that held it may have put a new folder in its place: that one is locked.
            if os.path.samestat(os.fstat(descriptor), os.stat(self.target)):
                self._locks.append(descriptor)
                return
            os.close(descriptor)

    def _made_beside(self, kind):
        folder = Path(tempfile.mkdtemp(dir=self.target.parent, prefix=f".{self.target.name}.",
                                       suffix=f".{kind}.part"))
        descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        self._locks.append(descriptor)
        return folder

    def _swap_in_empty(self):
        try:
            self.working = self._made_beside("new")
            empty = self._made_beside("empty")
        except OSError as error:
            self.discard()
            fail_os(f"FAILED: {self.target.parent} cannot be written "
                    f"({files.reason_of(error)}): the files in {self.target} are an earlier "
                    "run's, left as they were, and this run wrote nothing")
        os.chmod(self.working, files.mode_of_new(0o777))
        os.chmod(empty, files.mode_of_new(0o777))
        try:
            exchange(empty, self.target)
        except OSError as error:
            if error.errno not in (errno.EINVAL, errno.ENOSYS):
                shutil.rmtree(empty, ignore_errors=True)
                self.discard()
                fail_os(f"FAILED: {self.target} cannot be replaced ({files.reason_of(error)}): "
                        "the files in it are an earlier run's, left as they were, and this run "
                        "wrote nothing")
            # A file system without the swap: the earlier output goes aside, then the empty
            # folder comes in.
            aside = empty.with_suffix(".old")
            os.rename(self.target, aside)
            os.rename(empty, self.target)
            empty = aside
        shutil.rmtree(empty, ignore_errors=True)

    def put_in_place(self):
        """Writes the manifest of what the working folder holds, then puts it in the folder's
        place; raises FileProblem."""
        names = [Path(parent, name).relative_to(self.working).as_posix()
                 for parent, _, found in os.walk(self.working) for name in found]
        files.write_whole(self.working / MANIFEST, manifest_text(True, names))
        with files.signals_held():
            try:
                os.rename(self.working, self.target)
            except OSError as error:
                raise files.FileProblem(self.target, files.reason_of(error), "replaced") \
                    from error
            self.working = None

    def discard(self):
        """Removes the working folder, if it is still there."""
        if self.working is not None:
            shutil.rmtree(self.working, ignore_errors=True)
            self.working = None
