"""Holds the CI files of record to the project: GitHub's workflow and GitLab's pipeline each run
every configure preset of CMakePresets.json on both supported Debian releases, name no preset
that does not exist, and scripts/test knows every preset; and each `with:` key given to an action
whose inputs actionlint does not know yet is one of that action's inputs. Prints one line for
each problem; exits 0 when there is none, 1 when there is.

    /usr/bin/python3 tests/workflows/ci_matrix.py PROJECT_DIR
"""
import json
import subprocess
import sys
from pathlib import Path

try:
    import yaml
except ModuleNotFoundError:
    sys.exit("ci_matrix: the Python package yaml is missing (install Debian's python3-yaml: "
             "apt-get install python3-yaml)")

RELEASES = {"bookworm", "trixie"}  # Debian 12 and 13, the releases the project supports

# The inputs of the action versions the workflow uses that actionlint 2.0.6 predates, as each
# version's action.yml declares them.
ACTION_INPUTS = {
    "actions/checkout@v4": {
        "repository", "ref", "token", "ssh-key", "ssh-known-hosts", "ssh-strict", "ssh-user",
        "persist-credentials", "path", "clean", "filter", "sparse-checkout",
        "sparse-checkout-cone-mode", "fetch-depth", "fetch-tags", "show-progress", "lfs",
        "submodules", "set-safe-directory", "github-server-url"},
    "actions/upload-artifact@v4": {
        "name", "path", "if-no-files-found", "retention-days", "compression-level", "overwrite",
        "include-hidden-files"},
}

GITHUB_WORKFLOW = ".github/workflows/ci.yml"
GITLAB_PIPELINE = ".gitlab-ci.yml"


def configure_presets(project):
    presets = json.loads((project / "CMakePresets.json").read_text())["configurePresets"]
    return {preset["name"] for preset in presets if not preset.get("hidden")}


def presets_scripts_test_runs(project):
    """The presets scripts/test runs when given none, as it lists them."""
    listed = subprocess.run([str(project / "scripts/test"), "--list"], capture_output=True,
                            text=True, check=True)
    return set(listed.stdout.split())


def github_matrix(workflow):
    """The matrix of each job of the workflow."""
    return [(job.get("strategy") or {}).get("matrix") or {}
            for job in (workflow.get("jobs") or {}).values()]


def gitlab_matrix(pipeline):
    """Each cell list of the pipeline's parallel matrices, over all its jobs, with GitHub's
    lower-case keys."""
    matrices = []
    for job in pipeline.values():
        if isinstance(job, dict) and isinstance(job.get("parallel"), dict):
            for cell in job["parallel"].get("matrix") or []:
                matrices.append({"preset": as_list(cell.get("PRESET")),
                                 "release": as_list(cell.get("RELEASE"))})
    return matrices


def as_list(value):
    return [] if value is None else value if isinstance(value, list) else [value]


def matrix_problems(where, matrices, presets):
    """Every preset must be in some matrix of the file, and each matrix that lists releases must
    list both."""
    listed_presets = {name for matrix in matrices for name in matrix.get("preset") or []}
    problems = [f"{where}: preset {name} is not in its matrix" for name in
                sorted(presets - listed_presets)]
    problems += [f"{where}: its matrix names {name}, which CMakePresets.json has no configure "
                 f"preset of" for name in sorted(listed_presets - presets)]
    for matrix in matrices:
        releases = set(matrix.get("release") or [])
        if not releases:
            continue
        problems += [f"{where}: Debian release {name} is not in its matrix" for name in
                     sorted(RELEASES - releases)]
        problems += [f"{where}: its matrix names {name}, not a supported Debian release"
                     for name in sorted(releases - RELEASES)]
    return problems


def action_input_problems(workflow):
    problems = []
    for job_name, job in (workflow.get("jobs") or {}).items():
        for step in job.get("steps") or []:
            known = ACTION_INPUTS.get(step.get("uses"))
            if known is None:
                continue
            for key in sorted(set(step.get("with") or {}) - known):
                problems.append(f"{GITHUB_WORKFLOW}: job {job_name}: input {key!r} is not "
                                f"defined in action {step['uses']}")
    return problems


def problems_in(project):
    presets = configure_presets(project)
    workflow = yaml.safe_load((project / GITHUB_WORKFLOW).read_text()) or {}
    pipeline = yaml.safe_load((project / GITLAB_PIPELINE).read_text()) or {}
    problems = matrix_problems(GITHUB_WORKFLOW, github_matrix(workflow), presets)
    problems += matrix_problems(GITLAB_PIPELINE, gitlab_matrix(pipeline), presets)
    runs = presets_scripts_test_runs(project)
    problems += [f"scripts/test: preset {name} is not among the presets it runs" for name in
                 sorted(presets - runs)]
    problems += [f"scripts/test: it runs {name}, which CMakePresets.json has no configure preset "
                 f"of" for name in sorted(runs - presets)]
    return problems + action_input_problems(workflow)


def main(arguments):
    if len(arguments) != 1:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 64
    problems = problems_in(Path(arguments[0]))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
