#!/usr/bin/env python3
"""End-to-end checks of one CUnit automated-mode program, each run in a fresh empty directory.

    check_program.py MODE [facts] [-- LAUNCHER...]

Facts: --program P (the program), --wrong-module F (P linked with a wrong module), --faults X
(P linked with CUnit calls that fail on demand), --root R (results root), --test-name T,
--condition C and --source S (the assertion's condition text and its source, relative to the
project's root), --name N (the program's name in reports), --results FILE (a results file),
--cut-status S (the status for a results file cut by failed writes), --divisorcheck D (the
other program, for the run command), --endings E (a stand-in for quotacheck that ends its run as
its environment says: tests/fixtures/run_endings.cpp).
LAUNCHER: the words that start a program here (an emulator, valgrind), given as separate words.

MODE: pass             status 0, silent, one valid results file recording the passing test,
                       replaced by a second run, the same whatever the arguments
      failure          (the wrong module) the failure recorded with condition, source and line;
                       status 0
      fail-registry, fail-suite, fail-test
                       that CUnit call fails: status 1 (CUE_NOMEMORY), no file
      results-blocked  a directory stands where the results file goes: status 40
      results-removed  the results file is gone before the run checks it: status 43
      cut-results      writes to the results file fail past a byte limit: status --cut-status,
                       the cut file left; with room for the whole file, status 0
      report-passing, report-failing
                       the HTML and JUnit renderings of the program's (or the wrong module's) results
      report-file      the renderings of a results file with several suites, one of them failed,
                       and the index page over it and another
      run-command      scripts/run on --program (status 0) and on --wrong-module (status 1,
                       the failed test named), each with --divisorcheck
      verdicts         scripts/run and scripts/report-results on every way a run can end, with
                       --endings (a stand-in for quotacheck) and --divisorcheck: their statuses and
                       FAILED lines
      report-texts     results whose texts hold markup ('<', '&', quotes), from --endings: shown
                       as text on the HTML and index pages, read back unchanged from the JUnit file
"""
import argparse
import html.parser
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import urllib.parse
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import junitparser

PROJECT_DIR = Path(__file__).resolve().parents[2]
CUNIT_DTD_DIR = "/usr/share/CUnit"  # where the results file's DTD reference resolves
CUE_NOMEMORY = 1
CUE_FOPEN_FAILED = 40
CUE_WRITE_ERROR = 43
SKIPPED = 77  # CTest reports the check as skipped


class Checks:
    """Collects failed expectations, so that one run reports all of them."""

    def __init__(self):
        self.failures = []

    def equal(self, what, actual, expected):
        if actual != expected:
            self.failures.append(f"{what}: got {actual!r}, expected {expected!r}")

    def true(self, what, condition):
        if not condition:
            self.failures.append(what)


class Skipped(Exception):
    """The check cannot apply here; the message says why."""


class Runner:
    """Starts programs through the launcher, in a directory of their own."""

    def __init__(self, launcher, workdir):
        self.launcher = launcher
        self.workdir = Path(workdir)
        self.count = 0

    def fresh_dir(self):
        self.count += 1
        directory = self.workdir / f"run {self.count}"  # a space, as users' folders have
        directory.mkdir()
        return directory

    def run(self, program, directory, arguments=(), environment=None, write_limit=None):
        """Runs program; with write_limit, writes past that many bytes of a file fail. Raises
        Skipped when the launcher says it cannot start the program here."""
        # Output goes to files rather than pipes: what a launcher leaves running (Wine's
        # services) could hold a pipe open long after the program ended.
        with tempfile.TemporaryFile("w+") as stdout, tempfile.TemporaryFile("w+") as stderr:
            status = subprocess.run(
                [*self.launcher, program, *arguments], cwd=directory,
                env={**os.environ, **(environment or {})}, stdin=subprocess.DEVNULL,
                stdout=stdout, stderr=stderr, check=False,
                preexec_fn=None if write_limit is None else limit_writes(write_limit)).returncode
            stdout.seek(0)
            stderr.seek(0)
            run = subprocess.CompletedProcess(program, status, stdout.read(), stderr.read())
        if run.returncode == SKIPPED and run.stdout.startswith("SKIPPED:"):
            raise Skipped(run.stdout.strip())
        return run


