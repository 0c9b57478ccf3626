"""The project's commands on their command lines, each called from a folder outside the project:
help, usage errors, paths taken from the caller's folder, operating-system errors. Each row of
COMMANDS gives the command and its arguments, the status, where the message goes and a text it
holds, and a file the command must have made in the caller's folder.

Facts: --run-program (each program of the run command's table), --divisorcheck (for its build
folder), --results (a results file with a failed test).
"""
import fcntl
import os
import re
import sys
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from support.namespaces import namespace_command
from support.project_tree import copy_of_project

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from cunit_runs.outputs import MANIFEST, WHOLE  # noqa: E402  (the commands' own package)
from cunit_runs.programs import PROGRAMS  # noqa: E402

PROJECT_DIR = Path(__file__).resolve().parents[2]
USAGE_ERROR = 64
OS_ERROR = 74



def programs(**instead):
    """The run command's programs as the caller's folder holds them, one for each row of its
    table (bin/NAME), but those given instead under their names."""
    return [instead.get(program.name, f"bin/{program.name}") for program in PROGRAMS]


BIN = programs()
RUN_PATHS = "RESULTS_DIR " + " ".join(program.name.upper() for program in PROGRAMS)

ALL = ["run", "test", "bench", "install-deps", "report-results", "report-index",
       "coverage-report", "test-on-debian", "lint", "debian-archive"]

# (case, command, arguments, status, stream the text is on, text, file made in the caller's
# folder). The caller's folder holds Hand-Results.xml (a results file with a failed test),
# blocked/Hand-Results.xml with a directory where its page goes, and bin/ with the programs.
COMMANDS = [
    *[(f"{command} --help", command, ["--help"], 0, "stdout", f"scripts/{command}", None)
      for command in ALL],
    ("-h as --help", "report-index", ["-h"], 0, "stdout", "scripts/report-index OUT_HTML", None),
    ("help anywhere", "run", ["--programs", "x", "y", "z", "--help"], 0, "stdout",
     "--programs RESULTS_DIR QUOTACHECK", None),
    *[(f"{command}: an unknown option", command, ["--no-such-option"], USAGE_ERROR, "stderr",
       "usage", None) for command in ALL],
    ("run: too few arguments", "run", ["--programs", "out"], USAGE_ERROR, "stderr",
     f"--programs needs {RUN_PATHS}", None),
    ("run: an argument after the programs", "run", ["--programs", "out", *BIN, "x"],
     USAGE_ERROR, "stderr", "run: unexpected argument 'x'\nusage:", None),
    ("run: -- with no launcher after it", "run", ["--programs", "out", *BIN, "--"],
     USAGE_ERROR, "stderr", "run: -- needs the LAUNCHER's words after it\nusage:", None),
    ("run: --programs without its paths", "run", ["--programs"], USAGE_ERROR, "stderr",
     f"run: --programs needs {RUN_PATHS}\nusage:", None),
    ("run: a file in place of the results folder", "run",
     ["--programs", "/dev/null", *BIN], OS_ERROR, "stderr",
     "run: /dev/null is in the way: ", None),
    ("run: a results folder whose parents are missing, made", "run",
     ["--programs", "no/such/results", *BIN], 0, "stdout",
     "Results page: {caller}/no/such/results/index.html", "no/such/results/index.html"),
    ("run: a link to nothing in the results folder's path", "run",
     ["--programs", "dangling/results", *BIN], OS_ERROR,
     "stderr", "FAILED: {caller}/dangling/results could not be made ({caller}/dangling is a link "
     "to nowhere, which does not exist)", None),
    ("run: a results folder under a file", "run",
     ["--programs", "Hand-Results.xml/results", *BIN], OS_ERROR,
     "stderr", "FAILED: {caller}/Hand-Results.xml/results could not be made (Not a directory)",
     None),
    ("debian-archive: an argument", "debian-archive", ["bookworm"], USAGE_ERROR, "stderr",
     "debian-archive: unexpected argument 'bookworm'", None),
    ("test: an unknown preset", "test", ["default", "nosuch"], USAGE_ERROR, "stderr",
     "test: unknown preset 'nosuch' (presets: default analysis sanitize ", None),
    ("test: the presets listed, in a whole run's order", "test", ["--list"], 0, "stdout",
     "default\nanalysis\nsanitize\nbench\n", None),
    ("test: the presets as JSON", "test", ["--list", "--json"], 0, "stdout",
     '["default", "analysis", "sanitize", ', None),
    ("test: --list with a preset", "test", ["--list", "default"], USAGE_ERROR, "stderr",
     "test: --list takes only --json", None),
    ("install-deps: no need", "install-deps", [], USAGE_ERROR, "stderr", "no NEED given", None),
    ("install-deps: an unknown need", "install-deps", ["gpu"], USAGE_ERROR, "stderr",
     "unknown need 'gpu'", None),
    ("report-results: no arguments", "report-results", [], USAGE_ERROR, "stderr", "usage:", None),
    ("report-results: an extra argument", "report-results", ["Hand", "Hand-Results.xml", "x"],
     USAGE_ERROR, "stderr", "unrecognized arguments: x", None),
    ("report-results: a file not named *-Results.xml", "report-results", ["Hand", "Hand.xml"],
     USAGE_ERROR, "stderr", "must be named ROOT-Results.xml", None),
    ("report-index: a file not named *-Results.xml", "report-index", ["index.html", "Hand=x.xml"],
     USAGE_ERROR, "stderr", "must be named ROOT-Results.xml", None),
    ("report-index: NAME without =", "report-index", ["index.html", "Hand"], USAGE_ERROR,
     "stderr", "expected NAME=VALUE", None),
    *[(f"report-index: {option} for a program without results", "report-index",
       ["index.html", "Hand=Hand-Results.xml", option, f"Hnad={value}"], USAGE_ERROR, "stderr",
       f"{option} names a program without results given: Hnad", None)
      for option, value in (("--exit-status", "1"), ("--not-run", "why"))],
    ("coverage-report: an unknown action", "coverage-report", ["merge", "."], USAGE_ERROR,
     "stderr", "invalid choice", None),
    ("coverage-report: a build of another checkout", "coverage-report",
     ["report", "elsewhere-build", "cov"], USAGE_ERROR, "stderr",
     "coverage-report: elsewhere-build is a build of another checkout (/elsewhere/gcd/GCDrunner.cpp "
     "is not under", None),
    ("lint: clang-tidy without a build", "lint", ["clang-tidy"], USAGE_ERROR, "stderr",
     "clang-tidy needs BUILD_DIR", None),
    ("lint: the caller's build folder", "lint", ["cppcheck", "nowhere"], USAGE_ERROR, "stderr",
     "{caller}/nowhere/compile_commands.json", None),
    ("report-results: the caller's results file", "report-results", ["Hand", "Hand-Results.xml"],
     1, "stdout", "FAILED Hand: test Limits / upper bound", "Hand-Results.html"),
    ("report-results: a program not run", "report-results",
     ["--not-run", "not built", "Hand", "notrun/Hand-Results.xml"], 1, "stdout",
     "FAILED Hand: not run: not built", "notrun/Hand-JUnit.xml"),
    ("report-index: the caller's output", "report-index", ["out.html", "Hand=Hand-Results.xml"], 0,
     "stdout", "{caller}/out.html", "out.html"),
    ("run: the caller's folder and programs", "run",
     ["--programs", "relout", *BIN], 0, "stdout",
     "Results page: {caller}/relout/index.html", "relout/GCD-JUnit.xml"),
    ("run: the caller's launcher", "run",
     ["--programs", "launched", *BIN, "--", "bin/launch"], 0,
     "stdout", "Results page: {caller}/launched/index.html", "launched/launcher-ran"),
    ("run: a launcher that cannot be started", "run",
     ["--programs", "nolauncher", *BIN, "--", "no-such-launcher"],
     1, "stdout", "FAILED quotacheck: not run: the launcher no-such-launcher could not be started "
     "(No such file or directory)", "nolauncher/index.html"),
    ("run: --timeout without a number", "run", ["--timeout", "soon"], USAGE_ERROR, "stderr",
     "run: --timeout needs a number of seconds above 0, not 'soon'", None),
    ("run: a program that cannot be started", "run",
     ["--programs", "missing", *programs(quotacheck="bin/no-such-program")], 1, "stdout",
     "FAILED quotacheck: exit status 127 (the program could not be started)",
     "missing/index.html"),
    ("report-results: a directory in the way", "report-results",
     ["Hand", "blocked/Hand-Results.xml"], OS_ERROR, "stderr",
     "report-results: {caller}/blocked/Hand-Results.html is in the way", None),
    ("report-index: a folder that does not exist", "report-index",
     ["no/such/folder/index.html", "Hand=Hand-Results.xml"], OS_ERROR, "stderr",
     "report-index: {caller}/no/such/folder/index.html: No such file or directory", None),
    ("report-index: a folder as the output", "report-index", ["bin", "Hand=Hand-Results.xml"],
     OS_ERROR, "stderr", "report-index: {caller}/bin is in the way", None),
    ("report-index: a file where a folder of the output goes", "report-index",
     ["Hand-Results.xml/index.html", "Hand=Hand-Results.xml"], OS_ERROR, "stderr",
     "report-index: {caller}/Hand-Results.xml/index.html: Not a directory", None),
]


