"""scripts/run when a program never ends and when the run itself is stopped from outside: a
stand-in for quotacheck that hangs with a child of its own (one that ignores SIGTERM too), or
that takes a while, stopped at instants spread over a whole run on busy cores. The status, the
FAILED lines, the pages and JUnit files (read as a dashboard reads them), the lock released, no
temporary left, and nothing of the program left running."""
import fcntl
import itertools
import os
import re
import signal
import subprocess
import sys
import time

import junitparser
import pytest

from support.project_tree import copy_of_project
from program_runs import (NAMES, PROGRAMS, PROJECT_DIR, failed_lines, junit_problems,
                          junit_troubles, launched, page_verdict, run_programs,
                          skip_if_launcher_cannot, stand_ins)

sys.path.insert(0, str(PROJECT_DIR / "scripts"))
from cunit_runs.children import GRACE_SECONDS  # noqa: E402  (the run's own package)
from cunit_runs.outputs import MANIFEST, WHOLE  # noqa: E402
from cunit_runs.verdict import duration_text  # noqa: E402


def start_run(tmp_path, facts, launcher, after, *options):
    """scripts/run --programs into tmp_path with the stand-in as quotacheck, ending as after
    says (it hangs or lingers); the run's process and the file where the stand-in writes its
    own pid and its child's (beside the folder: what is in it is the run's)."""
    pids = tmp_path.parent / f"{tmp_path.name}.pids"
    environment = {**os.environ, "ENDING_RESULTS": "passed", "ENDING_AFTER": after,
                   "ENDING_PIDS": str(pids)}
    run = subprocess.Popen([str(PROJECT_DIR / "scripts/run"), *options, "--programs",
                            str(tmp_path), *run_programs(facts, quotacheck=facts.endings),
                            *launched(launcher)],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=environment)
    return run, pids