def limit_writes(limit):
    """Run in the child before the program starts: writes past limit bytes fail (EFBIG), as on a
    full disk, rather than ending the process with SIGXFSZ."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE,
                           (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    return apply


def words(element, path):
    """The text of the element at path, whitespace normalised, or None if there is none."""
    found = element.find(path)
    return None if found is None else " ".join((found.text or "").split())


def summary(root, record_type, column):
    for record in root.iter("CUNIT_RUN_SUMMARY_RECORD"):
        if words(record, "TYPE") == record_type:
            return words(record, column)
    return None


def report_body(path):
    """The listing and the summary, without the footer's time stamp."""
    root = ElementTree.parse(path).getroot()
    return b"".join(ElementTree.tostring(root.find(part))
                    for part in ("CUNIT_RESULT_LISTING", "CUNIT_RUN_SUMMARY"))


def dtd_errors(path):
    """xmllint's complaints when the file is not valid against CUnit's DTD, else None."""
    result = subprocess.run(["xmllint", "--noout", "--nonet", "--path", CUNIT_DTD_DIR, "--valid",
                             str(path)],
                            capture_output=True, text=True, check=False)
    return result.stderr if result.returncode != 0 else None


def expect_status(checks, run, expected, what="exit status"):
    if run.returncode < 0:
        checks.failures.append(f"{what}: killed by signal {-run.returncode}")
    checks.equal(what, run.returncode, expected)


def expect_files(checks, directory, expected):
    checks.equal("files left in the run directory", sorted(os.listdir(directory)), expected)


def expect_counts(checks, root, tests, assertions):
    """Summary records: tests and assertions as (run, succeeded, failed); one suite run, none failed."""
    checks.equal("suites run", summary(root, "Suites", "RUN"), "1")
    checks.equal("suites failed", summary(root, "Suites", "FAILED"), "0")
    for record_type, expected in (("Test Cases", tests), ("Assertions", assertions)):
        actual = tuple(summary(root, record_type, column)
                       for column in ("RUN", "SUCCEEDED", "FAILED"))
        checks.equal(f"{record_type} run, succeeded, failed", actual,
                     tuple(str(number) for number in expected))


def parse_results(checks, path):
    """The results file's root element once it is present and valid; None after a failure."""
    if not path.is_file():
        checks.failures.append(f"no {path.name}")
        return None
    errors = dtd_errors(path)
    if errors:
        checks.failures.append(f"{path} is not valid against CUnit's DTD: {errors}")
        return None
    return ElementTree.parse(path).getroot()


def assertion_line(source, condition):
    """The one line of source whose code (comments aside) holds the condition as written."""
    lines = [number for number, text in enumerate(source.read_text().splitlines(), start=1)
             if condition in re.sub(r"\s+", "", text.split("//")[0])]
    return lines[0] if len(lines) == 1 else None


def run_to_results(checks, facts, runner, program, arguments=(), directory=None, label="",
                   write_limit=None):
    """Runs program in a fresh (or the given) directory: status 0, nothing on standard output, the
    results file alone there. Returns the file's path, its root element (None if it is absent or
    invalid) and the run."""
    directory = directory or runner.fresh_dir()
    results = directory / f"{facts.root}-Results.xml"
    run = runner.run(program, directory, arguments, write_limit=write_limit)
    expect_status(checks, run, 0, f"exit status{label}")
    checks.equal(f"standard output{label}", run.stdout, "")
    expect_files(checks, directory, [results.name])
    return results, parse_results(checks, results), run


def check_pass(checks, facts, runner):
    results, root, run = run_to_results(checks, facts, runner, facts.program)
    checks.equal("standard error", run.stderr, "")
    if root is None:
        return
    passed = "CUNIT_RUN_SUITE/CUNIT_RUN_SUITE_SUCCESS"
    checks.equal("suite run", words(root, f"CUNIT_RESULT_LISTING/{passed}/SUITE_NAME"), "Suite_1")
    checks.equal("passed test",
                 words(root, f"CUNIT_RESULT_LISTING/{passed}/CUNIT_RUN_TEST_RECORD/"
                             "CUNIT_RUN_TEST_SUCCESS/TEST_NAME"), facts.test_name)
    checks.equal("failed tests", len(list(root.iter("CUNIT_RUN_TEST_FAILURE"))), 0)
    expect_counts(checks, root, tests=(1, 1, 0), assertions=(1, 1, 0))
    first_body = report_body(results)

    # A second run replaces the file, even a longer stale one.
    results.write_text("x" * 100000)
    _, root, _ = run_to_results(checks, facts, runner, facts.program, directory=results.parent,
                                label=" of the second run")
    if root is not None:
        checks.equal("second run's report", report_body(results), first_body)

    # Arguments change nothing.
    results, root, _ = run_to_results(checks, facts, runner, facts.program,
                                      ["--help", "-x", results.name, "../elsewhere"],
                                      label=" with arguments")
    if root is not None:
        checks.equal("report with arguments", report_body(results), first_body)


