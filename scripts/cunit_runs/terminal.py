"""The run's lines on standard output: the results page, the run's start, each program's counts
and time, a FAILED line for each problem, and the files it left. On a terminal the verdict is in
colour, a pass green and a failure red; files, pipes, CI logs and a terminal that says it shows
none (TERM=dumb) get plain text. NO_COLOR set to a non-empty value turns colour off
(no-color.org); FORCE_COLOR set to anything but empty, 0 or false turns it on off a terminal too,
as most command-line tools read it; NO_COLOR wins. scripts/test's lines are said the same way."""
import os
import sys

from .verdict import duration_text, terminal_text

RED, GREEN, PLAIN = "\033[31m", "\033[32m", "\033[0m"
LABEL_WIDTH = 13


def colour_wanted(stream):
    if os.environ.get("NO_COLOR"):
        return False
    if os.environ.get("FORCE_COLOR", "").lower() not in ("", "0", "false"):
        return True
    return stream.isatty() and os.environ.get("TERM") != "dumb"


def sayer(stream):
    """say(text, colour=None): one line on STREAM, in COLOUR (RED, GREEN) where colour is wanted."""
    painted = colour_wanted(stream)

    def say(text, colour=None):
        print(f"{colour}{text}{PLAIN}" if colour and painted else text, file=stream, flush=True)
    return say


def report(run, verdicts, index, coverage_made, stream=None):
    """The terminal lines of a run whose files are written."""
    say = sayer(stream or sys.stdout)
    say("")
    if index is not None:
        say(f"Results page: {index}")
    say(f"Run started {run.started.isoformat(timespec='seconds')}")
    for verdict in verdicts:
        label = f"{verdict.name + ':':<{LABEL_WIDTH}}"
        say(f"{label} {counts_text(verdict)}",
            GREEN if verdict.passed and not run.problems else RED)
        for problem in verdict.problems:
            say(f"{'':<{LABEL_WIDTH}} FAILED {verdict.name}: {terminal_text(problem)}", RED)
        # Only a results file of a program this run started is this run's.
        ran = verdict.started is not None and verdict.path.is_file()
        left = ([("results", verdict.path)] if ran else []) \
            + run.written.get(verdict.name, [])
        for kind, path in left:
            say(f"{'':<{LABEL_WIDTH}} {kind:<8} {path}")
    for problem in run.problems:
        say(f"FAILED: {terminal_text(problem)}", RED)
    covered = [program.name for program, _ in run.programs if program.covered]
    if coverage_made:
        say(f"coverage of this {covered[0]} run: {run.results_dir / 'coverage/index.html'} "
            "(also coverage.xml, summary.txt)")


def counts_text(verdict):
    """tests run, passed, failed (and suite errors), or that there was nothing to read; and the
    program's wall time."""
    took = f" ({duration_text(verdict.seconds)})" if verdict.seconds is not None else ""
    counts = verdict.counts()
    if counts is None:
        return f"no results to read{took}"
    errors = f", suite errors {counts[3]}" if counts[3] else ""
    return f"tests run {counts[0]}, passed {counts[1]}, failed {counts[2]}{errors}{took}"