@pytest.fixture(scope="module")
def caller(tmp_path_factory, facts):
    """The folder the commands are called from, outside the project, its name with a quote."""
    caller = tmp_path_factory.mktemp("commands") / "caller's folder"
    caller.mkdir()
    results = Path(facts.results).resolve()
    shutil.copyfile(results, caller / "Hand-Results.xml")
    (caller / "notrun").mkdir()
    (caller / "blocked").mkdir()
    shutil.copyfile(results, caller / "blocked/Hand-Results.xml")
    (caller / "blocked/Hand-Results.html").mkdir()
    (caller / "bin").mkdir()
    os.symlink("nowhere", caller / "dangling")
    for program, path in zip(PROGRAMS, facts.run_program, strict=True):
        os.symlink(Path(path).resolve(), caller / "bin" / program.name)
    # A launcher that leaves a mark in the folder the program runs in.
    launch = caller / "bin/launch"
    launch.write_text('#!/bin/sh\ntouch launcher-ran\nexec "$@"\n')
    launch.chmod(0o755)
    # The build folder of another checkout, as the build lists its instrumented sources.
    (caller / "elsewhere-build").mkdir()
    (caller / "elsewhere-build/coverage-sources.txt").write_text(
        "source /elsewhere/gcd/GCDrunner.cpp\nobject /elsewhere/build/GCDrunner.cpp.o\n"
        "gcov gcov\n")
    return caller


@pytest.mark.parametrize("command, arguments, status, stream, text, made",
                         [row[1:] for row in COMMANDS], ids=[row[0] for row in COMMANDS])
def test_command_line(caller, command, arguments, status, stream, text, made):
    text = text.replace("{caller}", str(caller))
    run = subprocess.run([str(PROJECT_DIR / "scripts" / command), *arguments], cwd=caller,
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False)
    said = f"stdout: {run.stdout.strip()[:600]}\nstderr: {run.stderr.strip()[:600]}"
    assert run.returncode == status, said
    assert text in {"stdout": run.stdout, "stderr": run.stderr}[stream], said
    assert "Traceback" not in run.stdout + run.stderr
    if status == 0 and stream == "stdout" and arguments[-1:] in (["--help"], ["-h"]):
        assert not run.stderr, "help printed on stderr too"
    if made is not None:
        assert (caller / made).is_file(), f"{made} not made in the caller's folder"


@pytest.mark.parametrize("command", ALL)
def test_usage_error_gives_the_usage_lines(caller, command):
    """A usage error is the same in every command: one line naming the command and what is
    wrong, then 'usage:' and the usage lines that --help shows, and nothing more of the help."""
    def said(*arguments):
        return subprocess.run([str(PROJECT_DIR / "scripts" / command), *arguments], cwd=caller,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              check=False)
    wrong, helped = said("--no-such-option"), said("--help")
    lines = wrong.stderr.splitlines()
    assert lines[0].startswith(f"{command}: ") and lines[1] == "usage:", wrong.stderr
    help_lines = [line.strip() for line in helped.stdout.splitlines()]
    usage = [line.strip() for line in lines[2:]]
    assert usage and all(line in help_lines for line in usage), wrong.stderr
    # The help's first paragraph, what the command does, is not repeated.
    assert help_lines[0] not in usage, wrong.stderr


