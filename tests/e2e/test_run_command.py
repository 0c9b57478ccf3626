"""scripts/run's verdict: on the build's programs, and on a stand-in for quotacheck that ends its
run in each way a run can end. Its status and FAILED lines, the index page's headline and rows,
and no rendering of an earlier run left to speak for this one."""
import subprocess

import pytest

from program_runs import PROJECT_DIR, Page, failed_lines, run_command


@pytest.mark.parametrize("quotacheck, expected", [("program", 0), ("wrong_module", 1)],
                         ids=["real module", "wrong module"])
def test_run_command(facts, launcher, tmp_path, quotacheck, expected):
    """With the real programs it exits 0; with quotacheck's wrong module it names the failed
    test and exits 1. The index page is printed first and its links resolve."""
    run = run_command(tmp_path, getattr(facts, quotacheck), facts.divisorcheck, launcher)
    assert run.returncode == expected, run.stdout + run.stderr
    assert run.stdout.lstrip().startswith(f"Results page: {tmp_path / 'index.html'}"), \
        run.stdout[:200]
    failed_test = f"FAILED quotacheck: test Suite_1 / {facts.test_name}"
    assert (failed_test in run.stdout) == bool(expected)
    links = Page(tmp_path / "index.html").links
    assert len(links) >= 6
    assert [link for link in links if not (tmp_path / link).is_file()] == []


# Every way a run can end, as the stand-in makes it (ENDING_RESULTS, ENDING_AFTER; "in-the-way"
# puts a directory where the results file goes, so that the stand-in is not run), and the verdict
# on it: scripts/run's status, the start of the one FAILED line it must print for quotacheck
# (None: none at all) and scripts/report-results' status on the file left (None: no file).
VERDICTS = [
    ("all passed", "passed", "", 0, None, 0),
    ("an inactive test and suite beside a passing test", "inactive", "", 0, None, 0),
    ("a failed test", "failed-test", "", 1, "test Suite_1 / failing test: CU_ASSERT_EQUAL(1,2)", 1),
    ("only a suite's initialisation failed", "init-failed", "", 1,
     "suite Setup: Suite Initialization Failed", 1),
    ("only a suite's cleanup failed", "cleanup-failed", "", 1,
     "suite Teardown: Suite Cleanup Failed", 1),
    ("no test registered", "no-test", "", 1, "no test ran", 1),
    *[(f"complete results, status {status}", "passed", f"status:{status}", 1,
       f"exit status {status} (", 0) for status in (23, 1, 40, 41, 43)],
    ("killed by a signal after writing its results", "passed", "abort", 1,
     "killed by signal SIGABRT", 0),
    ("status 0 and no results file", "passed", "no-file", 1, "no results file", None),
    ("status 0 and a cut results file", "passed", "cut", 1, "results file cut short", 2),
    ("a test name with '&' and '<' (not well-formed)", "markup-name", "", 1,
     "results file unreadable, not well-formed XML", 2),
    ("the listing lost its records, the summary kept", "failed-test", "lose-listing", 1,
     "results file unreadable, its summary and its listing disagree: tests run 1 in the summary,"
     " 0 in the listing", 2),
    ("a directory where the results file goes", "passed", "in-the-way", 1,
     "not run: an earlier run's files are in the way", None),
]


@pytest.mark.parametrize("results, after, status, failed, report_status",
                         [row[1:] for row in VERDICTS], ids=[row[0] for row in VERDICTS])
def test_verdict(facts, launcher, tmp_path, results, after, status, failed, report_status):
    """scripts/run with the stand-in as quotacheck: its status and FAILED lines, the index
    page's headline and rows; then scripts/report-results on the results file left."""
    # What an earlier run left must not pass for this run's renderings.
    stale = [tmp_path / name for name in ("QuotaTest-Results.html", "QuotaTest-JUnit.xml",
                                          "index.html")]
    for file in stale:
        file.write_text("stale")
    if after == "in-the-way":
        (tmp_path / "QuotaTest-Results.xml").mkdir()
    run = run_command(tmp_path, facts.endings, facts.divisorcheck, launcher,
                      {"ENDING_RESULTS": results, "ENDING_AFTER": after})
    assert run.returncode == status, run.stdout + run.stderr
    lines = failed_lines(run.stdout, "quotacheck")
    if failed:
        assert len(lines) == 1 and lines[0].startswith(failed), lines
    else:
        assert lines == []
    assert failed_lines(run.stdout, "divisorcheck") == []
    assert [file.name for file in stale if file.is_file() and file.read_text() == "stale"] == []
    expect_index(Page(tmp_path / "index.html"), status, lines)
    left = tmp_path / "QuotaTest-Results.xml"
    assert left.is_file() == (report_status is not None)
    if report_status is not None:
        report = subprocess.run([str(PROJECT_DIR / "scripts/report-results"), "quotacheck",
                                 str(left)], capture_output=True, text=True, check=False)
        assert report.returncode == report_status, report.stdout


def expect_index(index, status, quotacheck_lines):
    """The index page tells the run command's verdict: its headline, and a row for each program
    with its verdict and quotacheck's FAILED lines."""
    headline = "All programs passed" if status == 0 else "Failed: quotacheck (1 of 2 programs)"
    assert headline in index.texts, index.text[:200]
    for name in ("quotacheck", "divisorcheck"):
        assert name in index.texts, f"no row for {name}"
    for line in quotacheck_lines:
        assert f"FAILED quotacheck: {line}" in index.texts
    # The "Failed" column's header, and one verdict per failed program.
    assert index.texts.count("Failed") - 1 == status
