"""scripts/run's verdict: on the build's programs, and on a stand-in for quotacheck that ends its
run in each way a run can end. Its status and FAILED lines, the index page's headline and rows,
no rendering of an earlier run left to speak for this one, and the verdict's colour on a
terminal."""
import os
import pty
import re
import subprocess
import sys

import pytest

from program_runs import (JUNIT_FILES, NAMES, PROGRAMS, PROJECT_DIR, Page, failed_lines,
                          junit_problems, junit_troubles, launched, page_marked, page_verdict,
                          programs_failed, run_command, run_failure_types, run_programs,
                          skip_if_launcher_cannot)

sys.path.insert(0, str(PROJECT_DIR / "scripts"))
from cunit_runs.outputs import MANIFEST, WHOLE  # noqa: E402  (the commands' own package)


@pytest.mark.parametrize("instead, expected", [({}, 0), ({"quotacheck": "wrong_module"}, 1)],
                         ids=["real module", "wrong module"])
def test_run_command(facts, launcher, tmp_path, instead, expected):
    """With the real programs it exits 0; with quotacheck's wrong module it names the failed
    test and exits 1. The index page is printed first and its links resolve, and each JUnit
    file is one a dashboard reads, its test cases timed."""
    programs = run_programs(facts, **{name: getattr(facts, fact) for name, fact in instead.items()})
    run = run_command(tmp_path, programs, launcher)
    assert run.returncode == expected, run.stdout + run.stderr
    assert run.stdout.lstrip().startswith(f"Results page: {tmp_path / 'index.html'}"), \
        run.stdout[:200]
    failed_test = f"FAILED quotacheck: test Suite_1 / {facts.test_name}"
    assert (failed_test in run.stdout) == bool(expected)
    links = Page(tmp_path / "index.html").links
    assert len(links) >= 3 * len(PROGRAMS)
    assert [link for link in links if not (tmp_path / link).is_file()] == []
    assert sorted(path.name for path in tmp_path.glob("*-JUnit.xml")) == JUNIT_FILES
    assert {name: junit_problems(tmp_path / name) for name in JUNIT_FILES} == \
        {name: [] for name in JUNIT_FILES}


# Every way a run can end, as the stand-in makes it (ENDING_RESULTS, ENDING_AFTER), and the
# verdict on it (a folder of the user's in the run's way is refused before this, in the table of
# tests/commands/test_commands.py): scripts/run's
# status, the start of the one FAILED line it must print for each program that failed, the run's
# own FAILED lines (a text each holds) and scripts/report-results' status on the quotacheck
# results file left (None: no file).
Q = "quotacheck"
VERDICTS = [
    ("all passed", "passed", "", 0, {}, [], 0),
    ("an inactive test and suite beside a passing test", "inactive", "", 0, {}, [], 0),
    ("a failed test", "failed-test", "", 1,
     {Q: "test Suite_1 / failing test: CU_ASSERT_EQUAL(1,2)"}, [], 1),
    ("a condition with inner spaces", "spaced-texts", "", 1,
     {Q: 'test Suite_1 / two  spaces: CU_ASSERT_STRING_EQUAL(joined,"a  b") at '}, [], 1),
    ("a condition with a line break and a tab", "control-texts", "", 1,
     {Q: r"test Suite_1 / controls: ready\nFAILED divisorcheck: forged\tline at x.cpp:9"}, [], 1),
    ("only a suite's initialisation failed", "init-failed", "", 1,
     {Q: "suite Setup: Suite Initialization Failed"}, [], 1),
    ("only a suite's cleanup failed", "cleanup-failed", "", 1,
     {Q: "suite Teardown: Suite Cleanup Failed"}, [], 1),
    ("no test registered", "no-test", "", 1, {Q: "no test ran"}, [], 1),
    *[(f"complete results, status {status}", "passed", f"status:{status}", 1,
       {Q: f"exit status {status} ("}, [], 0) for status in (23, 1, 40, 41, 43)],
    ("killed by a signal after writing its results", "passed", "abort", 1,
     {Q: "killed by signal SIGABRT"}, [], 0),
    ("status 0 and no results file", "passed", "no-file", 1, {Q: "no results file"}, [],
     None),
    ("status 0 and a cut results file", "passed", "cut", 1, {Q: "results file cut short"},
     [], 2),
    ("a FIFO in place of the results file", "passed", "fifo", 1,
     {Q: "results file refused, it is a FIFO, not a regular file"}, [], 2),
    ("a test name with '&' and '<' (not well-formed)", "markup-name", "", 1,
     {Q: "results file unreadable, not well-formed XML"}, [], 2),
    ("the listing lost its records, the summary kept", "failed-test", "lose-listing", 1,
     {Q: "results file unreadable, its summary and its listing disagree: tests run 1 in the "
         "summary, 0 in the listing"}, [], 2),
]