def hanging_pids(pids, run):
    """The stand-in's pid and its child's, once it has written them."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        numbers = pids.read_text().split() if pids.exists() else []
        if len(numbers) == 2:
            return [int(number) for number in numbers]
        assert run.poll() is None, run.communicate()
        time.sleep(0.05)
    pytest.fail("the stand-in never started hanging")


def running(pid):
    """Whether the process is alive (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def expect_stopped(tmp_path, run, pids, status, quotacheck_line, others_line, run_line):
    """What the stopped run left: its status, its lines (the stand-in's, and others_line for
    each program after it, or none), the pages and JUnit files saying the same, the lock free
    and no process of the stand-in alive."""
    stdout, stderr = run.communicate(timeout=120)
    said = stdout + stderr
    skip_if_launcher_cannot(stdout)
    assert run.returncode == status, said
    assert "Traceback" not in said
    assert [line.split(":")[0] for line in failed_lines(stdout, "quotacheck")] == \
        [quotacheck_line.split(":")[0]], said
    assert failed_lines(stdout, "quotacheck")[0].startswith(quotacheck_line), said
    others = [program for program in PROGRAMS if program.name != "quotacheck"]
    for name in (program.name for program in others):
        assert [line for line in failed_lines(stdout, name)
                if not line.startswith(others_line or "\0")] == [], said
        assert bool(failed_lines(stdout, name)) == bool(others_line), said
    assert ([line for line in stdout.splitlines() if line.startswith("FAILED: ")]
            == ([f"FAILED: {run_line}"] if run_line else [])), said
    assert [pid for pid in pids if running(pid)] == [], "the stand-in or its child lives on"
    for page, text in (("QuotaTest-Results.html", quotacheck_line),
                       *((f"{program.root}-Results.html", others_line or run_line)
                         for program in others)):
        verdict = page_verdict(tmp_path / page)
        assert verdict.startswith("Failed" if text else "Passed"), f"{page}: {verdict}"
    assert "Failed: quotacheck" in page_verdict(tmp_path / "index.html")
    expect_junit(tmp_path / "QuotaTest-JUnit.xml", "quotacheck", quotacheck_line, run_line)
    expect_lock_free(tmp_path)
    return stdout, stderr


def expect_lock_free(folder):
    """The run's lock, on the folder itself, is free: flock raises if the run still holds it."""
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        os.close(descriptor)


def expect_junit(path, name, line, run_line):
    """As a dashboard reads it: an error in NAME.run for the program and one for the run
    itself, each case named by the kind of problem and the whole line its message; the
    program's time on its testsuite."""
    assert junit_problems(path) == []
    suites = {suite.name: suite for suite in junitparser.JUnitXml.fromfile(str(path))}
    run_suite = suites[f"{name}.run"]
    errors = [(case.name, result.message) for case in run_suite for result in case.result]
    assert [message for _, message in errors] == [line] + ([run_line] if run_line else []), errors
    # Each case is named by the kind of problem, not its details.
    assert errors[0][0] == line.split(":")[0], errors
    assert run_suite.time > 0


@pytest.mark.parametrize("hang", ["hang", "hang-stubborn"],
                         ids=["a program that hangs", "one that also ignores SIGTERM"])
def test_timeout(tmp_path, facts, launcher, hang):
    """Past its time limit the program is stopped with its child, its verdict is a timeout,
    and the other programs still run and pass."""
    run, pids = start_run(tmp_path, facts, launcher, hang, "--timeout", "2")
    stdout, _ = expect_stopped(tmp_path, run, hanging_pids(pids, run), 1,
                               "timed out after 2 s: stopped, with everything it started",
                               None, None)
    for name in (name for name in NAMES if name != "quotacheck"):
        assert re.search(rf"^{name}: +tests run 1, passed 1, failed 0 \(", stdout, re.MULTILINE), \
            stdout


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda number: signal.Signals(number).name)
def test_stopped_by_a_signal(tmp_path, facts, launcher, number):
    """A run sent a signal while a program runs stops it with its child, tells that in its
    files, runs nothing more, and exits 128 + the signal's number with one line about it."""
    name = signal.Signals(number).name
    # CI's cancel meets the stubborn one: SIGTERM alone cannot stop it.
    run, pids = start_run(tmp_path, facts, launcher,
                          "hang-stubborn" if number == signal.SIGTERM else "hang")
    pids = hanging_pids(pids, run)
    run.send_signal(number)
    _, stderr = expect_stopped(tmp_path, run, pids, 128 + number,
                               f"interrupted by {name}: stopped, with everything it started",
                               f"not run: the run was interrupted by {name}",
                               f"the run was interrupted by {name}")
    assert stderr.splitlines()[-1] == f"run: interrupted by {name}", stderr


@pytest.mark.same_for_every_build
def test_killed_run_leaves_no_earlier_verdict(tmp_path, facts, launcher):
    """A run killed outright writes nothing, but the last green pages and JUnit files do not
    stay to speak for it."""
    passing = subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(tmp_path),
                              *run_programs(facts, quotacheck=facts.endings),
                              *launched(launcher)],
                             capture_output=True, text=True, check=False,
                             env={**os.environ, "ENDING_RESULTS": "passed"})
    skip_if_launcher_cannot(passing.stdout)
    assert passing.returncode == 0, passing.stdout + passing.stderr
    run, pids = start_run(tmp_path, facts, launcher, "hang")
    pids = hanging_pids(pids, run)
    run.kill()
    run.communicate()
    for pid in pids:
        os.kill(pid, signal.SIGKILL)
    left = [path.name for path in tmp_path.iterdir() if path.suffix in (".html", ".xml")
            and path.name != "QuotaTest-Results.xml"]
    assert left == [], left


@pytest.mark.same_for_every_build
@pytest.mark.parametrize("seconds, shown", [
    (0.004, "0.00 s"), (12.345, "12.35 s"), (59.994, "59.99 s"), (59.996, "1 min 0 s"),
    (61.4, "1 min 1 s"), (119.6, "2 min 0 s"), (600, "10 min 0 s")])
def test_durations_as_shown(seconds, shown):
    """How a program's wall time reads on the terminal, the pages and the index, at the
    minute's edge included."""
    assert duration_text(seconds) == shown


@pytest.fixture
def busy_cores():
    """Every core kept busy for the test's length, as on a machine that installs beside it."""
    loops = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"])
             for _ in range(os.cpu_count() or 2)]
    yield
    for loop in loops:
        loop.kill()
        loop.wait()


