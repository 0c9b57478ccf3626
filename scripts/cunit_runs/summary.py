"""The commands' sections of GitHub's job summary (the file GITHUB_STEP_SUMMARY names, when it
names one): a heading with the verdict, a table, then each failure. Every reason is written as
code, so that nothing in it reads as Markdown or HTML. Every ending of a command adds its section, a refusal too: what a command's main has not
written when it exits, `ended` writes as a heading and the line it ended with (or else what the
status means)."""
import os
import re
import sys

from . import cli
from .verdict import terminal_text

# What a command's status says, when it ends before its verdict could be told.
MEANINGS = {64: "a usage error: its lines say which",
            74: "an operating-system error: a file or folder that could not be read or written",
            75: "another run holds its results folder (--no-wait)"}
written = False


def code(text):
    """TEXT as Markdown code, shown as it is: a code span whose backticks outnumber any run of
    them inside, or a fenced block for a text of several lines."""
    text = str(text)
    fence = "`" * (1 + max((len(run) for run in re.findall("`+", text)), default=0))
    if "\n" in text:
        fence = fence if len(fence) >= 3 else "```"
        return f"{fence}text\n{text}\n{fence}"
    padded = f" {text} " if text.startswith("`") or text.endswith("`") else text
    return f"{fence}{padded}{fence}"


def write_section(command, passed, table, failures):
    """Adds COMMAND's section: the verdict, TABLE (its header row first, each cell written as
    it is given) and each line of FAILURES, as code."""
    lines = [f"### {command}: {'passed' if passed else 'FAILED'}", ""]
    if table:
        lines += [row(table[0]), row(["---"] * len(table[0]))] + [row(cells) for cells in table[1:]]
        lines.append("")
    # One list of the one-line reasons; a reason of several lines is a block of its own.
    lines += [f"- {code(failure)}" for failure in failures if "\n" not in failure]
    for failure in failures:
        lines += ["", code(failure)] if "\n" in failure else []
    append("\n".join(lines) + "\n\n")


def row(cells):
    return "| " + " | ".join(str(cell) for cell in cells) + " |"


def ended(command, code):
    """The section of a command that exits (sys.exit(CODE)) before writing one: its status and
    the line it ended with, or else what the status means."""
    status = code if isinstance(code, int) else 0 if code is None else 1
    if written or status == 0:
        return
    meaning = cli.said[0] if cli.said else MEANINGS.get(
        status, f"stopped by signal {status - 128}" if status > 128 else "its lines say why")
    write_section(command, False, [], [f"status {status}: {meaning}"])


def append(text):
    global written
    path = os.environ.get("GITHUB_STEP_SUMMARY")
    written = True
    if not path:
        return
    try:
        with open(path, "a", encoding="utf-8") as summary:
            summary.write(text)
    except OSError as error:
        print(f"the job summary {path} could not be written ({error.strerror})", file=sys.stderr)


def run_section(run, verdicts):
    """scripts/run's section: a row for each program, then each FAILED line. It passed only if every program passed and the run had no problem of its
    own."""
    passed = all(verdict.passed for verdict in verdicts) and not run.problems
    table = [["program", "verdict", "tests run", "passed", "failed"]]
    for verdict in verdicts:
        counts = verdict.counts() or ("–", "–", "–")
        table.append([verdict.name, "passed" if verdict.passed else "FAILED", *counts[:3]])
    failed = [f"FAILED {verdict.name}: {terminal_text(problem)}" for verdict in verdicts
              for problem in verdict.problems] + [f"FAILED: {terminal_text(problem)}"
                                                  for problem in run.problems]
    write_section("scripts/run", passed, table, failed)