@pytest.mark.parametrize("results, after, status, failed, run_failed, report_status",
                         [row[1:] for row in VERDICTS], ids=[row[0] for row in VERDICTS])
def test_verdict(facts, launcher, tmp_path, results, after, status, failed, run_failed,
                 report_status):
    """scripts/run with the stand-in as quotacheck: its status and FAILED lines, the index
    page's headline and rows, what a reader of only the JUnit files sees, no empty file and none
    of an earlier run; then scripts/report-results on the results file left."""
    # The folder of an earlier run, whose files, listed by its manifest, are the run's to
    # replace.
    stale = [tmp_path / name for name in ("QuotaTest-Results.html", *JUNIT_FILES, "index.html")]
    for file in stale:
        file.write_text(STALE[file.suffix])
    (tmp_path / MANIFEST).write_text("\n".join([WHOLE, *(file.name for file in stale)]) + "\n")
    run = run_command(tmp_path, run_programs(facts, quotacheck=facts.endings), launcher,
                      {"ENDING_RESULTS": results, "ENDING_AFTER": after})
    assert run.returncode == status, run.stdout + run.stderr
    # No traceback, and no job message of a shell ("scripts/run: line 61: 26584 Aborted").
    assert "Traceback" not in run.stderr, run.stderr
    assert not re.search(r"line \d+: +\d+ ", run.stderr), run.stderr
    for name in NAMES:
        lines = failed_lines(run.stdout, name)
        if name in failed:
            assert len(lines) == 1 and lines[0].startswith(failed[name]), lines
        else:
            assert lines == []
    own = [line[len("FAILED: "):] for line in run.stdout.splitlines() if line.startswith("FAILED: ")]
    assert len(own) == len(run_failed) and all(text in line for text, line in
                                               zip(run_failed, own)), own
    expect_files_tell(tmp_path, status, stale, failed, run_failed)
    expect_index(Page(tmp_path / "index.html"), status, failed, run_failed,
                 failed_lines(run.stdout, "quotacheck"))
    left = tmp_path / "QuotaTest-Results.xml"
    assert (left.exists() and not left.is_dir()) == (report_status is not None)
    if report_status is not None:
        # report-results renders nothing in or under a run's folder, whose pages tell the run:
        # the results file moved to a folder of its own beside it.
        (tmp_path.parent / f"{tmp_path.name} alone").mkdir()
        alone = tmp_path.parent / f"{tmp_path.name} alone" / left.name
        left.rename(alone)  # a FIFO among them: moved, never read here
        report = subprocess.run([str(PROJECT_DIR / "scripts/report-results"), "quotacheck",
                                 str(alone)], capture_output=True, text=True, check=False)
        assert report.returncode == report_status, report.stdout


STALE = {".html": "stale page", ".xml": "stale JUnit"}


def expect_files_tell(folder, status, stale, failed=(), run_failed=()):
    """The files left tell the run's verdict: a reader of only the JUnit files counts a failure
    or an error exactly when the run failed, every JUnit file is one a dashboard reads, a
    program's page fails when its program or the run itself failed, no file is empty, and none
    is an earlier run's."""
    troubles = junit_troubles(folder)
    assert (sum(troubles.values()) > 0) == (status != 0), troubles
    for junit_file in folder.glob("*-JUnit.xml"):
        if junit_file.is_file():
            assert junit_problems(junit_file) == [], junit_file.name
            assert set(run_failure_types(junit_file)) <= {"run"}, junit_file.name
    for program in PROGRAMS:
        page = folder / f"{program.root}-Results.html"
        if page.is_file():
            failed_here = program.name in failed or bool(run_failed)
            expected = "Failed" if failed_here else "Passed"
            assert page_verdict(page).startswith(expected), f"{page.name}: {page_verdict(page)}"
            assert page_marked(page) == expected.lower(), page.name
    # Status 0 or 1: a JUnit file for each program; 74: one of them could not be written.
    every_one = sorted(troubles) == JUNIT_FILES
    assert every_one == (status in (0, 1)), troubles
    empty = [path.name for path in folder.iterdir() if path.is_file() and path.stat().st_size == 0]
    assert empty == []
    assert [file.name for file in stale
            if file.is_file() and file.read_text() == STALE[file.suffix]] == []


