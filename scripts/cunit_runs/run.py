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

from . import children, cli, files, junit, pages, terminal
from .children import Interrupted
from .verdict import files_of, judge

PROJECT_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = PROJECT_DIR / "build/default"
LOCK_NAME = ".run.lock"
COVERAGE_LINK = "Coverage of divisorcheck's runner and test sources in this run"
# No healthy run comes near it: the slowest start measured, a Windows program's first start
# creating its Wine prefix, takes half a minute natively and five under Debian 12's own QEMU 7.2.
DEFAULT_TIMEOUT = 600
# --no-wait's status while another run holds the folder (sysexits' EX_TEMPFAIL): this run wrote
# nothing, and the folder's files tell the other run.
BUSY = 75
PACKAGES_MISSING = "the Debian packages the run needs are missing (see above)"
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
    inherited, so nothing this run starts can hold it longer. Raises Interrupted when a stopping
    signal comes while it waits."""
    descriptor = os.open(results_dir / LOCK_NAME, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    said = False
    while True:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return descriptor
        except BlockingIOError:
            pass
        if not said:
            print(f"waiting for another run in {results_dir}", file=sys.stderr, flush=True)
            said = True
        if not wait:
            sys.exit(BUSY)
        # Asked in turns rather than blocked in flock, so that a stopping signal is heard.
        time.sleep(children.POLL_SECONDS)
        children.check()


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
    stale = [run.results_dir / "index.html"]
    for program in run.programs:
        stale += files_of(program.results_in(run.results_dir))
    for path in stale:
        remove_quietly(path)
    remove_temporaries(run)
    if run.build:
        ending, _, said = children.output_of(["rm", "-rf", "--",
                                              str(run.results_dir / "coverage")])
        if ending.status != 0 and said.strip():
            run.problem(f"{run.results_dir / 'coverage'} could not be removed "
                        f"({said.strip().splitlines()[-1]})")
    return in_the_way


def remove_temporaries(run):
    """What a killed run, or a report stopped half-way, left under a temporary name: its files'
    (.NAME.*.part) and the coverage report's (.coverage.*.part, .coverage.*.old), and no other."""
    names = [path.name for path, mark in outputs(run) if mark is not None]
    patterns = [f".{name}.*.part" for name in names] + [".coverage.*.part", ".coverage.*.old"]
    for path in (path for pattern in patterns for path in run.results_dir.glob(pattern)):
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path, ignore_errors=True)
        else:
            remove_quietly(path)


def outputs(run):
    """Each file the run writes or removes in its folder, with the mark of one the commands
    wrote (None for the programs' results files, which carry none)."""
    paths = []
    for program in run.programs:
        results = program.results_in(run.results_dir)
        page, junit_file = files_of(results)
        paths += [(results, None), (page, files.PAGE_MARK), (junit_file, files.JUNIT_MARK)]
    return paths + [(run.results_dir / "index.html", files.PAGE_MARK)]


def refuse_what_is_not_ours(run):
    """A folder that is not yet a run's (no lock file in it) may hold the user's own files: the
    run goes on only when none stands where its files go, and touches nothing otherwise."""
    if (run.results_dir / LOCK_NAME).exists():
        return
    in_the_way = [path for path, mark in outputs(run)
                  if (os.path.lexists(path) if mark is None else not files.is_ours(path, mark))]
    if run.build and not files.is_our_folder(run.results_dir / "coverage"):
        in_the_way.append(run.results_dir / "coverage")
    if in_the_way:
        cli.fail_os(f"run: {files.InTheWay(in_the_way[0])}")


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
    """Builds both programs; False when the build failed (its output says why) or was stopped."""
    steps = [["cmake", "--preset", "default"],
             ["cmake", "--build", "--preset", "default", "--target", "quotacheck", "divisorcheck"]]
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


def run_program(run, program):
    """Runs one program in the results folder, in a process group of its own, for at most
    run.timeout seconds; its verdict. A stopping signal stops the program's whole group, and the
    verdict says so."""
    results = program.results_in(run.results_dir)
    command = [*run.launcher, str(program.path)]
    started, clock = datetime.now().astimezone(), time.monotonic()
    # Output goes to files, not pipes: what a launcher leaves running (Wine's services) could
    # hold a pipe open long after the program ended.
    with tempfile.TemporaryFile("w+") as stdout, tempfile.TemporaryFile("w+") as stderr:
        try:
            process = children.start(command, cwd=run.results_dir, stdin=subprocess.DEVNULL,
                                     stdout=stdout, stderr=stderr)
        except OSError as error:
            if launcher_missing(run, error):
                return judge(program.name, results, not_run=f"the launcher {run.launcher[0]} "
                             f"could not be started ({error.strerror})")
            stderr.write(f"{program.path}: {error.strerror}\n")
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
        if (label, path) not in run.written.setdefault(name, []):
            run.written[name].append((label, path))
        return True
    except files.FileProblem as problem:
        run.problem(str(problem))
        return False


