"""CUnit 2.1-3's automated-mode results file, modelled apart from the reader: a run's truth
(suites, tests, assertions, suites whose initialisation or cleanup failed), the listing and the
summary CUnit makes of it, and the bytes it writes, byte for byte, escaping only what CUnit
escapes. And the other way round: whether a file is what CUnit writes for what a reader says it
holds, up to what no reader can tell apart (whitespace between elements and around texts,
comments, the prolog)."""
from dataclasses import dataclass, field

from lxml import etree

XML_SPACE = " \t\r\n"
CTIME = "Wed Dec 16 09:30:00 2026\n"


@dataclass
class TestTruth:
    __test__ = False  # a model of a CUnit test, not a pytest test class
    name: str
    passed_assertions: int = 0
    failures: list = field(default_factory=list)  # (condition, file, line) per failed assertion


@dataclass
class SuiteTruth:
    name: str
    tests: list
    init_fails: bool = False
    cleanup_fails: bool = False


@dataclass
class RunTruth:
    suites: list

    @property
    def run_tests(self):
        return [test for suite in self.suites if not suite.init_fails for test in suite.tests]

    @property
    def passed(self):
        """What a verdict must say: tests ran, none failed, no suite failed."""
        return (bool(self.run_tests) and not any(test.failures for test in self.run_tests)
                and not any(suite.init_fails or suite.cleanup_fails for suite in self.suites))


@dataclass
class ListedTest:
    name: str
    failures: list  # (condition, file, line); none for a passed test


@dataclass
class ListedSuite:
    name: str
    tests: list
    failure: str = None  # the reason of the suite's failure record, if it has one


@dataclass
class Summary:
    """The summary's three records, each column as text, as CUnit writes them."""
    suites: dict
    tests: dict
    assertions: dict


INIT_FAILED = "Suite Initialization Failed"
CLEANUP_FAILED = "Suite Cleanup Failed"


def listing_of(run):
    """What CUnit lists of a run: a suite whose initialisation failed by its failure record only;
    a suite that ran, by its tests and then, if its cleanup failed, its failure record."""
    listed = []
    for suite in run.suites:
        if suite.init_fails:
            listed.append(ListedSuite(suite.name, [], INIT_FAILED))
            continue
        tests = [ListedTest(test.name, list(test.failures)) for test in suite.tests]
        listed.append(ListedSuite(suite.name, tests,
                                  CLEANUP_FAILED if suite.cleanup_fails else None))
    return listed


def summary_of(run):
    """CUnit's run summary of a run, as its counters make it."""
    ran = [suite for suite in run.suites if not suite.init_fails]
    tests = run.run_tests
    failed_tests = sum(1 for test in tests if test.failures)
    failed_assertions = sum(len(test.failures) for test in tests)
    assertions = failed_assertions + sum(test.passed_assertions for test in tests)
    suites_failed = sum(suite.init_fails + suite.cleanup_fails for suite in run.suites)
    return Summary(
        {"TOTAL": str(len(run.suites)), "RUN": str(len(ran)), "SUCCEEDED": "- NA -",
         "FAILED": str(suites_failed), "INACTIVE": "0"},
        {"TOTAL": str(sum(len(suite.tests) for suite in run.suites)), "RUN": str(len(tests)),
         "SUCCEEDED": str(len(tests) - failed_tests), "FAILED": str(failed_tests),
         "INACTIVE": "0"},
        {"TOTAL": str(assertions), "RUN": str(assertions),
         "SUCCEEDED": str(assertions - failed_assertions), "FAILED": str(failed_assertions),
         "INACTIVE": "n/a"})


def escaped(text):
    """As CUnit's CU_translate_special_characters: '&', '>' and '<', nothing else."""
    return text.replace("&", "&amp;").replace(">", "&gt;").replace("<", "&lt;")


SUITE_CLOSE = "      </CUNIT_RUN_SUITE_SUCCESS> \n    </CUNIT_RUN_SUITE> \n"
COLUMNS = ["TOTAL", "RUN", "SUCCEEDED", "FAILED", "INACTIVE"]


def as_is(text):
    return text


