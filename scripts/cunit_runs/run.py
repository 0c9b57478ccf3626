"""The run command: builds both programs (or takes the given ones), runs each in the results
folder, judges each run once, and renders every output from those verdicts: the terminal lines,
the exit status, each program's page and JUnit file, and the index page, written last. One run
at a time per results folder."""
import fcntl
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

from . import cli, files, junit, pages
from .verdict import duration_text, files_of, judge, terminal_text

PROJECT_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = PROJECT_DIR / "build/default"
LOCK_NAME = ".run.lock"
COVERAGE_LINK = "Coverage of divisorcheck's runner and test sources in this run"
# No healthy run comes near it: the slowest start measured, a Windows program's first start
# creating its Wine prefix, takes half a minute natively and five under Debian 12's own QEMU 7.2.
DEFAULT_TIMEOUT = 600
# How long a program stopped by SIGTERM gets before SIGKILL.
GRACE_SECONDS = 5
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class Interrupted(Exception):
    """The run was sent one of STOPPING_SIGNALS."""

    def __init__(self, number):
        super().__init__(signal.Signals(number).name)
        self.number = number
        self.name = signal.Signals(number).name


@dataclass
class Program:
    name: str
    path: Path
    root: str  # the results root: ROOT-Results.xml

    def results_in(self, folder):
        return folder / f"{self.root}-Results.xml"


@dataclass
class Run:
    """What one run is given and what it found beyond the programs' verdicts."""
    results_dir: Path
    programs: list
    launcher: list = field(default_factory=list)
    build: bool = False
    timeout: float = DEFAULT_TIMEOUT
    problems: list = field(default_factory=list)  # the run's own: files it could not write
    written: dict = field(default_factory=dict)   # program name -> [(label, path)] it wrote
    started: datetime = field(default_factory=lambda: datetime.now().astimezone())
    verdicts: dict = field(default_factory=dict)  # program name -> verdict, as each is known

    def problem(self, text):
        self.problems.append(text)


def usage_of(command):
    """The command's usage: its header comment, as its --help prints it."""
    lines = []
    for line in Path(command).read_text().splitlines()[1:]:
        if not line.startswith("#"):
            break
        lines.append(line[2:] if line.startswith("# ") else line[1:])
    return "\n".join(lines)


def parse_arguments(command, arguments):
    parser = cli.Parser(usage_of(command), prog=Path(command).name)
    wait, timeout = True, DEFAULT_TIMEOUT
    while arguments[:1] in (["--no-wait"], ["--timeout"]):
        if arguments[0] == "--no-wait":
            wait, arguments = False, arguments[1:]
            continue
        if len(arguments) < 2:
            parser.error("--timeout needs SECONDS")
        timeout, arguments = seconds_of(parser, arguments[1]), arguments[2:]
    if not arguments:
        results_dir = PROJECT_DIR / "results"
        quotacheck, divisorcheck = BUILD_DIR / "quota/quotacheck", BUILD_DIR / "gcd/divisorcheck"
        return wait, Run(results_dir, programs_of(quotacheck, divisorcheck), build=True,
                         timeout=timeout)
    if arguments[0] != "--programs":
        parser.error(f"unexpected argument '{arguments[0]}'")
    if len(arguments) < 4:
        parser.error("--programs needs RESULTS_DIR QUOTACHECK DIVISORCHECK")
    launcher = arguments[5:] if len(arguments) > 4 else []
    if len(arguments) > 4 and arguments[4] != "--":
        parser.error(f"unexpected argument '{arguments[4]}'")
    # Paths are the caller's, the launcher's too when it is given as one.
    if launcher and "/" in launcher[0]:
        launcher[0] = os.path.abspath(launcher[0])
    results_dir, quotacheck, divisorcheck = (Path(os.path.abspath(path))
                                             for path in arguments[1:4])
    return wait, Run(results_dir, programs_of(quotacheck, divisorcheck), launcher,
                     timeout=timeout)


def seconds_of(parser, text):
    try:
        seconds = float(text)
    except ValueError:
        seconds = 0
    if not 0 < seconds < float("inf"):
        parser.error(f"--timeout needs a number of seconds above 0, not '{text}'")
    return seconds


def programs_of(quotacheck, divisorcheck):
    return [Program("quotacheck", quotacheck, "QuotaTest"),
            Program("divisorcheck", divisorcheck, "GCD")]


