"""Running a program of the build through the launcher of its target (an emulator, valgrind,
Wine), in a folder of its own, and reading what it left: its results file, the renderings of
scripts/report-results and scripts/run, and the pages they wrote."""
import html
import html.parser
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import junitparser
import pytest
from lxml import etree

PROJECT_DIR = Path(__file__).resolve().parents[2]
CUNIT_DTD_DIR = "/usr/share/CUnit"  # where the results file's DTD reference resolves
LAUNCHER_SKIPPED = 77  # the launcher's status when it cannot start the program here
JUNIT_SCHEMA = etree.XMLSchema(etree.parse(str(Path(__file__).with_name("junit.xsd"))))

sys.path.insert(0, str(PROJECT_DIR / "scripts"))
from cunit_runs.programs import PROGRAMS  # noqa: E402  (the run command's table)

# The run command's programs as its lines, pages and files name them, in its table's order.
NAMES = [program.name for program in PROGRAMS]
JUNIT_FILES = sorted(f"{program.root}-JUnit.xml" for program in PROGRAMS)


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
        """Runs program; with write_limit, writes past that many bytes of a file fail. Skips
        the test when the launcher says it cannot start the program here."""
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
        if run.returncode == LAUNCHER_SKIPPED:
            skip_if_launcher_cannot(run.stdout)
        return run


def skip_if_launcher_cannot(stdout):
    """The launcher says SKIPPED, and why, when it cannot start a program here."""
    skipped = [line for line in stdout.splitlines() if line.startswith("SKIPPED:")]
    if skipped:
        pytest.skip(skipped[0])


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


def valid_results(path):
    """The results file's root element; it must be there and valid against CUnit's DTD."""
    assert path.is_file(), f"no {path.name}"
    lint = subprocess.run(["xmllint", "--noout", "--nonet", "--path", CUNIT_DTD_DIR, "--valid",
                           str(path)], capture_output=True, text=True, check=False)
    assert lint.returncode == 0, f"{path} is not valid against CUnit's DTD: {lint.stderr}"
    return ElementTree.parse(path).getroot()


def expect_status(run, expected):
    assert run.returncode >= 0, f"killed by signal {-run.returncode}"
    assert run.returncode == expected, run.stderr


def expect_counts(root, tests, assertions):
    """Summary records: tests and assertions as (run, succeeded, failed); one suite run, none
    failed."""
    assert (summary(root, "Suites", "RUN"), summary(root, "Suites", "FAILED")) == ("1", "0")
    for record_type, expected in (("Test Cases", tests), ("Assertions", assertions)):
        actual = tuple(summary(root, record_type, column)
                       for column in ("RUN", "SUCCEEDED", "FAILED"))
        assert actual == tuple(str(number) for number in expected), record_type


def assertion_line(source, condition):
    """The one line of source whose code (comments aside) holds the condition as written."""
    lines = [number for number, text in enumerate(source.read_text().splitlines(), start=1)
             if condition in re.sub(r"\s+", "", text.split("//")[0])]
    return lines[0] if len(lines) == 1 else None


def run_to_results(runner, root_name, program, arguments=(), directory=None, write_limit=None):
    """Runs program in a fresh (or the given) directory: status 0, nothing on standard output,
    the results file alone there and valid. Returns the file's path, its root element and the
    run."""
    directory = directory or runner.fresh_dir()
    results = directory / f"{root_name}-Results.xml"
    run = runner.run(program, directory, arguments, write_limit=write_limit)
    expect_status(run, 0)
    assert run.stdout == ""
    assert sorted(os.listdir(directory)) == [results.name]
    return results, valid_results(results), run


# The renderings: scripts/report-results writes ROOT-Results.html and ROOT-JUnit.xml beside the
# results file, prints a summary line and every failure, and exits 1 when anything failed. The
# JUnit file is read back with junitparser, as report tools read it.

def render(name, results, expected_status):
    """report-results on a results file: what it printed, its JUnit file and its page."""
    run = subprocess.run([str(PROJECT_DIR / "scripts/report-results"), name, str(results)],
                         capture_output=True, text=True, check=False)
    assert run.returncode == expected_status, run.stdout + run.stderr
    base = str(results)[:-len("-Results.xml")]
    return run.stdout, junitparser.JUnitXml.fromfile(base + "-JUnit.xml"), \
        Page(Path(base + "-Results.html"))


class Page(html.parser.HTMLParser):
    """An HTML page's title, visible text, elements and link targets."""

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
            self.texts.append(data.strip())

    @property
    def text(self):
        return " ".join(self.texts)

    def count(self, text):
        """How many of the page's text pieces are exactly this text."""
        return self.texts.count(text)


def junit_counts(element):
    return element.tests, element.failures, element.errors


