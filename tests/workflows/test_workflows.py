"""The workflow check turns red on a broken CI file: actionlint on a workflow with a planted
fault prints each finding with its line, and the matrix check names each preset or release a CI
file of record lost, or names that are not ours."""
import json
import shutil
import subprocess
from pathlib import Path

import pytest

PROJECT_DIR = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
WORKFLOW = ".github/workflows/ci.yml"
PIPELINE = ".gitlab-ci.yml"


@pytest.fixture
def project(tmp_path):
    """A copy of what the matrix check reads."""
    copy = tmp_path / "project with spaces"
    for name in ("CMakePresets.json", "scripts/test", "scripts/cli.sh", WORKFLOW, PIPELINE):
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(PROJECT_DIR / name, copy / name)
    return copy


def replace_once(path, old, new):
    text = path.read_text()
    assert text.count(old) == 1, f"{old!r} is not in {path} exactly once"
    path.write_text(text.replace(old, new))


def matrix_check(project):
    return subprocess.run(["/usr/bin/python3", "-B", str(HERE / "ci_matrix.py"), str(project)],
                          capture_output=True, text=True, check=False)


def actionlint(facts, workflow):
    return subprocess.run(["node", str(HERE / "actionlint.cjs"), facts.actionlint, str(workflow)],
                          capture_output=True, text=True, check=False)


def line_of(path, text):
    """The number of the first line of the file that holds the text."""
    return next(number for number, line in enumerate(path.read_text().splitlines(), 1)
                if text in line)


def test_the_project_passes(project):
    check = matrix_check(project)
    assert (check.returncode, check.stdout) == (0, "")


@pytest.mark.parametrize("file, old, new, problem", [
    (WORKFLOW, "[default, sanitize, bench,", "[default, bench,",
     f"{WORKFLOW}: preset sanitize is not in its matrix"),
    (WORKFLOW, "release: [bookworm, trixie]\n        preset", "release: [bookworm]\n        preset",
     f"{WORKFLOW}: Debian release trixie is not in its matrix"),
    (WORKFLOW, "windows-x86, clang]", "windows-x86, clang, msvc]",
     f"{WORKFLOW}: its matrix names msvc, which CMakePresets.json has no configure preset of"),
    (WORKFLOW, "release: [bookworm, trixie]\n        preset",
     "release: [bookworm, trixie, bullseye]\n        preset",
     f"{WORKFLOW}: its matrix names bullseye, not a supported Debian release"),
    (PIPELINE, "windows, windows-x86, clang]", "windows, clang]",
     f"{PIPELINE}: preset windows-x86 is not in its matrix"),
    (PIPELINE, "RELEASE: [bookworm, trixie]\n        PRESET", "RELEASE: trixie\n        PRESET",
     f"{PIPELINE}: Debian release bookworm is not in its matrix"),
    (WORKFLOW, "if-no-files-found: ignore\n\n",
     "if-no-files-found: ignore\n          retention: 3\n\n",
     f"{WORKFLOW}: job suite: input 'retention' is not defined in action "
     "actions/upload-artifact@v4"),
    ("scripts/test", "windows-x86 clang)", "windows-x86)",
     "scripts/test: preset clang is not among the presets it runs"),
], ids=["github preset dropped", "github release dropped", "github unknown preset",
        "github unknown release", "gitlab preset dropped", "gitlab release dropped",
        "unknown action input", "scripts/test preset dropped"])
def test_a_lost_or_unknown_name_is_named(project, file, old, new, problem):
    replace_once(project / file, old, new)
    check = matrix_check(project)
    assert check.returncode == 1
    assert check.stdout.splitlines() == [problem]


def test_a_preset_added_later_is_red_until_every_ci_file_has_it(project):
    presets = project / "CMakePresets.json"
    document = json.loads(presets.read_text())
    document["configurePresets"].append({"name": "newcomer", "inherits": "base"})
    presets.write_text(json.dumps(document))
    check = matrix_check(project)
    assert check.returncode == 1
    assert check.stdout.splitlines() == [
        f"{WORKFLOW}: preset newcomer is not in its matrix",
        f"{PIPELINE}: preset newcomer is not in its matrix",
        "scripts/test: preset newcomer is not among the presets it runs"]


def test_actionlint_finds_nothing_in_the_workflow(facts):
    run = actionlint(facts, PROJECT_DIR / WORKFLOW)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


# Each plant: the text replaced, its replacement, what actionlint says and the line it says it at.
@pytest.mark.parametrize("old, new, finding, at", [
    ("name: scripts/test ${{ matrix.preset }}", "name: scripts/test ${{ matrix.presets }}",
     'property "presets" is not defined in object type', "matrix.presets"),
    ("timeout-minutes: 60", "timeout: 60", 'unexpected key "timeout" for "job" section',
     "timeout: 60"),
    ("runs-on: ubuntu-latest\n    timeout-minutes: 60",
     "needs: build\n    runs-on: ubuntu-latest\n    timeout-minutes: 60",
     'job "suite" needs job "build" which does not exist', "  suite:"),
], ids=["undefined matrix key", "unknown job key", "needs a job that does not exist"])
def test_actionlint_names_a_planted_fault_with_its_line(facts, project, old, new, finding, at):
    workflow = project / WORKFLOW
    replace_once(workflow, old, new)
    run = actionlint(facts, workflow)
    assert run.returncode == 1, run.stdout
    findings = [line for line in run.stdout.splitlines() if finding in line]
    assert len(findings) == 1, run.stdout
    assert findings[0].startswith(f"{workflow}:{line_of(workflow, at)}:")