def lock(results_dir, wait):
    """Holds the results folder's lock until this process ends; the descriptor is not
    inherited, so nothing this run starts can hold it longer."""
    descriptor = os.open(results_dir / LOCK_NAME, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"waiting for another run in {results_dir}", file=sys.stderr, flush=True)
        if not wait:
            sys.exit(1)
        fcntl.flock(descriptor, fcntl.LOCK_EX)
    return descriptor


def clear_earlier_run(run):
    """An earlier run's files, its index page and coverage report included, must not speak for
    this one, whatever happens to it. Returns, for each program whose results file cannot be
    removed, why it is not run."""
    in_the_way = {}
    for program in run.programs:
        try:
            files.remove(program.results_in(run.results_dir))
        except files.FileProblem as problem:
            in_the_way[program.name] = f"an earlier run's files are in the way ({problem})"
    # A rendering that cannot be removed (a directory in its place) cannot be written either,
    # and that is the line the run gives for it.
    # So does what a killed run left half-written under a temporary name.
    stale = [run.results_dir / "index.html", *run.results_dir.glob(".*.part")]
    for program in run.programs:
        stale += files_of(program.results_in(run.results_dir))
    for path in stale:
        remove_quietly(path)
    if run.build:
        coverage = subprocess.run(["rm", "-rf", "--", str(run.results_dir / "coverage")],
                                  capture_output=True, text=True, check=False)
        if coverage.returncode != 0:
            run.problem(f"{run.results_dir / 'coverage'} could not be removed "
                        f"({coverage.stderr.strip().splitlines()[-1]})")
    return in_the_way


def build_programs():
    """Builds both programs; False when the build failed (its output says why)."""
    steps = [["cmake", "--preset", "default"],
             ["cmake", "--build", "--preset", "default", "--target", "quotacheck", "divisorcheck"]]
    for step in steps:
        quiet = {"stdout": subprocess.DEVNULL} if step[1] == "--preset" else {}
        if subprocess.run(step, cwd=PROJECT_DIR, check=False, **quiet).returncode != 0:
            return False
    return True


def coverage_command(action, *arguments):
    return subprocess.run([str(PROJECT_DIR / "scripts/coverage-report"), action, str(BUILD_DIR),
                           *arguments], capture_output=True, text=True, check=False)


def pass_on(output, stream):
    """A program's output, passed on with a final line break (CUnit's own error has none)."""
    if output:
        stream.write(output if output.endswith("\n") else output + "\n")
        stream.flush()


def run_program(run, program):
    """Runs one program in the results folder, in a process group of its own, for at most
    run.timeout seconds; its verdict. Stopped from outside, it stops the program's whole group
    and raises Interrupted with the program's verdict recorded."""
    results = program.results_in(run.results_dir)
    command = [*run.launcher, str(program.path)]
    started, clock = datetime.now().astimezone(), time.monotonic()
    # Output goes to files, not pipes: what a launcher leaves running (Wine's services) could
    # hold a pipe open long after the program ended.
    with tempfile.TemporaryFile("w+") as stdout, tempfile.TemporaryFile("w+") as stderr:
        try:
            process = subprocess.Popen(command, cwd=run.results_dir, stdin=subprocess.DEVNULL,
                                       stdout=stdout, stderr=stderr, start_new_session=True)
        except OSError as error:
            if launcher_missing(run, error):
                return judge(program.name, results, not_run=f"the launcher {run.launcher[0]} "
                             f"could not be started ({error.strerror})")
            stderr.write(f"{program.path}: {error.strerror}\n")
            stderr.seek(0)
            pass_on(stderr.read(), sys.stderr)
            return judge(program.name, results,
                         127 if isinstance(error, FileNotFoundError) else 126)
        stopped = status = None
        try:
            status = process.wait(timeout=run.timeout)
        except subprocess.TimeoutExpired:
            stop_group(process)
            stopped = f"timed out after {run.timeout:g} s: stopped, with everything it started"
        except Interrupted as interruption:
            stop_group(process)
            run.verdicts[program.name] = timed(judge(
                program.name, results,
                stopped=f"interrupted by {interruption.name}: stopped, with everything it "
                        "started"), started, clock)
            raise
        finally:
            for output, stream in ((stdout, sys.stdout), (stderr, sys.stderr)):
                output.seek(0)
                pass_on(output.read(), stream)
    if stopped:
        return timed(judge(program.name, results, stopped=stopped), started, clock)
    # A signal, as a shell reports it.
    return timed(judge(program.name, results, 128 - status if status < 0 else status),
                 started, clock)


