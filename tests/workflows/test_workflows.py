"""The workflow check turns red on a broken CI file: actionlint on a workflow with a planted
fault prints each finding with its line, and the matrix check names each cell a CI file of record
adds, drops or never runs, against the presets scripts/test lists."""
import json
import shutil
import subprocess
from pathlib import Path

import pytest

PROJECT_DIR = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
WORKFLOW = ".github/workflows/ci.yml"
PIPELINE = ".gitlab-ci.yml"
MATRIX = f"{WORKFLOW}: the suite job's matrix is"


@pytest.fixture
def project(tmp_path):
    """A copy of what the matrix check reads."""
    copy = tmp_path / "project with spaces"
    for name in ("CMakePresets.json", "scripts/test", "scripts/cli.sh", WORKFLOW, PIPELINE):
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(PROJECT_DIR / name, copy / name)
    shutil.copytree(PROJECT_DIR / "scripts/cunit_runs", copy / "scripts/cunit_runs",
                    ignore=shutil.ignore_patterns("__pycache__"))
    return copy


def replace_once(path, old, new):
    text = path.read_text()
    assert text.count(old) == 1, f"{old!r} is not in {path} exactly once"
    path.write_text(text.replace(old, new))


def matrix_check(facts, project):
    gitlab_ci_local = Path(facts.actionlint).parent / "gitlab-ci-local"
    return subprocess.run(["/usr/bin/python3", "-B", str(HERE / "ci_matrix.py"), str(project),
                           str(gitlab_ci_local)], capture_output=True, text=True, check=False)


def actionlint(facts, workflow):
    return subprocess.run(["node", str(HERE / "actionlint.cjs"), facts.actionlint, str(workflow)],
                          capture_output=True, text=True, check=False)


def line_of(path, text):
    """The number of the first line of the file that holds the text."""
    return next(number for number, line in enumerate(path.read_text().splitlines(), 1)
                if text in line)


def test_the_project_passes(facts, project):
    check = matrix_check(facts, project)
    assert (check.returncode, check.stdout) == (0, "")


GITHUB_PRESETS = "preset: ${{ fromJSON(needs.presets.outputs.presets) }}\n"
GITLAB_PRESETS = "PRESET: [default, analysis, sanitize, bench,"


# Each plant: the file, the text replaced, its replacement, and the start of each problem named.
@pytest.mark.parametrize("file, old, new, problems", [
    (WORKFLOW, GITHUB_PRESETS, GITHUB_PRESETS + "        exclude:\n          - preset: windows\n"
     "          - release: trixie\n            preset: arm64\n", [MATRIX]),
    (WORKFLOW, GITHUB_PRESETS, GITHUB_PRESETS + "        include:\n          - release: bullseye\n"
     "            preset: default\n", [MATRIX]),
    (WORKFLOW, GITHUB_PRESETS, "preset: [default, sanitize]\n", [MATRIX]),
    (WORKFLOW, "release: [bookworm, trixie]\n        preset", "release: [bookworm]\n        preset",
     [MATRIX]),
    (WORKFLOW, "run: echo \"presets=$(scripts/test --list --json)\"",
     "run: echo 'presets=[\"default\"]'", [f"{WORKFLOW}: no job presets"]),
    (PIPELINE, "windows, windows-x86,", "windows,",
     [f"{PIPELINE}: no suite job for bookworm and windows-x86",
      f"{PIPELINE}: no suite job for trixie and windows-x86"]),
    (PIPELINE, "RELEASE: [bookworm, trixie]\n        PRESET", "RELEASE: trixie\n        PRESET",
     [f"{PIPELINE}: no suite job for bookworm and "] * 10),
    (PIPELINE, GITLAB_PRESETS, "PRESET: [default, msvc, analysis, sanitize, bench,",
     [f"{PIPELINE}: a suite job for bookworm, msvc, not one release and one listed preset",
      f"{PIPELINE}: a suite job for msvc, trixie, not one release and one listed preset"]),
    (PIPELINE, "  script:\n    - scripts/test \"$PRESET\"",
     "  rules:\n    - if: $PRESET == \"windows\" && $RELEASE == \"trixie\"\n      when: never\n"
     "    - when: on_success\n  script:\n    - scripts/test \"$PRESET\"",
     [f"{PIPELINE}: no suite job for trixie and windows"]),
    (WORKFLOW, "if-no-files-found: ignore\n\n",
     "if-no-files-found: ignore\n          retention: 3\n\n",
     [f"{WORKFLOW}: job suite: input 'retention' is not defined in action "
      "actions/upload-artifact@v4"]),
], ids=["github exclude drops cells", "github include adds a cell", "github presets written out",
        "github release dropped", "github presets not listed by scripts/test",
        "gitlab preset dropped", "gitlab release dropped", "gitlab unknown preset",
        "gitlab cell that never runs", "unknown action input"])
def test_a_cell_added_dropped_or_unknown_is_named(facts, project, file, old, new, problems):
    replace_once(project / file, old, new)
    check = matrix_check(facts, project)
    assert check.returncode == 1, check.stdout + check.stderr
    found = check.stdout.splitlines()
    assert len(found) == len(problems), check.stdout
    assert all(line.startswith(problem) for line, problem in zip(found, problems)), check.stdout


def test_a_preset_added_later_runs_on_github_and_is_red_until_gitlab_has_it(facts, project):
    presets = project / "CMakePresets.json"
    document = json.loads(presets.read_text())
    document["configurePresets"].append(
        {"name": "newcomer", "inherits": "base",
         "vendor": {"cunit-checks": {"title": "a preset added later"}}})
    document["buildPresets"].append({"name": "newcomer", "configurePreset": "newcomer"})
    document["testPresets"].append({"name": "newcomer", "configurePreset": "newcomer"})
    presets.write_text(json.dumps(document))
    listed = subprocess.run([str(project / "scripts/test"), "--list"], capture_output=True,
                            text=True, check=True)
    assert listed.stdout.splitlines()[-1] == "newcomer"
    check = matrix_check(facts, project)
    assert check.returncode == 1
    assert check.stdout.splitlines() == [f"{PIPELINE}: no suite job for bookworm and newcomer",
                                         f"{PIPELINE}: no suite job for trixie and newcomer"]
    replace_once(project / PIPELINE, "windows-x86,\n                 clang]",
                 "windows-x86,\n                 clang, newcomer]")
    assert matrix_check(facts, project).stdout == ""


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
def test_actionlint_names_a_planted_fault_with_its_line(facts, project, old, new, finding, at):
    workflow = project / WORKFLOW
    replace_once(workflow, old, new)
    run = actionlint(facts, workflow)
    assert run.returncode == 1, run.stdout
    findings = [line for line in run.stdout.splitlines() if finding in line]
    assert len(findings) == 1, run.stdout
    assert findings[0].startswith(f"{workflow}:{line_of(workflow, at)}:")
