"""CTest's JUnit file as scripts/test leaves it (ctest_junit.py), on a small project whose checks
pass, fail, skip and cannot run, in the suite's own pytest set-up: read back with junitparser,
as dashboards and mergers read it."""
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import junitparser
import pytest

TESTS_DIR = Path(__file__).resolve().parents[1]
TOOL = TESTS_DIR / "support/ctest_junit.py"
OUTPUT_LINES = 60
# Too long for pytest's summary line to hold the error beside it at a terminal's 80 columns
# (outside CI, where pytest fits the line to the terminal).
FAILING_TEST = "test_fails_with_a_name_that_leaves_no_room_for_its_error_on_the_summary_line"

# Too long for the summary line, which pytest then cuts.
LONG_ERROR = "that goes on " * 10 + "to its end"

PLANTED_TESTS = f"""
import pytest

def test_passes():
    pass

def {FAILING_TEST}():
    for number in range(1, {OUTPUT_LINES + 1}):
        print(f"output line {{number:02}}")
    assert "planted" == "found"

def test_cut():
    assert False, "an error {LONG_ERROR}"

def test_skips():
    pytest.skip("no way to start it here")

def test_bare():
    assert False, "\\nits reason on the next line"
"""

PLANTED_PROJECT = f"""
cmake_minimum_required(VERSION 3.20)
project(planted LANGUAGES NONE)
enable_testing()
set(pytest {sys.executable} -B -m pytest -q)
add_test(NAME check.passes COMMAND ${{pytest}} planted.py::test_passes)
add_test(NAME check.fails COMMAND ${{pytest}} planted.py::{FAILING_TEST})
add_test(NAME check.cut COMMAND ${{pytest}} planted.py::test_cut)
add_test(NAME check.skips COMMAND ${{pytest}} planted.py::test_skips)
set_tests_properties(check.passes check.fails check.cut check.skips PROPERTIES
                     WORKING_DIRECTORY ${{CMAKE_SOURCE_DIR}})
add_test(NAME check.needs-a-file COMMAND ${{CMAKE_COMMAND}} -E true)
set_tests_properties(check.needs-a-file PROPERTIES REQUIRED_FILES ${{CMAKE_SOURCE_DIR}}/absent)
add_test(NAME check.silent COMMAND ${{CMAKE_COMMAND}} -E false)
add_test(NAME check.bare COMMAND ${{pytest}} planted.py::test_bare)
set_tests_properties(check.bare PROPERTIES WORKING_DIRECTORY ${{CMAKE_SOURCE_DIR}})
# A module table's CUnit report: its failed assertions, then the run's summary and time.
add_test(NAME check.cunit COMMAND printf "%s\\n" "  Test: table ...FAILED"
         "    1. table.cpp:12  - coprime: computeGCD(8, 15) = 1, expected 2"
         "    2. table.cpp:12  - zero: computeGCD(0, 7) = 0, expected 7"
         "Elapsed time =    0.037 seconds")
set_tests_properties(check.cunit PROPERTIES FAIL_REGULAR_EXPRESSION "FAILED")
set_tests_properties(check.passes check.fails check.cut check.skips check.needs-a-file
                     check.silent check.bare check.cunit PROPERTIES SKIP_RETURN_CODE 77)
"""
CHECKS = ["check.passes", "check.fails", "check.cut", "check.skips", "check.needs-a-file",
          "check.silent", "check.bare", "check.cunit"]


def without_ci():
    return {key: value for key, value in os.environ.items() if key != "CI"}


@pytest.fixture(scope="module")
def ctest_file(tmp_path_factory):
    """The planted project's CTest JUnit file, as CTest wrote it."""
    project = tmp_path_factory.mktemp("planted")
    (project / "CMakeLists.txt").write_text(PLANTED_PROJECT)
    (project / "planted.py").write_text(textwrap.dedent(PLANTED_TESTS))
    # The suite's own pytest settings: its summary lines, and 77 for a run whose tests skipped.
    for name in ("conftest.py", "pytest.ini"):
        shutil.copy(TESTS_DIR / name, project)
    build = project / "build"
    subprocess.run(["cmake", "-S", project, "-B", build], capture_output=True, check=True)
    junit = project / "ctest.xml"
    run = subprocess.run(["ctest", "--test-dir", build, "--output-junit", junit],
                         capture_output=True, text=True, check=False, env=without_ci())
    assert run.returncode != 0 and "check.fails" in run.stdout, run.stdout + run.stderr
    return junit


def mended(ctest_file, folder, preset, ci=False):
    """ctest_junit.py on a copy of the file, as scripts/test runs it: its run and the file."""
    path = folder / f"ctest-{preset}.xml"
    shutil.copy(ctest_file, path)
    environment = without_ci()
    if ci:
        environment["CI"] = "true"
    run = subprocess.run(["/usr/bin/python3", "-B", TOOL, preset, path], capture_output=True,
                         text=True, check=False, env=environment)
    return run, path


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


