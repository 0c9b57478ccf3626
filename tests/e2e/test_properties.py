"""Properties of the results reader and the verdict, on generated files (Hypothesis):
- any input: for any bytes and any mutation of genuine results files, the reader gives a verdict
  and never a traceback (scripts/report-results exits 0, 1 or 2), and reads a file only when it
  is what CUnit writes for the run it says the file holds, passing it only when that run passed;
- a model of the run: what CUnit writes for a generated run reads back as that run, and its page,
  JUnit file, terminal lines and status all tell it;
- the verdict over program endings: a pass only for status 0 with a whole passing file.
The model's writer is CUnit's layout: real runs of the program and of its wrong-module fixture
are among its outputs.

CHECKS_HYPOTHESIS=deep runs many more examples, with a random draw and an example database
under build/hypothesis; by default the draw is fixed, so that a check's verdict never depends
on it."""
import os
import re
import subprocess
import sys
import tempfile
from datetime import datetime, timezone
from pathlib import Path

import junitparser
import lxml.html
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st
from hypothesis.database import DirectoryBasedExampleDatabase
from lxml import etree

from cunit_layout import (RunTruth, SuiteTruth, TestTruth, listing_of, plain, results_file,
                          summary_of, written_by_cunit)
from program_runs import PROJECT_DIR, Runner, expect_status, junit_disagreements

sys.path.insert(0, str(PROJECT_DIR / "scripts"))
from cunit_runs import junit, pages, results  # noqa: E402
from cunit_runs.verdict import judge, terminal_text  # noqa: E402

REPORT_RESULTS = PROJECT_DIR / "scripts/report-results"

# ---- profiles: the fixed draw that CI and scripts/test run, and a deep one for a person ----

DEPTH = {"repeatable": 1, "deep": 50}
PROFILE = os.environ.get("CHECKS_HYPOTHESIS", "repeatable")
if PROFILE not in DEPTH:
    pytest.exit(f"CHECKS_HYPOTHESIS={PROFILE}: the profiles are {', '.join(DEPTH)}",
                returncode=pytest.ExitCode.USAGE_ERROR)
