"""Builds the programs, runs each in the results folder, judges each run once and renders every
output from that verdict: one line per program (tests run, passed, failed) with a line marked
FAILED for each problem, each program's HTML page and JUnit file, and index.html, whose path is
printed first, with the run's start and each program's wall time. Exits 0 only when everything
passed; otherwise 1: the packages could not be installed, a failed build, a program's non-zero
exit status or the signal that killed it, a program that ran past its time limit, a missing, cut
or unreadable results file, no test run, each failed test and each failed suite. 64 on a usage
error; 74 on an operating-system error: the results folder cannot be made, replaced or written
(a full disk), or it is not these commands' own (a file or folder of the user's in it is left as
it is, and nothing runs), or it lies in or holds another output folder of theirs; 75 with
--no-wait while another run holds the folder; 128 + N when stopped by signal N.

    scripts/run [--no-wait] [--timeout SECONDS]
    scripts/run [--no-wait] [--timeout SECONDS] --programs RESULTS_DIR {PROGRAMS}
                                                 [-- LAUNCHER...]
        runs the given programs (through LAUNCHER, if any) without installing or building, and
        without a coverage report: how the test suite tries the command on other builds

A program still running after SECONDS (default 600) is stopped, with everything it started (its
process group: SIGTERM, then SIGKILL after 5 s), and the other one still runs. A run sent SIGINT,
SIGTERM or SIGHUP at any instant stops what it started the same way, writes its pages, JUnit
files and index page saying that it was interrupted and by what, and exits 128 + the signal's
number; while it installs packages, the installs end first. A second signal ends it at once,
still stopping what it started.

The results folder (results/, or RESULTS_DIR, made with its missing parents) is an output folder
of these commands, replaced whole (docs/architecture.md): the earlier run's files go before
anything is installed, and the new ones come in together when the run ends (by a rename: a shell
sitting in the folder sees it empty, and `cd "$PWD"` shows the new one). One run at a time
per folder: a second run waits for it, saying so on one line; with --no-wait it stops at once
with status 75, saying that instead, writing nothing. With GITHUB_STEP_SUMMARY set, the verdict is
added to that file as a Markdown table.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path

from . import build_folders, children, cli, files, junit, outputs, pages, summary, terminal
from .children import Interrupted
from .programs import PROGRAMS
from .verdict import files_of, judge

PROJECT_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = PROJECT_DIR / "build/default"
COVERAGE_LINK = "Coverage of {name}'s runner and test sources in this run"
# No healthy run comes near it: the slowest start measured, a Windows program's first start
# creating its Wine prefix, takes half a minute natively and five under Debian 12's own QEMU 7.2.
DEFAULT_TIMEOUT = 600
PACKAGES_MISSING = "the Debian packages the run needs are missing (see above)"
USAGE = __doc__.replace("{PROGRAMS}", " ".join(program.name.upper() for program in PROGRAMS))


@dataclass
class Run:
    """What one run is given and what it found beyond the programs' verdicts."""
    results_dir: Path
    programs: list  # (Program, the path it is run from), in the table's order
    launcher: list = field(default_factory=list)
    build: bool = False
    timeout: float = DEFAULT_TIMEOUT
    problems: list = field(default_factory=list)  # the run's own: files it could not write
    written: dict = field(default_factory=dict)   # program name -> [(label, path)] it wrote
    started: datetime = field(default_factory=lambda: datetime.now().astimezone())
    verdicts: dict = field(default_factory=dict)  # program name -> verdict, as each is known
    output: outputs.FolderOutput = None

    @property
    def working(self):
        """Where the run writes: its output's working folder until it is put in place."""
        return self.output.working or self.results_dir

    def results_of(self, program):
        return self.working / program.results


