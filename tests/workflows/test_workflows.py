"""The workflow checks turn red on a broken CI file: actionlint names a planted fault with its
line, and the workflow rules name a matrix cell added or dropped, a gate job that would not hold
a branch and an input no action has. The list job's and the gate job's steps, run as GitHub runs
a step, fail where the list fails and where a job the gate needs did not pass."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest
import yaml

from support.project_tree import copy_of_project

PROJECT_DIR = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
WORKFLOW = ".github/workflows/ci.yml"
MATRIX = "the suite job's matrix is"
GATE = "the gate job passed"
# How GitHub runs a step of `shell: bash`.
GITHUB_BASH = ["bash", "--noprofile", "--norc", "-eo", "pipefail"]


@pytest.fixture
def workflow(tmp_path):
    """A copy of the workflow, to plant a fault in."""
    copy = tmp_path / "project with spaces" / WORKFLOW
    copy.parent.mkdir(parents=True)
    shutil.copy(PROJECT_DIR / WORKFLOW, copy)
    return copy


def replace_once(path, old, new):
    text = path.read_text()
    assert text.count(old) == 1, f"{old!r} is not in {path} exactly once"
    path.write_text(text.replace(old, new))


def rules(workflow):
    return subprocess.run(["/usr/bin/python3", "-B", str(HERE / "workflow_rules.py"),
                           str(workflow)], capture_output=True, text=True, check=False)


def actionlint(facts, workflow):
    return subprocess.run(["node", str(HERE / "actionlint.cjs"), facts.actionlint, str(workflow)],
                          capture_output=True, text=True, check=False)


def line_of(path, text):
    """The number of the first line of the file that holds the text."""
    return next(number for number, line in enumerate(path.read_text().splitlines(), 1)
                if text in line)


def job(name):
    return yaml.safe_load((PROJECT_DIR / WORKFLOW).read_text())["jobs"][name]


def run_step(step, folder, **env):
    """The step's script run as GitHub runs it, in FOLDER, with the step's env and ENV."""
    script = folder / "step.sh"
    script.write_text(step["run"])
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("GITHUB_")}
    return subprocess.run(GITHUB_BASH + [str(script)], cwd=folder, capture_output=True, text=True,
                          check=False, env={**environment, **step.get("env", {}), **env})


def test_the_workflow_keeps_the_rules():
    check = rules(PROJECT_DIR / WORKFLOW)
    assert (check.returncode, check.stdout, check.stderr) == (0, "", "")


PRESETS = "preset: ${{ fromJSON(needs.presets.outputs.presets) }}\n"
GATE_IF = "  passed:\n    if: always()\n"
GATE_NEEDS = "needs: [presets, suite, run]\n"


# Each plant: the text replaced, its replacement, and the start of each problem named.
@pytest.mark.parametrize("old, new, problems", [
    (PRESETS, PRESETS + "        exclude:\n          - preset: windows\n"
     "          - release: trixie\n            preset: arm64\n", [MATRIX]),
    (PRESETS, PRESETS + "        include:\n          - release: bullseye\n"
     "            preset: default\n", [MATRIX]),
    (PRESETS, "preset: [default, sanitize]\n", [MATRIX]),
    ("release: [bookworm, trixie]\n        preset", "release: [bookworm]\n        preset",
     [MATRIX]),
    (GATE_IF, "  passed:\n", [f"{GATE} does not run if: always()"]),
    (GATE_IF, "  passed:\n    if: success()\n", [f"{GATE} does not run if: always()"]),
    (GATE_NEEDS, "needs: [presets, suite]\n", [f"{GATE} does not need run"]),
    ("  passed:\n", "  lint:\n    runs-on: ubuntu-latest\n    steps:\n      - run: scripts/lint\n"
     "  passed:\n", [f"{GATE} does not need lint"]),
    ("  passed:\n", "  all-passed:\n", ["no gate job passed"]),
    ("if-no-files-found: ignore\n\n  run:",
     "if-no-files-found: ignore\n          retention: 3\n\n  run:",
     ["job suite: input 'retention' is not defined in action "
      "actions/upload-artifact@v4"]),
], ids=["exclude drops cells", "include adds a cell", "presets written out", "release dropped",
        "gate not always run", "gate run on success only", "gate does not need a job",
        "job added the gate does not need", "no gate job", "unknown action input"])
def test_a_rule_broken_is_named(workflow, old, new, problems):
    replace_once(workflow, old, new)
    check = rules(workflow)
    assert check.returncode == 1, check.stdout + check.stderr
    found = check.stdout.splitlines()
    assert len(found) == len(problems), check.stdout
    assert all(line.startswith(f"{workflow}: {problem}")
               for line, problem in zip(found, problems)), check.stdout


@pytest.fixture
def project(tmp_path):
    return copy_of_project(tmp_path / "project with spaces")


def edit_presets(project, edit):
    presets = project / "CMakePresets.json"
    document = json.loads(presets.read_text())
    edit(document)
    presets.write_text(json.dumps(document))


def add_a_preset(document):
    document["configurePresets"].append(
        {"name": "newcomer", "inherits": "base",
         "vendor": {"cunit-checks": {"title": "a preset added later"}}})
    document["buildPresets"].append({"name": "newcomer", "configurePreset": "newcomer"})
    document["testPresets"].append({"name": "newcomer", "configurePreset": "newcomer"})
    document["workflowPresets"].append({"name": "newcomer", "steps": [
        {"type": step, "name": "newcomer"} for step in ("configure", "build", "test")]})


def list_presets(project, tmp_path):
    step = next(step for step in job("presets")["steps"] if step.get("id") == "list")
    output = tmp_path / "github_output"
    output.touch()
    return run_step(step, project, GITHUB_OUTPUT=str(output)), output.read_text()


@pytest.mark.parametrize("edit", [lambda document: None, add_a_preset],
                         ids=["as it stands", "a preset added"])
def test_the_list_job_hands_on_every_preset(project, tmp_path, edit):
    edit_presets(project, edit)
    listed = subprocess.run([str(project / "scripts/test"), "--list"], capture_output=True,
                            text=True, check=True).stdout.splitlines()
    step, output = list_presets(project, tmp_path)
    assert step.returncode == 0, step.stderr
    (line,) = output.splitlines()  # GitHub reads an output of NAME=VALUE from one line
    name, presets = line.split("=", 1)
    assert (name, json.loads(presets)) == ("presets", listed)


def drop_a_test_preset(document):
    document["testPresets"] = [preset for preset in document["testPresets"]
                               if preset["name"] != "clang"]


@pytest.mark.parametrize("break_presets, error", [
    (lambda presets: presets.write_text('{"version": 6,'), "CMakePresets.json"),
    (lambda presets: presets.unlink(), "CMakePresets.json"),
    (lambda presets: edit_presets(presets.parent, drop_a_test_preset), "preset clang"),
], ids=["not JSON", "no file", "a preset with no test preset"])
def test_the_list_job_fails_where_the_list_fails(project, tmp_path, break_presets, error):
    break_presets(project / "CMakePresets.json")
    step, output = list_presets(project, tmp_path)
    assert step.returncode != 0, step.stdout + step.stderr
    assert error in step.stderr
    assert output == ""


def needs_context(results):
    """GitHub's `needs` context, as toJSON gives it, for these results of the jobs."""
    return json.dumps({name: {"result": result, "outputs": {}} for name, result in results.items()})