# Each writer below takes `raw`: what becomes of a text CUnit writes unescaped (as it is, for the
# bytes CUnit writes; escaped, for a file that must parse to given texts).
def failure_record(suite_name, reason, raw):
    # The suite's name unescaped, as CUnit writes it here.
    return ("    <CUNIT_RUN_SUITE> \n      <CUNIT_RUN_SUITE_FAILURE> \n"
            f"        <SUITE_NAME> {raw(suite_name)} </SUITE_NAME> \n"
            f"        <FAILURE_REASON> {raw(reason)} </FAILURE_REASON> \n"
            "      </CUNIT_RUN_SUITE_FAILURE> \n    </CUNIT_RUN_SUITE>  \n")


def test_records(test, raw):
    # The test's and the file's names unescaped, the condition escaped, as CUnit writes them.
    if not test.failures:
        return ("        <CUNIT_RUN_TEST_RECORD> \n          <CUNIT_RUN_TEST_SUCCESS> \n"
                f"            <TEST_NAME> {raw(test.name)} </TEST_NAME> \n"
                "          </CUNIT_RUN_TEST_SUCCESS> \n        </CUNIT_RUN_TEST_RECORD> \n")
    return "".join("        <CUNIT_RUN_TEST_RECORD> \n          <CUNIT_RUN_TEST_FAILURE> \n"
                   f"            <TEST_NAME> {raw(test.name)} </TEST_NAME> \n"
                   f"            <FILE_NAME> {raw(file)} </FILE_NAME> \n"
                   f"            <LINE_NUMBER> {line} </LINE_NUMBER> \n"
                   f"            <CONDITION> {escaped(condition)} </CONDITION> \n"
                   "          </CUNIT_RUN_TEST_FAILURE> \n        </CUNIT_RUN_TEST_RECORD> \n"
                   for condition, file, line in test.failures)


def listing_text(listing, raw):
    """The listing as CUnit's handlers write it: a suite's record opened at its first test and
    closed by the next suite's record, a failure record or the end of the run."""
    parts, open_record = [], False
    for suite in listing:
        for index, test in enumerate(suite.tests):
            if index == 0:
                if open_record:
                    parts.append(SUITE_CLOSE)
                parts.append("    <CUNIT_RUN_SUITE> \n      <CUNIT_RUN_SUITE_SUCCESS> \n"
                             f"        <SUITE_NAME> {escaped(suite.name)} </SUITE_NAME> \n")
                open_record = True
            parts.append(test_records(test, raw))
        if suite.failure is not None:
            if open_record:
                parts.append(SUITE_CLOSE)
                open_record = False
            parts.append(failure_record(suite.name, suite.failure, raw))
    if open_record:
        parts.append(SUITE_CLOSE)
    return "".join(parts)


def summary_text(summary, raw):
    records = []
    for record_type, values in (("Suites", summary.suites), ("Test Cases", summary.tests),
                                ("Assertions", summary.assertions)):
        columns = "".join(f"      <{column}> {raw(values[column])} </{column}> \n"
                          for column in COLUMNS)
        records.append(f"    <CUNIT_RUN_SUMMARY_RECORD> \n      <TYPE> {record_type} </TYPE> \n"
                       f"{columns}    </CUNIT_RUN_SUMMARY_RECORD> \n")
    return "".join(records)


def file_text(listing, summary, footer, raw=as_is):
    """The results file CUnit 2.1-3 writes (before encoding): no line break after the last tag."""
    return ("<?xml version=\"1.0\" ?> \n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"CUnit-Run.xsl\" ?> \n"
            "<!DOCTYPE CUNIT_TEST_RUN_REPORT SYSTEM \"CUnit-Run.dtd\"> \n"
            "<CUNIT_TEST_RUN_REPORT> \n  <CUNIT_HEADER/> \n  <CUNIT_RESULT_LISTING> \n"
            f"{listing_text(listing, raw)}  </CUNIT_RESULT_LISTING>\n  <CUNIT_RUN_SUMMARY> \n"
            f"{summary_text(summary, raw)}  </CUNIT_RUN_SUMMARY> \n"
            f"  <CUNIT_FOOTER> {raw(footer)} </CUNIT_FOOTER> \n</CUNIT_TEST_RUN_REPORT>")


FOOTER = f"File Generated By CUnit v2.1-3 - {CTIME}"


def results_file(run, footer=FOOTER):
    """The bytes CUnit writes for a run; the footer names CUnit's version and the time."""
    return file_text(listing_of(run), summary_of(run), footer).encode()