def junit_cases(junit):
    """(suite name, classname, test name, [(kind, message, text)]) for every testcase."""
    return [(suite.name, case.classname, case.name,
             [(type(result).__name__, result.message, result.text) for result in case.result])
            for suite in junit for case in suite]


def expect_page(page, name, verdict, shown_once, shown=()):
    assert page.title.split(":")[0] == name
    assert verdict in page.text, page.text[:200]
    for text in shown_once:
        assert page.count(text) == 1, f"times the page shows {text!r}"
    for text in shown:
        assert text in page.text, f"page does not show {text!r}"


def launched(launcher):
    """scripts/run's words for the launcher: none when there is none."""
    return ["--", *launcher] if launcher else []


def run_programs(facts, **instead):
    """The paths scripts/run --programs takes, one for each program of its table: the program as
    built here (CTest gives them, read from the same table), or the path given instead under
    its name (a stand-in, a wrong module)."""
    built = facts.run_program
    assert len(built) == len(PROGRAMS), f"{len(built)} --run-program for {NAMES}"
    unknown = set(instead) - set(NAMES)
    assert not unknown, f"no program {unknown} in the table"
    return [str(instead.get(program.name, path)) for program, path in zip(PROGRAMS, built)]


def stand_ins(path, **instead):
    """The same path for every program of the table, but those given instead under their
    names: stand-ins of a check's own."""
    return [str(instead.get(name, path)) for name in NAMES]


def programs_failed(failed):
    """The index page's words for the programs that failed, of all the table's."""
    return f"{', '.join(failed)} ({len(failed)} of {len(PROGRAMS)} programs)"


def run_command(results_dir, programs, launcher, environment=None):
    """scripts/run --programs on the given programs (one path for each row of the table);
    skips the test when the launcher cannot start them here."""
    run = subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(results_dir),
                          *programs, *launched(launcher)],
                         capture_output=True, text=True, check=False,
                         env={**os.environ, **(environment or {})})
    skip_if_launcher_cannot(run.stdout)
    return run


def failed_lines(output, name):
    prefix = f"FAILED {name}: "
    return [line.strip()[len(prefix):] for line in output.splitlines()
            if line.strip().startswith(prefix)]


def junit_troubles(folder):
    """What a reader of only the folder's JUnit files counts: failures and errors, per file."""
    return {path.name: int(ElementTree.parse(path).getroot().get("failures"))
            + int(ElementTree.parse(path).getroot().get("errors"))
            for path in folder.glob("*JUnit*.xml") if path.is_file()}


def added_up(element):
    """Tests, failures, errors and seconds under a testsuites or testsuite element, as a reader
    that adds up its test cases finds them."""
    cases = list(element.iter("testcase"))
    return (len(cases), sum(case.find("failure") is not None for case in cases),
            sum(case.find("error") is not None for case in cases),
            round(sum(float(case.get("time", "nan")) for case in cases), 3))


def junit_disagreements(root):
    """Each level whose counts and time differ from what its test cases add up to: a reader of
    either would tell another verdict or another time."""
    problems = []
    for element in [root, *root.iter("testsuite")]:
        stated = (*(int(element.get(count, -1)) for count in ("tests", "failures", "errors")),
                  round(float(element.get("time", "nan")), 3))
        if stated != added_up(element):
            problems.append(f"{element.get('name')}: tests, failures, errors and time "
                            f"{stated}, its test cases add up to {added_up(element)}")
    return problems


def junit_problems(path):
    """What keeps a JUnit file from a dashboard: its breaches of the schema dashboards read (a
    test case without a time among them), counts or times that its test cases do not add up
    to, and test case names that hold the folder's path (they would change with the
    checkout)."""
    document = etree.parse(str(path))
    problems = [str(error) for error in JUNIT_SCHEMA.error_log] \
        if not JUNIT_SCHEMA.validate(document) else []
    problems += junit_disagreements(document.getroot())
    folder = str(Path(path).resolve().parent)
    problems += [f"test case named with the folder: {case.get('name')}"
                 for case in document.iter("testcase") if folder in case.get("name")]
    return problems


def page_marked(path):
    """What a program's page is marked (its colours): "passed" or "failed"."""
    found = re.search(r'<main class="([^"]*)">', Path(path).read_text())
    return found.group(1) if found else None


def run_failure_types(path):
    """The type of each failure a JUnit file gives its run's problems (its NAME.run suite)."""
    return [failure.get("type") for suite in ElementTree.parse(path).getroot().iter("testsuite")
            if suite.get("name").endswith(".run") for failure in suite.iter("failure")]


def page_verdict(path):
    """The verdict line of a program's page or of the index page."""
    found = re.search(r'<p class="verdict[^"]*">([^<]*)</p>', Path(path).read_text())
    return html.unescape(found.group(1)) if found else None