# (case, command, arguments, the stand-ins that fail first on PATH, what stderr holds, status).
# A stand-in prints a line of its own and exits with status 100, as apt does.
STOPPED = [
    ("install-deps: apt-get update", "install-deps", ["build"], ["dpkg-query", "apt-get"],
     "install-deps: stopped: '\"${as_root[@]}\" apt-get update -q \"${apt_lock_wait[@]}\"' "
     "failed with status 100", 1),
    ("test: its installs", "test", [], ["dpkg-query", "apt-get"],
     "FAILED: the Debian packages the test suite needs are missing (see above)", 1),
    ("bench: its installs", "bench", [], ["dpkg-query", "apt-get"],
     "FAILED: the Debian packages the benchmarks need are missing (see above)", 1),
    ("lint: the files to lint", "lint", ["format"], ["find"],
     "lint: stopped: 'files=$(sources '*.cpp' '*.h' '*.c')' failed with status 100", 1),
    ("test-on-debian: the commit", "test-on-debian", ["bookworm"], ["git"],
     "test-on-debian: stopped: 'commit=$(git rev-parse HEAD)' failed with status 100", 1),
    ("debian-archive: apt", "debian-archive", [], ["apt-get"],
     "debian-archive: apt could not read this machine's sources: stand-in apt-get failed", 1),
    # CI's own lines name it as CI, not as one of the commands it runs.
    ("CI: finding the archive", "../.ci/run", [], ["apt-get"],
     "CI: stopped: 'DEBIAN_ARCHIVE=$(scripts/debian-archive)' failed with status 1", 1),
]


@pytest.mark.parametrize("command, arguments, failing, text, status",
                         [row[1:] for row in STOPPED], ids=[row[0] for row in STOPPED])
def test_failed_step_is_named(tmp_path, command, arguments, failing, text, status):
    """A step that fails unexpectedly ends the command with a line naming it, never silently."""
    if os.geteuid() != 0 and command in ("install-deps", "test", "bench", "run",
                                         "test-on-debian"):
        pytest.skip("only root reaches these steps; others are told to install as root first")
    run = run_with_failing(tmp_path, command, arguments, failing)
    said = f"stdout: {run.stdout.strip()[-600:]}\nstderr: {run.stderr.strip()[-600:]}"
    assert run.returncode == status, said
    assert text in run.stderr, said
    assert "Traceback" not in run.stderr


def test_run_checks_its_arguments_before_installing(tmp_path):
    """A typo on run's command line is a usage error naming run, and nothing is installed."""
    run = run_with_failing(tmp_path, "run", ["--programz"], ["dpkg-query", "apt-get"])
    assert run.returncode == USAGE_ERROR, run.stderr
    assert run.stderr.splitlines()[0] == "run: unexpected argument '--programz'", run.stderr
    assert not (tmp_path / "calls").exists(), (tmp_path / "calls").read_text()


@pytest.mark.parametrize("arguments, status, stream, text", [
    (["--help"], 0, "stdout", "  .ci/run     as root"),
    (["--fresh"], USAGE_ERROR, "stderr", "CI: unexpected argument '--fresh'\nusage:\n  .ci/run"),
], ids=["help", "an argument"])
def test_ci_command_line_starts_nothing(tmp_path, arguments, status, stream, text):
    """CI's --help and a typo end before anything starts (apt-get, its first step, fails here
    should they not)."""
    run = run_with_failing(tmp_path, "../.ci/run", arguments, ["apt-get"])
    assert run.returncode == status, run.stdout[-600:] + run.stderr[-600:]
    assert text in {"stdout": run.stdout, "stderr": run.stderr}[stream], run.stderr
    assert not (tmp_path / "calls").exists(), (tmp_path / "calls").read_text()


# (case, arguments, what its one line says): test-on-debian's command lines that must start nothing.
TEST_ON_DEBIAN_USAGE = [
    ("a misspelt release", ["bookwrm"], "unknown release 'bookwrm': one of bookworm trixie"),
    ("a release it does not support", ["buster"],
     "unknown release 'buster': one of bookworm trixie"),
    ("no release", ["--fresh"], "no RELEASE given"),
    ("an option misspelt after the release", ["trixie", "--kepp"], "unknown option '--kepp'"),
    ("a misspelt preset", ["trixie", "clang", "arm46"],
     "unknown preset 'arm46' (presets: default analysis sanitize "),
    ("two releases", ["trixie", "bookworm"], "one RELEASE only"),
    ("a second release", ["trixie", "clang", "bookworm"], "one RELEASE only"),
    ("a preset before the release", ["clang", "trixie"],
     "unknown release 'clang': one of bookworm trixie (the presets come after it)"),
    ("both releases in one argument", ["bookworm trixie"],
     "unknown release 'bookworm trixie': one of bookworm trixie"),
    ("two presets in one argument", ["trixie", "default sanitize"],
     "unknown preset 'default sanitize' (presets: "),
    ("an empty release", ["", "trixie"], "unknown release '': one of bookworm trixie"),
]


@pytest.mark.parametrize("arguments, text", [row[1:] for row in TEST_ON_DEBIAN_USAGE],
                         ids=[row[0] for row in TEST_ON_DEBIAN_USAGE])
def test_test_on_debian_checks_its_arguments_first(tmp_path, arguments, text):
    """A typo on test-on-debian's command line is a usage error, and nothing starts: no apt,
    no mmdebstrap, no sandbox, not even git."""
    run = run_with_failing(tmp_path, "test-on-debian", arguments,
                           ["apt-get", "dpkg-query", "mmdebstrap", "bwrap", "git", "setsid",
                            "python3"])
    assert run.returncode == USAGE_ERROR, run.stdout + run.stderr
    assert run.stderr.splitlines()[0].startswith(f"test-on-debian: {text}"), run.stderr
    assert not (tmp_path / "calls").exists(), (tmp_path / "calls").read_text()


# (case, apt's simulation of the install as recorded on a Debian 12 machine a point release behind,
# what install-deps says before installing, or None for nothing).
UPGRADES = [
    ("another architecture of an upgraded package", "libpam0g-i386.txt",
     "upgrades 4 packages already on this machine (multiarch needs both architectures at one "
     "version): libpam0g, libpam-modules-bin, libpam-modules, libpam-runtime"),
    ("a package that needs newer versions", "libpam0g-dev.txt",
     "upgrades 4 packages already on this machine (what it installs needs their newer versions): "
     "libpam0g, libpam-modules-bin, libpam-modules, libpam-runtime"),
    ("nothing upgraded", "libssl-dev.txt", None),
]


@pytest.mark.parametrize("simulation, said", [row[1:] for row in UPGRADES],
                         ids=[row[0] for row in UPGRADES])