def parse_arguments(arguments):
    """The command line, read once: whether to wait for another run, and the run."""
    parser = cli.Parser(USAGE, prog="run")
    parser.add_argument("--no-wait", action="store_true")
    parser.add_argument("--timeout")
    parser.add_argument("--programs", nargs="*")
    before, dashes, launcher = (arguments[:arguments.index("--")], True,
                                arguments[arguments.index("--") + 1:]) \
        if "--" in arguments else (arguments, False, [])
    options, unexpected = parser.parse_known_args(before)
    if unexpected:
        parser.error(f"unexpected argument '{unexpected[0]}'")
    timeout = DEFAULT_TIMEOUT if options.timeout is None else seconds_of(parser, options.timeout)
    wanted = len(PROGRAMS) + 1
    paths_usage = "RESULTS_DIR " + " ".join(program.name.upper() for program in PROGRAMS)
    if options.programs is None:
        if dashes:
            parser.error("-- comes after --programs and its paths")
        return not options.no_wait, Run(PROJECT_DIR / "results",
                                        [(program, BUILD_DIR / program.built)
                                         for program in PROGRAMS], build=True, timeout=timeout)
    if len(options.programs) < wanted:
        parser.error(f"--programs needs {paths_usage}")
    if len(options.programs) > wanted:
        parser.error(f"unexpected argument '{options.programs[wanted]}'")
    if dashes and not launcher:
        parser.error("-- needs the LAUNCHER's words after it")
    # Paths are the caller's, the launcher's too when it is given as one.
    if launcher and "/" in launcher[0]:
        launcher[0] = os.path.abspath(launcher[0])
    results_dir, *paths = (Path(os.path.abspath(path)) for path in options.programs)
    return not options.no_wait, Run(results_dir, list(zip(PROGRAMS, paths)), launcher,
                                    timeout=timeout)


def seconds_of(parser, text):
    try:
        seconds = float(text)
    except ValueError:
        seconds = 0
    if not 0 < seconds < float("inf"):
        parser.error(f"--timeout needs a number of seconds above 0, not '{text}'")
    return seconds


def install_packages():
    """Installs the Debian packages the build and the run need; False when they cannot be. A
    first stopping signal lets the installs end (dpkg is never cut half-way); a second stops
    them at once, as it stops every child."""
    process = children.start([str(PROJECT_DIR / "scripts/install-deps"), "build", "test"],
                             stdin=subprocess.DEVNULL)
    ending = children.finish(process, let_it_end="run: stopping once the installs end (a second "
                                                  "signal stops them at once)")
    return ending.status == 0


def build_programs():
    """Builds the programs; False when the build failed (its output says why) or was stopped.
    A build folder configured in another folder (a copied checkout) is configured afresh."""
    configure = ["cmake", "--preset", "default"]
    if build_folders.configured_elsewhere(BUILD_DIR):
        print(f"run: {BUILD_DIR} was configured in another folder (a copied checkout?):"
              " configuring it afresh", flush=True)
        configure.append("--fresh")
    steps = [configure,
             ["cmake", "--build", "--preset", "default", "--target",
              *(program.target for program in PROGRAMS)]]
    for step in steps:
        quiet = {"stdout": subprocess.DEVNULL} if step[1] == "--preset" else {}
        if children.run(step, cwd=PROJECT_DIR, **quiet).status != 0:
            return False
    return True


def coverage_command(action, *arguments):
    """scripts/coverage-report: its Ending and what it said."""
    ending, stdout, stderr = children.output_of(
        [str(PROJECT_DIR / "scripts/coverage-report"), action, str(BUILD_DIR), *arguments])
    return ending, (stdout + stderr).strip()


def pass_on(output, stream):
    """A program's output, passed on with a final line break (CUnit's own error has none)."""
    if output:
        stream.write(output if output.endswith("\n") else output + "\n")
        stream.flush()


def run_program(run, program, path):
    """Runs one program in the run's working folder, in a process group of its own, for at most
    run.timeout seconds; its verdict. A stopping signal stops the program's whole group, and the
    verdict says so."""
    results = run.results_of(program)
    command = [*run.launcher, str(path)]
    started, clock = datetime.now().astimezone(), time.monotonic()
    # Output goes to files, not pipes: what a launcher leaves running (Wine's services) could
    # hold a pipe open long after the program ended.
    with tempfile.TemporaryFile("w+") as stdout, tempfile.TemporaryFile("w+") as stderr:
        try:
            process = children.start(command, cwd=run.working, stdin=subprocess.DEVNULL,
                                     stdout=stdout, stderr=stderr)
        except OSError as error:
            if launcher_missing(run, error):
                return judge(program.name, results, not_run=f"the launcher {run.launcher[0]} "
                             f"could not be started ({error.strerror})")
            stderr.write(f"{path}: {error.strerror}\n")
            stderr.seek(0)
            pass_on(stderr.read(), sys.stderr)
            return judge(program.name, results,
                         127 if isinstance(error, FileNotFoundError) else 126)
        ending = children.finish(process, run.timeout)
        for output, stream in ((stdout, sys.stdout), (stderr, sys.stderr)):
            output.seek(0)
            pass_on(output.read(), stream)
    if ending.interrupted:
        name = signal.Signals(ending.interrupted).name
        verdict = judge(program.name, results,
                        stopped=f"interrupted by {name}: stopped, with everything it started")
    elif ending.timed_out:
        verdict = judge(program.name, results, stopped=f"timed out after {run.timeout:g} s: "
                        "stopped, with everything it started")
    else:
        verdict = judge(program.name, results, ending.status)
    return timed(verdict, started, clock)


