"""Starting, timing and stopping what a run starts, as git's run-command does it. Each child
starts in a session of its own while the stopping signals are held, and is on the list of
children before they are let through again, so a signal at any instant finds every child. The
signal handler only records the first signal; the run acts on it where it chooses (check). A
second signal stops every child at once and ends the process."""
import os
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

from .files import STOPPING_SIGNALS, signals_held

# How long a child stopped by SIGTERM gets before SIGKILL.
GRACE_SECONDS = 5
# How often a wait looks for a recorded signal.
POLL_SECONDS = 0.02

_children = {}  # pid -> Popen, from the instant it starts until it is reaped
_received = []  # the first stopping signal, once there is one
_last_actions = []
_command = ["run"]  # how the process names itself when a second signal ends it


class Interrupted(Exception):
    """The run was sent one of STOPPING_SIGNALS."""

    def __init__(self, number):
        super().__init__(signal.Signals(number).name)
        self.number = number
        self.name = signal.Signals(number).name


@dataclass
class Ending:
    """How a child ended: its status as a shell gives it (128 + N for signal N), or stopped
    because it ran past its time limit or because the run was sent a signal."""
    status: int = None
    timed_out: bool = False
    interrupted: int = None  # the signal's number


def catch_stopping_signals(command="run"):
    """From now on the first stopping signal is recorded; a second one ends the process, which
    says so as COMMAND. The signals are let through here: scripts/run starts Python with them
    held, so one that came meanwhile is recorded now."""
    _command[:] = [command]
    for number in STOPPING_SIGNALS:
        signal.signal(number, _on_signal)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING_SIGNALS)


def before_exit_on_second_signal(action):
    """What the process does, once its children are stopped, when a second signal ends it."""
    _last_actions[:] = [action]


def _on_signal(number, _frame):
    if not _received:
        _received.append(number)
        return
    # Asked twice: stop at once, but leave nothing running. (Files are written with the
    # signals held, so none is half-written now.)
    for pid in list(_children):
        _signal_group(pid, signal.SIGKILL)
    for pid in list(_children):
        # Not Popen.wait: the run may be inside it, holding its lock.
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
        _until_group_gone(pid)
    for action in _last_actions:
        action()
    name = signal.Signals(number).name
    os.write(sys.stderr.fileno(), f"{_command[0]}: interrupted by {name}\n".encode())
    os._exit(128 + number)


def received():
    """The first stopping signal's number, or None."""
    return _received[0] if _received else None


def check():
    """Raises Interrupted when a stopping signal has come: the run calls it where it can stop."""
    if _received:
        raise Interrupted(_received[0])


def hold_signals_for_good():
    """From here to the process's end no stopping signal is let through: what the run has
    decided on its last check is what it reports."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOPPING_SIGNALS)


def _in_the_child():
    """Between fork and exec: the child takes stopping signals as any program does."""
    for number in STOPPING_SIGNALS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOPPING_SIGNALS)


def start(command, **options):
    """Starts command in a session and process group of its own; raises OSError when it
    cannot be started. The child is on the list of children before any signal is let through."""
    with signals_held():
        process = subprocess.Popen(command, start_new_session=True, preexec_fn=_in_the_child,
                                   **options)
        _children[process.pid] = process
    return process


def finish(process, timeout=None, let_it_end=None, grace=GRACE_SECONDS):
    """Waits for the child to end, for at most timeout seconds (None: no limit), and stops it
    with everything in its group past that or once a stopping signal has come. With
    let_it_end, a line said once a first signal has come, the child is let end instead (a
    second signal stops it, as every child)."""
    deadline = None if timeout is None else time.monotonic() + timeout
    told = False
    while True:
        if _received and let_it_end is None:
            stop(process, grace)
            return Ending(interrupted=_received[0])
        if _received and not told:
            print(let_it_end, file=sys.stderr, flush=True)
            told = True
        left = POLL_SECONDS if deadline is None else min(POLL_SECONDS,
                                                         deadline - time.monotonic())
        if left <= 0:
            stop(process, grace)
            return Ending(timed_out=True)
        try:
            status = process.wait(timeout=left)
        except subprocess.TimeoutExpired:
            continue
        _children.pop(process.pid, None)
        return Ending(status=128 - status if status < 0 else status)


def run(command, timeout=None, grace=GRACE_SECONDS, **options):
    """Starts command and waits for it as finish does; its Ending."""
    return finish(start(command, **options), timeout, grace=grace)


def output_of(command, **options):
    """Runs command as run does, its output kept; its Ending, standard output and error."""
    with tempfile.TemporaryFile("w+") as stdout, tempfile.TemporaryFile("w+") as stderr:
        ending = run(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, **options)
        stdout.seek(0)
        stderr.seek(0)
        return ending, stdout.read(), stderr.read()


def stop(process, grace=GRACE_SECONDS):
    """Stops the child and everything it started in its group: SIGTERM, then after grace
    seconds SIGKILL to whatever is left; returns once the group is empty. The whole group gets
    the grace, not the child alone: a process of it may be stopping what it started in a
    session of its own (a check's own scripts/run), which SIGKILL would leave running."""
    group = process.pid
    _signal_group(group, signal.SIGTERM)
    deadline = time.monotonic() + grace
    try:
        process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass
    while _group_runs(group) and time.monotonic() < deadline:
        time.sleep(POLL_SECONDS)
    _signal_group(group, signal.SIGKILL)
    process.wait()
    _children.pop(process.pid, None)
    _until_group_gone(group)


def _until_group_gone(group):
    """Kills what the child left behind in its group until none of it runs: SIGKILL takes effect
    only once each process is scheduled, later on busy cores. A zombie that waits for process 1
    to reap it runs no more."""
    deadline = time.monotonic() + GRACE_SECONDS
    while (_signal_group(group, signal.SIGKILL) and _group_runs(group)
           and time.monotonic() < deadline):
        time.sleep(0.01)


def _group_runs(group):
    """Whether a process of the group is alive, zombies aside (read from /proc)."""
    for stat_file in Path("/proc").glob("[0-9]*/stat"):
        try:
            # The command's name, in parentheses, may hold spaces: the fields follow its end.
            fields = stat_file.read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            return True
    return False


def _signal_group(group, number):
    """Sends a signal to a process group; False when the group is gone."""
    try:
        os.killpg(group, number)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
