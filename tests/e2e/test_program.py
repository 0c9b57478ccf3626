"""One CUnit automated-mode program end to end, each run in a fresh folder whose name holds a
space, through the launcher of its target: its status, its output and the one results file it
leaves, for a passing run, a failed test, CUnit calls that fail and results files that cannot be
written whole."""
import os

import pytest

from program_runs import (PROJECT_DIR, Runner, expect_counts, expect_status, report_body,
                          run_to_results, words, assertion_line)

CUE_NOMEMORY = 1
CUE_FOPEN_FAILED = 40
CUE_WRITE_ERROR = 43


@pytest.fixture
def runner(tmp_path, launcher):
    return Runner(launcher, tmp_path)


def test_pass(facts, runner):
    """Status 0, silent, one valid results file recording the passing test; a second run
    replaces even a longer stale file; arguments change nothing."""
    results, root, run = run_to_results(runner, facts.root, facts.program)
    assert run.stderr == ""
    passed = "CUNIT_RESULT_LISTING/CUNIT_RUN_SUITE/CUNIT_RUN_SUITE_SUCCESS"
    assert words(root, f"{passed}/SUITE_NAME") == "Suite_1"
    assert words(root, f"{passed}/CUNIT_RUN_TEST_RECORD/CUNIT_RUN_TEST_SUCCESS/TEST_NAME") \
        == facts.test_name
    assert not list(root.iter("CUNIT_RUN_TEST_FAILURE"))
    expect_counts(root, tests=(1, 1, 0), assertions=(1, 1, 0))
    first_body = report_body(results)

    results.write_text("x" * 100000)
    run_to_results(runner, facts.root, facts.program, directory=results.parent)
    assert report_body(results) == first_body, "the second run's report"

    results, _, _ = run_to_results(runner, facts.root, facts.program,
                                   ["--help", "-x", results.name, "../elsewhere"])
    assert report_body(results) == first_body, "the report with arguments"


def test_failure(facts, runner):
    """With a wrong module: status 0, the failure recorded with its condition text, the test
    source's path and the assertion's line in that source."""
    _, root, _ = run_to_results(runner, facts.root, facts.wrong_module)
    failure = root.find("CUNIT_RESULT_LISTING/CUNIT_RUN_SUITE/CUNIT_RUN_SUITE_SUCCESS/"
                        "CUNIT_RUN_TEST_RECORD/CUNIT_RUN_TEST_FAILURE")
    assert failure is not None, "no failed test recorded"
    assert words(failure, "TEST_NAME") == facts.test_name
    assert words(failure, "CONDITION") == facts.condition
    assert words(failure, "FILE_NAME") == facts.source
    line = assertion_line(PROJECT_DIR / facts.source, facts.condition)
    assert line is not None, f"no single line of {facts.source} asserts {facts.condition}"
    assert words(failure, "LINE_NUMBER") == str(line)
    expect_counts(root, tests=(1, 0, 1), assertions=(1, 0, 1))


@pytest.mark.parametrize("function", ["CU_initialize_registry", "CU_add_suite", "CU_add_test"])
def test_library_failure(facts, runner, function):
    """That CUnit call fails as when memory runs out: status 1, nothing written."""
    directory = runner.fresh_dir()
    run = runner.run(facts.faults, directory, environment={"CUNIT_FAULT": function})
    expect_status(run, CUE_NOMEMORY)
    assert run.stdout == ""
    assert os.listdir(directory) == []


def test_results_blocked(facts, runner):
    """A directory where the results file goes: status 40, the directory untouched."""
    results_name = f"{facts.root}-Results.xml"
    directory = runner.fresh_dir()
    (directory / results_name).mkdir()
    run = runner.run(facts.program, directory)
    expect_status(run, CUE_FOPEN_FAILED)
    assert run.stdout == ""
    assert os.listdir(directory) == [results_name]
    assert os.listdir(directory / results_name) == []


def test_results_removed(facts, runner):
    """The results file is gone when the run comes to check it: status 43."""
    directory = runner.fresh_dir()
    run = runner.run(facts.faults, directory, environment={"CUNIT_FAULT": "results-removed"})
    expect_status(run, CUE_WRITE_ERROR)
    assert run.stdout == ""
    assert os.listdir(directory) == []


def test_cut_results(facts, runner):
    """Writes fail past a byte limit: nothing written, cut in the middle, the last byte missing
    give the cut status (43, or 41 where CUnit sees the failure on closing) with the cut file
    left in place; room for exactly the whole file gives 0."""
    expect_cut(facts, runner, 0)
    results, _, _ = run_to_results(runner, facts.root, facts.program)
    size = results.stat().st_size
    for limit in (size // 2, size - 1):
        expect_cut(facts, runner, limit)
    run_to_results(runner, facts.root, facts.program, write_limit=size)


def expect_cut(facts, runner, limit):
    directory = runner.fresh_dir()
    results = directory / f"{facts.root}-Results.xml"
    run = runner.run(facts.program, directory, write_limit=limit)
    # The program never touches SIGXFSZ: a launcher that gives it back its default action (as
    # Debian 12's qemu-i386 did) kills it here, and that is a failure of the launcher.
    expect_status(run, int(facts.cut_status))
    assert run.stdout == ""
    assert os.listdir(directory) == [results.name]
    assert results.stat().st_size == limit, f"the file left, cut at {limit} bytes"