def test_files_of_two_presets_merged_keep_every_check_apart(ctest_file, tmp_path):
    # As CTest writes them, the two presets pool into one suite of duplicate names.
    pooled = [case.name for suite in merged(ctest_file, ctest_file) for case in suite]
    assert len(set(pooled)) < len(pooled)
    _, default = mended(ctest_file, tmp_path, "default")
    _, clang = mended(ctest_file, tmp_path, "clang")
    suites = list(merged(default, clang))
    assert [suite.name for suite in suites] == ["default", "clang"]
    names = [case.name for suite in suites for case in suite]
    assert len(names) == len(set(names)) == 2 * len(CHECKS)
    assert {(case.classname, case.name) for case in suites[1]} == \
        {("clang", f"{check} (clang)") for check in CHECKS}


@pytest.mark.parametrize("check, kind, message_start", [
    ("check.passes", None, None),
    ("check.fails", "Failure",
     f"FAILED planted.py::{FAILING_TEST} - AssertionError: assert 'planted' == 'found'"),
    ("check.cut", "Failure",
     f"FAILED planted.py::test_cut - AssertionError: an error {LONG_ERROR}"),
    ("check.needs-a-file", "Failure",
     "not run: Required Files Missing: Unable to find required file: "),
    ("check.silent", "Failure", "it printed nothing: "),
    ("check.bare", "Failure", "FAILED planted.py::test_bare - its reason on the next line"),
    ("check.cunit", "Failure", "1. table.cpp:12  - coprime: computeGCD(8, 15) = 1, expected 2 "
     "(and 1 more)"),
    ("check.skips", "Skipped", "SKIPPED [1] planted.py:"),
], ids=["passed", "failed test", "error cut", "not run", "no output", "error on the next line",
        "CUnit's report", "skipped"])
@pytest.mark.parametrize("ctest_message", ["", "Failed"], ids=["cmake 3.25", "cmake 3.26 on"])
def test_each_outcome_says_why_in_one_line(ctest_file, tmp_path, check, kind, message_start,
                                           ctest_message):
    """Whatever CTest put in a failure's message (nothing before CMake 3.26, "Failed" after)."""
    as_written = tmp_path / "as-written.xml"
    as_written.write_text(ctest_file.read_text().replace('<failure message=""',
                                                         f'<failure message="{ctest_message}"'))
    run, path = mended(as_written, tmp_path, "default")
    assert run.returncode == 0
    outcome = outcomes(path)[f"{check} (default)"]
    said = [line for line in run.stderr.splitlines() if line.startswith(f"FAILED: {check} ")]
    if kind is None:
        assert (outcome, said) == (None, [])
        return
    found_kind, message, _ = outcome
    assert found_kind == kind
    assert message.startswith(message_start) and "\n" not in message, message
    # A failure's reason is said too, where a log's last lines show it; a skip is not.
    assert said == ([f"FAILED: {check} (default): {message}"] if kind == "Failure" else [])


def test_a_failure_keeps_the_last_lines_of_the_checks_output(ctest_file, tmp_path):
    _, path = mended(ctest_file, tmp_path, "default")
    _, _, text = outcomes(path)["check.fails (default)"]
    lines = text.splitlines()
    assert len(lines) == 40
    assert lines[-1].startswith("1 failed in ")
    assert f"output line {OUTPUT_LINES}" in text and "output line 01" not in text


def test_the_counts_are_those_of_the_test_cases(ctest_file, tmp_path):
    _, path = mended(ctest_file, tmp_path, "default")
    # The file's own counts, as a reader that trusts them sees them (a merge counts anew).
    suite = junitparser.JUnitXml.fromfile(str(path))
    kinds = [type(result).__name__ for case in suite for result in case.result]
    assert (suite.tests, suite.failures, suite.errors, suite.skipped) == \
        (len(CHECKS), kinds.count("Failure"), 0, kinds.count("Skipped")) == (8, 6, 0, 1)


def test_under_ci_a_skipped_check_fails_naming_why(ctest_file, tmp_path):
    run, path = mended(ctest_file, tmp_path, "default", ci=True)
    assert run.returncode == 1
    assert f"FAILED: check.skips skipped ({path}):" in run.stderr.splitlines()
    assert "no way to start it here" in run.stderr
    kind, message, _ = outcomes(path)["check.skips (default)"]
    assert kind == "Failure" and "no way to start it here" in message


def test_a_missing_file_is_said_in_one_line(tmp_path):
    run = subprocess.run(["/usr/bin/python3", "-B", TOOL, "default", tmp_path / "absent.xml"],
                         capture_output=True, text=True, check=False)
    assert run.returncode == 1
    assert run.stderr.startswith("FAILED: CTest's JUnit file ") and run.stderr.count("\n") == 1