# A busy machine slows an example down without anything being wrong with it.
settings.register_profile("repeatable", derandomize=True, database=None, deadline=None,
                          print_blob=True, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("deep", deadline=None, print_blob=True,
                          database=DirectoryBasedExampleDatabase(
                              str(PROJECT_DIR / "build/hypothesis")),
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(PROFILE)


def examples(count):
    """count examples in the repeatable profile, many times that in the deep one."""
    return settings(max_examples=count * DEPTH[PROFILE])


# ---- runs ----

MARKUP = list("<>&;#/\"'=] ")
PRINTABLE = st.characters(min_codepoint=32).filter(str.isprintable)


def texts(markup=True, line_breaks=False, max_size=12):
    alphabet = [PRINTABLE]
    if markup:
        alphabet.append(st.sampled_from(MARKUP))
    if line_breaks:
        alphabet.append(st.sampled_from(["\n", "\t"]))
    return st.text(st.one_of(*alphabet), max_size=max_size)


def plain_texts(**options):
    return texts(markup=False, **options).filter(lambda text: "<" not in text and "&" not in text)


@st.composite
def runs(draw, markup=True):
    """A run's truth: suites of tests with failed assertions, suites whose initialisation or
    cleanup failed; names and texts of any printable characters."""
    name = texts() if markup else plain_texts()
    failure = st.tuples(texts(markup=True, line_breaks=True), name,
                        st.integers(0, 2**32 - 1).map(str))
    test = st.builds(TestTruth, name, st.integers(0, 3), st.lists(failure, max_size=3))
    suites = []
    for suite_name in draw(st.lists(name, max_size=4, unique=True)):
        tests = draw(st.lists(test, max_size=4, unique_by=lambda test: test.name))
        ending = draw(st.sampled_from(["ran", "ran", "init fails", "cleanup fails"]))
        suites.append(SuiteTruth(suite_name, tests, ending == "init fails",
                                 ending == "cleanup fails"))
    return RunTruth(suites)


PASSING = RunTruth([SuiteTruth("Suite_1", [TestTruth("sample quota test case", 1)])])
FAILING = RunTruth([SuiteTruth("Suite_1", [TestTruth("sample gcd test case", 0, [
    ("CU_ASSERT_EQUAL(5,computeGCD(10,15))", "gcd/gcdtestsrc/testGCD.cpp", "14")])])])
TWO_SUITES = RunTruth([
    SuiteTruth("Limits", [TestTruth("upper bound", 1, [("a < b && b < c", "limits.cpp", "12")]),
                          TestTruth("lower bound", 2)], cleanup_fails=True),
    SuiteTruth("Storage", [TestTruth("open", 1)], init_fails=True),
    SuiteTruth("Clock", [TestTruth("tick", 3), TestTruth("tock", 1)])])
GENUINE = [results_file(run) for run in (PASSING, FAILING, TWO_SUITES)]
PASSING_FILE = GENUINE[0]


def passing_with(old, new):
    """The genuine passing file with its first old replaced by new."""
    assert old.encode() in PASSING_FILE
    return PASSING_FILE.replace(old.encode(), new.encode(), 1)


SUITES_RECORD = re.search(rb"    <CUNIT_RUN_SUMMARY_RECORD> \n      <TYPE> Suites .*?"
                          rb"</CUNIT_RUN_SUMMARY_RECORD> \n", PASSING_FILE, re.S).group()
SUCCESS_RECORD = re.search(rb"        <CUNIT_RUN_TEST_RECORD> \n          <CUNIT_RUN_TEST_SUCCESS>"
                           rb".*?</CUNIT_RUN_TEST_RECORD> \n", PASSING_FILE, re.S).group()
# Faults found, each kept whatever the draw: summary counts in other scripts' digits (a traceback,
# or a file read as passed), a summary record doubled (the last one taken), a passed test
# recorded twice (read as one).
FOUND = [
    passing_with("<FAILED> 0 </FAILED> \n      <INACTIVE> 0 </INACTIVE> \n    "
                 "</CUNIT_RUN_SUMMARY_RECORD> \n    <CUNIT_RUN_SUMMARY_RECORD> \n      "
                 "<TYPE> Assertions", "<FAILED> ² </FAILED> \n      <INACTIVE> 0 </INACTIVE> \n    "
                 "</CUNIT_RUN_SUMMARY_RECORD> \n    <CUNIT_RUN_SUMMARY_RECORD> \n      "
                 "<TYPE> Assertions"),
    passing_with("<RUN> 1 </RUN>", "<RUN> ² </RUN>"),
    passing_with("<FAILED> 0 </FAILED>", "<FAILED> ٠ </FAILED>"),
    passing_with("<FAILED> 0 </FAILED>", "<FAILED> ٠٠ </FAILED>"),
    passing_with("<FAILED> 0 </FAILED>", "<FAILED> ０ </FAILED>"),
    PASSING_FILE.replace(SUITES_RECORD, SUITES_RECORD.replace(b"<FAILED> 0", b"<FAILED> 1")
                         + SUITES_RECORD),
    PASSING_FILE.replace(SUCCESS_RECORD, SUCCESS_RECORD * 2),
]

# ---- mutations of genuine files ----

SNIPPETS = [b"<", b">", b"&", b"&amp;", b"&#x41;", b"&#1;", b"&secret;", b"<!-- - -->", b"]]>",
            b" ", b"\n", b"\r\n", b"\x00", b"\xff", "²".encode(), "٠".encode(), "０".encode(),
            b"</CUNIT_RUN_SUITE>", b"<CUNIT_RUN_TEST_RECORD>", b"<TEST_NAME> x </TEST_NAME>",
            b"<CUNIT_RUN_GROUP>", b"<?xml version=\"1.0\" encoding=\"latin-1\" ?>"]
RECORDS = re.compile(rb"<(CUNIT_RUN_TEST_RECORD|CUNIT_RUN_SUITE|CUNIT_RUN_SUMMARY_RECORD)> .*?"
                     rb"</\1> *\n", re.S)
FIGURES = re.compile(rb"<(TOTAL|RUN|SUCCEEDED|FAILED|INACTIVE|LINE_NUMBER)> ([^<]*) </")
FIGURE_TEXTS = st.one_of(st.integers(0, 2**33).map(str),
                         st.text(st.sampled_from(list("0123456789²³¹٠١٢٣۴००੦๐０１-+ .e")), max_size=4))


def planted_failure(draw):
    name = draw(st.sampled_from(["sample quota test case", "upper bound", "x"]))
    return (f"        <CUNIT_RUN_TEST_RECORD> \n          <CUNIT_RUN_TEST_FAILURE> \n"
            f"            <TEST_NAME> {name} </TEST_NAME> \n            <FILE_NAME> f.c </FILE_NAME> \n"
            "            <LINE_NUMBER> 3 </LINE_NUMBER> \n            <CONDITION> 0 </CONDITION> \n"
            "          </CUNIT_RUN_TEST_FAILURE> \n        </CUNIT_RUN_TEST_RECORD> \n").encode()


@st.composite
def mutated(draw, bases=st.sampled_from(GENUINE)):
    """A genuine file cut, flipped, with spans dropped or doubled, bytes inserted, records
    doubled or dropped, failures planted, summary numbers rewritten or another encoding."""
    data = draw(bases)
    for _ in range(draw(st.integers(1, 3))):
        position = draw(st.integers(0, len(data)))
        end = draw(st.integers(position, len(data)))
        kind = draw(st.sampled_from(["cut", "flip", "drop", "double", "insert", "figure",
                                     "record", "plant", "encoding"]))
        if kind == "cut":
            data = data[:position]
        elif kind == "flip" and position < len(data):
            data = data[:position] + bytes([draw(st.integers(0, 255))]) + data[position + 1:]
        elif kind == "drop":
            data = data[:position] + data[end:]
        elif kind == "double":
            data = data[:end] + data[position:end] + data[end:]
        elif kind == "insert":
            snippet = draw(st.one_of(st.sampled_from(SNIPPETS), st.binary(max_size=4)))
            data = data[:position] + snippet + data[position:]
        elif kind == "figure" and FIGURES.search(data):
            found = draw(st.sampled_from(list(FIGURES.finditer(data))))
            data = (data[:found.start(2)] + draw(FIGURE_TEXTS).encode()
                    + data[found.end(2):])
        elif kind == "record" and RECORDS.search(data):
            found = draw(st.sampled_from(list(RECORDS.finditer(data))))
            copies = draw(st.sampled_from([0, 2]))
            data = data[:found.start()] + found.group() * copies + data[found.end():]
        elif kind == "plant" and b"      </CUNIT_RUN_SUITE_SUCCESS>" in data:
            at = data.index(b"      </CUNIT_RUN_SUITE_SUCCESS>")
            data = data[:at] + planted_failure(draw) + data[at:]
        elif kind == "encoding":
            encoding = draw(st.sampled_from(["utf-16", "utf-32", "latin-1", "utf-8-sig"]))
            text = data.decode("utf-8", errors="replace")
            if draw(st.booleans()):
                text = text.replace('<?xml version="1.0" ?>',
                                    f'<?xml version="1.0" encoding="{encoding}" ?>', 1)
            data = text.encode(encoding, errors="replace")
    return data


ANY_INPUT = st.one_of(st.binary(max_size=300), mutated(),
                      mutated(st.builds(results_file, runs(markup=False))))

# ---- the properties ----


def read_in_process(data, name="Any"):
    """The verdict on a program that exited 0 leaving data, with its page and JUnit file."""
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / f"{name}-Results.xml"
        path.write_bytes(data)
        verdict = judge(name, path, 0)
        return verdict, pages.results_page(verdict), junit.junit(verdict)


def expect_cunit_file_or_refusal(data, verdict):
    """A file is read only when CUnit wrote it for what was read; a pass only for a run that
    passed."""
    if verdict.results is None:
        assert verdict.status == 2
        return
    assert written_by_cunit(data, verdict.results), "read a file CUnit does not write"
    read = verdict.results
    passed = bool(read.tests) and not read.failed_tests and not read.errors
    assert verdict.status == (0 if passed else 1)


def with_examples(*found):
    """Each fault found kept as an explicit example, checked whatever the draw."""
    def decorate(test):
        for data in reversed(found):
            test = example(data)(test)
        return test
    return decorate


@examples(400)
@given(ANY_INPUT)
@with_examples(b"", PASSING_FILE, *FOUND)
def test_any_input_in_process(data):
    verdict, _, _ = read_in_process(data)
    expect_cunit_file_or_refusal(data, verdict)


def report(path):
    return subprocess.run([str(REPORT_RESULTS), "Any", str(path)], capture_output=True,
                          text=True, check=False, timeout=60)


@examples(25)
@given(ANY_INPUT)
@with_examples(*FOUND)
def test_any_input_through_the_command(data):
    """The command's exit status and the no-traceback rule, on the same inputs."""
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "Any-Results.xml"
        path.write_bytes(data)
        run = report(path)
        said = f"status {run.returncode}\n{run.stdout}{run.stderr}"
        assert run.returncode in (0, 1, 2), said
        assert "Traceback" not in said, said
        verdict = judge("Any", path, 0)
    assert run.returncode == verdict.status, said
    expect_cunit_file_or_refusal(data, verdict)


def listed_truth(run):
    """What the reader must give back of a run: the suites CUnit lists, each with its tests and
    their failed assertions, and its failure."""
    return [(suite.name, [(test.name, [tuple(failure) for failure in test.failures])
                          for test in suite.tests], [suite.failure] if suite.failure else [])
            for suite in listing_of(run) if suite.tests or suite.failure]


def listed_read(read):
    return [(suite.name, [(test.name, [(failure.condition, failure.file, failure.line)
                                       for failure in test.failures])
                          for test in suite.tests.values()], suite.errors)
            for suite in read.suites.values()]


def expect_page_tells(page, run, verdict):
    """The page's verdict in words and in colour, each suite and test once, names as text, each
    failed assertion once under its test."""
    document = lxml.html.document_fromstring(page)
    main = document.find(".//main")
    status = "passed" if run.passed else "failed"
    assert main.get("class") == status, "the page's colour does not tell the verdict"
    headline = document.find_class("verdict")[0].text_content()
    assert headline.startswith("Passed" if run.passed else "Failed"), headline
    shown = []
    for section in document.find_class("suite"):
        heading = section.find("h2").text_content()
        tests = [(row.findall("td")[0].text_content(),
                  [item.text_content() for item in row.iterfind(".//li")])
                 for row in section.find_class("test")]
        shown.append((heading, tests))
    told = []
    for name, tests, errors in listed_truth(run):
        failed = bool(errors) or any(failures for _, failures in tests)
        told.append((f"Suite {name} {'Failed' if failed else 'Passed'}",
                     [(test, [f"{condition} at {file}:{line}" for condition, file, line in failures])
                      for test, failures in tests]))
    assert shown == told


def expect_junit_tells(junit_text, run, verdict):
    """Counts on every level, and each failed test once with its one failure and every failed
    assertion in its text."""
    root = etree.fromstring(junit_text.encode())
    failed = [(f"Model.{suite}", test, "\n".join(f"{c} at {f}:{l}" for c, f, l in failures))
              for suite, tests, _ in listed_truth(run) for test, failures in tests if failures]
    found = [(case.get("classname"), case.get("name"), case.find("failure").text)
             for case in root.iter("testcase")
             if case.find("failure") is not None and case.find("failure").get("type") == "assertion"]
    assert found == failed
    errors = len(verdict.run_problems) + sum(len(errors) for _, _, errors in listed_truth(run))
    tests = sum(len(tests) for _, tests, _ in listed_truth(run))
    # A failed suite and a problem of the run are failures too, so that readers that count only
    # failures see them.
    assert (root.get("failures"), root.get("errors")) == (str(len(failed) + errors), "0")
    assert root.get("tests") == str(tests + errors)
    assert (len(failed) + errors == 0) == run.passed
    assert junit_disagreements(root) == []


def expect_lines_tell(verdict, run):
    """One FAILED line per failed test and per failed suite, each on one line."""
    expected = [] if run.run_tests else ["no test ran"]
    for name, tests, errors in listed_truth(run):
        expected += [f"suite {name}: {error}" for error in errors]
        expected += [f"test {name} / {test}: {failures[0][0]} at {failures[0][1]}:{failures[0][2]}"
                     + results.more_text(failures) for test, failures in tests if failures]
    assert verdict.problems == expected
    assert all("\n" not in terminal_text(line) for line in verdict.problems)


@examples(300)
@given(runs(markup=False))
@example(TWO_SUITES)
@example(RunTruth([]))
def test_a_run_reads_back_as_it_was(run):
    """Plain names: the file gives the run back, and everything rendered of it tells it."""
    verdict, page, junit_text = read_in_process(results_file(run), "Model")
    assert verdict.results is not None, verdict.problems
    assert listed_read(verdict.results) == listed_truth(run)
    summary = summary_of(run)
    assert verdict.results.summary == {"Suites": summary.suites, "Test Cases": summary.tests,
                                       "Assertions": summary.assertions}
    assert verdict.passed == run.passed and verdict.status == (0 if run.passed else 1)
    tests, failed = len(run.run_tests), sum(1 for test in run.run_tests if test.failures)
    errors = sum(suite.init_fails + suite.cleanup_fails for suite in run.suites)
    assert verdict.counts() == (tests, tests - failed, failed, errors)
    expect_page_tells(page, run, verdict)
    expect_junit_tells(junit_text, run, verdict)
    expect_lines_tell(verdict, run)


@examples(300)
@given(runs(markup=True))
def test_a_run_with_markup_in_its_names(run):
    """Where CUnit writes a name unescaped, the reader refuses the file, or reads what it says
    and gives the run's verdict."""
    data = results_file(run)
    verdict, _, _ = read_in_process(data, "Model")
    if plain(run):
        assert listed_read(verdict.results) == listed_truth(run)
    if verdict.results is not None:
        assert written_by_cunit(data, verdict.results)
        assert verdict.passed == run.passed


ENDINGS = st.one_of(st.integers(0, 255).map(lambda status: ("status", status)),
                    st.just(("not run", "not built")), st.just(("stopped", "stopped by SIGINT")))
FILE_STATES = ["missing", "cut", "failing", "passing", "a directory", "not XML"]


def leave(path, state, cut_at):
    if state == "cut":
        path.write_bytes(PASSING_FILE[:cut_at % len(PASSING_FILE)])
    elif state == "failing":
        path.write_bytes(GENUINE[1])
    elif state == "passing":
        path.write_bytes(PASSING_FILE)
    elif state == "a directory":
        path.mkdir()
    elif state == "not XML":
        path.write_bytes(b"\x00 not XML")


RUN_PROBLEMS = st.lists(st.sampled_from(["the page could not be written (No space left on device)",
                                          "interrupted by SIGTERM"]), max_size=2)


def junit_readings(junit_text):
    """Whether the run failed, as four readers of a JUnit file tell it: one of its counts, one
    that counts only its failures, one that adds up its test cases (junitparser's), and
    junitparser's counts."""
    root = etree.fromstring(junit_text.encode())
    cases = [case for suite in junitparser.JUnitXml.fromroot(root) for case in suite]
    document = junitparser.JUnitXml.fromroot(root)
    return {"counts": int(root.get("failures")) + int(root.get("errors")) > 0,
            "failures alone": int(root.get("failures")) > 0
            and len(root.findall(".//testcase/failure")) > 0,
            "test cases": any(isinstance(result, (junitparser.Failure, junitparser.Error))
                              for case in cases for result in case.result),
            "junitparser's counts": document.failures + document.errors > 0}


@examples(300)
@given(ENDINGS, st.sampled_from(FILE_STATES), st.integers(0, 10**6), RUN_PROBLEMS,
       st.one_of(st.none(), st.floats(0, 10**5)))
@example(("status", 139), "missing", 0, [], 1.25).via("a crashed program: no test case of its own")
@example(("status", 0), "passing", 0, ["interrupted by SIGTERM"], 1.25).via(
    "the program passed, the run itself did not")
def test_the_verdict_over_program_endings(ending, state, cut_at, run_problems, seconds):
    """A pass only for status 0 with a whole passing file; the page, in words and in colour, and
    the JUnit file agree, the run's own problems (a file it could not write) counted: every
    reader of the JUnit file, by its counts or by adding up its test cases, tells the verdict,
    each problem of the program's run and of the run itself is a failure of type "run" in
    Ending.run, and each test case has a time, the program's on the first."""
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "Ending-Results.xml"
        leave(path, state, cut_at)
        how, value = ending
        verdict = judge("Ending", path, exit_status=value if how == "status" else None,
                        not_run=value if how == "not run" else None,
                        stopped=value if how == "stopped" else None)
        if seconds is not None and how != "not run":
            verdict.started, verdict.seconds = datetime(2027, 1, 1, tzinfo=timezone.utc), seconds
        page = pages.results_page(verdict, run_problems)
        junit_text = junit.junit(verdict, run_problems)
    should_pass = ending == ("status", 0) and state == "passing"
    assert verdict.passed == should_pass, verdict.problems
    readable = how == "status" and state in ("failing", "passing")
    assert verdict.status == (0 if should_pass else 1 if readable else 2)
    all_passed = should_pass and not run_problems
    document = lxml.html.document_fromstring(page)
    assert document.find(".//main").get("class") == ("passed" if all_passed else "failed")
    headline = document.find_class("verdict")[0].text_content()
    assert headline.startswith("Passed" if all_passed else "Failed"), headline
    root = etree.fromstring(junit_text.encode())
    assert ((root.get("failures"), root.get("errors")) == ("0", "0")) == all_passed
    readings = junit_readings(junit_text)
    assert set(readings.values()) == {not all_passed}, readings
    run_failures = root.findall("testsuite[@name='Ending.run']/testcase/failure")
    assert [(failure.get("type"), failure.get("message")) for failure in run_failures] == \
        [("run", problem) for problem in [*verdict.run_problems, *run_problems]]
    assert junit_disagreements(root) == []
    times = [case.get("time") for case in root.iter("testcase")]
    program_time = f"{verdict.seconds or 0:.3f}"
    assert times == [program_time] + ["0.000"] * (len(times) - 1)


# ---- the model's writer is CUnit's layout ----

# CUnit's version as the library says it (2.1-3 from Debian's package; its source, which the
# Windows builds compile, says 2.1-2) and the time of the run.
FOOTER = re.compile(rb"<CUNIT_FOOTER> (File Generated By CUnit v[^ ]+ - .*\n) </CUNIT_FOOTER>")


@pytest.mark.parametrize("which", ["program", "wrong module"])
def test_real_runs_are_the_models_output(facts, launcher, tmp_path, which):
    """A real run's results file is, byte for byte (CRLF line endings aside), what the model
    writes for it: the program's passing run, and its wrong module's one failed assertion."""
    runner = Runner(launcher, tmp_path)
    directory = runner.fresh_dir()
    program = facts.program if which == "program" else facts.wrong_module
    expect_status(runner.run(program, directory), 0)
    data = (directory / f"{facts.root}-Results.xml").read_bytes().replace(b"\r\n", b"\n")
    failures = []
    if which == "wrong module":
        line = re.search(rb"<LINE_NUMBER> (\d+) </LINE_NUMBER>", data).group(1).decode()
        failures = [(facts.condition, facts.source, line)]
    run = RunTruth([SuiteTruth("Suite_1", [TestTruth(facts.test_name, 1 - len(failures),
                                                     failures)])])
    assert data == results_file(run, FOOTER.search(data).group(1).decode())