def make_coverage_report(run, verdicts):
    """Coverage of this one run of divisorcheck, when it ran, made whole in the results folder."""
    divisorcheck = verdicts[-1]
    if divisorcheck.ending and divisorcheck.ending.startswith("not run"):
        return []
    ending, said = coverage_command("report", str(run.results_dir / "coverage"))
    children.check()
    said = said.splitlines()
    if ending.status != 0:
        run.problem(f"the coverage report of this divisorcheck run could not be made "
                    f"({said[-1] if said else f'status {ending.status}'})")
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


def build_and_run(run):
    """Builds the programs (when asked to) and runs each; their verdicts, kept in run.verdicts
    as each is known, and the coverage report's links. Raises Interrupted, at the first point
    where it can stop, once a stopping signal has come."""
    in_the_way = clear_earlier_run(run)
    children.check()
    if run.build and not install_packages():
        children.check()
        return [judge(program.name, program.results_in(run.results_dir),
                      not_run=PACKAGES_MISSING) for program in run.programs], []
    children.check()
    if run.build and not build_programs():
        children.check()
        return [judge(program.name, program.results_in(run.results_dir),
                      not_run="the build of quotacheck and divisorcheck failed (see above)")
                for program in run.programs], []
    if run.build:
        cleared, said = coverage_command("clear")
        if cleared.status != 0:
            run.problem(f"the coverage data of earlier runs could not be cleared ({said})")
    for program in run.programs:
        children.check()
        if program.name in in_the_way:
            verdict = judge(program.name, program.results_in(run.results_dir),
                            not_run=in_the_way[program.name])
        else:
            verdict = run_program(run, program)
        run.verdicts[program.name] = verdict
    children.check()
    verdicts = [run.verdicts[program.name] for program in run.programs]
    return verdicts, make_coverage_report(run, verdicts) if run.build else []


def interrupted(run, interruption):
    """The verdicts of a run stopped from outside: each program that had not finished was
    interrupted or not run, and the run itself says by what."""
    run.problem(f"the run was interrupted by {interruption.name}")
    remove_temporaries(run)
    return [run.verdicts.get(program.name) or judge(
                program.name, program.results_in(run.results_dir),
                not_run=f"the run was interrupted by {interruption.name}")
            for program in run.programs]


def execute(run, wait):
    try:
        run.results_dir.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        cli.fail_os(f"FAILED: {run.results_dir} is a file in the way, not a folder")
    except OSError as error:
        cli.fail_os(f"FAILED: {run.results_dir} could not be made ({files.reason_of(error)})")
    refuse_what_is_not_ours(run)
    lock(run.results_dir, wait)
    # From here the folder is this run's: a second signal sweeps what was half-made in it.
    children.before_exit_on_second_signal(lambda: remove_temporaries(run))
    interruption = None
    try:
        verdicts, links = build_and_run(run)
    except Interrupted as stop:
        interruption, verdicts, links = stop, interrupted(run, stop), []
    index = render(run, verdicts, links)
    # The last point where a signal is heard: one that comes later finds the run's verdict
    # told whole, and the process ending.
    children.hold_signals_for_good()
    if interruption is None and children.received() is not None:
        # It came while the files were written: they are written again, saying so.
        interruption = Interrupted(children.received())
        verdicts = interrupted(run, interruption)
        index = render(run, verdicts, links)
    terminal.report(run, verdicts, index, bool(links))
    if interruption is not None:
        print(f"run: interrupted by {interruption.name}", file=sys.stderr)
        return 128 + interruption.number
    failed = run.problems or not all(verdict.passed for verdict in verdicts)
    if failed:
        print("FAILED: see the lines marked FAILED above", file=sys.stderr)
    if missing_junit(run):
        # A dashboard that reads only the JUnit files finds none for a program: the status
        # tells it apart from a failure they record.
        return cli.OS_ERROR
    return 1 if failed else 0


def missing_junit(run):
    """Whether a program's JUnit file could not be written (a full disk, a folder in its
    place)."""
    return any(("JUnit", files_of(program.results_in(run.results_dir))[1])
               not in run.written.get(program.name, []) for program in run.programs)


def main(command, arguments):
    def run_command():
        children.catch_stopping_signals()
        try:
            wait, run = parse_arguments(command, arguments)
            sys.exit(execute(run, wait))
        except Interrupted as interruption:
            # Before the run held its folder: nothing of it was started or written.
            print(f"run: interrupted by {interruption.name}", file=sys.stderr)
            sys.exit(128 + interruption.number)
    cli.run(run_command, "run")
