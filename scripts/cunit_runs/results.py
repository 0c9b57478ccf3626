"""Reading a CUnit automated-mode results file: its suites, tests and failed assertions, and its
summary. A file is read only when it is one that CUnit 2.1-3 writes; anything else is refused
(UnreadableResults), so that a verdict of passed rests on a whole file of a run that passed.

What CUnit writes, as its automated mode does it (docs/results.md sums it up):
- a regular file of at most 32 MiB, well-formed, ending with the report's closing tag; valid
  against CUnit's DTD (/usr/share/CUnit/CUnit-Run.dtd), with no declarations or entity
  references of its own;
- a listing of suites, never groups: a suite's record (opened at its first test) lists each of
  its tests once, a passed test as one success record and a failed one as one failure record per
  failed assertion, all together; a suite whose initialisation failed, or whose cleanup failed,
  has one failure record, the latter right after the suite's own record; no suite is listed twice;
- a summary of three records, Suites, Test Cases and Assertions, in that order, each once, whose
  counts are ASCII digits: no total below the number run, successes that are the run less the
  failures, as many assertions run as in total; and which agrees with the listing (tests run,
  tests failed, assertions failed, suites failed).

CUnit pads every text with one space on each side: that padding is removed and nothing else.
"""
import os
import re
import stat
from dataclasses import dataclass, field
from pathlib import Path


class UnreadableResults(Exception):
    """The file is not a complete CUnit results file: cut short, not well-formed (CUnit writes
    names unescaped), not in CUnit's format, or its summary and its listing disagree; or it is
    not a regular file, or too large."""


class MissingPackage(Exception):
    """A Python package the reader needs is not installed: the file is not read at all."""

    def __init__(self, package):
        super().__init__(f"results file not read: the Python package {package} is missing "
                         f"(install Debian's python3-{package}: apt-get install "
                         f"python3-{package})")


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


# libxml2's words for what an unescaped name gives, in ours: CUnit writes test names, file names
# and suite names in a suite's failure record as they are.
SYNTAX_WORDS = {"xmlParseEntityRef: no name": "an '&' that starts no entity, as an unescaped name "
                                              "holding '&' gives",
                "StartTag: invalid element name": "a '<' that starts no element, as an "
                                                  "unescaped name holding '<' gives"}


def not_cunit(why, path):
    return UnreadableResults(f"results file unreadable, not CUnit's results format ({why}): "
                             f"{path}")


def syntax_problem(error):
    """Where and why libxml2 found a file not well-formed: 'line N: what is wrong'."""
    message = re.sub(r", line \d+, column \d+$", "", one_line(error.msg or error))
    message = SYNTAX_WORDS.get(message, re.sub(r"^xml\w+: ", "", message))
    return f"line {error.lineno}: {message}" if error.lineno else message


def parse(path):
    """The report element of a file in CUnit's results format; raises UnreadableResults."""
    # Imported here: a run installs python3-lxml before it reads any results.
    try:
        from lxml import etree
    except ImportError as error:
        raise MissingPackage((error.name or "lxml").split(".")[0]) from error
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
                                f"({syntax_problem(error)}): {path}") from error
    declared = root.getroottree().docinfo.internalDTD
    if declared is not None and (list(declared.iterelements()) or list(declared.iterentities())):
        raise not_cunit("a document type with declarations of its own", path)
    entity = next(root.iter(etree.Entity), None)
    if entity is not None:
        raise not_cunit(f"line {entity.sourceline}: an entity reference {entity.text} where "
                        "CUnit writes text", path)
    if root.tag != "CUNIT_TEST_RUN_REPORT":
        raise not_cunit(f"the root element is {root.tag}", path)
    dtd = etree.DTD(str(CUNIT_DTD))
    if not dtd.validate(root):
        first = dtd.error_log.filter_from_errors()[0]
        raise not_cunit(f"line {first.line}: {one_line(first.message)}", path)
    return root


def read_tests(suite_record, suite, path):
    """The tests of a suite's record: each once, a failed one's records together."""
    last = None
    for record in suite_record.iterfind("CUNIT_RUN_TEST_RECORD/*"):
        name = text_of(record, "TEST_NAME")
        failed = record.tag == "CUNIT_RUN_TEST_FAILURE"
        test = suite.tests.get(name)
        if test is None:
            test = suite.tests[name] = Test(name)
        elif not (failed and test is last and test.failures):
            raise not_cunit(f"test {name!r} of suite {suite.name!r} recorded twice", path)
        if failed:
            test.failures.append(Assertion(text_of(record, "CONDITION"),
                                           text_of(record, "FILE_NAME"),
                                           text_of(record, "LINE_NUMBER")))
        last = test
    if not suite.tests:
        raise not_cunit(f"suite {suite.name!r} has a record with no test", path)


