"""One run at a time per results folder: two scripts/run started together on one folder each
give their own verdict, and the files left tell the run that finished last; a run waits alone
for the folder that is there; a killed run's lock goes with it."""
import fcntl
import os
import signal
import subprocess
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from program_runs import run_programs

PROJECT_DIR = Path(__file__).resolve().parents[2]
RUN = str(PROJECT_DIR / "scripts/run")
WAITING = "waiting for another run in"
HELD = "another run holds"
FAILED_TEST = "FAILED quotacheck: test Suite_1 / failing test"


def start_run(results_dir, facts, launcher, ending, delay, *options):
    """scripts/run --programs with the stand-in as quotacheck, each program started DELAY
    seconds late, so that two runs started together overlap. The run has a session of its own."""
    # Each program's group (the run gives each one of its own) noted beside the folder, to be
    # stopped at the end.
    delayed = ["sh", "-c", f'echo $$ >>"$0"; sleep {delay}; exec "$@"',
               str(groups_file(results_dir)), *launcher]
    return subprocess.Popen([RUN, *options, "--programs", str(results_dir),
                             *run_programs(facts, quotacheck=facts.endings), "--", *delayed],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "ENDING_RESULTS": ending}, start_new_session=True)


def groups_file(results_dir):
    return results_dir.parent / f"{results_dir.name}.programs"


def junit_failures(results_dir):
    root = ElementTree.parse(results_dir / "QuotaTest-JUnit.xml").getroot()
    return int(root.get("failures")) + int(root.get("errors"))


@pytest.mark.parametrize("round_", range(4))
def test_two_runs_each_keep_their_verdict(tmp_path, facts, launcher, round_):
    # Alternate which run starts first: the lock, not the order, must decide.
    endings = ["passed", "failed-test"] if round_ % 2 else ["failed-test", "passed"]
    runs = {ending: start_run(tmp_path, facts, launcher, ending, 0.5) for ending in endings}
    said = {ending: run.communicate(timeout=300) for ending, run in runs.items()}
    passing_out, passing_err = said["passed"]
    failing_out, failing_err = said["failed-test"]
    assert runs["passed"].returncode == 0, passing_out + passing_err
    assert FAILED_TEST not in passing_out
    assert runs["failed-test"].returncode == 1, failing_out + failing_err
    assert FAILED_TEST in failing_out

    waited = [ending for ending, (_, err) in said.items() if WAITING in err]
    assert len(waited) == 1, f"runs that waited: {waited}"
    last = waited[0]
    headline = "All programs passed" if last == "passed" else "Failed: quotacheck"
    assert headline in (tmp_path / "index.html").read_text()
    assert (junit_failures(tmp_path) > 0) == (last == "failed-test")


def open_files(pid):
    """(device, inode) of each file the process has open."""
    found = set()
    for descriptor in os.listdir(f"/proc/{pid}/fd"):
        try:
            status = os.stat(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        found.add((status.st_dev, status.st_ino))
    return found


def identity(path):
    status = os.stat(path)
    return status.st_dev, status.st_ino


def locked(folder, kind):
    descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(descriptor, kind)
    return descriptor


def wait_on_the_new_folder(run, results, replaced):
    """Returns once the waiting run has let the replaced folder go and opened the one now in its
    place, to wait for its lock; fails if it ends instead, having run in the replaced one."""
    deadline = time.monotonic() + 60
    while run.poll() is None:
        found = open_files(run.pid)
        if identity(results) in found and identity(replaced) not in found:
            return
        assert time.monotonic() < deadline, "the run waits on neither folder"
        time.sleep(0.01)
    pytest.fail("the run went on in the folder that was replaced, while the new one was held:\n"
                + run.stdout.read() + run.stderr.read())


# (case, the lock this check holds on the results folder, whether it then puts a folder of its
# own in the folder's place, held too, before letting the first go): each time the run must wait,
# and then run alone in the folder that is there.
HOLDERS = [
    ("a folder held shared", fcntl.LOCK_SH, False),
    ("a folder replaced while the run waited", fcntl.LOCK_EX, True),
]


@pytest.mark.parametrize("kind, replace", [row[1:] for row in HOLDERS],
                         ids=[row[0] for row in HOLDERS])
def test_a_run_waits_alone_for_the_folder_there(tmp_path, facts, launcher, kind, replace):
    results = tmp_path / "results"
    first = start_run(results, facts, launcher, "passed", 0)
    assert first.wait(timeout=120) == 0, first.stdout.read() + first.stderr.read()
    held = locked(results, kind)
    waiting = start_run(results, facts, launcher, "failed-test", 0)
    try:
        said = waiting.stderr.readline()
        assert said == f"{WAITING} {results}\n", said + waiting.stderr.read()
        if replace:
            replaced = tmp_path / "replaced"
            os.rename(results, replaced)
            results.mkdir()
            newer = locked(results, fcntl.LOCK_EX)
            os.close(held)
            held = newer
            wait_on_the_new_folder(waiting, results, replaced)
        os.close(held)
        out, err = waiting.communicate(timeout=120)
        assert waiting.returncode == 1 and FAILED_TEST in out, out + err
        assert "Failed: quotacheck" in (results / "index.html").read_text()
    finally:
        waiting.kill()
        for group in groups_file(results).read_text().split():
            try:
                os.killpg(int(group), signal.SIGKILL)
            except ProcessLookupError:
                pass


def lock_is_held(results_dir):
    """Whether a run holds the folder's lock, which is on the folder itself."""
    return results_dir.is_dir() and subprocess.run(
        ["flock", "--nonblock", str(results_dir), "true"], check=False).returncode != 0


def test_no_wait_stops_at_once_and_a_killed_run_leaves_no_lock(tmp_path, facts, launcher):
    slow = start_run(tmp_path, facts, launcher, "passed", 60)
    try:
        deadline = time.monotonic() + 30
        while not lock_is_held(tmp_path):
            assert slow.poll() is None and time.monotonic() < deadline, "the run took no lock"
            time.sleep(0.1)
        blocked = start_run(tmp_path, facts, launcher, "passed", 0, "--no-wait")
        out, err = blocked.communicate(timeout=30)
        assert blocked.returncode == 75, out + err
        assert err.strip() == f"{HELD} {tmp_path}: stopped (--no-wait)"
        assert not (tmp_path / "index.html").exists()

        # Only the run itself is killed: the program it started lives on, as a daemon would.
        slow.send_signal(signal.SIGKILL)
        slow.wait()
        after = start_run(tmp_path, facts, launcher, "passed", 0, "--no-wait")
        out, err = after.communicate(timeout=120)
        assert after.returncode == 0, out + err
        assert WAITING not in err and HELD not in err
    finally:
        slow.kill()
        for group in groups_file(tmp_path).read_text().split():
            try:
                os.killpg(int(group), signal.SIGKILL)
            except ProcessLookupError:
                pass