def check_failure(checks, facts, runner):
    _, root, _ = run_to_results(checks, facts, runner, facts.wrong_module)
    if root is None:
        return
    failure = root.find("CUNIT_RESULT_LISTING/CUNIT_RUN_SUITE/CUNIT_RUN_SUITE_SUCCESS/"
                        "CUNIT_RUN_TEST_RECORD/CUNIT_RUN_TEST_FAILURE")
    if failure is None:
        checks.failures.append("no failed test recorded")
        return
    checks.equal("failed test", words(failure, "TEST_NAME"), facts.test_name)
    checks.equal("condition", words(failure, "CONDITION"), facts.condition)
    checks.equal("file name", words(failure, "FILE_NAME"), facts.source)
    line = assertion_line(PROJECT_DIR / facts.source, facts.condition)
    checks.true(f"no single line of {facts.source} asserts {facts.condition}", line is not None)
    checks.equal("line number", words(failure, "LINE_NUMBER"), str(line))
    expect_counts(checks, root, tests=(1, 0, 1), assertions=(1, 0, 1))


def check_library_failure(function):
    def check(checks, facts, runner):
        directory = runner.fresh_dir()
        run = runner.run(facts.faults, directory, environment={"CUNIT_FAULT": function})
        expect_status(checks, run, CUE_NOMEMORY, f"exit status when {function} fails")
        checks.equal("standard output", run.stdout, "")
        expect_files(checks, directory, [])
    return check


def check_results_blocked(checks, facts, runner):
    results_name = f"{facts.root}-Results.xml"
    directory = runner.fresh_dir()
    (directory / results_name).mkdir()
    run = runner.run(facts.program, directory)
    expect_status(checks, run, CUE_FOPEN_FAILED)
    checks.equal("standard output", run.stdout, "")
    expect_files(checks, directory, [results_name])
    checks.equal("the directory's content", os.listdir(directory / results_name), [])


def check_results_removed(checks, facts, runner):
    """The results file is gone when the run comes to check it: status 43."""
    directory = runner.fresh_dir()
    run = runner.run(facts.faults, directory, environment={"CUNIT_FAULT": "results-removed"})
    expect_status(checks, run, CUE_WRITE_ERROR)
    checks.equal("standard output", run.stdout, "")
    expect_files(checks, directory, [])