def timed(verdict, started, clock):
    verdict.started, verdict.seconds = started, time.monotonic() - clock
    return verdict


def launcher_missing(run, error):
    """Whether it is the launcher, not the program, that could not be started."""
    return bool(run.launcher) and error.filename in (run.launcher[0],
                                                     shutil.which(run.launcher[0]))


def stop_group(process):
    """Stops the process and everything it started in its group: SIGTERM, then after
    GRACE_SECONDS SIGKILL to whatever is left."""
    group = process.pid
    signal_group(group, signal.SIGTERM)
    try:
        process.wait(timeout=GRACE_SECONDS)
    except subprocess.TimeoutExpired:
        pass
    signal_group(group, signal.SIGKILL)
    process.wait()
    # Children the program left behind, until none is left.
    deadline = time.monotonic() + GRACE_SECONDS
    while signal_group(group, signal.SIGKILL) and time.monotonic() < deadline:
        time.sleep(0.05)


def signal_group(group, number):
    """Sends a signal to a process group; False when the group is gone."""
    try:
        os.killpg(group, number)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def write(run, name, label, path, text):
    """Writes one file of the run whole; what cannot be written is a problem of the run."""
    try:
        files.write_whole(path, text)
        run.written.setdefault(name, []).append((label, path))
        return True
    except files.FileProblem as problem:
        run.problem(str(problem))
        return False


def make_coverage_report(run, verdicts):
    """Coverage of this one run of divisorcheck, when it ran, made whole in the results folder."""
    divisorcheck = verdicts[-1]
    if divisorcheck.ending and divisorcheck.ending.startswith("not run"):
        return []
    report = coverage_command("report", str(run.results_dir / "coverage"))
    said = (report.stdout + report.stderr).strip().splitlines()
    if report.returncode != 0:
        run.problem(f"the coverage report of this divisorcheck run could not be made "
                    f"({said[-1] if said else f'status {report.returncode}'})")
        return []
    return [(COVERAGE_LINK, "coverage/index.html")]


def render(run, verdicts, links):
    """Every file of the run from the verdicts, the index page last. Should a file fail, every
    file written before it is written again telling so, or removed where there is no room for
    that: no page or JUnit file is left to speak for a run it does not tell."""
    known = len(run.problems)
    index = render_files(run, verdicts, links)
    if len(run.problems) > known:
        index = render_files(run, verdicts, links, again=True)
    return index


def render_files(run, verdicts, links, again=False):
    put = rewrite if again else write
    for verdict in verdicts:
        page, _ = files_of(verdict.path)
        put(run, verdict.name, "HTML", page, pages.results_page(verdict, run.problems, run.started))
    for verdict in verdicts:
        _, junit_file = files_of(verdict.path)
        put(run, verdict.name, "JUnit", junit_file, junit.junit(verdict, run.problems))
    index = run.results_dir / "index.html"
    written = put(run, "", "index", index,
                  pages.index_page(verdicts, run.results_dir, links, run.problems, run.started))
    return index if written else None


def rewrite(run, name, label, path, text):
    """Writes again a file written earlier in the run; one that cannot be goes, and is written
    again in the room it leaves, or not at all. True when it is there, telling the run."""
    if (label, path) not in run.written.get(name, []):
        return False
    try:
        files.write_whole(path, text)
        return True
    except files.FileProblem:
        remove_quietly(path)
    try:
        files.write_whole(path, text)
        return True
    except files.FileProblem:
        run.written[name].remove((label, path))
        return False


def remove_quietly(path):
    try:
        files.remove(path)
    except files.FileProblem:
        pass


