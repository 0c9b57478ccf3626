"""A program's run as JUnit XML for CI dashboards: one testsuite per CUnit suite and one testcase
per test, named after the program so that a reader merging several files keeps them apart; a
failed suite is a testcase with a failure of type "suite". What went wrong with the run itself
(not built, not run, its status, no test, no readable results) is a testsuite NAME.run with a
failure of type "run" each: failures, not errors, since some readers count only failures and
would show a crashed program's file as passing; its test cases are named by the kind of problem,
the same in every checkout, and the problem's own text, paths and all, is the failure's message.

CUnit records no time per test: the program's wall time (from its start to its end, CUnit's
registry, every suite and the results file included) goes on its first testcase (each program
runs one test: its time is the program's), 0 on any other, and every level's time and counts are
what its testcases add up to, so that a reader that adds up cases, suites or the file's own
counts finds the same; the program's start goes on the first testsuite."""
import re
import xml.etree.ElementTree as ElementTree
from datetime import timezone

from .results import more_text
from .verdict import terminal_text


def junit(verdict, run_problems=()):
    """The JUnit file of verdict; run_problems: the run's own, beyond the program's."""
    name, results = verdict.name, verdict.results
    root = ElementTree.Element("testsuites", name=name)
    problems = verdict.run_problems + list(run_problems)
    suites = results.suites.values() if results is not None else []
    tests = failures = 0
    for suite in suites:
        qualified = f"{name}.{suite.name}"
        element = ElementTree.SubElement(root, "testsuite", name=qualified)
        set_counts(element, len(suite.tests) + len(suite.errors),
                   len(suite.failed_tests) + len(suite.errors), 0)
        for test in suite.tests.values():
            case = ElementTree.SubElement(element, "testcase", classname=qualified, name=test.name)
            if test.failures:
                # The message is the one line a dashboard lists; the text keeps every
                # condition as recorded, line breaks and all.
                failure = ElementTree.SubElement(case, "failure", type="assertion",
                                                 message=terminal_text(str(test.failures[0]))
                                                 + more_text(test.failures))
                failure.text = "\n".join(str(assertion) for assertion in test.failures)
        for reason in suite.errors:
            add_problem(element, qualified, reason, "suite", f"suite {suite.name}: {reason}")
        tests += len(suite.tests) + len(suite.errors)
        failures += len(suite.failed_tests) + len(suite.errors)
    if problems:
        qualified = f"{name}.run"
        element = ElementTree.SubElement(root, "testsuite", name=qualified)
        set_counts(element, len(problems), len(problems), 0)
        for problem in problems:
            add_problem(element, qualified, problem, "run", f"{name}: {problem}",
                        case_name(problem, verdict.path.parent))
        tests += len(problems)
        failures += len(problems)
    set_counts(root, tests, failures, 0)
    set_time(root, verdict)
    ElementTree.indent(root)
    return ("<?xml version='1.0' encoding='utf-8'?>\n"
            + ElementTree.tostring(root, encoding="unicode") + "\n")


def add_problem(suite_element, classname, message, kind, text, name=None):
    case = ElementTree.SubElement(suite_element, "testcase", classname=classname,
                                  name=name or message)
    failure = ElementTree.SubElement(case, "failure", type=kind, message=message)
    failure.text = text


def case_name(problem, results_dir):
    """A run problem's test case name: the kind of problem, the same in every checkout (its
    paths reduced to their file names, its details after the first ' (', ', ' or ': ' left
    out)."""
    text = problem.replace(f"{results_dir}/", "")
    text = re.sub(r"(?:/[^/\s]+)+/([^/\s]+)", r"\1", text)
    return re.split(r" \(|, |: ", text, maxsplit=1)[0]


def set_time(root, verdict):
    """The program's wall time on its first testcase, each level's the sum of its cases', and
    the start on the first testsuite."""
    seconds = verdict.seconds or 0.0
    for index, case in enumerate(root.iter("testcase")):
        case.set("time", f"{seconds if index == 0 else 0:.3f}")
    for element in [*root.iter("testsuite"), root]:
        total = sum(float(case.get("time")) for case in element.iter("testcase"))
        element.set("time", f"{total:.3f}")
    first = root.find("testsuite")
    if first is not None and verdict.started is not None:
        # JUnit's schema takes the start without a zone: it is given in UTC.
        first.set("timestamp",
                  verdict.started.astimezone(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S"))


def set_counts(element, tests, failures, errors):
    element.set("tests", str(tests))
    element.set("failures", str(failures))
    element.set("errors", str(errors))