def check_cut_results(checks, facts, runner):
    """Writes fail past a byte limit: nothing written, cut in the middle, the last byte missing
    give the cut status (43, or 41 where CUnit sees the failure on closing) with the cut file
    left in place; room for exactly the whole file gives 0."""
    expect_cut(checks, facts, runner, 0, "file cut at 0 bytes")
    results, root, _ = run_to_results(checks, facts, runner, facts.program)
    if root is None:
        return
    size = results.stat().st_size
    for limit in (size // 2, size - 1):
        expect_cut(checks, facts, runner, limit, f"file cut at {limit} of {size} bytes")
    _, root, _ = run_to_results(checks, facts, runner, facts.program, write_limit=size,
                                label=f" with room for exactly {size} bytes")


def expect_cut(checks, facts, runner, limit, label):
    directory = runner.fresh_dir()
    results = directory / f"{facts.root}-Results.xml"
    run = runner.run(facts.program, directory, write_limit=limit)
    # The program never touches SIGXFSZ: a launcher that gives it back its default action (as
    # Debian 12's qemu-i386 did) kills it here, and that is a failure of the launcher.
    expect_status(checks, run, int(facts.cut_status), f"exit status, {label}")
    checks.equal(f"standard output, {label}", run.stdout, "")
    expect_files(checks, directory, [results.name])
    checks.equal(f"size of the file left, {label}",
                 results.stat().st_size if results.exists() else None, limit)


# The renderings: scripts/report-results writes ROOT-Results.html and ROOT-JUnit.xml beside the
# results file, prints a summary line and every failure, and exits 1 when anything failed. The
# JUnit file is read back with junitparser, as report tools read it.

def render(checks, name, results, expected_status):
    run = subprocess.run([str(PROJECT_DIR / "scripts/report-results"), name, str(results)],
                         capture_output=True, text=True, check=False)
    checks.equal(f"report-results status ({run.stderr.strip()})", run.returncode, expected_status)
    base = str(results)[:-len("-Results.xml")]
    try:
        junit = junitparser.JUnitXml.fromfile(base + "-JUnit.xml")
    except (OSError, ElementTree.ParseError) as error:
        checks.failures.append(f"JUnit file unreadable: {error}")
        junit = None
    return run.stdout, junit, Page(Path(base + "-Results.html"))


class Page(html.parser.HTMLParser):
    """An HTML page's title, visible text and link targets."""

    def __init__(self, path):
        super().__init__()
        self.path = path
        self.title, self.texts, self.links, self._in_title = "", [], [], False
        self.tags = set()
        self.feed(path.read_text(encoding="utf-8") if path.exists() else "")

    def handle_starttag(self, tag, attributes):
        self.tags.add(tag)
        self._in_title = tag == "title"
        self.links += [value for name, value in attributes if tag == "a" and name == "href"]

    def handle_endtag(self, tag):
        self._in_title = False

    def handle_data(self, data):
        if self._in_title:
            self.title += data
        elif data.strip():
            self.texts.append(" ".join(data.split()))

    @property
    def text(self):
        return " ".join(self.texts)

    def count(self, text):
        """How many of the page's text pieces are exactly this text."""
        return self.texts.count(text)


def expect_junit_counts(checks, element, label, tests, failures, errors):
    checks.equal(f"{label} tests, failures, errors",
                 (element.tests, element.failures, element.errors), (tests, failures, errors))


def junit_cases(junit):
    """(suite name, classname, test name, [(kind, message, text)]) for every testcase."""
    return [(suite.name, case.classname, case.name,
             [(type(result).__name__, result.message, result.text) for result in case.result])
            for suite in junit for case in suite]


def expect_page(checks, page, name, verdict, shown_once, shown=()):
    checks.equal("page title", page.title.split(":")[0], name)
    checks.true(f"page verdict does not start with {verdict!r}: {page.text[:200]}",
                verdict in page.text)
    for text in shown_once:
        checks.equal(f"times the page shows {text!r}", page.count(text), 1)
    for text in shown:
        checks.true(f"page does not show {text!r}", text in page.text)


def run_and_render(checks, facts, runner, program, expected_status):
    directory = runner.fresh_dir()
    runner.run(program, directory)
    results = directory / f"{facts.root}-Results.xml"
    return results, *render(checks, facts.name, results, expected_status)


def check_report_passing(checks, facts, runner):
    _, printed, junit, page = run_and_render(checks, facts, runner, facts.program, 0)
    if junit is None:
        return
    suite_name = f"{facts.name}.Suite_1"
    expect_junit_counts(checks, junit, "testsuites", 1, 0, 0)
    checks.equal("testcases", junit_cases(junit),
                 [(suite_name, suite_name, facts.test_name, [])])
    expect_page(checks, page, facts.name, "Passed", shown_once=[facts.test_name])
    checks.true(f"summary line: {printed}", "tests run 1, passed 1, failed 0" in printed)


def check_report_failing(checks, facts, runner):
    results, printed, junit, page = run_and_render(checks, facts, runner, facts.wrong_module, 1)
    if junit is None:
        return
    record = ElementTree.parse(results).getroot().find(".//CUNIT_RUN_TEST_FAILURE")
    place = f"{facts.source}:{words(record, 'LINE_NUMBER')}"
    failure = f"{facts.condition} at {place}"
    suite_name = f"{facts.name}.Suite_1"
    expect_junit_counts(checks, junit, "testsuites", 1, 1, 0)
    checks.equal("testcases", junit_cases(junit),
                 [(suite_name, suite_name, facts.test_name, [("Failure", failure, failure)])])
    expect_page(checks, page, facts.name, "Failed", shown_once=[facts.test_name],
                shown=[facts.condition, place])
    checks.true(f"summary line: {printed}", "tests run 1, passed 0, failed 1" in printed)
    checks.true(f"the failed test is not named: {printed}",
                f"FAILED {facts.name}: test Suite_1 / {facts.test_name}" in printed)


def check_report_file(checks, facts, runner):
    """Several suites, a test with two failed assertions and a failed suite; then the index page
    over these results and another program's."""
    directory = runner.fresh_dir()
    results = directory / "Hand-Results.xml"
    results.write_bytes(Path(facts.results).read_bytes())
    printed, junit, page = render(checks, "Hand", results, 1)
    if junit is None:
        return
    expect_junit_counts(checks, junit, "testsuites", 3, 1, 1)
    for suite, counts in zip(junit, [(2, 1, 0), (1, 0, 1)]):
        expect_junit_counts(checks, suite, f"testsuite {suite.name}", *counts)
    first, second = "CU_ASSERT_EQUAL(top,limit(1)) at limits.cpp:12", "a < b && b < c at limits.cpp:14"
    checks.equal("testcases", junit_cases(junit), [
        ("Hand.Limits", "Hand.Limits", "upper bound",
         [("Failure", f"{first} (and 1 more failed assertion)", f"{first}\n{second}")]),
        ("Hand.Limits", "Hand.Limits", "lower bound", []),
        ("Hand.Storage", "Hand.Storage", "Suite Initialization Failed",
         [("Error", "Suite Initialization Failed", "suite Storage: Suite Initialization Failed")]),
    ])
    expect_page(checks, page, "Hand", "Failed", shown_once=["upper bound", "lower bound"],
                shown=["CU_ASSERT_EQUAL(top,limit(1))", "a < b && b < c", "limits.cpp:14",
                       "Suite Initialization Failed"])
    for wanted in ("FAILED Hand: test Limits / upper bound", "FAILED Hand: suite Storage"):
        checks.true(f"{wanted!r} not printed: {printed}", wanted in printed)

    # The index page over two programs' results: counts, verdicts and links that resolve.
    other = directory / "Other-Results.xml"
    other.write_bytes(results.read_bytes().replace(b"<TEST_NAME> upper bound", b"<TEST_NAME> x"))
    render(checks, "Other", other, 1)
    index = directory / "index.html"
    subprocess.run([str(PROJECT_DIR / "scripts/report-index"), str(index), f"Hand={results}",
                    f"Other={other}", "--link", "Coverage=coverage/index.html"], check=False)
    index_page = Page(index)
    checks.true(f"index does not name both programs: {index_page.text}",
                "Hand" in index_page.texts and "Other" in index_page.texts)
    checks.equal("index links", sorted(set(index_page.links)),
                 sorted(["Hand-Results.html", "Hand-JUnit.xml", "Hand-Results.xml",
                         "Other-Results.html", "Other-JUnit.xml", "Other-Results.xml",
                         "coverage/index.html"]))
    missing = [link for link in index_page.links
               if link != "coverage/index.html" and not (directory / link).is_file()]
    checks.equal("index links that do not resolve", missing, [])


def run_command(results_dir, quotacheck, divisorcheck, launcher, environment=None):
    return subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(results_dir),
                           str(quotacheck), str(divisorcheck), "--", *launcher],
                          capture_output=True, text=True, check=False,
                          env={**os.environ, **(environment or {})})