def test_install_deps_says_what_it_upgrades(tmp_path, simulation, said):
    """Before installing, install-deps says how many packages already on the machine apt would
    upgrade, why and which, as apt's simulation tells; then it installs."""
    recorded = Path(__file__).with_name("apt-simulations") / simulation
    run, calls = install_with_stand_ins(tmp_path, ["build"], recorded)
    assert run.returncode == 0, run.stdout + run.stderr
    told = [line for line in run.stdout.splitlines() if " already on this machine " in line]
    if said is None:
        assert told == [], run.stdout
    else:
        assert len(told) == 1 and told[0].startswith("Installing cmake "), run.stdout
        assert told[0].endswith(said), run.stdout
    apt = [line.split()[1:3] for line in calls.read_text().splitlines()]
    assert apt == [["update", "-q"], ["install", "-s"], ["install", "-y"]], calls.read_text()


def test_install_deps_waits_a_bounded_time_for_apts_lock(tmp_path):
    """Another apt holding the lock (unattended-upgrades, a second terminal) is waited for: every
    apt-get call that takes the lock (the lists' update, the install) asks apt to wait for it, for
    at least a minute and at most ten, where apt's default is to fail at once."""
    run, calls = install_with_stand_ins(tmp_path, ["build"], Path("/dev/null"))
    assert run.returncode == 0, run.stdout + run.stderr
    locking = [line.split()[1:] for line in calls.read_text().splitlines()
               if " -s " not in f" {line} "]
    assert len(locking) == 2, calls.read_text()
    for arguments in locking:
        waits = [arguments[i + 1] for i, word in enumerate(arguments[:-1])
                 if word == "-o" and arguments[i + 1].startswith("DPkg::Lock::Timeout=")]
        assert len(waits) == 1, arguments
        assert 60 <= int(waits[0].partition("=")[2]) <= 600, arguments


@pytest.mark.parametrize("need", ["i386", "arm64", "s390x", "windows", "windows-x86", "clang"])
def test_toolchain_needs_bring_what_their_preset_needs(tmp_path, need):
    """The docs' lines for a toolchain on a fresh machine: after install-deps NEED, configuring
    the preset finds cmake, make, Debian's python3 and xmllint, and the run command
    python3-lxml."""
    run, calls = install_with_stand_ins(tmp_path, [need], Path("/dev/null"))
    installs = [line.split() for line in calls.read_text().splitlines()
                if line.startswith("apt-get install -y")]
    assert installs, run.stdout + run.stderr
    assert {"cmake", "make", "python3", "libxml2-utils", "python3-lxml"} <= set(installs[0])


def install_with_stand_ins(tmp_path, needs, simulation):
    """install-deps NEEDS on a machine that has none of their packages, as stand-ins on PATH
    tell: apt-get notes each call in tmp_path/calls and prints the SIMULATION file for -s;
    dpkg tells an amd64 machine with i386 added; sudo runs the command. The run and the calls."""
    calls = tmp_path / "calls"
    stand_ins = {
        "dpkg-query": "exit 1",
        "dpkg": 'case $1 in --print-architecture) echo amd64 ;;\n'
                '--print-foreign-architectures) echo i386 ;; esac',
        "apt-get": f'echo "apt-get $*" >>"{calls}"\n'
                   f'case " $* " in *" -s "*) cat "{simulation}" ;; esac',
        "sudo": '[ "$1" = -n ] && shift\nexec "$@"',
    }
    folder = tmp_path / "stand-ins"
    folder.mkdir()
    for name, body in stand_ins.items():
        (folder / name).write_text(f"#!/bin/sh\n{body}\n")
        (folder / name).chmod(0o755)
    run = subprocess.run([str(PROJECT_DIR / "scripts/install-deps"), *needs], cwd=tmp_path,
                         env={**os.environ, "PATH": f"{folder}:{os.environ['PATH']}"},
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False,
                         timeout=600)
    return run, calls


def run_with_failing(tmp_path, command, arguments, failing):
    """Runs a command with stand-ins for the given commands first on PATH, each noting its call
    in tmp_path/calls and failing; DEBIAN_ARCHIVE unset, as on a developer's machine."""
    stand_ins = tmp_path / "stand-ins"
    stand_ins.mkdir()
    for name in failing:
        stand_in = stand_ins / name
        stand_in.write_text(f'#!/bin/sh\necho "{name} $*" >>"{tmp_path}/calls"\n'
                            f'echo "stand-in {name} failed" >&2\nexit 100\n')
        stand_in.chmod(0o755)
    environment = {name: value for name, value in os.environ.items()
                   if name != "DEBIAN_ARCHIVE"}
    environment["PATH"] = f"{stand_ins}:{os.environ['PATH']}"
    return subprocess.run([str(PROJECT_DIR / "scripts" / command), *arguments], cwd=tmp_path,
                          env=environment, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, check=False, timeout=600)


def folder_with_users_file(caller, name):
    """A folder of the user's in the caller's folder holding notes.txt, and the file's bytes."""
    folder = caller / name
    folder.mkdir()
    (folder / "notes.txt").write_bytes(b"the user's own notes\n")
    return folder, {folder / "notes.txt": b"the user's own notes\n"}


