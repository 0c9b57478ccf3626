"""CTest's JUnit file as scripts/test leaves it (cunit_runs/ctest_junit.py), on a small project
whose checks pass, fail, skip and cannot run, wired as tests/CMakeLists.txt wires the suite's
(each pytest check writes its own JUnit file; no skip code under CI), in the suite's own pytest
set-up: read back with junitparser, as dashboards and mergers read it, and validated against the
JUnit schema the run's own files meet."""
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import junitparser
import pytest
from lxml import etree

TESTS_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS_DIR.parent / "scripts"))
from cunit_runs import ctest_junit  # noqa: E402  (the project's commands' package)

SCHEMA = etree.XMLSchema(etree.parse(str(TESTS_DIR / "e2e/junit.xsd")))
OUTPUT_LINES = 60

PLANTED_TESTS = f"""
import subprocess
import pytest

def test_passes():
    pass

def test_fails():
    for number in range(1, {OUTPUT_LINES + 1}):
        print(f"output line {{number:02}}")
    assert "planted" == "found"

def test_command():
    said = "\\nResults page: /tmp/index.html\\nquotacheck: tests run 1, failed 1\\n" \\
           "    FAILED quotacheck: test Suite_1 / case: CU_ASSERT(x) at testquota.cpp:23\\n"
    assert 1 == 0, said

def test_bare():
    assert False, "\\nits reason on the next line"

def test_skips():
    pytest.skip("no way to start it here")
"""

PLANTED_PROJECT = f"""
cmake_minimum_required(VERSION 3.25)
project(planted LANGUAGES NONE)
enable_testing()
set(pytest {sys.executable} -B -m pytest -q)
foreach(test IN ITEMS passes fails command bare skips)
  add_test(NAME check.${{test}} COMMAND ${{pytest}} planted.py::test_${{test}})
  set_tests_properties(check.${{test}} PROPERTIES WORKING_DIRECTORY ${{CMAKE_SOURCE_DIR}})
endforeach()
add_test(NAME check.needs-a-file COMMAND ${{CMAKE_COMMAND}} -E true)
set_tests_properties(check.needs-a-file PROPERTIES REQUIRED_FILES ${{CMAKE_SOURCE_DIR}}/absent)
add_test(NAME check.silent COMMAND ${{CMAKE_COMMAND}} -E false)
# A program that is not pytest says its own FAILED lines, among others.
add_test(NAME check.table COMMAND printf "%s\\\\n" "  Test: table ...FAILED"
         "FAILED Table / gcd: coprime: computeGCD(8, 15) = 1, expected 2 at table.cpp:12"
         "FAILED Table / gcd: zero: computeGCD(0, 7) = 0, expected 7 at table.cpp:12"
         "Elapsed time =    0.037 seconds")
set_tests_properties(check.table PROPERTIES WILL_FAIL ON)
get_property(all_tests DIRECTORY PROPERTY TESTS)
if(NOT CHECKS_CI STREQUAL "true")
  set_tests_properties(${{all_tests}} PROPERTIES SKIP_RETURN_CODE 77)
endif()
foreach(check IN LISTS all_tests)
  set_property(TEST ${{check}} APPEND PROPERTY ENVIRONMENT_MODIFICATION
               "PYTEST_ADDOPTS=string_append: '--junitxml=${{PROJECT_BINARY_DIR}}/pytest-junit/${{check}}.xml'")
endforeach()
"""
CHECKS = ["check.passes", "check.fails", "check.command", "check.bare", "check.skips",
          "check.needs-a-file", "check.silent", "check.table"]


@pytest.fixture(scope="module")
def planted(tmp_path_factory):
    """The planted project's CTest JUnit files, as CTest wrote them, outside CI and under it:
    {"local" or "ci": (the file, its build folder)}."""
    project = tmp_path_factory.mktemp("planted project")
    (project / "CMakeLists.txt").write_text(PLANTED_PROJECT)
    (project / "planted.py").write_text(textwrap.dedent(PLANTED_TESTS))
    # The suite's own pytest settings, and 77 for a run whose tests skipped.
    for name in ("conftest.py", "pytest.ini"):
        shutil.copy(TESTS_DIR / name, project)
    files = {}
    for cell, ci in (("local", ""), ("ci", "true")):
        build = project / f"build-{cell}"
        environment = {**{key: value for key, value in os.environ.items()
                          if key not in ("CI", "PYTEST_ADDOPTS")}, "CI": ci}
        subprocess.run(["cmake", "-S", project, "-B", build, f"-DCHECKS_CI={ci}"],
                       capture_output=True, check=True)
        junit = project / f"ctest-{cell}.xml"
        run = subprocess.run(["ctest", "--test-dir", build, "--output-junit", junit, "-j8"],
                             capture_output=True, text=True, check=False, env=environment)
        assert run.returncode != 0 and "check.fails" in run.stdout, run.stdout + run.stderr
        files[cell] = junit, build
    return files