@pytest.mark.parametrize("not_passed", [
    {}, {"suite": "skipped"}, {"suite": "failure"}, {"run": "cancelled"},
    {"presets": "failure", "suite": "skipped"},
], ids=["every job passed", "matrix skipped", "a cell failed", "run cancelled",
        "list failed, matrix skipped"])
def test_the_gate_passes_only_when_every_job_it_needs_did(tmp_path, not_passed):
    gate = job("passed")
    (step,) = gate["steps"]
    assert step["env"] == {"NEEDS": "${{ toJSON(needs) }}"}
    results = {name: not_passed.get(name, "success") for name in gate["needs"]}
    run = run_step(step, tmp_path, NEEDS=needs_context(results))
    assert (run.returncode, run.stdout.splitlines()) == \
        (1 if not_passed else 0, [f"{name}: {result}" for name, result in not_passed.items()])


def test_actionlint_finds_nothing_in_the_workflow(facts):
    run = actionlint(facts, PROJECT_DIR / WORKFLOW)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


# Each plant: the text replaced, its replacement, what actionlint says and the line it says it at.
@pytest.mark.parametrize("old, new, finding, at", [
    ("name: scripts/test ${{ matrix.preset }}", "name: scripts/test ${{ matrix.presets }}",
     'property "presets" is not defined in object type', "matrix.presets"),
    ("timeout-minutes: 60", "timeout: 60", 'unexpected key "timeout" for "job" section',
     "timeout: 60"),
    ("needs: presets\n", "needs: build\n",
     'job "suite" needs job "build" which does not exist', "  suite:"),
], ids=["undefined matrix key", "unknown job key", "needs a job that does not exist"])
def test_actionlint_names_a_planted_fault_with_its_line(facts, workflow, old, new, finding, at):
    replace_once(workflow, old, new)
    run = actionlint(facts, workflow)
    assert run.returncode == 1, run.stdout
    findings = [line for line in run.stdout.splitlines() if finding in line]
    assert len(findings) == 1, run.stdout
    assert findings[0].startswith(f"{workflow}:{line_of(workflow, at)}:")