def users_file(path, text=b"<html>the user's own page</html>\n"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(text)
    return {path: text}


# (case, command, its arguments, what of the user's stands in the way): each command that writes
# files, given a path where a file or folder of the user's stands.
def coverage_into_folder(caller, facts):
    folder, kept = folder_with_users_file(caller, "mydocs")
    return ["report", str(Path(facts.divisorcheck).parents[1]), str(folder)], kept


def coverage_onto_file(caller, facts):
    return (["report", str(Path(facts.divisorcheck).parents[1]), str(caller / "notes.txt")],
            users_file(caller / "notes.txt", b"notes\n"))


def rendering_beside_results(label):
    def plant(caller, facts):
        folder = caller / f"brought back {label}"
        folder.mkdir()
        shutil.copyfile(facts.results, folder / "Hand-Results.xml")
        return ["Hand", str(folder / "Hand-Results.xml")], users_file(folder / f"Hand-{label}")
    return plant


def index_onto_file(caller, facts):
    return ["mine.html", "Hand=Hand-Results.xml"], users_file(caller / "mine.html")


def coverage_into_users_site(caller, facts):
    """A folder of the user's shaped like a report: its own index.html and index.css."""
    site = caller / "site"
    kept = {**users_file(site / "index.html"), **users_file(site / "index.css", b"p {}\n")}
    return ["report", str(Path(facts.divisorcheck).parents[1]), str(site)], kept


def coverage_into_report_with_users_files(caller, facts):
    """A report of the command's own, to which the user added files."""
    build_dir, report = str(Path(facts.divisorcheck).parents[1]), caller / "my report"
    subprocess.run([str(PROJECT_DIR / "scripts/coverage-report"), "report", build_dir,
                    str(report)], capture_output=True, check=False)
    assert (report / "index.html").is_file(), "no report made to add files to"
    kept = {**users_file(report / "my-notes.txt", b"notes\n"),
            **users_file(report / "old/keep.txt", b"keep\n")}
    return ["report", build_dir, str(report)], kept


def run_into_folder(name):
    """A folder of the user's with a file of the user's where one of the run's goes."""
    def plant(caller, facts):
        folder, kept = folder_with_users_file(caller, f"my results {name}")
        kept.update(users_file(folder / name))
        return ["--programs", str(folder), *BIN], kept
    return plant


def run_into_its_folder(name, folder_of_users=False):
    """A run's own folder, after a run, with a file of the user's named name added to it, or
    (folder_of_users) a folder of the user's in place of the run's file of that name."""
    def plant(caller, facts):
        folder = caller / f"a run's folder {name} {folder_of_users}"
        arguments = ["--programs", str(folder), *BIN]
        assert subprocess.run([str(PROJECT_DIR / "scripts/run"), *arguments], cwd=caller,
                              capture_output=True, check=False).returncode == 0
        if folder_of_users:
            (folder / name).unlink()
            return arguments, users_file(folder / name / "notes.txt", b"the user's own notes\n")
        return arguments, users_file(folder / name)
    return plant


IN_THE_WAY = [
    ("coverage-report: a folder of the user's as OUT_DIR", "coverage-report", coverage_into_folder),
    ("coverage-report: a file of the user's as OUT_DIR", "coverage-report", coverage_onto_file),
    ("coverage-report: the user's index.html and index.css as OUT_DIR", "coverage-report",
     coverage_into_users_site),
    ("coverage-report: files the user added to a report", "coverage-report",
     coverage_into_report_with_users_files),
    ("report-results: the user's page beside the file", "report-results",
     rendering_beside_results("Results.html")),
    ("report-results: the user's XML beside the file", "report-results",
     rendering_beside_results("JUnit.xml")),
    ("report-index: the user's page as OUT", "report-index", index_onto_file),
    ("run: the user's index page in RESULTS_DIR", "run", run_into_folder("index.html")),
    ("run: the user's results file in RESULTS_DIR", "run", run_into_folder("GCD-Results.xml")),
    ("run: the user's file added to a run's folder", "run", run_into_its_folder("notes.html")),
    *[(f"run: the user's folder {name}/ in a run's folder", "run",
       run_into_its_folder(name, folder_of_users=True))
      for name in ("QuotaTest-Results.xml", "GCD-Results.xml", "QuotaTest-JUnit.xml",
                   "index.html")],
]


@pytest.mark.parametrize("command, plant", [row[1:] for row in IN_THE_WAY],
                         ids=[row[0] for row in IN_THE_WAY])
def test_a_users_file_in_the_way_is_left_as_it_is(caller, facts, command, plant):
    """A command asked to write where a file or folder of the user's stands refuses with one
    line naming it, and leaves it as it was, byte for byte."""
    arguments, kept = plant(caller, facts)
    folders = {path.parent: sorted(os.listdir(path.parent)) for path in kept}
    run = subprocess.run([str(PROJECT_DIR / "scripts" / command), *arguments], cwd=caller,
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False)
    said = f"stdout: {run.stdout.strip()[:600]}\nstderr: {run.stderr.strip()[:600]}"
    assert run.returncode == OS_ERROR, said
    lines = run.stderr.splitlines()
    assert len(lines) == 1 and " is in the way: " in lines[0], said
    assert any(str(path) in lines[0] or str(path.parent) in lines[0] for path in kept), said
    for path, text in kept.items():
        assert path.read_bytes() == text, f"{path} changed"
    for folder, names in folders.items():
        assert sorted(os.listdir(folder)) == names, f"{folder} changed"


def test_commands_replace_their_own_outputs(caller, facts, tmp_path):
    """Their own earlier outputs, known by their manifests, are replaced as before, a run's
    folder under parents it made among them."""
    build_dir = str(Path(facts.divisorcheck).parents[1])
    for _ in range(2):
        for command, arguments in (
                ("report-results", ["Hand", "Hand-Results.xml"]),
                ("report-index", ["own.html", "Hand=Hand-Results.xml"]),
                ("run", ["--programs", "own results", *BIN]),
                # A run into a folder under missing ones: the folders it made around its output
                # are no output folders, so the next run into it finds none around it.
                ("run", ["--programs", "made/for/results", *BIN])):
            run = subprocess.run([str(PROJECT_DIR / "scripts" / command), *arguments],
                                 cwd=caller, capture_output=True, text=True, check=False)
            assert run.returncode in (0, 1), f"{command}: {run.stdout}{run.stderr}"
    # An empty folder, then a report of its own, are replaced (the runs above left the data).
    report = tmp_path / "report"
    report.mkdir()
    for _ in range(2):
        run = subprocess.run([str(PROJECT_DIR / "scripts/coverage-report"), "report", build_dir,
                              str(report)], capture_output=True, text=True, check=False)
        assert run.returncode == 0, run.stdout + run.stderr
        assert (report / "index.html").is_file()


@pytest.fixture(scope="module")
def run_folder(caller):
    """An output folder of scripts/run, after a passing run into it, holding a results file."""
    folder = caller / "a run's output"
    assert subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(folder),
                           *BIN], cwd=caller,
                          capture_output=True, check=False).returncode == 0
    return folder


def inside_line(command, path, folder, advice="choose a place outside it"):
    return (f"{command}: {path} is inside {folder}, an output folder of these commands, which "
            f"their next run there replaces whole: {advice}")


def earlier_windows_output(caller, run_folder):
    """An output folder of the commands inside another, as an earlier version left a
    results/windows in results/, the user's notes added to it; the run is into the outer."""
    outer = caller / "with windows"
    shutil.copytree(run_folder, outer / "windows")
    shutil.copyfile(run_folder / MANIFEST, outer / MANIFEST)
    (outer / "windows/notes.txt").write_text("the user's own notes\n")
    return outer, ["run", "--programs", str(outer), *BIN], (
        f"run: {outer}/windows is an output folder of these commands inside {outer}, which they "
        "would replace whole: it is left as it is (move it out, or remove it)")