def report(run, verdicts, index, coverage_made):
    """The terminal lines: the results page, the run's start, each program's counts, time,
    FAILED lines and files, and the run's own problems."""
    print()
    if index is not None:
        print(f"Results page: {index}")
    print(f"Run started {run.started.isoformat(timespec='seconds')}")
    for verdict in verdicts:
        counts = verdict.counts()
        label = f"{verdict.name + ':':<13}"
        took = f" ({duration_text(verdict.seconds)})" if verdict.seconds is not None else ""
        if counts is None:
            print(f"{label} no results to read{took}")
        else:
            errors = f", suite errors {counts[3]}" if counts[3] else ""
            print(f"{label} tests run {counts[0]}, passed {counts[1]}, failed {counts[2]}"
                  f"{errors}{took}")
        for problem in verdict.problems:
            print(f"{'':<13} FAILED {verdict.name}: {terminal_text(problem)}")
        left = ([("results", verdict.path)] if verdict.path.is_file() else []) \
            + run.written.get(verdict.name, [])
        for kind, path in left:
            print(f"{'':<13} {kind:<8} {path}")
    for problem in run.problems:
        print(f"FAILED: {terminal_text(problem)}")
    if coverage_made:
        print(f"coverage of this divisorcheck run: {run.results_dir / 'coverage/index.html'} "
              "(also coverage.xml, summary.txt)")


def build_and_run(run):
    """Builds the programs (when asked to) and runs each; their verdicts, kept in run.verdicts
    as each is known, and the coverage report's links."""
    in_the_way = clear_earlier_run(run)
    if run.build and not build_programs():
        return [judge(program.name, program.results_in(run.results_dir),
                      not_run="the build of quotacheck and divisorcheck failed (see above)")
                for program in run.programs], []
    if run.build:
        cleared = coverage_command("clear")
        if cleared.returncode != 0:
            run.problem(f"the coverage data of earlier runs could not be cleared "
                        f"({cleared.stderr.strip()})")
    for program in run.programs:
        if program.name in in_the_way:
            verdict = judge(program.name, program.results_in(run.results_dir),
                            not_run=in_the_way[program.name])
        else:
            verdict = run_program(run, program)
        run.verdicts[program.name] = verdict
    verdicts = [run.verdicts[program.name] for program in run.programs]
    return verdicts, make_coverage_report(run, verdicts) if run.build else []


def interrupted(run, interruption):
    """The verdicts of a run stopped from outside: each program that had not finished was
    interrupted or not run, and the run itself says by what."""
    run.problem(f"the run was interrupted by {interruption.name}")
    return [run.verdicts.get(program.name) or judge(
                program.name, program.results_in(run.results_dir),
                not_run=f"the run was interrupted by {interruption.name}")
            for program in run.programs]


def execute(run, wait):
    try:
        run.results_dir.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        cli.fail(f"FAILED: {run.results_dir} is a file in the way, not a folder")
    except OSError as error:
        cli.fail(f"FAILED: {run.results_dir} could not be made ({files.reason_of(error)})")
    lock(run.results_dir, wait)
    interruption = None
    try:
        verdicts, links = build_and_run(run)
    except Interrupted as stop:
        interruption, verdicts, links = stop, interrupted(run, stop), []
    try:
        index = render(run, verdicts, links)
    except Interrupted as stop:
        # The first signal came while the files were written: they are written again, saying
        # so. A second one now ends the run at once; every file is whole or not there.
        interruption = stop
        interrupted(run, stop)
        index = render(run, verdicts, links)
    report(run, verdicts, index, bool(links))
    if interruption is not None:
        print(f"run: interrupted by {interruption.name}", file=sys.stderr)
        return 128 + interruption.number
    failed = run.problems or not all(verdict.passed for verdict in verdicts)
    if failed:
        print("FAILED: see the lines marked FAILED above", file=sys.stderr)
    return 1 if failed else 0


def stop_on_signals():
    """The first SIGINT, SIGTERM or SIGHUP raises Interrupted, so that the run stops its
    program and writes what it can; a second one ends the process at once."""
    def on_signal(number, _frame):
        for each in STOPPING_SIGNALS:
            signal.signal(each, signal.SIG_DFL)
        raise Interrupted(number)
    for each in STOPPING_SIGNALS:
        signal.signal(each, on_signal)


def main(command, arguments):
    def run_command():
        stop_on_signals()
        try:
            wait, run = parse_arguments(command, arguments)
            sys.exit(execute(run, wait))
        except Interrupted as interruption:
            # Before the run held its folder, or after it had told its verdict.
            print(f"run: interrupted by {interruption.name}", file=sys.stderr)
            sys.exit(128 + interruption.number)
    cli.run(run_command, "run")
