"""CUnit automated-mode results files, read and rendered for their readers: JUnit XML for CI
dashboards, an HTML page for a person, and an index page over several programs; and the verdict
on a program's run, from its exit status and its results file.

CUnit writes one record per failed assertion, and a suite whose cleanup failed as a second record
of that suite, so records are grouped by suite name and by test name.
"""
import html
import os
import signal
import urllib.parse
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from pathlib import Path

from lxml import etree


class UnreadableResults(Exception):
    """The file is not a complete CUnit results file: cut short, not well-formed (CUnit writes
    names unescaped), not in CUnit's format, or its summary and its listing disagree."""


# CUnit writes the report's closing tag last.
REPORT_END = b"</CUNIT_TEST_RUN_REPORT>"


@dataclass
class Assertion:
    condition: str
    file: str
    line: str

    def __str__(self):
        return f"{self.condition} at {self.file}:{self.line}"


@dataclass
class Test:
    name: str
    failures: list = field(default_factory=list)


@dataclass
class Suite:
    name: str
    tests: dict = field(default_factory=dict)
    errors: list = field(default_factory=list)  # why the suite's initialisation or cleanup failed

    @property
    def failed_tests(self):
        return [test for test in self.tests.values() if test.failures]


@dataclass
class Results:
    name: str
    path: Path
    suites: dict
    summary: dict  # CUnit's summary records: type -> {column: text}
    footer: str

    @property
    def tests(self):
        return [test for suite in self.suites.values() for test in suite.tests.values()]

    @property
    def failed_tests(self):
        return [test for test in self.tests if test.failures]

    @property
    def errors(self):
        return [error for suite in self.suites.values() for error in suite.errors]

    @property
    def passed(self):
        return bool(self.tests) and not self.failed_tests and not self.errors

    def problems(self):
        """One line per failed test and per failed suite, and one when no test ran."""
        lines = [] if self.tests else [f"{self.name}: no test ran"]
        for suite in self.suites.values():
            lines += [f"{self.name}: suite {suite.name}: {error}" for error in suite.errors]
            lines += [f"{self.name}: test {suite.name} / {test.name}: {test.failures[0]}"
                      + more_text(test.failures) for test in suite.failed_tests]
        return lines


def words(element, tag):
    found = element.find(tag)
    return " ".join((found.text or "").split()) if found is not None else ""


# The layout CUnit ships for its results files, and the largest file read: a run of a few tests
# writes a few kilobytes, and a reader must not exhaust memory on whatever stands in its place.
CUNIT_DTD = Path("/usr/share/CUnit/CUnit-Run.dtd")
MAX_RESULTS_BYTES = 32 * 1024 * 1024


def parse(path):
    """The report element of a file in CUnit's results format; raises UnreadableResults."""
    try:
        size = path.stat().st_size
        if size > MAX_RESULTS_BYTES:
            raise UnreadableResults(f"results file refused, {size} bytes is more than the "
                                    f"{MAX_RESULTS_BYTES // 2**20} MiB read: {path}")
        data = path.read_bytes()
    except OSError as error:
        raise UnreadableResults(f"results file unreadable ({error.strerror}): {path}") from error
    # Nothing outside the file is read (no DTD it names, no entity), no entity is expanded, and
    # libxml2 keeps its limits on depth and sizes (no huge_tree).
    parser = etree.XMLParser(resolve_entities=False, load_dtd=False, no_network=True,
                             huge_tree=False, remove_comments=True, remove_pis=True)
    try:
        root = etree.fromstring(data, parser)
    except etree.XMLSyntaxError as error:
        if not data.rstrip().endswith(REPORT_END):
            raise UnreadableResults("results file cut short, it ends before the report's closing "
                                    f"tag: {path}") from error
        raise UnreadableResults(f"results file unreadable, not well-formed XML ({error}): "
                                f"{path}") from error
    not_cunit = f"results file unreadable, not CUnit's results format ({{}}): {path}"
    declared = root.getroottree().docinfo.internalDTD
    if declared is not None and (list(declared.iterelements()) or list(declared.iterentities())):
        raise UnreadableResults(not_cunit.format("a document type with declarations of its own"))
    entity = next(root.iter(etree.Entity), None)
    if entity is not None:
        raise UnreadableResults(not_cunit.format(f"line {entity.sourceline}: an entity reference "
                                                 f"{entity.text} where CUnit writes text"))
    if root.tag != "CUNIT_TEST_RUN_REPORT":
        raise UnreadableResults(not_cunit.format(f"the root element is {root.tag}"))
    dtd = etree.DTD(str(CUNIT_DTD))
    if not dtd.validate(root):
        first = dtd.error_log.filter_from_errors()[0]
        raise UnreadableResults(not_cunit.format(f"line {first.line}: {first.message}"))
    return root