def plain(run):
    """Whether every text CUnit writes unescaped (suite names in failure records, test and file
    names) is plain XML text, so that the file says what the run was."""
    texts = [suite.name for suite in run.suites if suite.init_fails or suite.cleanup_fails]
    texts += [test.name for suite in run.suites for test in suite.tests]
    texts += [file for test in run.run_tests for _, file, _ in test.failures]
    return not any("<" in text or "&" in text or "]]>" in text for text in texts)


# ---- the other way round ----

def tree(data):
    """A file's elements as nested tuples (tag, text, children), the text of each and between
    them stripped of whitespace; comments, processing instructions and the prolog left out.
    None when the bytes are no XML at all."""
    parser = etree.XMLParser(resolve_entities=False, load_dtd=False, no_network=True,
                             remove_comments=True, remove_pis=True)
    try:
        root = etree.fromstring(data, parser)
    except etree.XMLSyntaxError:
        return None

    def node(element):
        if not isinstance(element.tag, str):
            return ("entity", str(element), ())
        children = tuple(node(child) for child in element)
        tails = tuple((child.tail or "").strip(XML_SPACE) for child in element)
        return (element.tag, (element.text or "").strip(XML_SPACE), children, tails)
    return node(root)


def counts_of(record):
    return {column.tag: (column.text or "").strip(XML_SPACE) for column in record}


def summary_told(data, results):
    """The summary CUnit would write beside what the reader listed: the counts the listing fixes
    computed from it, the ones it cannot know (suites and tests registered, suites run, passed
    assertions) taken from the file as CUnit writes them; None when those are not CUnit's."""
    root = etree.fromstring(data, etree.XMLParser(resolve_entities=False, load_dtd=False,
                                                  no_network=True, remove_comments=True))
    records = root.findall("CUNIT_RUN_SUMMARY/CUNIT_RUN_SUMMARY_RECORD")
    if len(records) != 3:
        return None
    suites, tests, assertions = (counts_of(record) for record in records)
    free = [suites.get("TOTAL"), suites.get("RUN"), suites.get("INACTIVE"), tests.get("TOTAL"),
            tests.get("INACTIVE"), assertions.get("TOTAL")]
    if not all(value is not None and value.isascii() and value.isdigit() for value in free):
        return None
    failed_tests = len(results.failed_tests)
    failed_assertions = sum(len(test.failures) for test in results.tests)
    total_assertions = int(assertions["TOTAL"])
    if (int(suites["TOTAL"]) < int(suites["RUN"]) or int(tests["TOTAL"]) < len(results.tests)
            or total_assertions < failed_assertions):
        return None
    return Summary(
        {"TOTAL": suites["TOTAL"], "RUN": suites["RUN"], "SUCCEEDED": suites.get("SUCCEEDED"),
         "FAILED": str(len(results.errors)), "INACTIVE": suites["INACTIVE"]},
        {"TOTAL": tests["TOTAL"], "RUN": str(len(results.tests)),
         "SUCCEEDED": str(len(results.tests) - failed_tests), "FAILED": str(failed_tests),
         "INACTIVE": tests["INACTIVE"]},
        {"TOTAL": assertions["TOTAL"], "RUN": assertions["TOTAL"],
         "SUCCEEDED": str(total_assertions - failed_assertions), "FAILED": str(failed_assertions),
         "INACTIVE": assertions.get("INACTIVE")})


def listing_told(results):
    """The listing a reader's results stand for."""
    return [ListedSuite(suite.name,
                        [ListedTest(test.name, [(failure.condition, failure.file, failure.line)
                                                for failure in test.failures])
                         for test in suite.tests.values()],
                        suite.errors[0] if suite.errors else None)
            for suite in results.suites.values() if suite.tests or suite.errors]


def written_by_cunit(data, results):
    """Whether the bytes are what CUnit writes for the run the reader says they hold: the same
    elements in the same order with the same texts, up to whitespace, comments and the prolog."""
    if any(len(suite.errors) > 1 for suite in results.suites.values()):
        return False
    summary = summary_told(data, results)
    if summary is None or None in summary.suites.values() or None in summary.assertions.values():
        return False
    # A text read from a place CUnit writes unescaped came from its escaped form in the file.
    told = file_text(listing_told(results), summary, results.footer, raw=escaped)
    return tree(data) == tree(told.encode())
