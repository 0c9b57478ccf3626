"""scripts/run as a newcomer runs it, building in a copy of the project: a passing run, then
installs that fail, a coverage report that cannot be made or is stopped by a signal, and a
failed build, each after a passing run. Nothing of the passing run speaks for a failed one: the
index page and a JUnit file per program say why the programs were not run. And a program added
as docs/architecture.md says, built, run and reported with the others."""
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

from support.project_tree import copy_of_project
from program_runs import (JUNIT_FILES, NAMES, PROGRAMS, PROJECT_DIR, Page, failed_lines,
                          junit_problems, page_marked, page_verdict, programs_failed,
                          run_failure_types)

sys.path.insert(0, str(PROJECT_DIR / "scripts"))
from cunit_runs import outputs  # noqa: E402  (the run's own package)

# Every program of the table, named as a sentence names them.
BUILD_FAILED = f"not run: the build of {', '.join(NAMES[:-1])} and {NAMES[-1]} failed"
PACKAGES_MISSING = "not run: the Debian packages the run needs are missing"


def test_failed_build_after_a_passing_run(tmp_path):
    project = copy_of_project(tmp_path / "a project")
    results = project / "results"
    passing = subprocess.run([str(project / "scripts/run")], capture_output=True, text=True,
                             check=False)
    assert passing.returncode == 0, passing.stdout + passing.stderr
    assert (results / "coverage/index.html").is_file()
    # Readable as the user's other files are: the umask's modes, not a temporary folder's 0700.
    umask = os.umask(0)
    os.umask(umask)
    for path in (results, results / "coverage", results / "coverage/index.html",
                 results / "index.html"):
        expected = (0o777 if path.is_dir() else 0o666) & ~umask
        assert stat.S_IMODE(path.stat().st_mode) == expected, f"{path}: {path.stat().st_mode:o}"

    # Files the user put in the run's coverage report: the run refuses, touching nothing.
    users = {results / "coverage/my-notes.txt": b"notes\n",
             results / "coverage/old/keep.txt": b"keep\n"}
    for path, text in users.items():
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(text)
    before = sorted(path.name for path in results.rglob("*"))
    refused = subprocess.run([str(project / "scripts/run")], capture_output=True, text=True,
                             check=False)
    assert refused.returncode == 74, refused.stdout + refused.stderr
    assert refused.stderr.startswith(f"run: {results}/coverage/my-notes.txt is in the way: "), \
        refused.stderr
    assert sorted(path.name for path in results.rglob("*")) == before
    for path, text in users.items():
        assert path.read_bytes() == text
        path.unlink()
    (results / "coverage/old").rmdir()

    # Installs that fail: nothing of the passing run speaks for this one.
    expect_not_run(project, run_with_stand_ins(project, tmp_path / "failing installs", {
        "dpkg-query": "exit 1", "apt-get": "echo 'apt-get: stand-in failure' >&2; exit 100"}),
        PACKAGES_MISSING)

    # A coverage report that cannot be made fails the run, named.
    gcovr = tmp_path / "stand-ins/gcovr"
    gcovr.parent.mkdir()
    gcovr.write_text("#!/bin/sh\necho 'gcovr: stand-in failure' >&2\nexit 3\n")
    gcovr.chmod(0o755)
    no_coverage = subprocess.run([str(project / "scripts/run")], capture_output=True, text=True,
                                 check=False,
                                 env={**os.environ, "PATH": f"{gcovr.parent}:{os.environ['PATH']}"})
    assert no_coverage.returncode == 1, no_coverage.stdout + no_coverage.stderr
    assert "FAILED: the coverage report of this divisorcheck run could not be made" \
        in no_coverage.stdout, no_coverage.stdout
    assert "Failed: the run itself (1 problem)" in Page(results / "index.html").texts
    # The programs passed, the run did not: each page says so, in words and in its colours, and
    # each JUnit file has the run's problem as one of its run's failures.
    for program in PROGRAMS:
        page = results / f"{program.root}-Results.html"
        assert page_verdict(page).startswith("Failed: the run itself (1 problem)"), page
        assert page_marked(page) == "failed", page
        assert run_failure_types(results / f"{program.root}-JUnit.xml") == ["run"], program.name

    # A run stopped while its coverage report is made: nothing half-made of the report stays
    # in the folder, where the next run would find it in its way.
    stopped = run_stopped_in_coverage(project, tmp_path / "hanging gcovr")
    assert stopped.returncode == 128 + signal.SIGTERM, stopped.stdout + stopped.stderr
    assert stopped.stderr.splitlines()[-1:] == ["run: interrupted by SIGTERM"], stopped.stderr
    assert outputs.in_the_way(results) is None, sorted(results.rglob("*"))

    assert subprocess.run([str(project / "scripts/run")], capture_output=True,
                          check=False).returncode == 0
    with open(project / "quota/quota.cpp", "a", encoding="utf-8") as source:
        source.write("this is not C++;\n")
    expect_not_run(project, subprocess.run([str(project / "scripts/run")], capture_output=True,
                                           text=True, check=False), BUILD_FAILED)