# The summary figures that the listing must agree with: (record type, column, what it counts).
SUMMARY_FIGURES = [("Test Cases", "RUN", "tests run"), ("Test Cases", "FAILED", "tests failed"),
                   ("Assertions", "FAILED", "assertions failed"),
                   ("Suites", "FAILED", "suites failed")]


def summary_figure(summary, record_type, column, path):
    value = summary.get(record_type, {}).get(column)
    if value is None or not value.isdigit():
        found = f"is {value!r}" if value is not None else "is missing"
        raise UnreadableResults(f"results file unreadable, not CUnit's results format (the "
                                f"summary's {record_type} {column} {found}): {path}")
    return int(value)


def check_agreement(results):
    """CUnit counts in its summary what it records in its listing; a file where the two differ
    has lost records (a piece of the file written over or dropped) or was made by hand."""
    listed = {"tests run": len(results.tests), "tests failed": len(results.failed_tests),
              "assertions failed": sum(len(test.failures) for test in results.tests),
              "suites failed": len(results.errors)}
    for record_type, column, what in SUMMARY_FIGURES:
        counted = summary_figure(results.summary, record_type, column, results.path)
        if counted != listed[what]:
            raise UnreadableResults(f"results file unreadable, its summary and its listing "
                                    f"disagree: {what} {counted} in the summary, {listed[what]} "
                                    f"in the listing: {results.path}")


def read(name, path):
    """The results of one run; raises UnreadableResults on a cut, foreign or inconsistent file."""
    path = Path(path)
    root = parse(path)
    suites = {}
    for record in root.iterfind("CUNIT_RESULT_LISTING/CUNIT_RUN_SUITE/*"):
        suite = suites.setdefault(words(record, "SUITE_NAME"), Suite(words(record, "SUITE_NAME")))
        if record.tag == "CUNIT_RUN_SUITE_FAILURE":
            suite.errors.append(words(record, "FAILURE_REASON"))
        for test_record in record.iterfind("CUNIT_RUN_TEST_RECORD/*"):
            test_name = words(test_record, "TEST_NAME")
            test = suite.tests.setdefault(test_name, Test(test_name))
            if test_record.tag == "CUNIT_RUN_TEST_FAILURE":
                test.failures.append(Assertion(words(test_record, "CONDITION"),
                                               words(test_record, "FILE_NAME"),
                                               words(test_record, "LINE_NUMBER")))
    summary = {words(record, "TYPE"): {column.tag: " ".join((column.text or "").split())
                                       for column in record if column.tag != "TYPE"}
               for record in root.iterfind("CUNIT_RUN_SUMMARY/CUNIT_RUN_SUMMARY_RECORD")}
    results = Results(name, path, suites, summary, words(root, "CUNIT_FOOTER"))
    check_agreement(results)
    return results


# CUnit's error codes that a program of this kind can end with.
ERROR_CODES = {
    1: "CUE_NOMEMORY: the registry, the suite or the test could not be created",
    22: "CUE_SINIT_FAILED: a suite's initialisation failed",
    23: "a sanitizer's report at exit, or CUE_SCLEAN_FAILED: a suite's cleanup failed",
    40: "CUE_FOPEN_FAILED: the results file could not be created",
    41: "CUE_FCLOSE_FAILED: the results file could not be closed",
    43: "CUE_WRITE_ERROR: the results file was cut short or removed",
}


