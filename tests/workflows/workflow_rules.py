"""Holds GitHub's workflow to what actionlint does not check: the suite matrix is the presets
that the presets job lists, on both supported Debian releases, with no cell added or dropped; the
gate job, the one check a branch rule requires, runs always and needs every other job; and each
`with:` key given to an action whose inputs actionlint does not know yet is one of that action's
inputs. Prints one line for each problem; exits 0 when there is none, 1 when there is.

    /usr/bin/python3 tests/workflows/workflow_rules.py WORKFLOW
"""
import json
import sys
from pathlib import Path

try:
    import yaml
except ModuleNotFoundError:
    sys.exit("workflow_rules: the Python package yaml is missing (install Debian's python3-yaml: "
             "apt-get install python3-yaml)")

# The suite job's matrix: Debian 12 and 13, the releases the project supports, by the presets
# the first job lists.
SUITE_MATRIX = {"release": ["bookworm", "trixie"],
                "preset": "${{ fromJSON(needs.presets.outputs.presets) }}"}
GATE = "passed"
ALWAYS = ("always()", "${{ always() }}")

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


def as_list(value):
    return [] if value is None else value if isinstance(value, list) else [value]


def matrix_problems(jobs):
    suite = jobs.get("suite") or {}
    matrix = (suite.get("strategy") or {}).get("matrix")
    problems = []
    if matrix != SUITE_MATRIX:
        problems.append(f"the suite job's matrix is {json.dumps(matrix)}, not "
                        f"{json.dumps(SUITE_MATRIX)}: every release and listed preset, no cell "
                        f"added or dropped")
    if "presets" not in as_list(suite.get("needs")):
        problems.append("the suite job does not need the presets job")
    return problems


def gate_problems(jobs):
    if GATE not in jobs:
        return [f"no gate job {GATE}"]
    gate = jobs[GATE] or {}
    problems = []
    if str(gate.get("if", "")).strip() not in ALWAYS:
        problems.append(f"the gate job {GATE} does not run if: always()")
    missing = sorted(set(jobs) - {GATE} - set(as_list(gate.get("needs"))))
    if missing:
        problems.append(f"the gate job {GATE} does not need {', '.join(missing)}")
    return problems


def action_input_problems(jobs):
    problems = []
    for job_name, job in jobs.items():
        for step in (job or {}).get("steps") or []:
            known = ACTION_INPUTS.get(step.get("uses"))
            if known is None:
                continue
            for key in sorted(set(step.get("with") or {}) - known):
                problems.append(f"job {job_name}: input {key!r} is not defined in action "
                                f"{step['uses']}")
    return problems


def problems_in(workflow):
    jobs = (yaml.safe_load(Path(workflow).read_text()) or {}).get("jobs") or {}
    return [f"{workflow}: {problem}" for problem in
            matrix_problems(jobs) + gate_problems(jobs) + action_input_problems(jobs)]


def main(arguments):
    if len(arguments) != 1:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 64
    problems = problems_in(arguments[0])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
