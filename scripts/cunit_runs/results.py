"""Reading a CUnit automated-mode results file: its suites, tests and failed assertions, and its
summary, checked against CUnit's DTD and against each other.

CUnit writes one record per failed assertion, and a suite whose cleanup failed as a second record
of that suite, so records are grouped by suite name and by test name. It pads every text with one
space on each side: that padding is removed and nothing else.
"""
import os
import stat
from dataclasses import dataclass, field
from pathlib import Path

from lxml import etree


class UnreadableResults(Exception):
    """The file is not a complete CUnit results file: cut short, not well-formed (CUnit writes
    names unescaped), not in CUnit's format, or its summary and its listing disagree; or it is
    not a regular file, or too large."""


# CUnit writes the report's closing tag last.
REPORT_END = b"</CUNIT_TEST_RUN_REPORT>"
# The layout CUnit ships for its results files, and the largest file read: a run of a few tests
# writes a few kilobytes, and a reader must not exhaust memory on whatever stands in its place.
CUNIT_DTD = Path("/usr/share/CUnit/CUnit-Run.dtd")
MAX_RESULTS_BYTES = 32 * 1024 * 1024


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

    def problems(self):
        """One line per failed test and per failed suite, and one when no test ran."""
        lines = [] if self.tests else ["no test ran"]
        for suite in self.suites.values():
            lines += [f"suite {suite.name}: {error}" for error in suite.errors]
            lines += [f"test {suite.name} / {test.name}: {test.failures[0]}"
                      + more_text(test.failures) for test in suite.failed_tests]
        return lines


def more_text(failures):
    more = len(failures) - 1
    return f" (and {more} more failed assertion{'s' if more > 1 else ''})" if more else ""


def text_of(element, tag):
    """The text CUnit recorded in the element's child tag: its padding removed, nothing else."""
    found = element.find(tag)
    text = (found.text or "") if found is not None else ""
    return text[1:-1] if len(text) >= 2 and text[0] == text[-1] == " " else text.strip(" ")


# What stands where a regular file was expected, by its mode.
KINDS = [(stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
         (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"),
         (stat.S_ISSOCK, "a socket")]


def read_regular(path):
    """The bytes of the regular file at path, a link followed; anything else is refused without
    blocking (a FIFO opened without a writer), and so is a file larger than the limit."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        raise UnreadableResults(f"results file unreadable ({error.strerror}): {path}") from error
    try:
        mode = os.fstat(descriptor)
        if stat.S_ISDIR(mode.st_mode):
            raise UnreadableResults(f"results file unreadable (Is a directory): {path}")
        if not stat.S_ISREG(mode.st_mode):
            kind = next((name for test, name in KINDS if test(mode.st_mode)), "not a file")
            raise UnreadableResults(f"results file refused, it is {kind}, not a regular file: "
                                    f"{path}")
        if mode.st_size > MAX_RESULTS_BYTES:
            raise UnreadableResults(f"results file refused, {mode.st_size} bytes is more than "
                                    f"the {MAX_RESULTS_BYTES // 2**20} MiB read: {path}")
        with os.fdopen(os.dup(descriptor), "rb") as file:
            data = file.read(MAX_RESULTS_BYTES + 1)
    except OSError as error:
        raise UnreadableResults(f"results file unreadable ({error.strerror}): {path}") from error
    finally:
        os.close(descriptor)
    if len(data) > MAX_RESULTS_BYTES:
        raise UnreadableResults(f"results file refused, it grew past the "
                                f"{MAX_RESULTS_BYTES // 2**20} MiB read: {path}")
    return data


def one_line(text):
    """A library's message on one line."""
    return " ".join(str(text).split())


def parse(path):
    """The report element of a file in CUnit's results format; raises UnreadableResults."""
    data = read_regular(path)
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
        raise UnreadableResults(f"results file unreadable, not well-formed XML "
                                f"({one_line(error)}): {path}") from error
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
        raise UnreadableResults(not_cunit.format(f"line {first.line}: {one_line(first.message)}"))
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
        suite_name = text_of(record, "SUITE_NAME")
        suite = suites.setdefault(suite_name, Suite(suite_name))
        if record.tag == "CUNIT_RUN_SUITE_FAILURE":
            suite.errors.append(text_of(record, "FAILURE_REASON"))
        for test_record in record.iterfind("CUNIT_RUN_TEST_RECORD/*"):
            test_name = text_of(test_record, "TEST_NAME")
            test = suite.tests.setdefault(test_name, Test(test_name))
            if test_record.tag == "CUNIT_RUN_TEST_FAILURE":
                test.failures.append(Assertion(text_of(test_record, "CONDITION"),
                                               text_of(test_record, "FILE_NAME"),
                                               text_of(test_record, "LINE_NUMBER")))
    summary = {text_of(record, "TYPE"): {column.tag: (column.text or "").strip()
                                         for column in record if column.tag != "TYPE"}
               for record in root.iterfind("CUNIT_RUN_SUMMARY/CUNIT_RUN_SUMMARY_RECORD")}
    results = Results(name, path, suites, summary, text_of(root, "CUNIT_FOOTER"))
    check_agreement(results)
    return results
