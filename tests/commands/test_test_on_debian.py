"""scripts/test-on-debian stopped by a signal: while the root's commands run, while mmdebstrap
makes the root, and while it installs on this machine. It runs in a copy of the project whose
committed scripts/run is a stand-in, on a pristine root of a few files (bash, env, sleep): the
stand-in and a child of its own ignore every signal but SIGKILL, and carry a token in their
command lines, by which the check finds them. Its install is a stand-in too, and the bwrap first
on its PATH notes each call before the real one runs it. Everything it started must be gone, its
temporary files and the root's copy removed, and its status 128 + the signal's number.
"""
import fcntl
import os
import pty
import shlex
import shutil
import signal
import subprocess
import termios
import time
import uuid
from pathlib import Path

import pytest

from support.project_tree import copy_of_project

RELEASE = "bookworm"

if os.geteuid() != 0:
    pytest.skip("scripts/test-on-debian needs root (mounts)", allow_module_level=True)



def stand_in(token_line, first_line=""):
    """A stand-in deaf to every signal but SIGKILL, with a child as deaf: the token that
    token_line sets names both. first_line runs before it turns deaf."""
    return f"""#!/usr/bin/env bash
{first_line}
trap '' INT TERM HUP
{token_line}
(exec -a "$token child" sleep 1000) &
exec -a "$token work" sleep 1000
"""


# The root's work: the token read from /token, and the signals it inherited as ignored noted in
# /ignored first (a mask in hexadecimal).
ROOT_WORK = stand_in("token=$(</token)", """while read -r key value; do
    [[ $key != SigIgn: ]] || echo "$value" >/ignored
done </proc/self/status""")


# The project's install on this machine: none, or, with HOLD_INSTALL set, one that lasts until
# that file exists, its command line carrying HOLD_TOKEN.
INSTALL = """#!/bin/bash
[ -n "${HOLD_INSTALL:-}" ] || exit 0
exec -a "$HOLD_TOKEN install" sh -c 'while [ ! -e "$0" ]; do sleep 0.01; done' "$HOLD_INSTALL"
"""

# bwrap, each call noted in $BWRAP_CALLS before the real one runs it.
BWRAP = f"""#!/bin/sh
echo "$*" >>"$BWRAP_CALLS"
exec {shlex.quote(shutil.which("bwrap") or "bwrap")} "$@"
"""


def git(project, *arguments):
    subprocess.run(["git", "-C", str(project), *arguments], check=True, capture_output=True)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    """A copy of the project, committed, whose scripts/run is the stand-in (read from /token
    in the root), and whose install is a stand-in too, so that nothing is fetched."""
    project = copy_of_project(tmp_path_factory.mktemp("test-on-debian") / "project")
    (project / "scripts/run").write_text(ROOT_WORK)
    (project / "scripts/install-deps").write_text(INSTALL)
    git(project, "init", "-q")
    git(project, "add", "-A")
    git(project, "-c", "user.name=check", "-c", "user.email=check@localhost", "commit", "-q",
        "-m", "stand-in")
    return project


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """A pristine root of a few files: the programs the stand-in needs, with the libraries they
    load, and the folders the command writes into."""
    pristine = tmp_path_factory.mktemp("pristine")
    programs = ["/usr/bin/bash", "/usr/bin/env", "/usr/bin/sleep"]
    for path in programs + loaded_libraries(programs):
        target = pristine / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(path, target)
    for folder in ("etc", "var/cache/apt/archives", "proc", "dev", "root"):
        (pristine / folder).mkdir(parents=True)
    return pristine


def cache_with(tmp_path, pristine, token):
    """A cache holding the pristine root's tarball, with the token in its /token."""
    (pristine / "token").write_text(token)
    cache = tmp_path / "cache"
    cache.mkdir()
    subprocess.run(["tar", "-C", str(pristine), "-cf", str(cache / f"{RELEASE}.tar"), "."],
                   check=True)
    return cache


def loaded_libraries(programs):
    listing = subprocess.run(["ldd", *programs], capture_output=True, text=True,
                             check=True).stdout
    # Lines such as "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)"; a program's own
    # heading line ends with a colon.
    return sorted({word for line in listing.splitlines() for word in line.split()
                   if word.startswith("/") and not word.endswith(":")})


