"""CUnit automated-mode results files, read and rendered for their readers: JUnit XML for CI
dashboards, an HTML page for a person, and an index page over several programs.

CUnit writes one record per failed assertion, and a suite whose cleanup failed as a second record
of that suite, so records are grouped by suite name and by test name.
"""
import html
import urllib.parse
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from pathlib import Path


class UnreadableResults(Exception):
    """The file is not a complete CUnit results file: cut short, not well-formed (CUnit writes
    names unescaped), or something else."""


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
        return not self.failed_tests and not self.errors

    def problems(self):
        """One line per failed test and per failed suite."""
        lines = []
        for suite in self.suites.values():
            lines += [f"{self.name}: suite {suite.name}: {error}" for error in suite.errors]
            lines += [f"{self.name}: test {suite.name} / {test.name}: {test.failures[0]}"
                      + more_text(test.failures) for test in suite.failed_tests]
        return lines


def words(element, tag):
    found = element.find(tag)
    return " ".join((found.text or "").split()) if found is not None else ""


def read(name, path):
    """The results of one run; raises UnreadableResults on a cut or foreign file."""
    path = Path(path)
    try:
        root = ElementTree.parse(path).getroot()
    except OSError as error:
        raise UnreadableResults(f"results file unreadable ({error.strerror}): {path}") from error
    except ElementTree.ParseError as error:
        if not path.read_bytes().rstrip().endswith(REPORT_END):
            raise UnreadableResults("results file cut short, it ends before the report's closing "
                                    f"tag: {path}") from error
        raise UnreadableResults(f"results file unreadable, not well-formed XML ({error}): "
                                f"{path}") from error
    if root.tag != "CUNIT_TEST_RUN_REPORT" or root.find("CUNIT_RUN_SUMMARY") is None:
        raise UnreadableResults(f"results file unreadable, not a complete CUnit results file: {path}")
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
    return Results(name, path, suites, summary, words(root, "CUNIT_FOOTER"))


def more_text(failures):
    more = len(failures) - 1
    return f" (and {more} more failed assertion{'s' if more > 1 else ''})" if more else ""


# JUnit: one testsuite per CUnit suite and one testcase per test, named after the program so that
# a reader merging several files keeps them apart; a failed suite is a testcase with an error.

def junit(results):
    root = ElementTree.Element("testsuites", name=results.name)
    set_counts(root, len(results.tests) + len(results.errors), len(results.failed_tests),
               len(results.errors))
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
            case = ElementTree.SubElement(element, "testcase", classname=qualified, name=reason)
            error = ElementTree.SubElement(case, "error", type="suite", message=reason)
            error.text = f"suite {suite.name}: {reason}"
    ElementTree.indent(root)
    return ElementTree.tostring(root, encoding="unicode", xml_declaration=True) + "\n"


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
ul.failures { margin: 0.3em 0; } code { background: #f4f4f4; padding: 0 0.2em; }
footer { color: #666; font-size: 0.9em; margin-top: 2em; }
"""


def page(title, body):
    return (f"<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{html.escape(title)}</title>\n<style>{STYLE}</style>\n</head>\n"
            f"<body>\n{body}\n</body>\n</html>\n")


def verdict_text(results):
    tests = len(results.tests)
    of_tests = f"of {tests} test{'s' if tests != 1 else ''}"
    if results.passed:
        return f"Passed: {tests} {of_tests} passed"
    parts = []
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


def results_page(results):
    status = "passed" if results.passed else "failed"
    body = [f"<main class=\"{status}\">",
            f"<h1>{html.escape(results.name)}</h1>",
            f"<p class=\"subtitle\">CUnit results: {html.escape(results.path.name)}</p>",
            f"<p class=\"verdict\">{html.escape(verdict_text(results))}</p>",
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


def index_page(all_results, links=()):
    """One page over several programs' results, linking to every file relative to the page, and
    to the (text, address) links given."""
    rows = []
    for results in all_results:
        html_page, junit_file = files_of(results.path)
        status = "passed" if results.passed else "failed"
        file_links = " · ".join(f"<a href=\"{address(path)}\">{label}</a>" for label, path in
                                (("page", html_page), ("JUnit", junit_file), ("results", results.path)))
        counts = (len(results.tests), len(results.tests) - len(results.failed_tests),
                  len(results.failed_tests), len(results.errors))
        cells = "".join(f"<td class=\"number{' bad' if index >= 2 and value else ''}\">{value}</td>"
                        for index, value in enumerate(counts))
        rows.append(f"<tr><th><a href=\"{address(html_page)}\">"
                    f"{html.escape(results.name)}</a></th>{cells}"
                    f"<td><span class=\"status {status}\">{status.capitalize()}</span></td>"
                    f"<td>{file_links}</td></tr>")
    overall = all(results.passed for results in all_results)
    status = "passed" if overall else "failed"
    body = ["<h1>Test results</h1>",
            f"<p class=\"verdict {status}\">"
            f"{'All programs passed' if overall else 'Some tests or suites failed'}</p>",
            "<table class=\"programs\">",
            "<tr><th>Program</th><th>Tests</th><th>Passed</th><th>Failed</th>"
            "<th>Suite errors</th><th>Verdict</th><th>Files</th></tr>",
            *rows, "</table>"]
    body += [f"<p><a href=\"{html.escape(address)}\">{html.escape(text)}</a></p>"
             for text, address in links]
    return page("Test results", "\n".join(body))