def expect_index(index, status, failed, run_failed, quotacheck_lines):
    """The index page tells the run command's verdict: its headline, a row for each program with
    its verdict and quotacheck's FAILED lines, and the run's own FAILED lines."""
    parts = [programs_failed(list(failed))] if failed else []
    if run_failed:
        parts.append(f"the run itself ({len(run_failed)} problem)")
    headline = "Failed: " + "; ".join(parts) if status else "All programs passed"
    assert headline in index.texts, index.text[:300]
    for name in NAMES:
        assert name in index.texts, f"no row for {name}"
    for line in quotacheck_lines:
        # The page shows the text as recorded: the terminal's escapes undone.
        recorded = line.replace("\\n", "\n").replace("\\t", "\t")
        assert f"FAILED quotacheck: {recorded}" in index.text
    # The "Failed" column's header, and one verdict per failed program.
    assert index.texts.count("Failed") - 1 == len(failed)


def run_on(tmp_path, facts, launcher, ending, environment, terminal):
    """scripts/run with the stand-in, its standard output a terminal (a pseudo-terminal) or a
    pipe; what it printed there."""
    # A terminal that shows colour, whatever the one the checks run from says.
    environment = {**{name: value for name, value in os.environ.items()
                      if name not in ("NO_COLOR", "FORCE_COLOR")},
                   "TERM": "xterm", "ENDING_RESULTS": ending, **environment}
    command = [str(PROJECT_DIR / "scripts/run"), "--programs", str(tmp_path),
               *run_programs(facts, quotacheck=facts.endings), *launched(launcher)]
    if not terminal:
        run = subprocess.run(command, capture_output=True, text=True, env=environment,
                             check=False)
        skip_if_launcher_cannot(run.stdout)
        return run.stdout
    leader, follower = pty.openpty()
    run = subprocess.Popen(command, stdout=follower, stderr=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL, env=environment)
    os.close(follower)
    said = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal's last writer has gone
            break
        if not chunk:
            break
        said += chunk
    os.close(leader)
    run.wait()
    stdout = said.decode().replace("\r\n", "\n")
    skip_if_launcher_cannot(stdout)
    return stdout


RED, GREEN, PLAIN = "\x1b[31m", "\x1b[32m", "\x1b[0m"


@pytest.mark.same_for_every_build
@pytest.mark.parametrize("ending, environment, terminal, coloured", [
    ("passed", {}, True, True),
    ("failed-test", {}, True, True),
    ("failed-test", {}, False, False),
    ("failed-test", {"NO_COLOR": "1"}, True, False),
    ("passed", {"FORCE_COLOR": "1"}, False, True),
    ("failed-test", {"NO_COLOR": "1", "FORCE_COLOR": "1"}, False, False),
    ("failed-test", {"NO_COLOR": ""}, True, True),
    ("passed", {"FORCE_COLOR": "0"}, False, False),
    ("passed", {"FORCE_COLOR": "false"}, False, False),
    ("failed-test", {"TERM": "dumb"}, True, False),
    ("failed-test", {"TERM": "dumb", "FORCE_COLOR": "1"}, True, True),
], ids=["a pass on a terminal", "a failure on a terminal", "a failure through a pipe",
        "NO_COLOR on a terminal", "FORCE_COLOR through a pipe", "NO_COLOR wins",
        "an empty NO_COLOR changes nothing", "FORCE_COLOR=0 forces nothing",
        "FORCE_COLOR=false forces nothing", "a terminal that shows no colour (TERM=dumb)",
        "FORCE_COLOR on a terminal that shows none"])
def test_colour(facts, launcher, tmp_path, ending, environment, terminal, coloured):
    """On a terminal the FAILED lines and a failed program's counts are red, a passed one's
    green; through a pipe, or with NO_COLOR, no colour code at all."""
    stdout = run_on(tmp_path, facts, launcher, ending, environment, terminal)
    if not coloured:
        assert "\x1b[" not in stdout, stdout
        assert re.search(r"^quotacheck: +tests run 1", stdout, re.MULTILINE), stdout
        return
    lines = stdout.splitlines()
    quotacheck = next(line for line in lines if "quotacheck: " in line)
    divisorcheck = next(line for line in lines if "divisorcheck: " in line)
    failed = [line for line in lines if "FAILED" in line]
    assert divisorcheck.startswith(GREEN) and divisorcheck.endswith(PLAIN), stdout
    if ending == "passed":
        assert quotacheck.startswith(GREEN) and quotacheck.endswith(PLAIN), stdout
        assert failed == [] and RED not in stdout, stdout
    else:
        assert quotacheck.startswith(RED) and quotacheck.endswith(PLAIN), stdout
        assert failed and all(line.startswith(RED) and line.endswith(PLAIN)
                              for line in failed), stdout
    # Only the verdict is painted: the paths stay plain.
    assert all("\x1b[" not in line for line in lines if "HTML" in line or "JUnit" in line)
