"""One run at a time per results folder: two scripts/run started together on one folder each
give their own verdict, and the files left tell the run that finished last; a killed run's lock
goes with it."""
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

