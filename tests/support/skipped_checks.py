"""Names each check that CTest reports as skipped in the given JUnit files, with why it skipped
(the check's own SKIPPED lines, or its last line), and exits 1 when there is any: under CI a
check that cannot apply here is a failure, so that a broken install never passes as green.

    skipped_checks.py CTEST_JUNIT..."""
import sys
import xml.etree.ElementTree as ElementTree


def why_skipped(output):
    """The reasons a check gave: pytest's SKIPPED summary lines, or else its last line."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    reasons = [line for line in lines if line.startswith("SKIPPED")]
    return reasons or lines[-1:] or ["it gave no reason"]


def skipped_checks(path):
    """(check, reasons) for each check skipped in one CTest JUnit file."""
    for case in ElementTree.parse(path).getroot().iter("testcase"):
        if case.find("skipped") is not None:
            yield case.get("name"), why_skipped(case.findtext("system-out") or "")


def main(paths):
    found = [(path, *skipped) for path in paths for skipped in skipped_checks(path)]
    for path, check, reasons in found:
        print(f"FAILED: {check} skipped ({path}):", file=sys.stderr)
        for reason in reasons:
            print(f"    {reason}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__.rsplit("\n\n", 1)[1].strip())
    sys.exit(main(sys.argv[1:]))