def read_listing(root, path):
    """The suites of the listing, in its order."""
    if root.find("CUNIT_RESULT_LISTING/CUNIT_RUN_GROUP") is not None:
        raise not_cunit("a group's record, which CUnit 2.1-3 never writes", path)
    suites = {}
    previous = None
    for record in root.iterfind("CUNIT_RESULT_LISTING/CUNIT_RUN_SUITE/*"):
        name = text_of(record, "SUITE_NAME")
        suite = suites.get(name)
        if record.tag == "CUNIT_RUN_SUITE_SUCCESS":
            if suite is not None:
                raise not_cunit(f"suite {name!r} listed twice", path)
            suite = suites[name] = Suite(name)
            read_tests(record, suite, path)
        else:
            # A suite fails once: at its initialisation, or at its cleanup, right after its tests.
            if suite is None:
                suite = suites[name] = Suite(name)
            elif suite.errors or suite is not previous:
                raise not_cunit(f"suite {name!r} listed twice", path)
            suite.errors.append(text_of(record, "FAILURE_REASON"))
        previous = suite
    return suites


SUMMARY_TYPES = ["Suites", "Test Cases", "Assertions"]
# The columns CUnit writes as counts, in each summary record.
SUMMARY_COUNTS = {"Suites": ["TOTAL", "RUN", "FAILED", "INACTIVE"],
                  "Test Cases": ["TOTAL", "RUN", "SUCCEEDED", "FAILED", "INACTIVE"],
                  "Assertions": ["TOTAL", "RUN", "SUCCEEDED", "FAILED"]}
XML_SPACE = " \t\r\n"


def read_summary(root, path):
    """CUnit's summary: record type -> {column: text}; its counts checked for what CUnit writes."""
    records = root.findall("CUNIT_RUN_SUMMARY/CUNIT_RUN_SUMMARY_RECORD")
    types = [text_of(record, "TYPE") for record in records]
    if types != SUMMARY_TYPES:
        raise not_cunit(f"the summary's records are {', '.join(map(repr, types)) or 'none'}, "
                        "where CUnit writes Suites, Test Cases and Assertions, once each", path)
    summary = {record_type: {column.tag: (column.text or "").strip(XML_SPACE)
                             for column in record if column.tag != "TYPE"}
               for record_type, record in zip(types, records)}
    for record_type, columns in SUMMARY_COUNTS.items():
        for column in columns:
            value = summary[record_type].get(column)
            # CUnit writes unsigned counts in ASCII digits, never another script's digits.
            if value is None or not re.fullmatch("[0-9]+", value):
                found = f"is {value!r}" if value is not None else "is missing"
                raise not_cunit(f"the summary's {record_type} {column} {found}", path)
    return summary


def counts(summary, record_type):
    return {column: int(summary[record_type][column]) for column in SUMMARY_COUNTS[record_type]}


def check_summary(summary, path):
    """The summary's counts agree among themselves as CUnit computes them."""
    suites, tests, assertions = (counts(summary, record_type) for record_type in SUMMARY_TYPES)
    wrong = [what for what, holds in (
        ("Suites TOTAL below RUN", suites["TOTAL"] >= suites["RUN"]),
        ("Test Cases TOTAL below RUN", tests["TOTAL"] >= tests["RUN"]),
        ("Test Cases SUCCEEDED not RUN less FAILED",
         tests["SUCCEEDED"] + tests["FAILED"] == tests["RUN"]),
        ("Assertions RUN not TOTAL", assertions["RUN"] == assertions["TOTAL"]),
        ("Assertions SUCCEEDED not RUN less FAILED",
         assertions["SUCCEEDED"] + assertions["FAILED"] == assertions["RUN"])) if not holds]
    if wrong:
        raise not_cunit(f"the summary's {wrong[0]}", path)


def check_agreement(results):
    """CUnit counts in its summary what it records in its listing; a file where the two differ
    has lost records (a piece of the file written over or dropped) or was made by hand."""
    listed = {"tests run": len(results.tests), "tests failed": len(results.failed_tests),
              "assertions failed": sum(len(test.failures) for test in results.tests),
              "suites failed": len(results.errors)}
    summary = {"tests run": ("Test Cases", "RUN"), "tests failed": ("Test Cases", "FAILED"),
               "assertions failed": ("Assertions", "FAILED"), "suites failed": ("Suites", "FAILED")}
    for what, (record_type, column) in summary.items():
        counted = int(results.summary[record_type][column])
        if counted != listed[what]:
            raise UnreadableResults(f"results file unreadable, its summary and its listing "
                                    f"disagree: {what} {counted} in the summary, {listed[what]} "
                                    f"in the listing: {results.path}")


def read(name, path):
    """The results of one run; raises UnreadableResults on a file CUnit would not write."""
    path = Path(path)
    root = parse(path)
    suites = read_listing(root, path)
    summary = read_summary(root, path)
    results = Results(name, path, suites, summary, text_of(root, "CUNIT_FOOTER"))
    check_agreement(results)
    check_summary(summary, path)
    return results
