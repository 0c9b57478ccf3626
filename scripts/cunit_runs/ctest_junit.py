"""CTest's JUnit file of one preset, mended as data (junitparser, Debian's python3-junitparser)
so that every dashboard reads it as the run's own files: one suite named after the Debian release
and the preset (two cells' files merged never pool), no attribute beyond the JUnit schema's
(CTest's `status` and `disabled`), a check CTest did not run a failure, as CTest counts it, and
each failure's message its one-line reason: for a pytest check, its first failed test with the
first FAILED line or else the first line of its error, from the JUnit file the check wrote
itself (tests/CMakeLists.txt names it, PYTEST_DIR/CHECK.xml); for any other check, the first
line it said starting with FAILED, or else its last line."""
import platform
from pathlib import Path

import junitparser
from junitparser import Error, Failure, JUnitXml, Skipped, TestCase, TestSuite

from . import files

LAST_LINES = 40


class CTestCase(TestCase):
    status = junitparser.Attr()  # CTest's own: run, fail, notrun, disabled


def release():
    """The machine's release, as its os-release names it: debian-12."""
    try:
        named = platform.freedesktop_os_release()
    except OSError:
        return "unknown-release"
    return f"{named.get('ID', 'linux')}-{named.get('VERSION_ID') or named.get('VERSION_CODENAME', '')}"


def and_more(reasons):
    return reasons[0] + (f" (and {len(reasons) - 1} more)" if len(reasons) > 1 else "")


def first_line(text):
    """The FAILED line of an error's text, or else its first line that says more than the
    error's kind."""
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    failed = [line for line in lines if line.startswith("FAILED")]
    telling = [line for line in lines if not (line.endswith(":") and " " not in line)]
    return (failed or telling or lines or ["(no message)"])[0]


def last_line(text):
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    return lines[-1] if lines else ""


def pytest_reasons(path):
    """What a pytest check's own JUnit file says: its failed tests' reasons, and its skipped
    ones' (none when it wrote no file)."""
    try:
        written = JUnitXml.fromfile(str(path))
    except (OSError, junitparser.JUnitXmlError, SyntaxError):
        return [], []
    failed, skipped = [], []
    for suite in written if isinstance(written, JUnitXml) else [written]:
        for case in suite:
            for result in case.result:
                said = f"{case.name}: {first_line(result.message or result.text)}"
                if result.message == "collection failure":  # pytest's whole message for it
                    said += f": {last_line(result.text)}"
                (skipped if isinstance(result, Skipped) else failed).append(said)
    return failed, skipped


def output_reason(output):
    failed = [line.strip() for line in output.splitlines() if line.startswith("FAILED")]
    if failed:
        return and_more(failed)
    return last_line(output) or ("it printed nothing: CTest's line for it says how it ended "
                                    "(its status, a signal or its time limit)")


def outcome(case, pytest_dir):
    """The mended case's result (None: passed) from CTest's."""
    output = case.system_out or ""
    failed, skipped = pytest_reasons(Path(pytest_dir) / f"{case.name}.xml")
    ctest = case.result[0] if case.result else None
    if isinstance(ctest, (Failure, Error)):
        # A check whose tests only skipped fails under CI, where every check must run.
        return Failure(and_more(failed) if failed else "skipped, and under CI every check "
                       f"must run: {and_more(skipped)}" if skipped else output_reason(output))
    if isinstance(ctest, Skipped) and (ctest.message or "").startswith("SKIP_"):
        return Skipped(and_more(skipped) if skipped else output_reason(output))
    if isinstance(ctest, Skipped):
        # CTest's "Not Run": a file it needs missing, a fixture that failed. CTest counts it failed.
        return Failure(f"not run: {ctest.message}: {output_reason(output)}")
    return Skipped("disabled") if case.status == "disabled" else None


def mend(path, preset, pytest_dir):
    """Rewrites CTest's file PATH of PRESET; returns (check, reason) for each failed check."""
    ctest = JUnitXml.fromfile(str(path))
    suite = TestSuite(f"{release()}.{preset}")
    suite.timestamp, suite.hostname = ctest.timestamp, ctest.hostname or None
    failed = []
    for case in ctest.iterchildren(CTestCase):
        mended = TestCase(case.name, suite.name, case.time or 0)
        result = outcome(case, pytest_dir)
        if result is not None:
            if isinstance(result, Failure):
                result.text = "\n".join((case.system_out or "").splitlines()[-LAST_LINES:])
                failed.append((case.name, result.message))
            mended.result = [result]
        mended.system_out = case.system_out or ""
        suite.add_testcase(mended)
    suite.update_statistics()
    document = JUnitXml(suite.name)
    document.add_testsuite(suite)
    document.tests, document.failures, document.errors, document.time = \
        suite.tests, suite.failures, suite.errors, suite.time
    files.write_whole(path, document.tostring().decode())
    return failed
