"""The run command: builds both programs (or takes the given ones), runs each in the results
folder, judges each run once, and renders every output from those verdicts: the terminal lines,
the exit status, each program's page and JUnit file, and the index page, written last. One run
at a time per results folder.

Only what the run can tell is its own is removed or replaced: a page or JUnit file carrying the
commands' mark, a coverage report whose mark lists its files, and what its folder's lock file
records (the programs' results files it ran them for, and the hidden working folder where it
makes its temporaries, named in this process). Anything else where one of its files goes is the
user's: the run refuses, touching nothing."""
import fcntl
import os
import re
import secrets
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
# The working folder's name, as the run makes it: a run removes only the one its lock file names.
WORKING_FOLDER = re.compile(r"\.run\.[a-z0-9]{12}\.part")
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
    lock: int = None       # the lock file's descriptor, once the run holds it
    working: Path = None   # the hidden folder of the run's temporaries, once made
    recorded: set = field(default_factory=set)  # the results files it records as its own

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
    if len(arguments) > 4 and not launcher:
        parser.error("-- needs the LAUNCHER's words after it")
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


def read_record(run, descriptor=None):
    """What the lock file records: the working folder an earlier run made (None if none) and
    the programs' results files it ran them for. Only names the run itself gives are taken."""
    try:
        if descriptor is None:
            text = (run.results_dir / LOCK_NAME).read_text(encoding="utf-8")
        else:
            text = os.pread(descriptor, 4096, 0).decode()
    except (OSError, UnicodeDecodeError):
        return None, set()
    own_results = {program.results_in(run.results_dir).name for program in run.programs}
    working, results = None, set()
    for line in text.splitlines():
        kind, _, name = line.partition(" ")
        if kind == "working" and WORKING_FOLDER.fullmatch(name):
            working = name
        elif kind == "results" and name in own_results:
            results.add(name)
    return working, results


def write_record(run):
    """Records in the lock file what the run makes beside its marked files. Where it cannot
    (a full disk), a later run finds those files unrecorded and leaves them to the user."""
    lines = ([f"working {run.working.name}"] if run.working else []) \
        + [f"results {name}" for name in sorted(run.recorded)]
    text = "".join(line + "\n" for line in lines).encode()
    try:
        os.pwrite(run.lock, text, 0)
        os.ftruncate(run.lock, len(text))
    except OSError:
        pass


def make_working_folder(run):
    """The hidden folder where the run makes its temporaries, recorded before it is made, so
    that a later run can remove it should this one be killed. A folder where it cannot be made
    cannot be cleared either: the run stops there, touching nothing."""
    earlier, run.recorded = read_record(run, run.lock)
    if earlier is not None:
        remove_folder(run.results_dir / earlier)
    while True:
        run.working = run.results_dir / f".run.{secrets.token_hex(6)}.part"
        write_record(run)
        try:
            run.working.mkdir()
            return
        except FileExistsError:
            continue
        except OSError as error:
            run.working = None
            write_record(run)
            cli.fail_os(f"FAILED: {run.results_dir} cannot be written ({files.reason_of(error)}): "
                        "the files in it are left as they were, and this run wrote nothing")


def remove_folder(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)


def remove_working_folder(run):
    if run.working is not None:
        remove_folder(run.working)


def clear_earlier_run(run):
    """An earlier run's files, its index page and coverage report included, must not speak for
    this one, whatever happens to it. Returns, for each program whose results file cannot be
    removed, why it is not run."""
    in_the_way = {}
    for program in run.programs:
        try:
            files.remove(program.results_in(run.results_dir))
            run.recorded.discard(program.results_in(run.results_dir).name)
        except files.FileProblem as problem:
            in_the_way[program.name] = f"an earlier run's files are in the way ({problem})"
    write_record(run)
    # A rendering that cannot be removed (a directory in its place) cannot be written either,
    # and that is the line the run gives for it.
    for path, mark in outputs(run):
        if mark is not None and files.is_ours(path, mark):
            remove_quietly(path)
    coverage = run.results_dir / "coverage"
    if run.build and os.path.lexists(coverage):
        try:
            files.remove_report(coverage)
        except OSError as error:
            run.problem(f"{coverage} could not be removed ({files.reason_of(error)})")
    return in_the_way


