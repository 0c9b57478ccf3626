"""What the commands own, by one rule: a folder they write into is theirs by the manifest at its
top, which names every file they wrote there. A missing or empty folder becomes theirs; a folder
whose manifest lists all it holds is replaced whole; anything it does not list, and a non-empty
folder without one, is the user's, and a command refuses it (74) before it runs or writes
anything. No output goes inside an output folder (a folder theirs whole), which its next run
replaces whole, nor holds one. A folder output (the run's, a coverage report's) is built in a
working folder beside it and put in place in one step; a command that writes single files into a
folder of the user's (report-results, report-index) replaces only the files its manifest there
lists. What a killed command left of its own, a working folder no live run holds or a temporary
file (.NAME.*.part), is removed by the next one, never taken for the user's."""
import ctypes
import errno
import fcntl
import os
import re
import shutil
import stat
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
    try:
        if path.is_symlink() or not path.is_file():
            return None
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


def is_output_folder(folder):
    """Whether folder is an output folder of the commands: one whose manifest says it is theirs
    whole."""
    manifest = read_manifest(folder)
    return manifest is not None and manifest[0]


def temporary(name=".+"):
    """How the commands name what they write for NAME before it is in place: a file's temporary
    (.NAME.XXXXXXXX.part, files.py) or a working folder (.NAME.XXXXXXXX.KIND.part), XXXXXXXX
    being tempfile's."""
    return re.compile(rf"\.{name}\.[a-z0-9_]{{8}}(\.(new|empty|old))?\.part")


def held(path):
    """Whether a live command holds the working folder at path: each locks its own for as long
    as it lives."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(descriptor)


def in_the_way(folder):
    """What keeps the commands from replacing folder whole: None when it is missing, empty or
    holds only what its manifest lists and what a killed command left of its own (nothing writes
    into an output folder but through a working folder beside it); otherwise the folder itself
    or the first entry in it that is neither."""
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
    left = temporary()
    for parent, dirs, found in os.walk(folder):
        for entry in sorted(found) + sorted(dirs):
            path = Path(parent, entry)
            name = path.relative_to(folder).as_posix()
            if path.is_symlink():
                return path
            if left.fullmatch(entry) and not held(path):
                if entry in dirs:
                    dirs.remove(entry)
            elif not (path.is_file() and name in names or path.is_dir() and name in folders
                      or name == MANIFEST):
                return path
        dirs.sort()
    return None


def output_folder_in(folder):
    """The first output folder of the commands inside folder when, beside those, it holds only
    folders (as the parents a run made around its output); None at the first file found."""
    for parent, dirs, found in os.walk(folder):
        if found:
            return None
        dirs.sort()
        for name in dirs:
            path = Path(parent, name)
            if not path.is_symlink() and is_output_folder(path):
                return path
    return None


def refuse_unless_ours(folder, command):
    """Ends the command with one line and status 74 unless folder is the commands' own."""
    path = in_the_way(folder)
    if path == Path(folder) and path.is_dir() and not path.is_symlink():
        # A folder with no manifest may be one a run made around its output (its missing
        # parents): the output inside is what is in the way, not a folder of the user's.
        path = output_folder_in(folder) or path
    if path is not None and path != Path(folder) and is_output_folder(path):
        fail_os(f"{command}: {path} is an output folder of these commands inside {folder}, "
                "which they would replace whole: it is left as it is (move it out, or remove it)")
    if path is not None:
        fail_os(f"{command}: {InTheWay(path)}")


def refuse_inside_an_output(path, command, advice="choose a place outside it", own=()):
    """Ends the command with one line and status 74 when path lies inside an output folder of
    the commands, which their next run there would replace whole; the folders OWN are theirs
    before a run has made them."""
    own = {os.path.realpath(folder) for folder in own}
    around = next((folder for folder in Path(path).parents
                   if os.path.realpath(folder) in own or is_output_folder(folder)), None)
    if around is not None:
        fail_os(f"{command}: {path} is inside {around}, an output folder of these commands, "
                f"which their next run there replaces whole: {advice}")


def remove_folder(folder, command):
    """Removes a folder of the commands' own whatever the modes in it, making each folder in it
    writable first; where it cannot be removed (another user's), one line says what is left
    where."""
    try:
        os.chmod(folder, stat.S_IRWXU)
        for parent, dirs, _ in os.walk(folder):
            for name in dirs:
                if not os.path.islink(os.path.join(parent, name)):
                    os.chmod(os.path.join(parent, name), stat.S_IRWXU)
        shutil.rmtree(folder)
    except FileNotFoundError:
        pass
    except OSError as error:
        print(f"{command}: {folder}, these commands' own, is left: it could not be removed "
              f"({files.reason_of(error)})", file=sys.stderr)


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

    hold(): the folder is checked (nothing of the user's in it, and no output folder around it),
    made with its missing parents, locked (flock on the folder itself: it writes no lock file, so
    it makes no folder of the user's its own), checked again, and then swapped in one step with an
    empty folder, the earlier output removed: from there no earlier verdict speaks for this run,
    whichever step of it fails or whatever kills it. The run writes into self.working, beside the
    folder. put_in_place(): the manifest is written last, and the working folder renamed over the
    empty one in one step. Readers see the earlier output, an empty folder, or the new one: never
    a mix.
    """

    def __init__(self, target, command, own=()):
        self.target = Path(os.path.abspath(target))
        self.command = command
        self.own = own  # output folders of the commands that may not exist yet
        self.working = None
        self._locks = []

    def hold(self, wait=True, on_wait=None, poll=lambda: None):
        self._refuse_unless_free()
        try:
            self.target.mkdir(parents=True, exist_ok=True)
        except OSError as error:
            fail_os(f"FAILED: {self.target} could not be made ({why_not_made(self.target, error)})")
        self._lock_target(wait, on_wait, poll)
        # Another command may have written meanwhile: only its own files.
        self._refuse_unless_free()
        self._remove_what_killed_runs_left()
        with files.signals_held():
            self._swap_in_empty()

    def _refuse_unless_free(self):
        refuse_inside_an_output(self.target, self.command, own=self.own)
        refuse_unless_ours(self.target, self.command)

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

    def _remove_what_killed_runs_left(self):
        """Removes the working folders beside the folder that no live run holds: only the holder
        of the folder's lock, now this run, makes them."""
        left = temporary(re.escape(self.target.name))
        try:
            entries = list(os.scandir(self.target.parent))
        except OSError:
            return
        for entry in entries:
            if left.fullmatch(entry.name) and entry.is_dir(follow_symlinks=False) \
                    and not held(entry.path):
                remove_folder(entry.path, self.command)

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
                remove_folder(empty, self.command)
                self.discard()
                fail_os(f"FAILED: {self.target} cannot be replaced ({files.reason_of(error)}): "
                        "the files in it are an earlier run's, left as they were, and this run "
                        "wrote nothing")
            # A file system without the swap: the earlier output goes aside (still locked by
            # this run), then the empty folder comes in.
            aside = empty.with_name(empty.name.replace(".empty.part", ".old.part"))
            os.rename(self.target, aside)
            os.rename(empty, self.target)
            empty = aside
        remove_folder(empty, self.command)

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
            remove_folder(self.working, self.command)
            self.working = None


def why_not_made(folder, error):
    """Why folder could not be made: a link in its path to nothing, which mkdir tells as "File
    exists", named as what it is."""
    for path in [*reversed(folder.parents), folder]:
        if path.is_symlink() and not path.exists():
            return f"{path} is a link to {os.readlink(path)}, which does not exist"
    return files.reason_of(error)