@pytest.fixture
def token():
    return f"stand-in-{uuid.uuid4().hex}"


def stand_in_on_path(tmp_path, name, text):
    folder = tmp_path / "stand-ins"
    folder.mkdir(exist_ok=True)
    (folder / name).write_text(text)
    (folder / name).chmod(0o755)
    return folder


def start(project, tmp_path, environment, *arguments, terminal=False, number=None):
    """The command in the project's copy, its temporary files' folder tmp_path/tmp, the noting
    bwrap first on its PATH; on a terminal of its own (its
    controlling terminal, the command its foreground) when asked. SIGINT and SIGQUIT
    are at their defaults, as a terminal gives them, when it is to get SIGINT (NUMBER); else
    ignored, as a job started in the background of a script has them, which a bash script can
    never trap again (CI's roots start their commands so)."""
    (tmp_path / "tmp").mkdir()
    folder = stand_in_on_path(tmp_path, "bwrap", BWRAP)
    command = [str(project / "scripts/test-on-debian"), RELEASE, *arguments]
    environment = {**os.environ, "TMPDIR": str(tmp_path / "tmp"),
                   "BWRAP_CALLS": str(tmp_path / "bwrap calls"), **environment}
    environment["PATH"] = f"{folder}:{environment['PATH']}"
    stdout, stderr = open(tmp_path / "stdout", "w+"), open(tmp_path / "stderr", "w+")
    if not terminal:
        process = subprocess.Popen(command, cwd=tmp_path, env=environment,
                                   stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                   preexec_fn=lambda: interrupts(
                                       signal.SIG_DFL if number == signal.SIGINT
                                       else signal.SIG_IGN))
        return process, None
    primary, secondary = pty.openpty()
    process = subprocess.Popen(command, cwd=tmp_path, env=environment, stdin=secondary,
                               stdout=stdout, stderr=stderr, start_new_session=True,
                               preexec_fn=take_terminal)
    os.close(secondary)
    return process, primary


def take_terminal():
    """In the child, a session's leader: its standard input, the terminal, becomes its
    controlling terminal, and its process group the terminal's foreground."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    interrupts(signal.SIG_DFL)


def interrupts(handling):
    for number in (signal.SIGINT, signal.SIGQUIT):
        signal.signal(number, handling)


def processes_with(text):
    """The live processes whose command line holds the text."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            continue
        if text in cmdline and state != "Z":
            found.append(int(entry.name))
    return found


def wait_for(condition, process, tmp_path, what):
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        if condition():
            return
        assert process.poll() is None, f"ended before {what}: {said(tmp_path)}"
        time.sleep(0.02)
    process.kill()
    pytest.fail(f"never {what}: {said(tmp_path)}")


def said(tmp_path):
    return (f"stdout: {(tmp_path / 'stdout').read_text()[-1500:]}\n"
            f"stderr: {(tmp_path / 'stderr').read_text()[-1500:]}")


def ended(process, tmp_path):
    try:
        process.wait(timeout=120)
    except subprocess.TimeoutExpired:
        process.kill()
        pytest.fail(f"it did not stop: {said(tmp_path)}")


def expect_stopped(process, tmp_path, project, number, token):
    """Its status and last line; nothing it started alive; its temporary files and the root's
    copy gone."""
    ended(process, tmp_path)
    name = signal.Signals(number).name
    stderr = (tmp_path / "stderr").read_text()
    assert process.returncode == 128 + number, said(tmp_path)
    assert stderr.splitlines()[-1:] == [f"test-on-debian: interrupted by {name}"], said(tmp_path)
    assert not [line for line in stderr.splitlines() if " Killed " in line or " Terminated " in
                line or line.startswith("bwrap:")], \
        f"a note of a killed step, the shell's or bwrap's: {said(tmp_path)}"
    assert processes_with(token) == [], f"the stand-in lives on: {said(tmp_path)}"
    assert processes_with(str(project)) == [], f"a process of the run lives on: {said(tmp_path)}"
    assert list((tmp_path / "tmp").iterdir()) == [], "its temporary files were left"
    assert not (project / f"build/debian-{RELEASE}/root").exists(), "the root's copy was left"