def run_stopped_in_coverage(project, folder):
    """The project's run, sent SIGTERM once its coverage report has started (a stand-in gcovr
    that says so and then hangs)."""
    folder.mkdir()
    started = folder / "gcovr started"
    gcovr = folder / "gcovr"
    gcovr.write_text('#!/bin/sh\n: >"$GCOVR_STARTED"\nexec sleep 120\n')
    gcovr.chmod(0o755)
    run = subprocess.Popen([str(project / "scripts/run")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True,
                           env={**os.environ, "PATH": f"{folder}:{os.environ['PATH']}",
                                "GCOVR_STARTED": str(started)})
    deadline = time.monotonic() + 300
    while not started.exists():
        assert run.poll() is None and time.monotonic() < deadline, run.communicate()
        time.sleep(0.05)
    run.send_signal(signal.SIGTERM)
    stdout, stderr = run.communicate(timeout=120)
    return subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr)


def run_with_stand_ins(project, folder, stand_ins):
    """The project's run with stand-ins (NAME: shell code) first on PATH."""
    folder.mkdir()
    for name, code in stand_ins.items():
        (folder / name).write_text(f"#!/bin/sh\n{code}\n")
        (folder / name).chmod(0o755)
    return subprocess.run([str(project / "scripts/run")], capture_output=True, text=True,
                          check=False, env={**os.environ, "PATH": f"{folder}:{os.environ['PATH']}"})


def expect_not_run(project, run, why):
    """A run after a passing one whose programs were not run, for why: status 1, a FAILED line
    per program, the index page and every JUnit file saying so, nothing of the passing run
    left."""
    results = project / "results"
    assert run.returncode == 1, run.stdout + run.stderr
    for name in NAMES:
        assert [line.startswith(why) for line in failed_lines(run.stdout, name)] == [True]
    index = Page(results / "index.html")
    assert f"Failed: {programs_failed(NAMES)}" in index.texts
    for junit_file in JUNIT_FILES:
        root = ElementTree.parse(results / junit_file).getroot()
        assert int(root.get("failures")) >= 1
        assert why in ElementTree.tostring(root, encoding="unicode")
    # The passing run's results and coverage are gone.
    assert sorted(path.name for path in results.iterdir()) == sorted(
        ["cunit-runs-manifest.txt", "index.html", *JUNIT_FILES,
         *(f"{program.root}-Results.html" for program in PROGRAMS)])


def plant_third_program(project):
    """A third CUnit program added to the project as docs/architecture.md says: its folder
    (max/, from tests/fixtures/max), its add_subdirectory, and one row of the run command's
    table."""
    shutil.copytree(PROJECT_DIR / "tests/fixtures/max", project / "max")
    top = project / "CMakeLists.txt"
    top.write_text(top.read_text().replace("add_subdirectory(gcd)\n",
                                           "add_subdirectory(gcd)\nadd_subdirectory(max)\n", 1))
    assert "add_subdirectory(max)" in top.read_text()
    table = project / "scripts/cunit_runs/programs.py"
    row = '    Program("maxcheck", "Max", "maxcheck", "max/maxcheck"),\n'
    with_row, rows = re.subn(r"(PROGRAMS = \(\n(?:    .*\n)*)\)", rf"\g<1>{row})",
                             table.read_text())
    assert rows == 1, "no PROGRAMS table to add a row to"
    table.write_text(with_row)


def test_a_third_program_is_run_with_the_others(tmp_path):
    """A program added as a folder, a target and a row: the run builds and runs it beside the
    others and exits 0, with its line, its page and its JUnit file, and a row of the index."""
    project = copy_of_project(tmp_path / "a project")
    plant_third_program(project)
    run = subprocess.run([str(project / "scripts/run")], capture_output=True, text=True,
                         check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    results = project / "results"
    for name in [*NAMES, "maxcheck"]:
        assert re.search(rf"^{name}: +tests run 1, passed 1, failed 0 ", run.stdout, re.M), \
            run.stdout
    assert f"JUnit    {results / 'Max-JUnit.xml'}" in run.stdout, run.stdout
    assert page_verdict(results / "Max-Results.html").startswith("Passed")
    assert junit_problems(results / "Max-JUnit.xml") == []
    junit = ElementTree.parse(results / "Max-JUnit.xml").getroot()
    assert (junit.get("tests"), junit.get("failures"), junit.get("errors")) == ("1", "0", "0")
    index = Page(results / "index.html")
    assert "All programs passed" in index.texts and "maxcheck" in index.texts
    assert "Max-Results.html" in index.links
