"""Makes CTest's JUnit file of one preset read right on every dashboard, in place: its suite and
test cases named after the preset (so that merged files of several presets never pool), each
failed check's failure carrying its one-line reason and the check's last lines of output, and a
check CTest did not run (a file it needs missing, a fixture that failed) a failure, as CTest
counts it. Each failed check is named with its reason on standard error. Under CI (CI=true) a
check that skipped is a failure too, named with why, and the status is 1: a check that cannot
apply here proves nothing, so a broken install never passes.

    ctest_junit.py PRESET CTEST_JUNIT"""
import os
import re
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

LAST_LINES = 40
# pytest's closing summary and its lines, one per test that did not pass.
SUMMARY_HEADER = re.compile(r"^=+ short test summary info =+$")
SUMMARY_LINE = re.compile(r"^(FAILED|ERROR|SKIPPED) ")
# An error line that names only the exception's kind.
BARE_ERROR = re.compile(r"^[\w.]+:?$")
# CUnit's basic-mode record of a failed assertion: "1. FILE:LINE  - CONDITION".
CUNIT_FAILURE = re.compile(r"^\d+\. \S+:\d+ +- ")


def said(output):
    return [line.strip() for line in output.splitlines() if line.strip()]


def summary_lines(output, kinds):
    """pytest's summary lines of these kinds (FAILED, ERROR, SKIPPED), from its last summary."""
    lines = said(output)
    headers = [index for index, line in enumerate(lines) if SUMMARY_HEADER.match(line)]
    tail = lines[headers[-1] + 1:] if headers else []
    return [line for line in tail if SUMMARY_LINE.match(line) and line.split()[0] in kinds]


def and_more(first, count):
    return first + (f" (and {count - 1} more)" if count > 1 else "")


def failure_reason(output):
    """One line: pytest's first failed test with its error, or CUnit's first failed assertion
    (and how many more failed), or else the check's last line."""
    failed = summary_lines(output, ("FAILED", "ERROR"))
    lines = said(output)
    if failed:
        test, _, error = failed[0].partition(" - ")
        # pytest cuts the error on its summary line, or leaves it out, to fit the terminal's
        # width, and an error may name only its kind, its text on the lines after: the first
        # error line of the first failure's report that says more says it whole.
        errors = [line[1:].strip() for line in lines
                  if line.startswith("E ") and not BARE_ERROR.match(line[1:].strip())]
        if errors and (not error or error.endswith("...") or BARE_ERROR.match(error)):
            error = errors[0]
        return and_more(f"{test} - {error}" if error else test, len(failed))
    records = [line for line in lines if CUNIT_FAILURE.match(line)]
    if records:
        return and_more(records[0], len(records))
    return lines[-1] if lines else ("it printed nothing: CTest's line for it says how it ended "
                                    "(its status, a signal or its time limit)")


def skip_reasons(output):
    """The reasons a check gave for skipping: pytest's SKIPPED lines, or else its last line."""
    return summary_lines(output, ("SKIPPED",)) or said(output)[-1:] or ["it gave no reason"]


def last_lines(output):
    return "\n".join(output.rstrip("\n").splitlines()[-LAST_LINES:])


def set_failure(case, message, text):
    for outcome in case.findall("failure") + case.findall("skipped"):
        case.remove(outcome)
    failure = ElementTree.Element("failure", message=message)
    failure.text = text
    case.insert(0, failure)


def mend(suite, preset, skipped_fails):
    """Names and outcomes mended in place. Returns (check, reason) for each check that failed,
    and (check, reasons) for each skipped check that fails."""
    suite.set("name", preset)
    failed, failed_skips = [], []
    for case in suite.iter("testcase"):
        check, output = case.get("name"), case.findtext("system-out") or ""
        mended = case.get("classname") == preset
        if not mended:
            case.set("classname", preset)
            case.set("name", f"{check} ({preset})")
        skipped = case.find("skipped")
        if case.find("failure") is not None:
            # CTest's own message says nothing ("" before CMake 3.26, "Failed" after).
            set_failure(case, case.find("failure").get("message") if mended
                        else failure_reason(output), last_lines(output))
            failed.append((case.get("name"), case.find("failure").get("message")))
        elif skipped is not None and not skipped.get("message", "").startswith("SKIP_"):
            # CTest's "Not Run": it counts as failed, and its output says why.
            set_failure(case, f"not run: {skipped.get('message')}: {failure_reason(output)}",
                        last_lines(output))
            failed.append((case.get("name"), case.find("failure").get("message")))
        elif skipped is not None:
            reasons = skip_reasons(output)
            skipped.set("message", reasons[0])
            if skipped_fails:
                failed_skips.append((check, reasons))
                set_failure(case, f"skipped, and under CI every check must run: {reasons[0]}",
                            "\n".join(reasons))
    cases = list(suite.iter("testcase"))
    suite.set("tests", str(len(cases)))
    for count, outcome in (("failures", "failure"), ("skipped", "skipped")):
        suite.set(count, str(sum(1 for case in cases if case.find(outcome) is not None)))
    suite.set("errors", "0")
    return failed, failed_skips


def write_whole(path, document):
    folder = os.path.dirname(os.path.abspath(path))
    with tempfile.NamedTemporaryFile("wb", dir=folder, prefix=".ctest-junit.",
                                     delete=False) as temporary:
        document.write(temporary, encoding="utf-8", xml_declaration=True)
    os.chmod(temporary.name, os.stat(path).st_mode & 0o777)
    os.replace(temporary.name, path)


def main(preset, path):
    try:
        document = ElementTree.parse(path)
    except (OSError, ElementTree.ParseError) as error:
        print(f"FAILED: CTest's JUnit file {path} could not be read ({error})", file=sys.stderr)
        return 1
    failed, failed_skips = mend(document.getroot(), preset, os.environ.get("CI") == "true")
    ElementTree.indent(document, space="\t")
    write_whole(path, document)
    # Each failed check with its reason, where the last lines of a log (all that a CI page may
    # show) hold them.
    for check, reason in failed:
        print(f"FAILED: {check}: {reason}", file=sys.stderr)
    for check, reasons in failed_skips:
        print(f"FAILED: {check} skipped ({path}):", file=sys.stderr)
        for reason in reasons:
            print(f"    {reason}", file=sys.stderr)
    return 1 if failed_skips else 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1].startswith("-"):
        sys.exit(__doc__.rsplit("\n\n", 1)[1].strip())
    sys.exit(main(*sys.argv[1:]))
