"""A copy of the project as a user's tree holds it: its files as they stand, a clone and an
unpacked archive alike (no .git needed), a program of the user's included, less what git, the
build and the commands' runs make."""
import fnmatch
import shutil
from pathlib import Path

PROJECT_DIR = Path(__file__).resolve().parents[2]
# At the top: git's folder, the build, the run's output folders, a program's results file left
# there, and the commands' temporaries. Anywhere: Python's caches and gcov's scratch files, which
# a coverage report running beside the copy makes and removes in the project's root.
MADE_AT_THE_TOP = (".git", "build", "results", "results-*", "*-Results.xml", ".*.part")
MADE_ANYWHERE = ("__pycache__", "*.gcov")


def made(folder, names):
    patterns = MADE_ANYWHERE + (MADE_AT_THE_TOP if Path(folder) == PROJECT_DIR else ())
    return {name for name in names
            if any(fnmatch.fnmatchcase(name, pattern) for pattern in patterns)}


def copy_of_project(destination):
    """DESTINATION, made a copy of the project's tree; returns it."""
    shutil.copytree(PROJECT_DIR, destination, symlinks=True, ignore=made)
    return Path(destination)
