"""The commands the README and docs/ show, run as written where they can be: the one-check
examples name checks of the preset, the pytest example passes, a pytest file started without its
options says what it needs in one line, and the Jenkins snippet's line runs the run command and
fails the job whether the suite passed or not."""
import re
import shlex
import subprocess
from pathlib import Path

import pytest

PROJECT_DIR = Path(__file__).resolve().parents[2]
README = PROJECT_DIR / "README.md"
TEST_SUITE_DOC = PROJECT_DIR / "docs/test-suite.md"


def shell_lines(document):
    """The lines of a document's sh code blocks."""
    return re.findall(r"```sh\n(.*?)```", document.read_text(), re.S)


def commands_starting(document, start):
    return [line.split("#")[0].strip() for block in shell_lines(document)
            for line in block.splitlines() if line.startswith(start)]


def run_here(command, **options):
    return subprocess.run(command, cwd=PROJECT_DIR, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, check=False, timeout=600, **options)


def test_one_check_examples_name_existing_checks(facts):
    """Each `ctest --preset default -R CHECK` of the docs selects at least one check of the
    build under test, wherever it was configured."""
    examples = commands_starting(TEST_SUITE_DOC, "ctest --preset default -R")
    assert examples, "no one-check example found in docs/test-suite.md"
    for example in examples:
        words = shlex.split(example)
        check = words[words.index("-R") + 1]
        listed = run_here(["ctest", "--test-dir", facts.build_dir, "-R", check, "-N"])
        assert listed.returncode == 0, listed.stderr
        total = re.search(r"Total Tests: (\d+)", listed.stdout)
        assert total and int(total.group(1)) >= 1, f"{example}: {listed.stdout}"


def test_pytest_example_passes_as_written():
    examples = commands_starting(TEST_SUITE_DOC, "/usr/bin/python3 -B -m pytest")
    assert len(examples) == 1, examples
    run = run_here(shlex.split(examples[0]))
    assert run.returncode == 0, run.stdout[-2000:] + run.stderr[-2000:]
    assert re.search(r"\b[1-9]\d* passed", run.stdout), run.stdout[-2000:]


def test_check_without_its_options_says_which_in_one_line():
    run = run_here(["/usr/bin/python3", "-B", "-m", "pytest", "tests/e2e/test_program.py"])
    assert run.returncode == pytest.ExitCode.USAGE_ERROR, run.stdout[-2000:]
    said = [line for line in (run.stdout + run.stderr).splitlines() if "this check needs" in line]
    assert len(said) == 1 and "this check needs --" in said[0], \
        run.stdout[-2000:] + run.stderr[-2000:]
    assert "Traceback" not in run.stdout + run.stderr


def jenkins_line():
    """The shell line of the README's Jenkins snippet."""
    return re.search(r"```groovy\n.*?sh '(.*?)'\n", README.read_text(), re.S).group(1)


@pytest.mark.parametrize("test_status, run_status, job_status",
                         [(0, 0, 0), (1, 0, 1), (0, 1, 1), (1, 1, 1)],
                         ids=["both pass", "suite fails", "run fails", "both fail"])
def test_ci_line_runs_the_run_command_whatever_the_suite_said(tmp_path, test_status, run_status,
                                                              job_status):
    """The reports the run command writes exist whether the suite passed or not, and the job
    fails when either did."""
    (tmp_path / "scripts").mkdir()
    for command, status in (("test", test_status), ("run", run_status)):
        stand_in = tmp_path / "scripts" / command
        stand_in.write_text(f"#!/bin/sh\ntouch {command}-ran\nexit {status}\n")
        stand_in.chmod(0o755)
    # Jenkins' sh stops a script at its first failing command.
    job = subprocess.run(["bash", "-e", "-c", jenkins_line()], cwd=tmp_path, check=False)
    assert job.returncode == job_status
    assert (tmp_path / "test-ran").exists() and (tmp_path / "run-ran").exists()