def around_a_made_output(caller, run_folder):
    """A run into a folder that a run made around its own output (its missing parents, which
    hold no manifest): the line names the output inside, never the made folder as the user's."""
    outer = caller / "made around"
    assert subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(outer / "inner"),
                           *BIN], cwd=caller, capture_output=True, check=False).returncode == 0
    return outer, ["run", "--programs", str(outer), *BIN], (
        f"run: {outer}/inner is an output folder of these commands inside {outer}, which they "
        "would replace whole: it is left as it is (move it out, or remove it)")


def inside(command, words, name, advice="choose a place outside it"):
    """A call of command whose output, at name in the run's folder, would lie inside it."""
    def call(caller, run_folder):
        path = run_folder / name
        build = (caller / "bin/divisorcheck").resolve().parents[1]
        return run_folder, [command, *(word.format(path=path, folder=run_folder, build=build)
                                       for word in words)], (
            f"{command}: {path} is inside {run_folder}, an output folder of these commands, "
            f"which their next run there replaces whole: {advice}")
    return call


RUN_INTO = ["--programs", "{path}", *BIN]

# (case, the call: the output folder it is aimed in, the command's words and the one line it
# says): an output asked for inside an output folder of the commands, or a run's folder asked for
# around one, is refused before anything is written.
INSIDE_AN_OUTPUT = [
    ("run: RESULTS_DIR inside a run's folder", inside("run", RUN_INTO, "windows")),
    ("run: RESULTS_DIR deeper inside a run's folder", inside("run", RUN_INTO, "a/b")),
    ("coverage-report: OUT_DIR inside a run's folder",
     inside("coverage-report", ["report", "{build}", "{path}"], "coverage")),
    ("report-index: the run's own index page",
     inside("report-index", ["{path}", "Q={folder}/QuotaTest-Results.xml"], "index.html")),
    ("report-results: a results file in a run's folder",
     inside("report-results", ["Q", "{path}"], "GCD-Results.xml",
            "copy the file to a folder of its own and render it there")),
    ("run: a run's folder holding an earlier version's results/windows", earlier_windows_output),
    ("run: a folder a run made around its output", around_a_made_output),
]


def tree_of(folder):
    return {path: path.read_bytes() if path.is_file() else None for path in folder.rglob("*")}


@pytest.mark.parametrize("call", [row[1] for row in INSIDE_AN_OUTPUT],
                         ids=[row[0] for row in INSIDE_AN_OUTPUT])
def test_no_output_inside_another(caller, run_folder, call):
    """No output goes inside an output folder of the commands, which its next run replaces
    whole, and no run's folder holds one: status 74 and one line naming both folders, every file
    there left byte for byte."""
    outer, (command, *arguments), line = call(caller, run_folder)
    before = tree_of(outer)
    run = subprocess.run([str(PROJECT_DIR / "scripts" / command), *arguments], cwd=caller,
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False)
    assert (run.returncode, run.stderr.splitlines()) == (OS_ERROR, [line]), run.stdout + run.stderr
    assert tree_of(outer) == before


def test_a_run_inside_an_output_folder_installs_nothing(tmp_path):
    """A checkout inside an output folder: its plain run is refused before it installs."""
    outer = tmp_path / "an output"
    copy_of_project(outer / "project")
    (outer / MANIFEST).write_text(f"{WHOLE}\n")
    # An absolute command replaces the project's scripts/ in the path run_with_failing makes.
    run = run_with_failing(outer, str(outer / "project/scripts/run"), [],
                           ["dpkg-query", "apt-get"])
    results = outer / "project/results"
    assert (run.returncode, run.stderr.splitlines()) == (OS_ERROR, [inside_line(
        "run", results, outer)]), run.stdout + run.stderr
    assert not (outer / "calls").exists() and not results.exists()


def test_a_run_inside_the_plain_runs_folder_is_refused_before_it_is_made(caller, tmp_path):
    """The plain run's results/ is the commands' own before any run has made it: a run into a
    folder inside it is refused, making nothing, so that the plain run finds no output inside."""
    project = copy_of_project(tmp_path / "project")
    results = project / "results"
    run = subprocess.run([str(project / "scripts/run"), "--programs", "results/windows",
                          *(str(caller / path) for path in BIN)], cwd=project,
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False)
    assert (run.returncode, run.stderr.splitlines()) == (OS_ERROR, [inside_line(
        "run", results / "windows", results)]), run.stdout + run.stderr
    assert not results.exists()


@pytest.mark.parametrize("name", ["Hand-Results.html", "Hand-JUnit.xml"])
def test_an_unlisted_rendering_is_refused(caller, name):
    """A rendering that the folder's manifest does not list (an output made before the commands
    kept one, or a manifest removed) cannot be told from a file of the user's: it is left as it
    is, and the one line says to remove it."""
    folder = caller / f"unlisted {name}"
    folder.mkdir()
    shutil.copyfile(caller / "Hand-Results.xml", folder / "Hand-Results.xml")
    report = [str(PROJECT_DIR / "scripts/report-results"), "Hand", "Hand-Results.xml"]
    assert subprocess.run(report, cwd=folder, capture_output=True, check=False).returncode == 1
    (folder / MANIFEST).unlink()
    (folder / ("Hand-JUnit.xml" if name == "Hand-Results.html" else "Hand-Results.html")).unlink()
    rendering = folder / name
    unlisted = rendering.read_bytes()
    run = subprocess.run(report, cwd=folder, capture_output=True, text=True, check=False)
    assert run.returncode == OS_ERROR, run.stdout + run.stderr
    assert run.stderr.splitlines() == [
        f"report-results: {rendering} is in the way: these commands did not write it (their "
        f"manifest, {MANIFEST}, does not list it), and it is left as it is (remove it if it is "
        "an earlier output of theirs, or choose another place)"], run.stderr
    assert rendering.read_bytes() == unlisted