def outputs(run):
    """Each file the run writes or removes in its folder, with the mark of one the commands
    wrote (None for the programs' results files, which carry none)."""
    paths = []
    for program in run.programs:
        results = program.results_in(run.results_dir)
        page, junit_file = files_of(results)
        paths += [(results, None), (page, files.PAGE_MARK), (junit_file, files.JUNIT_MARK)]
    return paths + [(run.results_dir / "index.html", files.PAGE_MARK)]


def refuse_what_is_not_ours(run, recorded):
    """The run goes on only when every file where one of its own goes is one it can tell is
    its own (recorded, or carrying the mark), and touches nothing otherwise. A folder there is
    never removed, and is a file the run cannot write."""
    in_the_way = [path for path, mark in outputs(run)
                  if (os.path.islink(path) or os.path.isfile(path))
                  and not (path.name in recorded if mark is None else files.is_ours(path, mark))]
    if run.build:
        in_the_way += [path for path in [files.in_the_way_of_report(run.results_dir / "coverage")]
                       if path is not None]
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
    """Builds both programs; False when the build failed (its output says why) or was stopped.
    A build folder configured in another folder (a copied checkout) is configured afresh."""
    configure = ["cmake", "--preset", "default"]
    cache = BUILD_DIR / "CMakeCache.txt"
    if cache.is_file() and f"CMAKE_CACHEFILE_DIR:INTERNAL={BUILD_DIR}" not in \
            cache.read_text(errors="replace").splitlines():
        print(f"run: {BUILD_DIR} was configured in another folder (a copied checkout?):"
              " configuring it afresh", flush=True)
        configure.append("--fresh")
    steps = [configure,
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
    # Recorded before the program can write it: a later run removes it only then.
    run.recorded.add(results.name)
    write_record(run)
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
        files.write_whole(path, text, run.working)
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
    # Made in the run's working folder, whatever stops it there, and then put in its place.
    made = run.working / "coverage"
    ending, said = coverage_command("report", str(made))
    children.check()
    said = said.splitlines()
    if ending.status != 0:
        run.problem(f"the coverage report of this divisorcheck run could not be made "
                    f"({said[-1] if said else f'status {ending.status}'})")
        return []
    try:
        made.rename(run.results_dir / "coverage")
    except OSError as error:
        run.problem(f"the coverage report of this divisorcheck run could not be put in "
                    f"{run.results_dir / 'coverage'} ({files.reason_of(error)})")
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
        files.write_whole(path, text, run.working)
        return True
    except files.FileProblem:
        remove_quietly(path)
    try:
        files.write_whole(path, text, run.working)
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
    return [run.verdicts.get(program.name) or judge(
                program.name, program.results_in(run.results_dir),
                not_run=f"the run was interrupted by {interruption.name}")
            for program in run.programs]


def make_results_dir(run):
    """The results folder, made when it is missing; its parent must be there, so that a typo
    in its path makes no tree of folders."""
    try:
        run.results_dir.mkdir()
    except FileExistsError:
        if not run.results_dir.is_dir():
            cli.fail_os(f"FAILED: {run.results_dir} is a file in the way, not a folder")
    except FileNotFoundError:
        cli.fail_os(f"FAILED: {run.results_dir} could not be made (its folder "
                    f"{run.results_dir.parent} does not exist)")
    except OSError as error:
        cli.fail_os(f"FAILED: {run.results_dir} could not be made ({files.reason_of(error)})")


def execute(run, wait):
    make_results_dir(run)
    # In a folder of the user's the run makes not even its lock file; holding the lock, it
    # looks again, as another run may have written meanwhile.
    refuse_what_is_not_ours(run, read_record(run)[1])
    run.lock = lock(run.results_dir, wait)
    refuse_what_is_not_ours(run, read_record(run, run.lock)[1])
    make_working_folder(run)
    # From here the folder is this run's: a second signal removes what was half-made in it.
    children.before_exit_on_second_signal(lambda: remove_working_folder(run))
    try:
        return execute_holding_the_folder(run)
    finally:
        remove_working_folder(run)
        run.working = None
        write_record(run)


def execute_holding_the_folder(run):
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