def mended(planted, folder, preset, cell="local"):
    """The mender on a copy of the file, as scripts/test runs it: the failures it names, and
    the file."""
    ctest_file, build = planted[cell]
    path = folder / f"ctest-{preset}-{cell}.xml"
    shutil.copy(ctest_file, path)
    return ctest_junit.mend(path, preset, build / "pytest-junit"), path


def merged(*paths):
    merged_file = junitparser.JUnitXml()
    for path in paths:
        merged_file += junitparser.JUnitXml.fromfile(str(path))
    return merged_file


def outcomes(path):
    """Each check's outcome: (kind, message, text), or None when it passed."""
    [suite] = list(merged(path))
    return {case.name: next(((type(result).__name__, result.message, result.text)
                             for result in case.result), None) for case in suite}


def test_files_of_two_presets_merged_keep_every_check_apart(planted, tmp_path):
    ctest_file = planted["local"][0]
    # As CTest writes them, the two presets pool into one suite of duplicate names.
    pooled = [(case.classname, case.name) for suite in merged(ctest_file, ctest_file)
              for case in suite]
    assert len(set(pooled)) < len(pooled)
    _, default = mended(planted, tmp_path, "default")
    _, clang = mended(planted, tmp_path, "clang")
    suites = list(merged(default, clang))
    release = ctest_junit.release()
    assert release.startswith(("debian-", "ubuntu-")) and release[-1].isalnum(), release
    assert [suite.name for suite in suites] == [f"{release}.default", f"{release}.clang"]
    cases = {(case.classname, case.name) for suite in suites for case in suite}
    assert len(cases) == 2 * len(CHECKS)


@pytest.mark.parametrize("cell", ["local", "ci"])
def test_every_file_is_valid_against_the_junit_schema(planted, tmp_path, cell):
    """CTest's own file is not (its status and disabled attributes); the mended one is."""
    ctest_file = planted[cell][0]
    assert not SCHEMA.validate(etree.parse(str(ctest_file)))
    _, path = mended(planted, tmp_path, "default", cell)
    document = etree.parse(str(path))
    assert SCHEMA.validate(document), SCHEMA.error_log
    assert document.xpath("//@status") == [] and document.xpath("//@disabled") == []


@pytest.mark.parametrize("check, kind, message", [
    ("check.passes", None, None),
    ("check.fails", "Failure", "test_fails: AssertionError: assert 'planted' == 'found'"),
    ("check.command", "Failure", "test_command: FAILED quotacheck: test Suite_1 / case: "
     "CU_ASSERT(x) at testquota.cpp:23"),
    ("check.bare", "Failure", "test_bare: its reason on the next line"),
    ("check.needs-a-file", "Failure",
     "not run: Required Files Missing: Unable to find required file: "),
    ("check.silent", "Failure", "it printed nothing: "),
    ("check.table", "Failure", "FAILED Table / gcd: coprime: computeGCD(8, 15) = 1, expected 2 "
     "at table.cpp:12 (and 1 more)"),
    ("check.skips", "Skipped", "test_skips: no way to start it here"),
], ids=["passed", "failed test", "a command's FAILED line", "error on the next line", "not run",
        "no output", "a program's FAILED lines", "skipped"])
def test_each_outcome_says_why_in_one_line(planted, tmp_path, check, kind, message):
    failed, path = mended(planted, tmp_path, "default")
    outcome = outcomes(path)[check]
    if kind is None:
        assert outcome is None and check not in dict(failed)
        return
    assert outcome[0] == kind
    assert outcome[1].startswith(message) and "\n" not in outcome[1], outcome[1]
    # Each failure is named with its reason for scripts/test's lines; a skip is not.
    assert dict(failed).get(check) == (outcome[1] if kind == "Failure" else None)


def test_under_ci_a_skipped_check_fails_through_ctest_naming_why(planted, tmp_path):
    as_ctest_wrote = junitparser.JUnitXml.fromfile(str(planted["ci"][0]))
    assert [case.result[0].message for case in as_ctest_wrote if case.name == "check.skips"] \
        in ([""], ["Failed"])  # CTest's failure: nothing before CMake 3.26, "Failed" after
    failed, path = mended(planted, tmp_path, "default", "ci")
    assert dict(failed)["check.skips"] == "skipped, and under CI every check must run: " \
        "test_skips: no way to start it here"
    assert outcomes(path)["check.skips"][0] == "Failure"


def test_a_failure_keeps_the_last_lines_of_the_checks_output(planted, tmp_path):
    _, path = mended(planted, tmp_path, "default")
    _, _, text = outcomes(path)["check.fails"]
    lines = text.splitlines()
    assert len(lines) == 40 and f"output line {OUTPUT_LINES}" in text
    assert "output line 01" not in text


def test_the_counts_are_those_of_the_test_cases(planted, tmp_path):
    _, path = mended(planted, tmp_path, "default")
    [suite] = list(junitparser.JUnitXml.fromfile(str(path)))
    kinds = [type(result).__name__ for case in suite for result in case.result]
    assert (suite.tests, suite.failures, suite.errors, suite.skipped) == \
        (len(CHECKS), kinds.count("Failure"), 0, kinds.count("Skipped")) == (8, 6, 0, 1)
