"""The renderings of a program's results by scripts/report-results, read back as their readers
read them: the JUnit file with junitparser, the HTML page as text, the printed lines; and the
index page of scripts/report-index over several programs."""
import subprocess
import urllib.parse
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from program_runs import (PROJECT_DIR, Page, Runner, expect_page, expect_status, junit_cases,
                          junit_counts, render, run_to_results, words)


@pytest.fixture
def runner(tmp_path, launcher):
    return Runner(launcher, tmp_path)


def run_and_render(facts, runner, program, expected_status):
    results, _, _ = run_to_results(runner, facts.root, program)
    return results, *render(facts.name, results, expected_status)


def run_ending(facts, runner, directory, ending):
    """The stand-in's run recording that ending: status 0; its results file."""
    expect_status(runner.run(facts.endings, directory, environment={"ENDING_RESULTS": ending}), 0)
    return directory / "QuotaTest-Results.xml"


def test_report_passing(facts, runner):
    _, printed, junit, page = run_and_render(facts, runner, facts.program, 0)
    suite_name = f"{facts.name}.Suite_1"
    assert junit_counts(junit) == (1, 0, 0)
    assert junit_cases(junit) == [(suite_name, suite_name, facts.test_name, [])]
    expect_page(page, facts.name, "Passed", shown_once=[facts.test_name])
    assert "tests run 1, passed 1, failed 0" in printed


def test_report_failing(facts, runner):
    results, printed, junit, page = run_and_render(facts, runner, facts.wrong_module, 1)
    record = ElementTree.parse(results).getroot().find(".//CUNIT_RUN_TEST_FAILURE")
    place = f"{facts.source}:{words(record, 'LINE_NUMBER')}"
    failure = f"{facts.condition} at {place}"
    suite_name = f"{facts.name}.Suite_1"
    assert junit_counts(junit) == (1, 1, 0)
    assert junit_cases(junit) == [(suite_name, suite_name, facts.test_name,
                                   [("Failure", failure, failure)])]
    expect_page(page, facts.name, "Failed", shown_once=[facts.test_name],
                shown=[facts.condition, place])
    assert "tests run 1, passed 0, failed 1" in printed
    assert f"FAILED {facts.name}: test Suite_1 / {facts.test_name}" in printed


def test_report_file(facts, tmp_path):
    """Several suites, a test with two failed assertions and a failed suite; then the index page
    over these results and another program's."""
    results = tmp_path / "Hand-Results.xml"
    results.write_bytes(Path(facts.results).read_bytes())
    printed, junit, page = render("Hand", results, 1)
    assert junit_counts(junit) == (3, 2, 0)
    assert [junit_counts(suite) for suite in junit] == [(2, 1, 0), (1, 1, 0)]
    first, second = ("CU_ASSERT_EQUAL(top,limit(1)) at limits.cpp:12",
                     "a < b && b < c at limits.cpp:14")
    assert junit_cases(junit) == [
        ("Hand.Limits", "Hand.Limits", "upper bound",
         [("Failure", f"{first} (and 1 more failed assertion)", f"{first}\n{second}")]),
        ("Hand.Limits", "Hand.Limits", "lower bound", []),
        ("Hand.Storage", "Hand.Storage", "Suite Initialization Failed",
         [("Failure", "Suite Initialization Failed", "suite Storage: Suite Initialization Failed")]),
    ]
    expect_page(page, "Hand", "Failed", shown_once=["upper bound", "lower bound"],
                shown=["CU_ASSERT_EQUAL(top,limit(1))", "a < b && b < c", "limits.cpp:14",
                       "Suite Initialization Failed"])
    for wanted in ("FAILED Hand: test Limits / upper bound", "FAILED Hand: suite Storage"):
        assert wanted in printed

    other = tmp_path / "Other-Results.xml"
    other.write_bytes(results.read_bytes().replace(b"<TEST_NAME> upper bound", b"<TEST_NAME> x"))
    render("Other", other, 1)
    index = tmp_path / "index.html"
    subprocess.run([str(PROJECT_DIR / "scripts/report-index"), str(index), f"Hand={results}",
                    f"Other={other}", "--link", "Coverage=coverage/index.html"], check=True)
    index_page = Page(index)
    assert "Hand" in index_page.texts and "Other" in index_page.texts
    assert sorted(set(index_page.links)) == sorted([
        "Hand-Results.html", "Hand-JUnit.xml", "Hand-Results.xml", "Other-Results.html",
        "Other-JUnit.xml", "Other-Results.xml", "coverage/index.html"])
    assert [link for link in index_page.links
            if link != "coverage/index.html" and not (tmp_path / link).is_file()] == []