def test_a_killed_run_leaves_no_earlier_verdict(caller):
    """A run killed outright (SIGKILL, which it cannot hear) after a passing run leaves the
    folder empty: the earlier run's files went before anything ran, so none speaks for it; the
    next run replaces the folder as its own."""
    folder = caller / "killed"
    arguments = ["--programs", str(folder), *BIN]
    passing = subprocess.run([str(PROJECT_DIR / "scripts/run"), *arguments], cwd=caller,
                             capture_output=True, text=True, check=False)
    assert passing.returncode == 0, passing.stdout + passing.stderr
    # A launcher that holds the run until it is killed, noting its pid beside the folder.
    hold = caller / "bin/hold"
    hold.write_text('#!/bin/sh\necho $$ >"$0.pid"\nexec sleep 60\n')
    hold.chmod(0o755)
    killed = subprocess.Popen([str(PROJECT_DIR / "scripts/run"), *arguments, "--", str(hold)],
                              cwd=caller, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    held = caller / "bin/hold.pid"
    while not held.exists() or not held.read_text().strip():
        assert killed.poll() is None, "the run ended before its program was started"
        time.sleep(0.05)
    killed.kill()
    killed.wait()
    os.kill(int(held.read_text()), signal.SIGKILL)
    assert os.listdir(folder) == [], os.listdir(folder)
    assert beside(folder), "the killed run left no working folder"
    run = subprocess.run([str(PROJECT_DIR / "scripts/run"), *arguments], cwd=caller,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    assert (folder / "index.html").is_file()
    assert beside(folder) == [], "the next run left the killed one's working folder"


def beside(folder):
    """What the commands' working folders for folder left beside it."""
    return sorted(name for name in os.listdir(folder.parent)
                  if name.startswith(f".{folder.name}.") and name.endswith(".part"))


def run_into(caller, facts, folder):
    return subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(folder),
                           *BIN], cwd=caller,
                          capture_output=True, text=True, check=False)


def report_into(caller, facts, folder):
    return subprocess.run([str(PROJECT_DIR / "scripts/coverage-report"), "report",
                           str(Path(facts.divisorcheck).parents[1]), str(folder)],
                          capture_output=True, text=True, check=False)


@pytest.mark.parametrize("make", [run_into, report_into], ids=["run", "coverage-report"])
def test_what_killed_runs_left_is_removed(caller, facts, make):
    """What killed runs left of their own (temporary files of the manifest and of a page in the
    folder, a read-only working folder beside it) never makes the next run fail: it removes them,
    and leaves the working folder of a run still live (holding its lock) alone."""
    folder = caller / f"left by killed runs of {make.__name__}"
    assert make(caller, facts, folder).returncode in (0, 1)
    for name in (".cunit-runs-manifest.txt.k3j5h7g9.part", ".index.html.a1b2c3d4.part"):
        (folder / name).write_text("cut short")
    dead = folder.parent / f".{folder.name}.x8y7z6w5.new.part"
    (dead / "coverage").mkdir(parents=True)
    (dead / "coverage/index.html").write_text("cut short")
    for path in (dead / "coverage", dead):
        path.chmod(0o555)
    live = folder.parent / f".{folder.name}.l1v2e3r4.new.part"
    live.mkdir()
    descriptor = os.open(live, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        run = make(caller, facts, folder)
        assert run.returncode in (0, 1) and not run.stderr.strip(), run.stdout + run.stderr
        assert beside(folder) == [live.name]
        assert [name for name in os.listdir(folder) if name.endswith(".part")] == []
    finally:
        os.close(descriptor)
        shutil.rmtree(live, ignore_errors=True)


def as_a_user(folder):
    """The words that start a command as a user whose rights a folder's mode binds, owning
    folder: this one, or nobody for root."""
    if os.geteuid() != 0:
        return []
    subprocess.run(["chown", "-R", "65534:65534", str(folder)], check=True)
    return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def test_a_read_only_results_folder_is_replaced(facts):
    """As a user (not root), in a checkout of theirs: after a passing run, its results folder made
    read-only (chmod a-w), the next run passes and leaves nothing of the earlier one beside it."""
    # In /tmp itself, which every user reaches (pytest's folders are root's alone).
    checkout = Path(tempfile.mkdtemp(prefix="read-only results ", dir="/tmp"))
    try:
        project = copy_of_project(checkout / "project")
        for program, path in zip(PROGRAMS, facts.run_program, strict=True):
            shutil.copy(path, project / program.name)
        run = [*as_a_user(checkout), str(project / "scripts/run"), "--programs", "results",
               *(program.name for program in PROGRAMS)]
        environment = {**os.environ, "TMPDIR": str(checkout)}
        for step in ("passing", "read-only"):
            if step == "read-only":
                (project / "results").chmod(0o555)
            ran = subprocess.run(run, cwd=project, env=environment, capture_output=True,
                                 text=True, check=False)
            assert ran.returncode == 0, f"{step}: {ran.stdout}{ran.stderr}"
        assert (project / "results/index.html").is_file()
        assert [name for name in os.listdir(project) if name.startswith(".results")] == []
    finally:
        subprocess.run(["chmod", "-R", "u+w", str(checkout)], check=False)
        shutil.rmtree(checkout)


def test_a_results_folder_that_cannot_be_written(caller):
    """Where the folder's parent cannot be written, the run's working folder cannot be made
    beside it: the run says so in one line, exits 74, and leaves the earlier run's files as they
    were, saying they are an earlier run's."""
    parent = caller / "read-only"
    folder = parent / "results"
    first = subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(folder),
                            *BIN], cwd=caller,
                           capture_output=True, text=True, check=False)
    assert first.returncode == 0, first.stdout + first.stderr
    earlier = {path: path.read_bytes() for path in folder.iterdir()}
    run = subprocess.run([*not_writable(parent), str(PROJECT_DIR / "scripts/run"), "--programs",
                          str(folder), *BIN], cwd=caller,
                         capture_output=True, text=True, check=False)
    parent.chmod(0o755)
    said = f"stdout: {run.stdout}\nstderr: {run.stderr}"
    if run.returncode == 77:
        pytest.skip(run.stdout.strip())
    assert run.returncode == OS_ERROR, said
    assert re.fullmatch(re.escape(f"FAILED: {parent} cannot be written (") +
                        "(Permission denied|Read-only file system)" +
                        re.escape(f"): the files in {folder} are an earlier run's, left as they "
                                  "were, and this run wrote nothing\n"), run.stderr), said
    assert str(folder) not in run.stdout, said
    assert {path: path.read_bytes() for path in folder.iterdir()} == earlier


# For root, whose rights pass a folder's mode: the folder mounted read-only over itself in a mount
# namespace of the check's own.
READ_ONLY_FOLDER = r"""
folder=$1
shift
if [ "$(findmnt -no PROPAGATION --target "$folder")" != private ]; then
    echo "SKIPPED: mounts here would reach the machine's own namespace"; exit 77
fi
{ mount --bind "$folder" "$folder" && mount -o remount,bind,ro "$folder"; } || {
    echo "SKIPPED: no read-only bind mount here"; exit 77; }
exec "$@"
"""


