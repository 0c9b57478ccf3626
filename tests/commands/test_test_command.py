"""scripts/test as a CI cell and a newcomer run it: in a fresh copy of the project (no build/, no
results/, nothing run before), on presets planted in that copy's CMakePresets.json that build the
two programs alone, so that each run is a real configure, build and CTest run of a few seconds.
Its closing lines name what passed, failed, was skipped or not run, never a preset that did not
run as passed; GitHub's job summary gets the same; a copied checkout's build folder is
configured afresh."""
import json
import os
import subprocess
from pathlib import Path

import pytest

from support.project_tree import copy_of_project

PROJECT_DIR = Path(__file__).resolve().parents[2]

# Presets planted in the copy: the programs without the suite, whose CTest run has only the checks
# every build has, so passing, unless the test preset selects none and says that no test is an
# error.
PLANTED = {
    "programs": ({}, {"execution": {"noTestsAction": "ignore"}}),
    "needs-clang": ({"needs": ["clang"], "optional": True},
                    {"execution": {"noTestsAction": "ignore"}}),
    "no-tests": ({}, {"filter": {"include": {"name": "^no such check$"}},
                      "execution": {"noTestsAction": "error"}}),
    # The suite built, of which only the module's table and the check that runs scripts/run on
    # the programs are run.
    "run-check": ({}, {"filter": {"include": {"name": "^(module\\.gcd|run\\.command)$"}}}),
}
BUILDS_THE_SUITE = {"run-check"}


@pytest.fixture
def copy(tmp_path):
    """A fresh copy of the project's files, as a clone has them, with the planted presets."""
    copy = copy_of_project(tmp_path / "fresh copy")
    presets = json.loads((copy / "CMakePresets.json").read_text())
    for name, (ours, test) in PLANTED.items():
        presets["configurePresets"].append(
            {"name": name, "inherits": "base",
             "cacheVariables": {"CHECKS_BUILD_TESTS": "ON" if name in BUILDS_THE_SUITE else "OFF"},
             "vendor": {"cunit-checks": {"title": f"the planted {name}", **ours}}})
        presets["buildPresets"].append({"name": name, "configurePreset": name})
        presets["testPresets"].append({"name": name, "configurePreset": name, **test})
    (copy / "CMakePresets.json").write_text(json.dumps(presets))
    assert not (copy / "build").exists() and not (copy / "results").exists()
    return copy


def scripts_test(folder, *presets, path=None, **environment):
    env = {key: value for key, value in os.environ.items()
           if key not in ("CI", "GITHUB_STEP_SUMMARY")}
    if path:
        env["PATH"] = f"{path}:{env['PATH']}"
    env.update(environment)
    return subprocess.run([str(folder / "scripts/test"), *presets], cwd=folder, env=env,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False)


def without_clang(tmp_path):
    """Stand-ins on PATH for a machine that lacks clang and cannot install it: dpkg-query finds
    no clang package, and apt-get fails as it does with no network."""
    stand_ins = tmp_path / "without clang"
    stand_ins.mkdir()
    scripts = {
        "dpkg-query": 'case " $* " in *" clang "* | *" llvm "*) exit 1 ;; esac\n'
                      'exec /usr/bin/dpkg-query "$@"',
        "apt-get": 'echo "E: stand-in apt-get: no network" >&2\nexit 100',
    }
    for name, body in scripts.items():
        (stand_ins / name).write_text(f"#!/bin/sh\n{body}\n")
        (stand_ins / name).chmod(0o755)
    return stand_ins


def closing(run):
    """The last two lines: the presets by verdict, then the counts."""
    return run.stdout.splitlines()[-2:]


def test_a_fresh_copy_lists_and_runs_a_preset(copy):
    listed = scripts_test(copy, "--list")
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.split()[-len(PLANTED):] == list(PLANTED)
    run = scripts_test(copy, "programs")
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    assert closing(run)[1] == "presets: 1 passed, 0 failed, 0 skipped, 0 not run", run.stdout
    assert "passed: programs; failed: none; skipped: none; not run: none." in closing(run)[0]
    assert (copy / "build/junit/ctest-programs.xml").is_file()


def test_a_failed_preset_stops_the_run_and_is_named(copy, tmp_path):
    summary = tmp_path / "summary.md"
    run = scripts_test(copy, "programs", "no-tests", "needs-clang",
                       GITHUB_STEP_SUMMARY=str(summary))
    assert run.returncode == 1, run.stdout[-2000:]
    assert closing(run) == [
        closing(run)[0].split(": passed:")[0]
        + ": passed: programs; failed: no-tests; skipped: none; not run: needs-clang.",
        "presets: 1 passed, 1 failed, 0 skipped, 1 not run"]
    table = summary.read_text()
    assert "| `programs` | passed |" in table and "| `no-tests` | failed |" in table, table
    assert "| `needs-clang` | not run |" in table, table
    assert "- FAILED: the no-tests suite (see the checks that failed above)" in table, table