# The elements the pages themselves are made of; any other tag came from a text in the results.
PAGE_TAGS = {"html", "head", "meta", "title", "style", "body", "main", "h1", "h2", "p", "table",
             "tr", "th", "td", "section", "span", "ul", "li", "code", "footer", "a"}


def results_texts(path):
    """Every text a results file holds, as XML reads it: names, conditions, files, reasons."""
    root = ElementTree.parse(path).getroot()
    return sorted({words(element, ".") for tag in ("SUITE_NAME", "TEST_NAME", "CONDITION",
                                                   "FILE_NAME", "FAILURE_REASON")
                   for element in root.iter(tag)})


def expect_shown_as_text(page, texts):
    assert sorted(page.tags - PAGE_TAGS) == [], f"{page.path.name}: elements not of its own"
    for text in texts:
        assert text in page.text, f"{page.path.name} does not show {text!r}"


def test_report_texts(facts, runner):
    """Results whose texts hold markup ('<', '&', quotes): shown as text on the HTML and index
    pages, read back unchanged from the JUnit file; the index's links resolve from a folder
    named with '&', '<' and a quote."""
    directory = runner.fresh_dir() / "a & b <c> 'd'"
    directory.mkdir()
    results = run_ending(facts, runner, directory, "markup-texts")
    texts = results_texts(results)
    assert all(any(mark in text for text in texts) for mark in "<&\"'>"), texts
    name = "quota<b>check</b> & \"co\""
    _, junit, page = render(name, results, 1)
    expect_shown_as_text(page, [*texts, name])
    cases = junit_cases(junit)
    junit_texts = {text for case in cases for text in (case[0], case[2])}
    junit_texts |= {text for case in cases for result in case[3] for text in result[1:]}
    for text in texts:
        assert any(text in junit_text for junit_text in junit_texts), text
    index = directory.parent / "index.html"
    subprocess.run([str(PROJECT_DIR / "scripts/report-index"), str(index), f"{name}={results}"],
                   check=True)
    index_page = Page(index)
    expect_shown_as_text(index_page, [name])
    assert [link for link in index_page.links
            if not (index.parent / urllib.parse.unquote(link)).is_file()] == []


def test_spaced_texts(facts, runner):
    """Texts exactly as the program recorded them, CUnit's padding of one space on each side
    removed and nothing else: inner spaces kept in the printed line, the JUnit file and the
    page, which shows them (pre-wrap)."""
    directory = runner.fresh_dir()
    results = run_ending(facts, runner, directory, "spaced-texts")
    condition = 'CU_ASSERT_STRING_EQUAL(joined,"a  b")'
    printed, junit, page = render("quotacheck", results, 1)
    assert f"FAILED quotacheck: test Suite_1 / two  spaces: {condition} at " in printed
    [(_, _, test_name, [(_, message, _)])] = junit_cases(junit)
    assert test_name == "two  spaces"
    assert message.startswith(f"{condition} at tests/fixtures/run_endings.cpp:")
    assert condition in page.texts and "two  spaces" in page.texts
    assert "white-space: pre-wrap" in page.path.read_text()


def test_control_texts(facts, runner):
    """A condition holding a line break and a tab: the JUnit failure's message, the one line a
    dashboard lists, shows them escaped as the terminal does; its text keeps them as recorded."""
    directory = runner.fresh_dir()
    results = run_ending(facts, runner, directory, "control-texts")
    condition = "ready\nFAILED divisorcheck: forged\tline"
    printed, junit, _ = render("quotacheck", results, 1)
    [(_, _, _, [(kind, message, text)])] = junit_cases(junit)
    assert kind == "Failure"
    assert message == condition.replace("\n", "\\n").replace("\t", "\\t") + " at x.cpp:9", message
    assert "\n" not in message and text.startswith(condition), text
    assert f"FAILED quotacheck: test Suite_1 / controls: {message}" in printed