def failed_lines(output, name):
    prefix = f"FAILED {name}: "
    return [line.strip()[len(prefix):] for line in output.splitlines()
            if line.strip().startswith(prefix)]


def check_run_command(checks, facts, runner):
    """scripts/run on the given programs: with --wrong-module as quotacheck it names the failed
    test and exits 1; with the real programs it exits 0. The index page's links resolve."""
    for quotacheck, expected in ((facts.program, 0), (facts.wrong_module, 1)):
        directory = runner.fresh_dir()
        run = run_command(directory, quotacheck, facts.divisorcheck, runner.launcher)
        # The launcher says so when it cannot start the programs here.
        skipped = [line for line in run.stdout.splitlines() if line.startswith("SKIPPED:")]
        if skipped:
            raise Skipped(skipped[0])
        label = f"scripts/run with {Path(quotacheck).name}"
        checks.equal(f"{label}: status ({run.stderr.strip()})", run.returncode, expected)
        checks.true(f"{label}: the index page is not printed first: {run.stdout[:200]}",
                    run.stdout.lstrip().startswith(f"Results page: {directory / 'index.html'}"))
        failed_test = f"FAILED quotacheck: test Suite_1 / {facts.test_name}"
        checks.equal(f"{label}: names the failed test", failed_test in run.stdout, bool(expected))
        links = Page(directory / "index.html").links
        checks.true(f"{label}: index page without links", len(links) >= 6)
        checks.equal(f"{label}: index links that do not resolve",
                     [link for link in links if not (directory / link).is_file()], [])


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


