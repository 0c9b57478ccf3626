"""scripts/test as a CI cell and a newcomer run it: in a fresh copy of the project (no build/, no
results/, nothing run before), on presets planted in that copy's CMakePresets.json that build the
two programs alone, so that each run is a real CMake workflow of a few seconds. Its closing lines
name what passed, failed, was skipped or not run, never a preset that did not run as passed;
GitHub's job summary gets the same, every reason as code; each JUnit file it leaves is valid and
names a failure's fault; a copied checkout's build folder is configured afresh."""
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import lxml.html
import pytest
from lxml import etree

from support.project_tree import copy_of_project

PROJECT_DIR = Path(__file__).resolve().parents[2]
SCHEMA = etree.XMLSchema(etree.parse(str(PROJECT_DIR / "tests/e2e/junit.xsd")))

# Presets planted in the copy: the programs without the suite, whose CTest run has only the checks
# every build has, so passing, unless the test preset selects none and says that no test is an
# error.
PLANTED = {
    "programs": ({}, {"execution": {"noTestsAction": "ignore"}}),
    "needs-clang": ({"needs": ["clang"], "optional": True},
                    {"execution": {"noTestsAction": "ignore"}}),
    # Needs, and not marked optional: it must run wherever it is listed.
    "must-have-clang": ({"needs": ["clang"]}, {"execution": {"noTestsAction": "ignore"}}),
    "no-tests": ({}, {"filter": {"include": {"name": "^no such check$"}},
                      "execution": {"noTestsAction": "error"}}),
    # The suite built, of which only the module's table and the check that runs scripts/run on
    # the programs are run.
    "run-check": ({}, {"filter": {"include": {"name": "^(module\\.quota|run\\.command)$"}}}),
    # A CTest step that ends with status 0 and leaves no results, as `cmake --workflow` (3.25)
    # reports a CTest killed by a signal.
    "no-results": ({}, {"execution": {"noTestsAction": "ignore"},
                        "output": {"outputJUnitFile": "${sourceDir}/build/elsewhere.xml"}}),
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
        presets["testPresets"].append({"name": name, "configurePreset": name,
                                       "output": {"outputJUnitFile":
                                                  "${sourceDir}/build/junit/ctest-${presetName}.xml"},
                                       **test})
        presets["workflowPresets"].append({"name": name, "steps": [
            {"type": step, "name": name} for step in ("configure", "build", "test")]})
    (copy / "CMakePresets.json").write_text(json.dumps(presets))
    assert not (copy / "build").exists() and not (copy / "results").exists()
    return copy


def scripts_test(folder, *presets, path=None, **environment):
    env = {key: value for key, value in os.environ.items()
           if key not in ("CI", "GITHUB_STEP_SUMMARY", "PYTEST_ADDOPTS")}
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


def only(copy, *names):
    """The copy's presets file with only the planted presets NAMES."""
    planted = json.loads((copy / "CMakePresets.json").read_text())
    for kind in ("configurePresets", "buildPresets", "testPresets", "workflowPresets"):
        planted[kind] = [preset for preset in planted[kind]
                         if preset.get("hidden") or preset["name"] in names]
    (copy / "CMakePresets.json").write_text(json.dumps(planted))


def closing(run):
    """The last two lines: the presets by verdict, then the counts."""
    return run.stdout.splitlines()[-2:]


def summary_sections(path):
    """GitHub's job summary as its renderer (cmark-gfm) shows it: each heading's text, and each
    list item's (text, whether it is one piece of code)."""
    html = subprocess.run(["cmark-gfm", "-e", "table"], input=path.read_text(),
                          capture_output=True, text=True, check=True).stdout
    page = lxml.html.fragment_fromstring(html, create_parent="div")
    return ([heading.text_content() for heading in page.iter("h3")],
            [(item.text_content(), [child.tag for child in item] == ["code"]
              and not (item.text or "").strip()) for item in page.iter("li")])


def test_a_fresh_copy_lists_and_runs_a_preset(copy):
    listed = scripts_test(copy, "--list")
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.split()[-len(PLANTED):] == list(PLANTED)
    # For a CI engine's matrix: the whole output is the list, as JSON, and nothing else.
    as_json = scripts_test(copy, "--list", "--json")
    assert as_json.returncode == 0 and json.loads(as_json.stdout) == listed.stdout.split(), \
        as_json.stdout
    # Each is a CMake workflow, as a CMake user runs it.
    workflows = subprocess.run(["cmake", "--workflow", "--list-presets"], cwd=copy,
                               capture_output=True, text=True, check=True).stdout
    assert [line.split()[0].strip('"') for line in workflows.splitlines()
            if line.startswith('  "')] == listed.stdout.split()
    run = scripts_test(copy, "programs")
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    assert closing(run)[1] == "presets: 1 passed, 0 failed, 0 skipped, 0 not run", run.stdout
    assert "passed: programs; failed: none; skipped: none; not run: none." in closing(run)[0]
    junit = etree.parse(str(copy / "build/junit/ctest-programs.xml"))
    assert SCHEMA.validate(junit), SCHEMA.error_log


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
    assert summary_sections(summary) == (
        ["scripts/test: FAILED"], [("FAILED: the no-tests suite (see above)", True)]), table


def test_a_wrong_module_under_ci_fails_naming_the_fault_in_valid_files(copy, tmp_path):
    """Under GitHub's CI, with a wrong computeContrib planted: the run fails; each JUnit file it
    leaves is valid; each failure's message names the fault, never the first line its command
    printed; the job summary names each failed check with that reason, as code, and the
    commands the checks run (scripts/run, in run.command) add no section of theirs."""
    (copy / "quota/quota.cpp").write_text((copy / "tests/fixtures/wrong_quota.cpp").read_text())
    summary = tmp_path / "summary.md"
    run = scripts_test(copy, "run-check", GITHUB_STEP_SUMMARY=str(summary), CI="true")
    assert run.returncode == 1, run.stdout[-2000:] + run.stderr[-2000:]
    files = list((copy / "build/junit").glob("*.xml"))
    assert [path.name for path in files] == ["ctest-run-check.xml"]
    for path in files:
        assert SCHEMA.validate(etree.parse(str(path))), (path, SCHEMA.error_log)
    [suite] = etree.parse(str(files[0])).getroot()
    messages = {case.get("name"): case.find("failure").get("message") for case in suite
                if case.find("failure") is not None}
    assert sorted(messages) == ["module.quota", "run.command"], messages
    assert messages["run.command"].startswith("test_run_command[real module]: FAILED quotacheck:")
    assert "testquota.cpp:23" in messages["run.command"], messages
    assert messages["module.quota"].startswith("FAILED ") and "computeContrib" in \
        messages["module.quota"] and "quota_table.cpp:" in messages["module.quota"], messages
    headings, failures = summary_sections(summary)
    assert headings == ["scripts/test: FAILED"], summary.read_text()
    assert failures == [(f"FAILED: {check} (run-check): {messages[check]}", True)
                        for check in ("module.quota", "run.command")] + \
        [("FAILED: the run-check suite (see the checks that failed above)", True)]
    # The terminal says the same, where a log's last lines show it.
    assert f"FAILED: run.command (run-check): {messages['run.command']}" in run.stderr


def test_a_preset_whose_packages_cannot_be_had_never_passes(copy, tmp_path):
    """With no preset named, outside CI, an optional preset whose packages cannot be installed
    is skipped, the rest run; named, or under CI, it fails the run, and so does a preset with
    needs not marked optional. Neither says it passed."""
    planted = (copy / "CMakePresets.json").read_text()
    only(copy, "programs", "needs-clang")
    stand_ins = without_clang(tmp_path)
    whole = scripts_test(copy, path=stand_ins)
    assert whole.returncode == 0, whole.stdout[-2000:] + whole.stderr[-2000:]
    assert "SKIPPED: the planted needs-clang (preset needs-clang): its Debian packages cannot be " \
           "installed here" in whole.stdout
    assert closing(whole)[1] == "presets: 1 passed, 0 failed, 1 skipped, 0 not run", whole.stdout
    assert "passed: programs; failed: none; skipped: needs-clang;" in closing(whole)[0]
    named = [scripts_test(copy, "needs-clang", path=stand_ins),
             scripts_test(copy, path=stand_ins, CI="true")]
    (copy / "CMakePresets.json").write_text(planted)
    only(copy, "programs", "must-have-clang")
    for failed in [*named, scripts_test(copy, path=stand_ins)]:
        assert failed.returncode == 1, failed.stdout[-2000:]
        assert "FAILED: the Debian packages the test suite needs are missing" in failed.stderr
        assert " 0 passed, " in closing(failed)[1] and "clang" not in \
            closing(failed)[0].split("passed:")[1].split(";")[0], failed.stdout


def test_a_workflow_that_left_no_results_fails(copy):
    """A preset whose workflow exits 0 but whose CTest left no results never passes."""
    run = scripts_test(copy, "no-results")
    assert run.returncode == 1, run.stdout[-2000:] + run.stderr[-2000:]
    assert "failed: no-results" in closing(run)[0], run.stdout
    assert "FAILED: the no-results suite: CTest left no results" in run.stderr, run.stderr


def still_runs(pid):
    """Whether process PID is alive (a zombie, which runs no more, is not)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT],
                         ids=lambda number: signal.Signals(number).name)
def test_a_stopping_signal_to_the_command_alone_stops_all_it_started(copy, tmp_path, number):
    """A signal sent to scripts/test's own process only (a CI engine's cancel, `timeout`, `kill
    PID`): CTest and the check it was running stop with it, and it ends with 128 + N, saying so
    in its lines and in the job summary."""
    started = tmp_path / "check started"
    # The check starts a process in a session of its own, as a check's scripts/run starts each
    # program, and takes a moment to stop it once told to stop: the group's grace is its only way.
    own_session = tmp_path / "own session"
    check_script = tmp_path / "check.sh"
    check_script.write_text('setsid sleep 600 & echo $! >"$2"\n'
                            'trap \'sleep 1; kill "$(cat "$2")"; exit 143\' TERM\n'
                            'echo $$ >"$1"\nwait\n')
    with open(copy / "CMakeLists.txt", "a", encoding="utf-8") as top:
        top.write(f'add_test(NAME planted.waits COMMAND sh "{check_script}" "{started}" '
                  f'"{own_session}")\n')
    summary = tmp_path / "summary.md"
    env = {key: value for key, value in os.environ.items()
           if key not in ("CI", "GITHUB_STEP_SUMMARY", "PYTEST_ADDOPTS")}
    # Its lines go to files: what it left running would hold a pipe open.
    said = {stream: tmp_path / stream for stream in ("stdout", "stderr")}
    with open(said["stdout"], "w") as stdout, open(said["stderr"], "w") as stderr:
        command = subprocess.Popen([str(copy / "scripts/test"), "programs"], cwd=copy,
                                   env={**env, "GITHUB_STEP_SUMMARY": str(summary)},
                                   stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                   start_new_session=True)
    try:
        while not (started.exists() and started.read_text().strip()):
            assert command.poll() is None, said["stderr"].read_text()[-2000:]
            time.sleep(0.05)
        check = int(started.read_text())
        os.kill(command.pid, number)
        command.wait(timeout=120)
        was_running = still_runs(check)
        own_was_running = still_runs(int(own_session.read_text()))
    finally:
        if own_session.exists():
            try:
                os.kill(int(own_session.read_text()), signal.SIGKILL)
            except ProcessLookupError:
                pass
        # Whatever the command left running in its session.
        try:
            os.killpg(command.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        command.wait()
    stdout, stderr = (said[stream].read_text() for stream in ("stdout", "stderr"))
    name = signal.Signals(number).name
    assert command.returncode == 128 + number, stdout[-2000:] + stderr[-2000:]
    assert not was_running, f"the check {check} still ran once the command ended"
    assert not own_was_running, "what the check started in a session of its own still ran"
    assert f"FAILED: the run was interrupted by {name}" in stderr, stderr
    assert summary_sections(summary)[0] == ["scripts/test: FAILED"], summary.read_text()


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
                                   if key not in ("CI", "GITHUB_STEP_SUMMARY", "PYTEST_ADDOPTS")})
    first = run_command(copy)
    assert first.returncode == 0, first.stdout[-2000:] + first.stderr[-2000:]
    copied = tmp_path / "copied checkout"
    subprocess.run(["cp", "-a", str(copy), str(copied)], check=True)
    run = run_command(copied)
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    assert f"run: {copied}/build/default was configured in another folder (a copied " \
           "checkout?): configuring it afresh" in run.stdout