def written_pids(pids):
    return [int(pid) for pid in pids.read_text().split()] if pids.exists() else []


def expect_nothing_left(results, pids, said):
    """No process of the stand-in alive, the lock free, no working folder beside the folder."""
    assert [pid for pid in written_pids(pids) if running(pid)] == [], said
    assert list(results.parent.glob(f".{results.name}.*")) == [], said
    if results.exists():
        expect_lock_free(results)


def expect_told_interrupted(results, pids, number, stdout, stderr):
    """A run that heard the signal: its status and line, the stand-in never 'not run' once it
    had started, and no page or JUnit file saying that all passed."""
    name = signal.Signals(number).name
    said = stdout + stderr
    assert "Traceback" not in said
    assert stderr.splitlines()[-1:] == [f"run: interrupted by {name}"], said
    if written_pids(pids):
        told = failed_lines(stdout, "quotacheck")
        assert not any(line.startswith("not run") for line in told), said
    for page in results.glob("*.html") if results.exists() else []:
        assert page_verdict(page).startswith("Failed"), f"{page.name}: {said}"
    troubles = junit_troubles(results) if results.exists() else {}
    assert all(troubles.values()), (troubles, said)


@pytest.mark.same_for_every_build
def test_stopped_at_any_instant(tmp_path, facts, launcher, busy_cores):
    """A signal at any instant of a run, from its first line to its last, on busy cores: the
    run tells it (128 + N, interrupted, never 'not run' for a program that had started) or, when
    it came after the verdict was written, tells the whole run; either way nothing of it is left
    running, the lock is free and no temporary or page speaking for a passing run stays."""
    clock = time.monotonic()
    # A stand-in that takes 300 ms with a child of its own; the run makes each folder.
    run, _ = start_run(tmp_path / "whole", facts, launcher, "linger:300")
    stdout, stderr = run.communicate(timeout=120)
    skip_if_launcher_cannot(stdout)
    assert run.returncode == 0, stdout + stderr
    whole = time.monotonic() - clock
    instants = [whole * 1.1 * step / 40 for step in range(41)]
    numbers = itertools.cycle([signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
    for instant, number in zip(instants, numbers):
        results = tmp_path / f"at {instant:.3f}"
        run, pids = start_run(results, facts, launcher, "linger:300")
        time.sleep(instant)
        sent = time.time()
        run.send_signal(number)
        stdout, stderr = run.communicate(timeout=120)
        said = f"signal {number} at {instant:.3f} s: status {run.returncode}\n{stdout}{stderr}"
        expect_nothing_left(results, pids, said)
        if run.returncode == -number:
            # Before the run's first line could set anything up: nothing of it is there.
            assert stdout + stderr == "" and not (results / "index.html").exists(), said
        elif run.returncode == 0:
            # Only once the verdict was written may the signal come too late to change it.
            assert sent >= (results / "index.html").stat().st_mtime, said
            assert "interrupted" not in stdout + stderr, said
        else:
            assert run.returncode == 128 + number, said
            expect_told_interrupted(results, pids, number, stdout, stderr)


@pytest.mark.same_for_every_build
def test_second_signal(tmp_path, facts, launcher):
    """A second signal ends the run at once, while a program that ignores SIGTERM still has
    its grace time (the first signal's way would write the pages after it), and still stops it
    with its child."""
    run, pids = start_run(tmp_path, facts, launcher, "hang-stubborn")
    hanging_pids(pids, run)
    run.send_signal(signal.SIGINT)
    run.send_signal(signal.SIGTERM)
    stdout, stderr = run.communicate(timeout=120)
    said = stdout + stderr
    assert run.returncode == 128 + signal.SIGTERM, said
    assert stderr.splitlines()[-1] == "run: interrupted by SIGTERM", said
    assert not (tmp_path / "index.html").exists(), said
    expect_nothing_left(tmp_path, pids, said)


def name_of(number):
    return signal.Signals(number).name


# Listed by the folder's manifest, as a run's outputs are.
EARLIER_PASSING_RUN = {
    "index.html": '<p class="verdict passed">All programs passed</p>',
    "QuotaTest-JUnit.xml": '<testsuites name="quotacheck" tests="1" failures="0" errors="0"/>',
    "GCD-JUnit.xml": '<testsuites name="divisorcheck" tests="1" failures="0" errors="0"/>'}


def installing_run(tmp_path, apt_seconds):
    """scripts/run as a newcomer starts it, in a copy of the project whose results folder holds
    an earlier passing run's files, with stand-ins that make every package missing and apt-get
    take apt_seconds for each call, noting its call and pid; the run's process."""
    project = copy_of_project(tmp_path / "project")
    (project / "results").mkdir()
    for name, text in EARLIER_PASSING_RUN.items():
        (project / "results" / name).write_text(text)
    (project / "results" / MANIFEST).write_text("\n".join([WHOLE, *EARLIER_PASSING_RUN]) + "\n")
    stand_ins = tmp_path / "stand-ins"
    stand_ins.mkdir()
    (stand_ins / "dpkg-query").write_text("#!/bin/sh\nexit 1\n")
    (stand_ins / "apt-get").write_text(f'#!/bin/sh\necho "$$ $1" >>"{tmp_path}/calls"\n'
                                       f"exec sleep {apt_seconds}\n")
    for stand_in in stand_ins.iterdir():
        stand_in.chmod(0o755)
    environment = {**os.environ, "PATH": f"{stand_ins}:{os.environ['PATH']}"}
    return subprocess.Popen([str(project / "scripts/run")], cwd=tmp_path, env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def apt_calls(tmp_path, run):
    """[(pid, first argument)] of each apt-get call so far, once there is one."""
    calls = tmp_path / "calls"
    deadline = time.monotonic() + 60
    while not calls.exists() or not calls.read_text().strip():
        assert run.poll() is None and time.monotonic() < deadline, run.communicate()
        time.sleep(0.02)
    return [(int(pid), what) for pid, what in
            (line.split() for line in calls.read_text().splitlines())]


@pytest.mark.same_for_every_build
@pytest.mark.skipif(os.geteuid() != 0, reason="only root's run installs packages")
@pytest.mark.parametrize("signals", [[signal.SIGINT], [signal.SIGINT, signal.SIGTERM]],
                         ids=["one signal", "a second one"])
def test_stopped_while_installing(tmp_path, signals):
    """A run stopped while it installs lets the installs end (dpkg is never cut half-way), then
    stops before building; a second signal stops the installs at once. Either way it exits
    128 + the last signal's number with one line, and no install is left running."""
    run = installing_run(tmp_path, 0.5 if len(signals) == 1 else 60)
    apt_calls(tmp_path, run)
    run.send_signal(signals[0])
    told = run.stderr.readline()
    assert told == "run: stopping once the installs end (a second signal stops them at once)\n"
    # The second once the first was heard, as from a person or a CI runner: bash itself may
    # lose one of two signals that come together while it waits.
    for number in signals[1:]:
        run.send_signal(number)
    stdout, stderr = run.communicate(timeout=120)
    stderr = told + stderr
    said = stdout + stderr
    name = signal.Signals(signals[-1]).name
    assert run.returncode == 128 + signals[-1], said
    assert stderr.splitlines()[-1] == f"run: interrupted by {name}", said
    calls = apt_calls(tmp_path, run)
    assert [pid for pid, _ in calls if running(pid)] == [], said
    # One signal: the update, the install's simulation and the install all ran to their end;
    # two: the update was stopped.
    assert [what for _, what in calls] == (["update", "install", "install"] if len(signals) == 1
                                           else ["update"]), said
    assert "Building" not in said and not (tmp_path / "project/build").exists(), said
    # Nothing of the earlier run speaks for this one: after one signal every file says that it
    # was interrupted; after a second, none is written.
    results = tmp_path / "project/results"
    left = sorted(path.name for path in results.iterdir() if path.name != MANIFEST)
    if len(signals) == 1:
        assert left == sorted(["index.html", *(f"{program.root}-{rendering}"
                                               for program in PROGRAMS
                                               for rendering in ("JUnit.xml", "Results.html"))]), \
            said
        for name in left:
            assert f"interrupted by {name_of(signals[0])}" in (results / name).read_text(), name
    else:
        assert left == [], said


@pytest.mark.same_for_every_build
def test_a_stopped_program_gets_sigterm(tmp_path):
    """A program past its time limit gets SIGTERM as any program does, none of the stopping
    signals held: a stand-in that catches it notes it and ends."""
    # In Python, which keeps the signal mask it is given (a shell would clear it).
    program = tmp_path / "catches SIGTERM"
    program.write_text("#!/usr/bin/python3\nimport pathlib, signal, sys, time\n"
                       "signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(\n"
                       "    pathlib.Path('caught').write_text('SIGTERM\\n') and 0))\n"
                       "while True:\n    time.sleep(0.05)\n")
    program.chmod(0o755)
    results = tmp_path / "results"
    run = subprocess.run([str(PROJECT_DIR / "scripts/run"), "--timeout", "0.5", "--programs",
                          str(results), *stand_ins("/bin/true", quotacheck=program)],
                         capture_output=True,
                         text=True, check=False, timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    assert failed_lines(run.stdout, "quotacheck")[0].startswith("timed out after 0.5 s")
    caught = results / "caught"
    assert caught.is_file() and caught.read_text() == "SIGTERM\n", "it never got SIGTERM"


# The run with a stopping signal sent to itself as it starts writing its files.
SIGNAL_WHILE_WRITING = """
import os, signal, sys
sys.path.insert(0, sys.argv[1])
from cunit_runs import files, run
write_whole = files.write_whole
sent = []
def write_after_a_signal(path, text, *where):
    if not sent:
        sent.append(os.kill(os.getpid(), signal.SIGTERM))
    write_whole(path, text, *where)
files.write_whole = write_after_a_signal
run.main(sys.argv[3:])
"""


@pytest.mark.same_for_every_build
def test_a_signal_while_the_files_are_written_is_told(tmp_path):
    """A stopping signal that comes while the run writes its files is told as any other: status
    128 + N and every file saying that the run was interrupted."""
    results = tmp_path / "results"
    run = subprocess.run([sys.executable, "-c", SIGNAL_WHILE_WRITING,
                          str(PROJECT_DIR / "scripts"), str(PROJECT_DIR / "scripts/run"),
                          "--programs", str(results), *stand_ins("/bin/true")],
                         capture_output=True, text=True, check=False, timeout=120)
    said = run.stdout + run.stderr
    assert run.returncode == 128 + signal.SIGTERM, said
    assert run.stderr.splitlines()[-1] == "run: interrupted by SIGTERM", said
    for name in ("index.html", "QuotaTest-Results.html", "GCD-JUnit.xml"):
        assert "the run was interrupted by SIGTERM" in (results / name).read_text(), name


# scripts/run under a parent that takes in orphans (a subreaper) and never reaps them, as a
# process 1 that reaps slowly: a stopped program's grandchild stays a zombie.
UNDER_A_SLOW_REAPER = """
import ctypes, os, sys
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
run = os.fork()
if run == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status = os.waitpid(run, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""


@pytest.mark.same_for_every_build
def test_a_stopped_programs_zombie_is_not_waited_for(tmp_path):
    """A stopped program is done when nothing of its group runs: a grandchild left a zombie, for
    a parent that does not reap it, adds nothing to its time (which waiting for it would make at
    least the 5 s of the stop's grace)."""
    program = tmp_path / "leaves a child"
    program.write_text("#!/bin/sh\nsleep 60 &\nexec sleep 60\n")
    program.chmod(0o755)
    run = subprocess.run([sys.executable, "-c", UNDER_A_SLOW_REAPER,
                          str(PROJECT_DIR / "scripts/run"), "--timeout", "1", "--programs",
                          str(tmp_path / "results"), *stand_ins("/bin/true", quotacheck=program)],
                         capture_output=True, text=True, check=False, timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    line = next(line for line in run.stdout.splitlines() if line.startswith("quotacheck:"))
    seconds = float(re.search(r"\((\d+\.\d+) s\)", line).group(1))
    assert seconds < 1 + GRACE_SECONDS, line