def timed(verdict, started, clock):
    verdict.started, verdict.seconds = started, time.monotonic() - clock
    return verdict


def launcher_missing(run, error):
    """Whether it is the launcher, not the program, that could not be started."""
    return bool(run.launcher) and error.filename in (run.launcher[0],
                                                     shutil.which(run.launcher[0]))


def write(run, name, label, path, text):
    """Writes one file of the run whole; what cannot be written is a problem of the run."""
    try:
        files.write_whole(path, text)
        run.written.setdefault(name, []).append((label, path))
    except files.FileProblem as problem:
        run.problem_writing = problem


def make_coverage_report(run, verdicts):
    """Coverage of this one run of the covered program, when it ran, made in the results."""
    covered = [program for program, _ in run.programs if program.covered]
    verdict = next((verdict for verdict in verdicts if covered and verdict.name ==
                    covered[0].name), None)
    if verdict is None or (verdict.ending and verdict.ending.startswith("not run")):
        return []
    ending, said = coverage_command("report", str(run.working / "coverage"))
    if ending.status != 0 or children.received() is not None:
        discard_coverage_report(run)
    children.check()
    said = said.splitlines()
    if ending.status != 0:
        run.problems.append(f"the coverage report of this {verdict.name} run could not be made "
                            f"({said[-1] if said else f'status {ending.status}'})")
        return []
    return [(COVERAGE_LINK.format(name=verdict.name), "coverage/index.html")]


def discard_coverage_report(run):
    """Removes what a report that failed or was stopped left in the working folder: its folder,
    and its own working folders beside it, which a report killed by a signal cannot remove."""
    for path in [run.working / "coverage", *run.working.glob(".coverage.*.part")]:
        outputs.remove_folder(path, "run")


def render(run, verdicts, links):
    """Every file of the run from the verdicts, into its working folder, telling its paths as
    they will be once it is in place."""
    run.written, run.problem_writing = {}, None
    for verdict in verdicts:
        verdict.problems = [in_place(run, problem) for problem in verdict.problems]
    run.problems[:] = [in_place(run, problem) for problem in run.problems]
    for verdict in verdicts:
        page, junit_file = files_of(verdict.path)
        write(run, verdict.name, "HTML", page, pages.results_page(verdict, run.problems,
                                                                  run.started))
        write(run, verdict.name, "JUnit", junit_file, junit.junit(verdict, run.problems))
    write(run, "", "index", run.working / "index.html",
          pages.index_page(verdicts, run.working, links, run.problems, run.started))


def not_run(run, reason):
    return [judge(program.name, run.results_of(program), not_run=reason)
            for program, _ in run.programs]


def build_and_run(run):
    """Builds the programs (when asked to) and runs each; their verdicts, kept in run.verdicts
    as each is known, and the coverage report's links. Raises Interrupted, at the first point
    where it can stop, once a stopping signal has come."""
    children.check()
    if run.build and not install_packages():
        children.check()
        return not_run(run, PACKAGES_MISSING), []
    children.check()
    if run.build and not build_programs():
        children.check()
        names = [program.name for program, _ in run.programs]
        names = ", ".join(names[:-1]) + " and " + names[-1] if len(names) > 1 else names[0]
        return not_run(run, f"the build of {names} failed (see above)"), []
    if run.build:
        cleared, said = coverage_command("clear")
        if cleared.status != 0:
            run.problems.append(f"the coverage data of earlier runs could not be cleared ({said})")
    for program, path in run.programs:
        children.check()
        run.verdicts[program.name] = run_program(run, program, path)
    children.check()
    verdicts = [run.verdicts[program.name] for program, _ in run.programs]
    return verdicts, make_coverage_report(run, verdicts) if run.build else []