def run_ending(status):
    """What a program's non-zero exit status says, as a shell reports it (a status above 128
    is a signal; CUnit's codes stay below 50); None for 0."""
    if status == 0:
        return None
    if 128 < status <= 128 + 64:
        try:
            return f"killed by signal {signal.Signals(status - 128).name} (exit status {status})"
        except ValueError:
            return f"killed by signal {status - 128} (exit status {status})"
    if status in (126, 127):
        return f"exit status {status} (the program could not be started)"
    meaning = ERROR_CODES.get(status, "see the README's exit statuses")
    return f"exit status {status} ({meaning})"


@dataclass
class Verdict:
    """The verdict on one program's run: its results (None when there are none to read) and one
    line per problem, how the run ended first."""
    name: str
    path: Path
    results: object
    problems: list
    ending: str = None  # how the run ended, when not with status 0

    @property
    def run_problems(self):
        """What went wrong with the run as a whole, rather than with a test or a suite."""
        no_test = self.results is not None and not self.results.tests
        return ([self.ending] if self.ending else []) + (["no test ran"] if no_test else [])

    @property
    def passed(self):
        return not self.problems

    @property
    def status(self):
        """0 when everything passed, 1 when anything failed, 2 when there are no results to
        read."""
        return 2 if self.results is None else int(bool(self.problems))


def judge(name, path, exit_status=None, not_run=None):
    """The verdict on a run of the program NAME that left PATH and ended with exit_status (None:
    not known), or that was not run at all for the reason not_run."""
    path = Path(path)
    problems = []
    ending = f"not run: {not_run}" if not_run else run_ending(exit_status or 0)
    if ending:
        problems.append(f"{name}: {ending}")
    results = None
    if not_run:
        pass
    elif not path.exists() and not path.is_symlink():
        problems.append(f"{name}: no results file {path}")
    else:
        try:
            results = read(name, path)
            problems += results.problems()
        except UnreadableResults as error:
            problems.append(f"{name}: {error}")
    return Verdict(name, path, results, problems, ending)


def more_text(failures):
    more = len(failures) - 1
    return f" (and {more} more failed assertion{'s' if more > 1 else ''})" if more else ""


# JUnit: one testsuite per CUnit suite and one testcase per test, named after the program so that
# a reader merging several files keeps them apart; a failed suite is a testcase with an error.

def junit(verdict):
    results = verdict.results
    root = ElementTree.Element("testsuites", name=results.name)
    run_problems = verdict.run_problems
    errors = len(results.errors) + len(run_problems)
    set_counts(root, len(results.tests) + errors, len(results.failed_tests), errors)
    for suite in results.suites.values():
        qualified = f"{results.name}.{suite.name}"
        element = ElementTree.SubElement(root, "testsuite", name=qualified)
        set_counts(element, len(suite.tests) + len(suite.errors), len(suite.failed_tests),
                   len(suite.errors))
        for test in suite.tests.values():
            case = ElementTree.SubElement(element, "testcase", classname=qualified, name=test.name)
            if test.failures:
                failure = ElementTree.SubElement(case, "failure", type="assertion",
                                                 message=str(test.failures[0])
                                                 + more_text(test.failures))
                failure.text = "\n".join(str(assertion) for assertion in test.failures)
        for reason in suite.errors:
            add_error(element, qualified, reason, "suite", f"suite {suite.name}: {reason}")
    # A run that ended badly or ran no test must not read as a green suite.
    if run_problems:
        qualified = f"{results.name}.run"
        element = ElementTree.SubElement(root, "testsuite", name=qualified)
        set_counts(element, len(run_problems), 0, len(run_problems))
        for problem in run_problems:
            add_error(element, qualified, problem, "run", f"{results.name}: {problem}")
    ElementTree.indent(root)
    return ElementTree.tostring(root, encoding="unicode", xml_declaration=True) + "\n"