def check_verdicts(checks, facts, runner):
    """scripts/run with the stand-in as quotacheck, once per way a run can end: its status and
    FAILED lines, the index page's headline and rows; then scripts/report-results on the results
    file left."""
    for case, results, after, status, failed, report_status in VERDICTS:
        directory = runner.fresh_dir()
        # What an earlier run left must not pass for this run's renderings.
        stale = [directory / name for name in ("QuotaTest-Results.html", "QuotaTest-JUnit.xml",
                                                "index.html")]
        for file in stale:
            file.write_text("stale")
        if after == "in-the-way":
            (directory / "QuotaTest-Results.xml").mkdir()
        run = run_command(directory, facts.endings, facts.divisorcheck, runner.launcher,
                          {"ENDING_RESULTS": results, "ENDING_AFTER": after})
        checks.equal(f"{case}: scripts/run status ({run.stderr.strip()})", run.returncode, status)
        lines = failed_lines(run.stdout, "quotacheck")
        checks.true(f"{case}: FAILED lines for quotacheck {lines}, expected "
                    + (f"one starting {failed!r}" if failed else "none"),
                    [line.startswith(failed or "") for line in lines] == ([True] if failed else []))
        checks.equal(f"{case}: FAILED lines for divisorcheck",
                     failed_lines(run.stdout, "divisorcheck"), [])
        checks.equal(f"{case}: an earlier run's renderings left",
                     [file.name for file in stale if file.is_file() and file.read_text() == "stale"],
                     [])
        expect_index(checks, case, Page(directory / "index.html"), status, lines)
        left = directory / "QuotaTest-Results.xml"
        checks.equal(f"{case}: results file left", left.is_file(), report_status is not None)
        if report_status is not None:
            report = subprocess.run([str(PROJECT_DIR / "scripts/report-results"), "quotacheck",
                                     str(left)], capture_output=True, text=True, check=False)
            checks.equal(f"{case}: scripts/report-results status", report.returncode,
                         report_status)


def expect_index(checks, case, index, status, quotacheck_lines):
    """The index page tells the run command's verdict: its headline, and a row for each program
    with its verdict and quotacheck's FAILED lines."""
    headline = "All programs passed" if status == 0 else "Failed: quotacheck (1 of 2 programs)"
    checks.true(f"{case}: index headline is not {headline!r}: {index.text[:200]}",
                headline in index.texts)
    for name in ("quotacheck", "divisorcheck"):
        checks.true(f"{case}: index has no row for {name}", name in index.texts)
    for line in quotacheck_lines:
        checks.true(f"{case}: index does not show FAILED {line!r}",
                    f"FAILED quotacheck: {line}" in index.texts)
    # The "Failed" column's header, and one verdict per failed program.
    checks.equal(f"{case}: programs failed on the index", index.texts.count("Failed") - 1, status)


# The elements the pages themselves are made of; any other tag came from a text in the results.
PAGE_TAGS = {"html", "head", "meta", "title", "style", "body", "main", "h1", "h2", "p", "table",
             "tr", "th", "td", "section", "span", "ul", "li", "code", "footer", "a"}


def results_texts(path):
    """Every text a results file holds, as XML reads it: names, conditions, files, reasons."""
    root = ElementTree.parse(path).getroot()
    return sorted({words(element, ".") for tag in ("SUITE_NAME", "TEST_NAME", "CONDITION",
                                                   "FILE_NAME", "FAILURE_REASON")
                   for element in root.iter(tag)})


