"""The coverage gate as CTest schedules it in the build under test: a whole run holds the report
to its target after every check of divisorcheck, and a run filtered to one of those checks
leaves the gate out, so that it judges that check alone."""
import json
import subprocess

import pytest

FIXTURE = "divisorcheck_coverage"


def scheduled(build_dir, *selection):
    """Each test CTest would run with this selection: its command and properties."""
    listing = subprocess.run(["ctest", "--test-dir", build_dir, "--show-only=json-v1", *selection],
                             capture_output=True, text=True, check=True)
    return {test["name"]: {"command": test.get("command", []),
                           **{item["name"]: item["value"] for item in test.get("properties", [])}}
            for test in json.loads(listing.stdout)["tests"]}


@pytest.fixture(scope="module")
def whole_run(facts):
    return scheduled(facts.build_dir)


def measured_checks(tests):
    """The checks whose runs the gate measures: those that clear the data first, but the gate."""
    return sorted(name for name, properties in tests.items()
                  if FIXTURE in properties.get("FIXTURES_REQUIRED", [])
                  and name != "coverage.report")


def test_the_whole_run_holds_the_report_to_its_target_after_every_measured_check(whole_run):
    report = whole_run["coverage.report"]
    assert "--check" in report["command"]
    assert "e2e.divisorcheck.pass" in measured_checks(whole_run)
    assert set(measured_checks(whole_run)) <= set(report["DEPENDS"])
    assert "coverage.clear" in report["DEPENDS"]


def test_a_run_of_one_measured_check_leaves_the_gate_out(facts, whole_run):
    for check in measured_checks(whole_run):
        selected = scheduled(facts.build_dir, "-R", f"^{check}$")
        assert check in selected
        assert "coverage.report" not in selected, f"ctest -R {check} runs the coverage gate"
