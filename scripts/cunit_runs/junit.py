"""A program's run as JUnit XML for CI dashboards: one testsuite per CUnit suite and one testcase
per test, named after the program so that a reader merging several files keeps them apart; a
failed suite is a testcase with an error. What went wrong with the run itself (not built, not
run, its status, no test, no readable results, a file of the run that could not be written) is a
testsuite NAME.run with an error each, so that a reader of only these files sees every failed
run as failed."""
import xml.etree.ElementTree as ElementTree

from .results import more_text


def junit(verdict, run_problems=()):
    """The JUnit file of verdict; run_problems: the run's own, beyond the program's."""
    name, results = verdict.name, verdict.results
    root = ElementTree.Element("testsuites", name=name)
    problems = verdict.run_problems + list(run_problems)
    suites = results.suites.values() if results is not None else []
    tests = failures = errors = 0
    for suite in suites:
        qualified = f"{name}.{suite.name}"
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
        tests += len(suite.tests) + len(suite.errors)
        failures += len(suite.failed_tests)
        errors += len(suite.errors)
    if problems:
        qualified = f"{name}.run"
        element = ElementTree.SubElement(root, "testsuite", name=qualified)
        set_counts(element, len(problems), 0, len(problems))
        for problem in problems:
            add_error(element, qualified, problem, "run", f"{name}: {problem}")
        tests += len(problems)
        errors += len(problems)
    set_counts(root, tests, failures, errors)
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