def not_writable(folder):
    """The words that start a command for which no entry of the folder can be made or removed."""
    if os.geteuid() != 0:
        folder.chmod(0o555)
        return []
    return [*namespace_command(folder), "sh", "-c", READ_ONLY_FOLDER, "sh", str(folder)]


def test_the_step_summary(caller, tmp_path):
    """With GITHUB_STEP_SUMMARY set, the run adds to that file a Markdown table naming each
    program with its verdict and counts, then each FAILED line; what was there stays."""
    summary = tmp_path / "summary.md"
    summary.write_text("earlier step\n")
    run = subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(tmp_path / "out"),
                          *programs(divisorcheck="bin/no-such-program")], cwd=caller,
                         env={**os.environ, "GITHUB_STEP_SUMMARY": str(summary)},
                         capture_output=True, text=True, check=False)
    assert run.returncode == 1, run.stdout + run.stderr
    lines = summary.read_text().splitlines()
    assert lines[0] == "earlier step", lines
    assert "| program | verdict | tests run | passed | failed |" in lines, lines
    assert "| quotacheck | passed | 1 | 1 | 0 |" in lines, lines
    assert any(line.startswith("| divisorcheck | FAILED |") for line in lines), lines
    assert "- `FAILED divisorcheck: exit status 127 (the program could not be started)`" \
        in lines, lines


# A stand-in for lxml that is not there, first on Python's path: the import fails as it does
# where python3-lxml is not installed.
NO_LXML = "raise ModuleNotFoundError(\"No module named 'lxml'\", name='lxml')\n"
LXML_MISSING = ("results file not read: the Python package lxml is missing (install Debian's "
                "python3-lxml: apt-get install python3-lxml)")


@pytest.fixture
def without_lxml(tmp_path):
    (tmp_path / "no-lxml/lxml").mkdir(parents=True)
    (tmp_path / "no-lxml/lxml/__init__.py").write_text(NO_LXML)
    return {**os.environ, "PYTHONPATH": str(tmp_path / "no-lxml")}


def test_lxml_missing_in_a_run(caller, without_lxml):
    """Without lxml each program is still run, and its one FAILED line names the package and
    the install command; status 1, the pages and JUnit files say why, no traceback."""
    folder = caller / "no lxml"
    run = subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(folder),
                          *BIN], cwd=caller, env=without_lxml,
                         capture_output=True, text=True, check=False)
    said = f"stdout: {run.stdout}\nstderr: {run.stderr}"
    assert run.returncode == 1, said
    assert "Traceback" not in said
    for name, root in ((program.name, program.root) for program in PROGRAMS):
        assert [line.strip() for line in run.stdout.splitlines() if f"FAILED {name}" in line] \
            == [f"FAILED {name}: {LXML_MISSING}"], said
        assert (folder / f"{root}-Results.xml").is_file(), f"{name} was not run"
        for rendering in (f"{root}-Results.html", f"{root}-JUnit.xml"):
            assert "python3-lxml" in (folder / rendering).read_text(), rendering


def test_lxml_missing_in_report_results(caller, without_lxml):
    """report-results without lxml: one FAILED line naming the package and the install command,
    status 1, its page and JUnit file saying why."""
    folder = caller / "no lxml report"
    folder.mkdir()
    shutil.copyfile(caller / "Hand-Results.xml", folder / "Hand-Results.xml")
    run = subprocess.run([str(PROJECT_DIR / "scripts/report-results"), "Hand",
                          "Hand-Results.xml"], cwd=folder, env=without_lxml, capture_output=True,
                         text=True, check=False)
    said = f"stdout: {run.stdout}\nstderr: {run.stderr}"
    assert run.returncode == 1, said
    assert "Traceback" not in said
    assert [line.strip() for line in run.stdout.splitlines() if "FAILED" in line] == \
        [f"FAILED Hand: {LXML_MISSING}"], said
    for rendering in ("Hand-Results.html", "Hand-JUnit.xml"):
        assert "python3-lxml" in (folder / rendering).read_text(), rendering


# scripts/run on a machine without Debian's python3 (its path masked in a mount namespace of the
# check's own), after a passing run, with installs that fail.
WITHOUT_PYTHON = """
if [ "$(findmnt -no PROPAGATION --target /usr/bin/python3)" != private ]; then
    echo "SKIPPED: mounts here would reach the machine's own namespace"; exit 77
fi
mount --bind /dev/null /usr/bin/python3 || { echo "SKIPPED: no bind mount here"; exit 77; }
exec "$@"
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="only root's run installs packages")
def test_failed_installs_without_python_touch_nothing(caller, tmp_path):
    """Without python3 the run first installs it; when that fails it says in one line that the
    results there are an earlier run's, exits 1, and writes and removes nothing."""
    copy_of_project(tmp_path / "project")
    results = tmp_path / "project/results"
    passing = subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(results),
                              *BIN], cwd=caller,
                             capture_output=True, text=True, check=False)
    assert passing.returncode == 0, passing.stdout + passing.stderr
    earlier = {path: path.read_bytes() for path in results.rglob("*") if path.is_file()}
    stand_ins = tmp_path / "stand-ins"
    stand_ins.mkdir()
    for name in ("dpkg-query", "apt-get"):
        (stand_ins / name).write_text(f"#!/bin/sh\necho 'stand-in {name} failed' >&2\nexit 100\n")
        (stand_ins / name).chmod(0o755)
    run = subprocess.run([*namespace_command(tmp_path), "sh", "-c", WITHOUT_PYTHON, "sh",
                          str(tmp_path / "project/scripts/run")], cwd=tmp_path,
                         env={**os.environ, "PATH": f"{stand_ins}:{os.environ['PATH']}"},
                         capture_output=True, text=True, check=False, timeout=600)
    said = f"stdout: {run.stdout}\nstderr: {run.stderr}"
    if run.returncode == 77:
        pytest.skip(run.stdout.strip())
    assert run.returncode == 1, said
    assert run.stderr.splitlines()[-1] == (
        "run: FAILED: python3 and python3-lxml could not be installed (see above); this run "
        "wrote nothing, and any results there are an earlier run's"), said
    assert {path: path.read_bytes() for path in results.rglob("*") if path.is_file()} == earlier
