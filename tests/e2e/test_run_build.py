"""scripts/run as a newcomer runs it, building in a copy of the project: a passing run, then a
failed build. Nothing of the passing run speaks for the failed one: the index page and a JUnit
file per program say that the build failed."""
import os
import shutil
import stat
import subprocess
import xml.etree.ElementTree as ElementTree

from program_runs import PROJECT_DIR, Page, failed_lines

BUILD_FAILED = "not run: the build of quotacheck and divisorcheck failed"


def copy_of_project(destination):
    shutil.copytree(PROJECT_DIR, destination, symlinks=True,
                    ignore=shutil.ignore_patterns(".git", "build", "results", "__pycache__"))
    return destination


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

    with open(project / "quota/quota.cpp", "a", encoding="utf-8") as source:
        source.write("this is not C++;\n")
    failed = subprocess.run([str(project / "scripts/run")], capture_output=True, text=True,
                            check=False)
    assert failed.returncode == 1, failed.stdout + failed.stderr
    for name in ("quotacheck", "divisorcheck"):
        assert [line.startswith(BUILD_FAILED) for line in failed_lines(failed.stdout, name)] \
            == [True]
    index = Page(results / "index.html")
    assert "Failed: quotacheck, divisorcheck (2 of 2 programs)" in index.texts
    for junit_file in ("QuotaTest-JUnit.xml", "GCD-JUnit.xml"):
        root = ElementTree.parse(results / junit_file).getroot()
        assert int(root.get("errors")) >= 1
        assert BUILD_FAILED in ElementTree.tostring(root, encoding="unicode")
    # The passing run's results and coverage are gone.
    assert sorted(path.name for path in results.iterdir() if not path.name.startswith(".")) == \
        ["GCD-JUnit.xml", "GCD-Results.html", "QuotaTest-JUnit.xml", "QuotaTest-Results.html",
         "index.html"]