def interrupted(run, interruption):
    """The verdicts of a run stopped from outside: each program that had not finished was
    interrupted or not run, and the run itself says by what."""
    run.problems.append(f"the run was interrupted by {interruption.name}")
    return [run.verdicts.get(program.name) or judge(
                program.name, run.results_of(program),
                not_run=f"the run was interrupted by {interruption.name}")
            for program, _ in run.programs]


def execute(run, wait):
    # The plain run's folder is the commands' own before a run has made it: no run goes inside.
    run.output = outputs.FolderOutput(run.results_dir, "run", own=[PROJECT_DIR / "results"])
    said = (f"waiting for another run in {run.results_dir}" if wait else
            f"another run holds {run.results_dir}: stopped (--no-wait)")
    run.output.hold(wait, lambda: print(said, file=sys.stderr, flush=True), children.check)
    # From here the folder is this run's: a second signal removes what was half-made beside it.
    children.before_exit_on_second_signal(run.output.discard)
    try:
        return execute_holding_the_folder(run)
    finally:
        run.output.discard()


def execute_holding_the_folder(run):
    interruption = None
    try:
        verdicts, links = build_and_run(run)
    except Interrupted as stop:
        interruption, verdicts, links = stop, interrupted(run, stop), []
    render(run, verdicts, links)
    # The last point where a signal is heard: one that comes later finds the run's verdict
    # told whole, and the process ending.
    children.hold_signals_for_good()
    if interruption is None and children.received() is not None:
        # It came while the files were written: they are written again, saying so, before
        # anyone can read them.
        interruption = Interrupted(children.received())
        verdicts = interrupted(run, interruption)
        render(run, verdicts, links)
    working = run.working
    if run.problem_writing is None:
        try:
            run.output.put_in_place()
        except files.FileProblem as problem:
            run.problem_writing = problem
    if run.problem_writing is not None:
        # A part of the output would speak for a run it does not tell whole: none is kept.
        run.output.discard()
        run.written = {}
        run.problems.append(f"{run.problem_writing} (as this run's files in {run.results_dir} "
                            "could not all be written, none is there: the folder is left empty)")
    verdicts = [moved(verdict, working, run.results_dir) for verdict in verdicts]
    run.written = {name: [(label, run.results_dir / path.relative_to(working))
                          for label, path in written] for name, written in run.written.items()}
    index = run.results_dir / "index.html" if run.problem_writing is None else None
    terminal.report(run, verdicts, index, bool(links))
    summary.run_section(run, verdicts)
    if interruption is not None:
        print(f"run: interrupted by {interruption.name}", file=sys.stderr)
        return 128 + interruption.number
    failed = run.problems or not all(verdict.passed for verdict in verdicts)
    if failed:
        print("FAILED: see the lines marked FAILED above", file=sys.stderr)
    if run.problem_writing is not None:
        # A dashboard that reads only the JUnit files finds none: the status tells it apart
        # from a failure they record.
        return cli.OS_ERROR
    return 1 if failed else 0


def in_place(run, text):
    return text.replace(str(run.working), str(run.results_dir))


def moved(verdict, working, results_dir):
    """The verdict as it reads once its files are in the results folder."""
    verdict.path = results_dir / verdict.path.relative_to(working)
    return verdict


def main(arguments):
    def run_command():
        children.catch_stopping_signals()
        try:
            wait, run = parse_arguments(arguments)
            sys.exit(execute(run, wait))
        except Interrupted as interruption:
            # Before the run held its folder: nothing of it was started or written.
            print(f"run: interrupted by {interruption.name}", file=sys.stderr)
            sys.exit(128 + interruption.number)
    try:
        cli.run(run_command, "run")
    except SystemExit as ending:
        # A refusal (a usage error, another run's folder, ...) adds its line to the job summary.
        summary.ended("scripts/run", ending.code)
        raise


if __name__ == "__main__":
    main(sys.argv[1:])
