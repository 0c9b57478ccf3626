"""The commands' sections of GitHub's job summary (cunit_runs/summary.py), rendered as GitHub
renders Markdown: every reason shows as written, whatever backticks, markup or emphasis it
holds, and a heading says passed only when the command passed."""
import os
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import lxml.html
import pytest

PROJECT_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(PROJECT_DIR / "scripts"))
from cunit_runs import summary  # noqa: E402  (the project's commands' package)
from cunit_runs.programs import PROGRAMS  # noqa: E402
from support.namespaces import namespace_command  # noqa: E402

REASONS = ["<testcase name='a'/>", "__verdict__ and *this*", "a `quoted` word", "``", "`edge`",
           "a | pipe", "two\nlines with ``` inside"]


def rendered(markdown):
    """MARKDOWN as GitHub renders it (cmark-gfm, its renderer, with its table extension)."""
    html = subprocess.run(["cmark-gfm", "-e", "table"], input=markdown, capture_output=True,
                          text=True, check=True).stdout
    return lxml.html.fragment_fromstring(html, create_parent="div")


def code_text(markdown):
    """The text of the one piece of code MARKDOWN renders to; nothing else is markup."""
    page = rendered(markdown)
    [code] = page.iter("code")
    assert {element.tag for element in page.iter()} <= {"div", "p", "ul", "li", "pre", "code"}
    return code.text_content().removesuffix("\n") if code.getparent().tag == "pre" \
        else code.text_content()


@pytest.mark.parametrize("reason", REASONS)
def test_every_reason_is_code_shown_as_written(reason):
    assert code_text(summary.code(reason)) == reason


@pytest.fixture
def job_summary(tmp_path, monkeypatch):
    path = tmp_path / "summary.md"
    path.write_text("earlier step\n")
    monkeypatch.setenv("GITHUB_STEP_SUMMARY", str(path))
    monkeypatch.setattr(summary, "written", False)
    monkeypatch.setattr(summary.cli, "said", [])
    return path


def verdict(name, passed, problems=()):
    return SimpleNamespace(name=name, passed=passed, problems=list(problems),
                           counts=lambda: (1, int(passed), int(not passed), 0))


@pytest.mark.parametrize("programs, run_problems, heading", [
    ([True, True], [], "### scripts/run: passed"),
    ([True, True], ["the coverage data of earlier runs could not be cleared"],
     "### scripts/run: FAILED"),
    ([True, False], [], "### scripts/run: FAILED"),
], ids=["all passed", "the run's own problem", "a program failed"])
def test_the_runs_heading_passes_only_a_run_that_passed(job_summary, programs, run_problems,
                                                        heading):
    verdicts = [verdict(name, passed, [] if passed else ["exit status 1 (<b>__x__</b>)"])
                for name, passed in zip(("quotacheck", "divisorcheck"), programs)]
    summary.run_section(SimpleNamespace(problems=run_problems), verdicts)
    lines = job_summary.read_text().splitlines()
    assert lines[:2] == ["earlier step", heading], lines
    shown = rendered(job_summary.read_text())
    assert not [element for element in shown.iter() if element.tag in ("b", "strong", "em")]
    failures = [line for line in lines if line.startswith("- ")]
    assert [code_text(line[2:]) for line in failures] == \
        [f"FAILED {v.name}: {p}" for v in verdicts for p in v.problems] + \
        [f"FAILED: {problem}" for problem in run_problems]


@pytest.mark.parametrize("status, meaning", [
    (64, "a usage error"), (74, "an operating-system error"),
    (75, "another run holds its results folder"), (130, "stopped by signal 2")])
def test_an_ending_without_a_verdict_adds_its_line(job_summary, status, meaning):
    summary.ended("scripts/run", status)
    summary.ended("scripts/run", status)  # once only
    lines = job_summary.read_text().split("\n")
    assert lines[1] == "### scripts/run: FAILED" and lines.count(lines[1]) == 1, lines
    assert code_text(lines[3][2:]).startswith(f"status {status}: {meaning}"), lines


def test_an_ending_after_a_verdict_adds_nothing(job_summary):
    summary.write_section("scripts/test", True, [], [])
    summary.ended("scripts/test", 74)
    assert job_summary.read_text().count("###") == 1


def users_file_in(folder):
    """FOLDER holding a file of the user's, where a run would write."""
    folder.mkdir()
    (folder / "notes.txt").write_text("the user's\n")
    return folder


# (case, the command's words in a folder of the test's own, its status): a refusal's section
# carries the line the command said, which tells what to do, not only what the status means.
REFUSALS = [
    ("run: a usage error", lambda folder: ["scripts/run", "--no-such-option"], 64),
    ("test: a usage error", lambda folder: ["scripts/test", "no-such-preset"], 64),
    ("run: a user's file in its folder", lambda folder: [
        "scripts/run", "--programs", str(users_file_in(folder / "results")),
        *["/bin/true"] * len(PROGRAMS)], 74),
]


@pytest.mark.parametrize("words, status", [row[1:] for row in REFUSALS],
                         ids=[row[0] for row in REFUSALS])
def test_a_command_refused_adds_its_line(job_summary, tmp_path, words, status):
    command, *arguments = words(tmp_path)
    refused = subprocess.run([str(PROJECT_DIR / command), *arguments], capture_output=True,
                             text=True, check=False, stdin=subprocess.DEVNULL)
    said = refused.stderr.splitlines()
    assert refused.returncode == status and said, refused.stderr
    lines = job_summary.read_text().split("\n")
    assert lines[1:3] == [f"### {command}: FAILED", ""], lines
    assert code_text(lines[3][2:]) == f"status {status}: {said[0]}", lines


def test_an_entry_whose_python_cannot_be_installed_adds_its_line(job_summary, tmp_path):
    """In a mount namespace of its own where /usr/bin/python3 is no program, with stand-ins for
    a package system that cannot install it, each command's bash entry adds its one line."""
    words = namespace_command(tmp_path)
    if words != ["unshare", "--mount"]:
        pytest.skip("only a namespace whose mounts are all its own may hide /usr/bin/python3")
    for name, body in {"dpkg-query": "exit 1", "apt-get": "echo 'E: no network' >&2; exit 100"}.items():
        (tmp_path / name).write_text(f"#!/bin/sh\n{body}\n")
        (tmp_path / name).chmod(0o755)
    (tmp_path / "not a program").touch()
    hidden = f"mount --bind '{tmp_path}/not a program' /usr/bin/python3 && exec \"$@\""
    for command in ("scripts/test", "scripts/run"):
        ended = subprocess.run([*words, "sh", "-c", hidden, "sh", str(PROJECT_DIR / command)],
                               env={**os.environ, "PATH": f"{tmp_path}:{os.environ['PATH']}"},
                               capture_output=True, text=True, check=False,
                               stdin=subprocess.DEVNULL)
        assert ended.returncode == 1, ended.stdout + ended.stderr
    lines = job_summary.read_text().splitlines()
    headings = [line for line in lines if line.startswith("###")]
    assert headings == ["### scripts/test: FAILED", "### scripts/run: FAILED"], lines
    assert [code_text(line[2:]) for line in lines if line.startswith("- ")] == [
        "python3 and python3-lxml could not be installed (see above)",
        "python3 and python3-lxml could not be installed (see above); this run wrote nothing, "
        "and any results there are an earlier run's"]