SIGNALS = [(signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGHUP, False),
           (signal.SIGINT, True)]
SIGNAL_IDS = ["SIGINT", "SIGTERM", "SIGHUP", "Ctrl-C on its terminal"]


def send(process, terminal, number):
    if terminal is None:
        process.send_signal(number)
    else:
        os.write(terminal, b"\x03")  # the terminal sends SIGINT to its foreground


@pytest.mark.parametrize("number, on_terminal", SIGNALS, ids=SIGNAL_IDS)
def test_stopped_while_the_root_works(project, pristine, tmp_path, token, number, on_terminal):
    """Stopped while the root's first command runs: the namespaces with everything in them."""
    cache = cache_with(tmp_path, pristine, token)
    process, terminal = start(project, tmp_path, {"DEBIAN_ROOT_CACHE": str(cache)},
                              terminal=on_terminal, number=number)
    try:
        wait_for(lambda: len(processes_with(token)) == 2, process, tmp_path,
                 "started the stand-in and its child")
        ignored = int((project / f"build/debian-{RELEASE}/root/ignored").read_text(), 16)
        send(process, terminal, number)
        expect_stopped(process, tmp_path, project, number, token)
        # However it was started, the root's commands get SIGINT as a terminal gives it.
        assert ignored & (1 << (signal.SIGINT - 1)) == 0, "SIGINT ignored in the root"
    finally:
        if terminal is not None:
            os.close(terminal)


@pytest.mark.parametrize("number, on_terminal", SIGNALS, ids=SIGNAL_IDS)
def test_stopped_while_mmdebstrap_works(project, tmp_path, token, number, on_terminal):
    """Stopped while mmdebstrap makes the pristine root (--fresh): mmdebstrap with everything
    it started, and its half-made tarball and temporary files removed."""
    cache = tmp_path / "cache"
    folder = stand_in_on_path(tmp_path, "mmdebstrap", stand_in(
        f'token={token}; : >"$TMPDIR/half made" && : >"${{@: -2:1}}"'))
    environment = {"DEBIAN_ROOT_CACHE": str(cache), "DEBIAN_ARCHIVE": "http://archive.invalid",
                   "PATH": f"{folder}:{os.environ['PATH']}"}
    process, terminal = start(project, tmp_path, environment, "--fresh", terminal=on_terminal,
                              number=number)
    try:
        wait_for(lambda: len(processes_with(token)) == 2, process, tmp_path,
                 "started the stand-in mmdebstrap and its child")
        send(process, terminal, number)
        expect_stopped(process, tmp_path, project, number, token)
        assert sorted(path.name for path in cache.iterdir()) == [], "its half-made root was left"
    finally:
        if terminal is not None:
            os.close(terminal)


@pytest.mark.parametrize("number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda number: signal.Signals(number).name)
def test_an_install_here_is_let_end(project, tmp_path, token, number):
    """Stopped while it installs on this machine: the install is let end (dpkg is never cut
    half-way), then it stops, having started nothing more."""
    release = tmp_path / "let the install end"
    environment = {"DEBIAN_ROOT_CACHE": str(tmp_path / "cache"),
                   "DEBIAN_ARCHIVE": "http://archive.invalid",
                   "HOLD_INSTALL": str(release), "HOLD_TOKEN": token}
    process, _ = start(project, tmp_path, environment, number=number)
    wait_for(lambda: processes_with(token), process, tmp_path, "started the install")
    process.send_signal(number)
    wait_for(lambda: "stopping once the install" in (tmp_path / "stderr").read_text(),
             process, tmp_path, "said it lets the install end")
    assert processes_with(token), "the install was not let end"
    release.touch()
    ended(process, tmp_path)
    calls = tmp_path / "bwrap calls"
    assert not calls.exists(), f"it went on after the install: bwrap {calls.read_text()}"
    expect_stopped(process, tmp_path, project, number, token)
