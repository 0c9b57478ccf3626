"""scripts/run as a newcomer runs it, building in a copy of the project: a passing run, then a
failed build. Nothing of the passing run speaks for the failed one: the index page and a JUnit
file per program say that the build failed."""
import shutil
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