def test_the_job_summary_names_each_failed_check_and_nothing_else(copy, tmp_path):
    """Under GitHub, with a wrong computeGCD planted, the job summary gets scripts/test's table
    with a line for each failed check and its reason; the commands the checks run (scripts/run,
    in run.command) add no verdict of theirs."""
    source = copy / "gcd/gcd.cpp"
    source.write_text(source.read_text().replace("return a > b ? a : b;", "return 1;"))
    summary = tmp_path / "summary.md"
    run = scripts_test(copy, "run-check", GITHUB_STEP_SUMMARY=str(summary))
    assert run.returncode == 1, run.stdout[-2000:] + run.stderr[-2000:]
    table = summary.read_text()
    assert "| `run-check` | failed |" in table, table
    assert [line for line in table.splitlines() if line.startswith("#")] == ["### scripts/test"], \
        table
    failed = [line for line in table.splitlines() if line.startswith("- FAILED: ")]
    assert [line.split(":")[1].strip() for line in failed] == \
        ["module.gcd (run-check)", "run.command (run-check)", "the run-check suite (see the checks"
         " that failed above)"], table
    # The table's lines are those printed, the module's with CUnit's failed assertion.
    assert "computeGCD" in failed[0] and failed[0][2:] in run.stderr.splitlines(), run.stderr


def test_a_preset_whose_packages_cannot_be_had_never_passes(copy, tmp_path):
    """With no preset named, outside CI, an optional preset whose packages cannot be installed
    is skipped, the rest run; named, or under CI, it fails the run. Neither says it passed."""
    planted = json.loads((copy / "CMakePresets.json").read_text())
    for kind in ("configurePresets", "buildPresets", "testPresets"):
        planted[kind] = [preset for preset in planted[kind] if preset.get("hidden") or
                         preset["name"] in ("programs", "needs-clang")]
    (copy / "CMakePresets.json").write_text(json.dumps(planted))
    stand_ins = without_clang(tmp_path)
    whole = scripts_test(copy, path=stand_ins)
    assert whole.returncode == 0, whole.stdout[-2000:] + whole.stderr[-2000:]
    assert "SKIPPED: the planted needs-clang (preset needs-clang): its Debian packages cannot be " \
           "installed here" in whole.stdout
    assert closing(whole)[1] == "presets: 1 passed, 0 failed, 1 skipped, 0 not run", whole.stdout
    assert "passed: programs; failed: none; skipped: needs-clang;" in closing(whole)[0]
    for named in (scripts_test(copy, "needs-clang", path=stand_ins),
                  scripts_test(copy, path=stand_ins, CI="true")):
        assert named.returncode == 1, named.stdout[-2000:]
        assert "FAILED: the Debian packages the test suite needs are missing" in named.stderr
        assert " 0 passed, " in closing(named)[1] and "needs-clang" not in \
            closing(named)[0].split("passed:")[1].split(";")[0], named.stdout


def test_a_run_that_cannot_install_leaves_no_earlier_junit_file(copy, tmp_path):
    """A dashboard reading build/junit/ must not see an earlier run's pass for a run that
    could not even install the suite's packages."""
    assert scripts_test(copy, "programs").returncode == 0
    assert (copy / "build/junit/ctest-programs.xml").is_file()
    stand_ins = tmp_path / "without cunit"
    stand_ins.mkdir()
    for name, body in {
            "dpkg-query": 'case " $* " in *" libcunit1-dev "*) exit 1 ;; esac\n'
                          'exec /usr/bin/dpkg-query "$@"',
            "apt-get": 'echo "E: stand-in apt-get: no network" >&2\nexit 100'}.items():
        (stand_ins / name).write_text(f"#!/bin/sh\n{body}\n")
        (stand_ins / name).chmod(0o755)
    failed = scripts_test(copy, "programs", path=stand_ins)
    assert failed.returncode == 1, failed.stdout[-2000:]
    assert "FAILED: the Debian packages the test suite needs are missing" in failed.stderr
    assert list((copy / "build/junit").glob("ctest-*.xml")) == []
    assert "CTest results" not in failed.stdout


def test_a_copied_checkout_configures_its_build_folder_afresh(copy, tmp_path):
    assert scripts_test(copy, "programs").returncode == 0
    copied = tmp_path / "copied checkout"
    subprocess.run(["cp", "-a", str(copy), str(copied)], check=True)
    run = scripts_test(copied, "programs")
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    assert "== programs: build/programs was configured in another folder (a copied checkout?): " \
           "configuring it afresh" in run.stderr
    again = scripts_test(copied, "programs")
    assert again.returncode == 0 and "afresh" not in again.stderr, again.stderr


def test_a_copied_checkout_runs_the_programs_after_configuring_afresh(copy, tmp_path):
    """The run command builds the default preset's programs in the same build folder: a copied
    checkout's is configured afresh there too, saying so."""
    def run_command(folder):
        return subprocess.run([str(folder / "scripts/run")], cwd=folder, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, check=False,
                              env={key: value for key, value in os.environ.items()
                                   if key not in ("CI", "GITHUB_STEP_SUMMARY")})
    first = run_command(copy)
    assert first.returncode == 0, first.stdout[-2000:] + first.stderr[-2000:]
    copied = tmp_path / "copied checkout"
    subprocess.run(["cp", "-a", str(copy), str(copied)], check=True)
    run = run_command(copied)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    assert f"run: {copied}/build/default was configured in another folder (a copied " \
           "checkout?): configuring it afresh" in run.stdout
