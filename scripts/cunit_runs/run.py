"""The run command: builds both programs (or takes the given ones), runs each in the results
folder, judges each run once, and renders every output from those verdicts: the terminal lines,
the exit status, each program's page and JUnit file, and the index page, written last. One run
at a time per results folder."""
import fcntl
import os
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from . import cli, files, junit, pages
from .verdict import files_of, judge, terminal_text

PROJECT_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = PROJECT_DIR / "build/default"
LOCK_NAME = ".run.lock"
COVERAGE_LINK = "Coverage of divisorcheck's runner and test sources in this run"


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
    problems: list = field(default_factory=list)  # the run's own: files it could not write
    written: dict = field(default_factory=dict)   # program name -> [(label, path)] it wrote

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
    wait = True
    if arguments[:1] == ["--no-wait"]:
        wait, arguments = False, arguments[1:]
    if not arguments:
        results_dir = PROJECT_DIR / "results"
        quotacheck, divisorcheck = BUILD_DIR / "quota/quotacheck", BUILD_DIR / "gcd/divisorcheck"
        return wait, Run(results_dir, programs_of(quotacheck, divisorcheck), build=True)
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
    return wait, Run(results_dir, programs_of(quotacheck, divisorcheck), launcher)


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
    """Runs one program in the results folder; its verdict."""
    results = program.results_in(run.results_dir)
    # Output goes to files, not pipes: what a launcher leaves running (Wine's services) could
    # hold a pipe open long after the program ended.
    with tempfile.TemporaryFile("w+") as stdout, tempfile.TemporaryFile("w+") as stderr:
        try:
            status = subprocess.run([*run.launcher, str(program.path)], cwd=run.results_dir,
                                    stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                    check=False).returncode
        except OSError as error:
            stderr.write(f"{program.path}: {error.strerror}\n")
            status = 127 if isinstance(error, FileNotFoundError) else 126
        for output, stream in ((stdout, sys.stdout), (stderr, sys.stderr)):
            output.seek(0)
            pass_on(output.read(), stream)
    # A signal, as a shell reports it.
    return judge(program.name, results, 128 - status if status < 0 else status)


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
    """Every file of the run from the verdicts, the index page last. A JUnit file that tells of
    a passing run is never left beside a run that failed."""
    for verdict in verdicts:
        page, _ = files_of(verdict.path)
        write(run, verdict.name, "HTML", page, pages.results_page(verdict, run.problems))
    green = []  # the JUnit files written with no failure or error in them
    for verdict in verdicts:
        _, junit_file = files_of(verdict.path)
        if write(run, verdict.name, "JUnit", junit_file, junit.junit(verdict, run.problems)) \
                and verdict.passed and not run.problems:
            green.append(verdict)
    index = run.results_dir / "index.html"
    index_written = write(run, "", "index", index,
                          pages.index_page(verdicts, run.results_dir, links, run.problems))
    if run.problems:
        for verdict in green:
            tell_the_failed_run(run, verdict)
    return index if index_written else None


def tell_the_failed_run(run, verdict):
    """A JUnit file written green before a later file of the run failed must not speak for the
    run: it is written again with the run's problems, or, where there is no room for that, it
    goes, and is written again in the room it leaves."""
    _, junit_file = files_of(verdict.path)
    text = junit.junit(verdict, run.problems)
    try:
        files.write_whole(junit_file, text)
        return
    except files.FileProblem:
        remove_quietly(junit_file)
    try:
        files.write_whole(junit_file, text)
    except files.FileProblem:
        run.written[verdict.name].remove(("JUnit", junit_file))


def remove_quietly(path):
    try:
        files.remove(path)
    except files.FileProblem:
        pass


def report(run, verdicts, index, coverage_made):
    """The terminal lines: the results page, each program's counts, FAILED lines and files, and
    the run's own problems."""
    print()
    if index is not None:
        print(f"Results page: {index}")
    for verdict in verdicts:
        counts = verdict.counts()
        label = f"{verdict.name + ':':<13}"
        if counts is None:
            print(f"{label} no results to read")
        else:
            errors = f", suite errors {counts[3]}" if counts[3] else ""
            print(f"{label} tests run {counts[0]}, passed {counts[1]}, failed {counts[2]}{errors}")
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


def execute(run, wait):
    try:
        run.results_dir.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        cli.fail(f"FAILED: {run.results_dir} is a file in the way, not a folder")
    except OSError as error:
        cli.fail(f"FAILED: {run.results_dir} could not be made ({files.reason_of(error)})")
    lock(run.results_dir, wait)
    in_the_way = clear_earlier_run(run)
    built = True
    if run.build:
        built = build_programs()
        if built:
            cleared = coverage_command("clear")
            if cleared.returncode != 0:
                run.problem(f"the coverage data of earlier runs could not be cleared "
                            f"({cleared.stderr.strip()})")
    if built:
        verdicts = [judge(program.name, program.results_in(run.results_dir),
                          not_run=in_the_way[program.name]) if program.name in in_the_way
                    else run_program(run, program) for program in run.programs]
    else:
        verdicts = [judge(program.name, program.results_in(run.results_dir),
                          not_run="the build of quotacheck and divisorcheck failed (see above)")
                    for program in run.programs]
    links = make_coverage_report(run, verdicts) if run.build and built else []
    index = render(run, verdicts, links)
    report(run, verdicts, index, bool(links))
    failed = run.problems or not all(verdict.passed for verdict in verdicts)
    if failed:
        print("FAILED: see the lines marked FAILED above", file=sys.stderr)
    return 1 if failed else 0


def main(command, arguments):
    def run_command():
        wait, run = parse_arguments(command, arguments)
        sys.exit(execute(run, wait))
    cli.run(run_command, "run")
