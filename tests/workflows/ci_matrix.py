"""Holds the CI files of record to the preset list: GitHub's suite matrix is the presets that
`scripts/test --list --json` prints, on both supported Debian releases, with no cell added or
dropped; GitLab's pipeline, as gitlab-ci-local expands it, has one suite job for each release and
preset and none other; and each `with:` key given to an action whose inputs actionlint does not
know yet is one of that action's inputs. Prints one line for each problem; exits 0 when there is
none, 1 when there is.

    /usr/bin/python3 tests/workflows/ci_matrix.py PROJECT_DIR GITLAB_CI_LOCAL
"""
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

try:
    import yaml
except ModuleNotFoundError:
    sys.exit("ci_matrix: the Python package yaml is missing (install Debian's python3-yaml: "
             "apt-get install python3-yaml)")

RELEASES = ("bookworm", "trixie")  # Debian 12 and 13, the releases the project supports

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
# The suite job's matrix: the releases, and the presets the first job lists.
GITHUB_SUITE_MATRIX = {"release": list(RELEASES),
                       "preset": "${{ fromJSON(needs.presets.outputs.presets) }}"}


def presets_listed(project):
    """The presets scripts/test runs, as it lists them for a CI engine."""
    listed = subprocess.run([str(project / "scripts/test"), "--list", "--json"],
                            capture_output=True, text=True, check=True)
    return json.loads(listed.stdout)


def github_problems(workflow):
    jobs = workflow.get("jobs") or {}
    lister = " ".join(str(step.get("run", "")) for step in
                      (jobs.get("presets") or {}).get("steps") or [])
    problems = []
    if "scripts/test --list --json" not in lister:
        problems.append(f"{GITHUB_WORKFLOW}: no job presets that runs scripts/test --list --json")
    suite = jobs.get("suite") or {}
    matrix = (suite.get("strategy") or {}).get("matrix")
    if matrix != GITHUB_SUITE_MATRIX:
        problems.append(f"{GITHUB_WORKFLOW}: the suite job's matrix is {json.dumps(matrix)}, not "
                        f"{json.dumps(GITHUB_SUITE_MATRIX)}: every release and listed preset, "
                        f"no cell added or dropped")
    if "presets" not in as_list(suite.get("needs")):
        problems.append(f"{GITHUB_WORKFLOW}: the suite job does not need the presets job")
    return problems


def as_list(value):
    return [] if value is None else value if isinstance(value, list) else [value]


def gitlab_suite_cells(project, gitlab_ci_local):
    """The values of each suite job GitLab would run, as gitlab-ci-local expands the pipeline
    (`suite: [bookworm,default]`), in a folder of their own: it leaves its state beside them."""
    with tempfile.TemporaryDirectory() as folder:
        shutil.copy(project / GITLAB_PIPELINE, Path(folder) / GITLAB_PIPELINE)
        listed = subprocess.run(["node", str(Path(gitlab_ci_local).resolve() / "src/index.js"),
                                 "--list-json"], cwd=folder, capture_output=True, text=True,
                                check=False)
    if listed.returncode != 0:
        return None, f"{GITLAB_PIPELINE}: gitlab-ci-local could not expand it: " + \
            (listed.stderr or listed.stdout).strip()
    cells = []
    for job in json.loads(listed.stdout[listed.stdout.index("["):]):
        named = re.fullmatch(r"suite: \[(.*)\]", job["name"])
        if named and job.get("when") != "never":  # a job that never runs is a dropped cell
            cells.append(frozenset(named.group(1).split(",")))
        elif job["name"] == "suite":
            cells.append(frozenset())
    return cells, None


def gitlab_problems(project, gitlab_ci_local, presets):
    cells, failure = gitlab_suite_cells(project, gitlab_ci_local)
    if failure:
        return [failure]
    wanted = [frozenset((release, preset)) for release in RELEASES for preset in presets]
    problems = [f"{GITLAB_PIPELINE}: no suite job for {release} and {preset}"
                for release in RELEASES for preset in presets
                if frozenset((release, preset)) not in cells]
    problems += [f"{GITLAB_PIPELINE}: a suite job for {', '.join(sorted(cell)) or 'no cell'}, "
                 f"not one release and one listed preset" for cell in cells if cell not in wanted]
    problems += [f"{GITLAB_PIPELINE}: the suite job for {', '.join(sorted(cell))} is there twice"
                 for cell in set(cells) if cell in wanted and cells.count(cell) > 1]
    return sorted(problems)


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


def problems_in(project, gitlab_ci_local):
    workflow = yaml.safe_load((project / GITHUB_WORKFLOW).read_text()) or {}
    return (github_problems(workflow)
            + gitlab_problems(project, gitlab_ci_local, presets_listed(project))
            + action_input_problems(workflow))


def main(arguments):
    if len(arguments) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 64
    problems = problems_in(Path(arguments[0]), arguments[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