def expect_shown_as_text(checks, page, texts):
    checks.equal(f"{page.path.name}: elements not of the page's own",
                 sorted(page.tags - PAGE_TAGS), [])
    for text in texts:
        checks.true(f"{page.path.name} does not show {text!r}", text in page.text)


def check_report_texts(checks, facts, runner):
    directory = runner.fresh_dir() / "a & b <c> 'd'"
    directory.mkdir()
    runner.run(facts.endings, directory, environment={"ENDING_RESULTS": "markup-texts"})
    results = directory / "QuotaTest-Results.xml"
    texts = results_texts(results)
    checks.true(f"the results hold no markup to show: {texts}",
                all(any(mark in text for text in texts) for mark in "<&\"'>"))
    name = "quota<b>check</b> & \"co\""
    _, junit, page = render(checks, name, results, 1)
    expect_shown_as_text(checks, page, [*texts, name])
    if junit is not None:
        cases = junit_cases(junit)
        junit_texts = {text for case in cases for text in (case[0], case[2])}
        junit_texts |= {text for case in cases for result in case[3] for text in result[1:]}
        for text in texts:
            checks.true(f"the JUnit file does not hold {text!r}",
                        any(text in junit_text for junit_text in junit_texts))
    index = directory.parent / "index.html"
    subprocess.run([str(PROJECT_DIR / "scripts/report-index"), str(index), f"{name}={results}"],
                   check=False)
    index_page = Page(index)
    expect_shown_as_text(checks, index_page, [name])
    checks.equal("index links that do not resolve",
                 [link for link in index_page.links
                  if not (index.parent / urllib.parse.unquote(link)).is_file()], [])


MODES = {
    "pass": (check_pass, ["program", "root", "test_name"]),
    "failure": (check_failure, ["wrong_module", "root", "test_name", "condition", "source"]),
    "fail-registry": (check_library_failure("CU_initialize_registry"), ["faults"]),
    "fail-suite": (check_library_failure("CU_add_suite"), ["faults"]),
    "fail-test": (check_library_failure("CU_add_test"), ["faults"]),
    "results-blocked": (check_results_blocked, ["program", "root"]),
    "results-removed": (check_results_removed, ["faults"]),
    "cut-results": (check_cut_results, ["program", "root", "cut_status"]),
    "report-passing": (check_report_passing, ["program", "root", "test_name", "name"]),
    "report-failing": (check_report_failing,
                       ["wrong_module", "root", "test_name", "condition", "source", "name"]),
    "report-file": (check_report_file, ["results"]),
    "run-command": (check_run_command, ["program", "wrong_module", "divisorcheck", "test_name"]),
    "verdicts": (check_verdicts, ["endings", "divisorcheck"]),
    "report-texts": (check_report_texts, ["endings"]),
}


def parse_arguments(argv):
    """Splits MODE, the facts and the launcher (the words after --)."""
    launcher = []
    if "--" in argv:
        launcher = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[1].strip())
    parser.add_argument("mode", choices=MODES)
    for fact in ("program", "wrong-module", "faults", "root", "test-name", "condition", "source",
                 "name", "results", "cut-status", "divisorcheck", "endings"):
        parser.add_argument(f"--{fact}")
    facts = parser.parse_args(argv)
    missing = [name for name in MODES[facts.mode][1] if getattr(facts, name) is None]
    if missing:
        parser.error(f"{facts.mode} needs " + ", ".join("--" + name.replace("_", "-")
                                                        for name in missing))
    return facts, launcher


def main():
    facts, launcher = parse_arguments(sys.argv[1:])
    check, _ = MODES[facts.mode]
    checks = Checks()
    with tempfile.TemporaryDirectory() as workdir:
        try:
            check(checks, facts, Runner(launcher, workdir))
        except Skipped as skipped:
            print(skipped)
            # A check that failed before the skip still fails.
            if not checks.failures:
                sys.exit(SKIPPED)
    for failure in checks.failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if checks.failures:
        sys.exit(f"{facts.mode}: {len(checks.failures)} check(s) failed")
    print(f"{facts.mode}: all checks passed")


if __name__ == "__main__":
    main()