def add_error(suite_element, classname, name, kind, text):
    case = ElementTree.SubElement(suite_element, "testcase", classname=classname, name=name)
    error = ElementTree.SubElement(case, "error", type=kind, message=name)
    error.text = text


def set_counts(element, tests, failures, errors):
    element.set("tests", str(tests))
    element.set("failures", str(failures))
    element.set("errors", str(errors))


# HTML: a page a person reads: the verdict first, then each suite with each test once and its
# failed assertions under it.

STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 60em; color: #222; }
h1 { margin-bottom: 0.2em; } .subtitle { color: #666; margin-top: 0; }
.verdict { padding: 0.8em 1em; border-radius: 6px; font-size: 1.2em; font-weight: bold; }
.passed .verdict, .verdict.passed { background: #e3f5e1; color: #1d6b1a; }
.failed .verdict, .verdict.failed { background: #fbe3e1; color: #9b1c12; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #ccc; padding: 0.3em 0.8em; text-align: left; }
th { background: #f4f4f4; } td.number { text-align: right; }
td.bad { background: #fbe3e1; color: #9b1c12; font-weight: bold; }
section.suite { border: 1px solid #ccc; border-radius: 6px; margin: 1em 0; padding: 0 1em; }
section.suite.failed { border: 2px solid #c0392b; background: #fff7f6; }
.status { font-weight: bold; } .status.passed { color: #1d6b1a; } .status.failed { color: #9b1c12; }
ul.failures { margin: 0.3em 0; } ul.failures li { color: #9b1c12; } code { background: #f4f4f4; padding: 0 0.2em; }
footer { color: #666; font-size: 0.9em; margin-top: 2em; }
"""


def page(title, body):
    return (f"<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{html.escape(title)}</title>\n<style>{STYLE}</style>\n</head>\n"
            f"<body>\n{body}\n</body>\n</html>\n")


def verdict_text(verdict):
    results = verdict.results
    tests = len(results.tests)
    of_tests = f"of {tests} test{'s' if tests != 1 else ''}"
    if verdict.passed:
        return f"Passed: {tests} {of_tests} passed"
    parts = list(verdict.run_problems)
    if results.failed_tests:
        parts.append(f"{len(results.failed_tests)} {of_tests} failed")
    if results.errors:
        parts.append(f"{len(results.errors)} suite error{'s' if len(results.errors) > 1 else ''}")
    return "Failed: " + ", ".join(parts)


def summary_table(results):
    columns = ["TOTAL", "RUN", "SUCCEEDED", "FAILED", "INACTIVE"]
    rows = []
    for record_type, record in results.summary.items():
        cells = []
        for column in columns:
            value = record.get(column, "")
            bad = column == "FAILED" and value.isdigit() and int(value) > 0
            cells.append(f"<td class=\"number{' bad' if bad else ''}\">{html.escape(value)}</td>")
        rows.append(f"<tr><th>{html.escape(record_type)}</th>{''.join(cells)}</tr>")
    header = "".join(f"<th>{column.capitalize()}</th>" for column in columns)
    return f"<table class=\"summary\">\n<tr><th></th>{header}</tr>\n" + "\n".join(rows) + "\n</table>"


def suite_section(suite):
    failed = bool(suite.errors or suite.failed_tests)
    status = "failed" if failed else "passed"
    parts = [f"<section class=\"suite {status}\">",
             f"<h2>Suite {html.escape(suite.name)} "
             f"<span class=\"status {status}\">{status.capitalize()}</span></h2>"]
    for reason in suite.errors:
        parts.append(f"<p class=\"status failed\">Suite error: {html.escape(reason)}</p>")
    if suite.tests:
        parts.append("<table class=\"tests\">\n<tr><th>Test</th><th>Result</th></tr>")
        for test in suite.tests.values():
            result = "failed" if test.failures else "passed"
            cell = f"<span class=\"status {result}\">{result.capitalize()}</span>"
            if test.failures:
                items = "".join(f"<li><code>{html.escape(failure.condition)}</code> at "
                                f"{html.escape(failure.file)}:{html.escape(failure.line)}</li>"
                                for failure in test.failures)
                cell += f"<ul class=\"failures\">{items}</ul>"
            parts.append(f"<tr class=\"test {result}\"><td>{html.escape(test.name)}</td>"
                         f"<td>{cell}</td></tr>")
        parts.append("</table>")
    parts.append("</section>")
    return "\n".join(parts)


def results_page(verdict):
    results = verdict.results
    status = "passed" if verdict.passed else "failed"
    body = [f"<main class=\"{status}\">",
            f"<h1>{html.escape(results.name)}</h1>",
            f"<p class=\"subtitle\">CUnit results: {html.escape(results.path.name)}</p>",
            f"<p class=\"verdict\">{html.escape(verdict_text(verdict))}</p>",
            summary_table(results),
            *(suite_section(suite) for suite in results.suites.values()),
            f"<footer>{html.escape(results.footer)}</footer>", "</main>"]
    return page(f"{results.name}: CUnit results", "\n".join(body))


def files_of(results_path):
    """The rendered files beside a ROOT-Results.xml: its HTML page and its JUnit file."""
    base = str(results_path)[:-len("-Results.xml")]
    return Path(base + "-Results.html"), Path(base + "-JUnit.xml")


def address(path):
    """A link to a file at a path relative to the page: any character of the file system's
    names, '#', '?' and '%' included, leads to that file."""
    return html.escape(urllib.parse.quote(Path(path).as_posix()))


def index_row(verdict, base_dir):
    """A program's row: its counts (when it left readable results), its verdict, its FAILED
    lines and links to the files it left, relative to base_dir."""
    results = verdict.results
    html_page, junit_file = files_of(verdict.path)
    left = [(label, path) for label, path in
            (("page", html_page), ("JUnit", junit_file), ("results", verdict.path))
            if path.is_file() and (results is not None or label == "results")]
    links = {label: address(os.path.relpath(path, base_dir)) for label, path in left}
    status = "passed" if verdict.passed else "failed"
    name = html.escape(verdict.name)
    if "page" in links:
        name = f"<a href=\"{links['page']}\">{name}</a>"
    if results is not None:
        counts = (len(results.tests), len(results.tests) - len(results.failed_tests),
                  len(results.failed_tests), len(results.errors))
        cells = "".join(f"<td class=\"number{' bad' if index >= 2 and value else ''}\">{value}</td>"
                        for index, value in enumerate(counts))
    else:
        cells = "<td class=\"bad\" colspan=\"4\">no results</td>"
    problems = "".join(f"<li>FAILED {html.escape(problem)}</li>" for problem in verdict.problems)
    if problems:
        problems = f"<ul class=\"failures\">{problems}</ul>"
    file_links = " · ".join(f"<a href=\"{href}\">{label}</a>" for label, href in links.items())
    return (f"<tr><th>{name}</th>{cells}"
            f"<td><span class=\"status {status}\">{status.capitalize()}</span>"
            f"{problems}</td>"
            f"<td>{file_links or 'nothing left'}</td></tr>")


def index_page(verdicts, base_dir, links=()):
    """One page over several programs' runs, linking to every file relative to base_dir, and
    to the (text, address) links given. Its headline is the verdict over all of them."""
    failed = [verdict.name for verdict in verdicts if not verdict.passed]
    status = "failed" if failed else "passed"
    headline = (f"Failed: {', '.join(failed)} ({len(failed)} of {len(verdicts)} programs)"
                if failed else "All programs passed")
    body = ["<h1>Test results</h1>",
            f"<p class=\"verdict {status}\">{html.escape(headline)}</p>",
            "<table class=\"programs\">",
            "<tr><th>Program</th><th>Tests</th><th>Passed</th><th>Failed</th>"
            "<th>Suite errors</th><th>Verdict</th><th>Files</th></tr>",
            *(index_row(verdict, base_dir) for verdict in verdicts), "</table>"]
    body += [f"<p><a href=\"{html.escape(address)}\">{html.escape(text)}</a></p>"
             for text, address in links]
    return page("Test results", "\n".join(body))
