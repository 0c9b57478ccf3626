#!/usr/bin/env python3
"""Runs the Windows programs of a build under Wine, in a prefix of the build's own.

    wine.py start PREFIX PROBE [QEMU_I386]
                                  finds how programs of PROBE's kind (32- or 64-bit) start here,
                                  creates the prefix and keeps one Wine server running for the
                                  suite; records the way, or why there is none (PROBE exits with
                                  42 when it runs); QEMU_I386 is the emulator of wine32 where the
                                  kernel cannot start it
    wine.py stop PREFIX           stops that server and waits for Wine's processes to end
    wine.py watch PREFIX PID      (started by start) stops the server once the process PID, the
                                  CTest run, has ended without stop
    wine.py run PREFIX PROGRAM [ARGUMENT...]
                                  runs PROGRAM; where Wine cannot start it, says why and exits 77,
                                  which CTest reports as skipped
    wine.py after-runs PREFIX COMMAND [ARGUMENT...]
                                  runs a host COMMAND that reads what the programs' runs left (their
                                  coverage data), or skips like run where there were none
    wine.py untouched PREFIX      checks, after stop, that the suite left the machine as it found
                                  it: no binfmt_misc registration or mount of its own, no Wine
                                  server or emulator process of the prefix

64-bit programs start through wine64, natively. 32-bit ones need wine32, itself 32-bit x86 code:
natively where the kernel starts such code; otherwise, where the kernel lets a user namespace
mount a binfmt_misc of its own (Linux 6.7 and later), each start happens in a user and mount
namespace of its own in which QEMU_I386 is registered for 32-bit x86 programs. The registration
and the mount vanish with the namespace, however the run ends; the machine's own binfmt_misc is
never touched. The way is decided by trying: the wine32 loader is started, natively, then in such
a namespace.

A server that outlives each run matters: a program run under a file-size limit would otherwise
start the server itself and pass the limit on to the registry files it writes. Should stop never
run (a killed CTest), a watcher stops the server once the CTest run has ended. And Wine without
wine32 exits 0 on a 32-bit program without running it, so only a probe tells.
"""
import json
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIPPED = 77
PROBE_RAN = 42
WINE32_LOADER = Path("/usr/lib/wine/wine")
WINE64_LOADER = Path("/usr/lib/wine/wine64")
WINESERVER = shutil.which("/usr/lib/wine/wineserver64") or shutil.which("wineserver") or "wineserver"
# qemu-i386 for 32-bit x86 programs (ELF class 32, x86, executable or shared object); F keeps the
# emulator's file open, so the registration holds whatever root a program sees.
REGISTRATION = (r":{name}:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                r"\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff"
                r"\xff\xfe\xff\xff\xff:{qemu}:F")
OWN_NAME = "cunit-checks-i386"
IN_NAMESPACE = """
mount -t binfmt_misc cunit-checks /proc/sys/fs/binfmt_misc || exit 125
printf '%s' "$1" >/proc/sys/fs/binfmt_misc/register || exit 125
shift
exec "$@"
"""


def wine_environment(prefix):
    return {**os.environ, "WINEPREFIX": str(prefix), "WINEDEBUG": "-all",
            # No menu entries or file associations of the prefix's in the user's home folder.
            "WINEDLLOVERRIDES": "winemenubuilder.exe=d",
            # wine32 under qemu-i386 needs the whole 32-bit address space reserved for it.
            "QEMU_RESERVED_VA": "0xffff0000"}


def quietly(command, prefix, timeout=None):
    """Runs a command; its output goes to a file, not a pipe, since the Wine services a
    command starts live on and would hold a pipe open. Returns the status and what it said."""
    with tempfile.TemporaryFile("w+") as output:
        try:
            status = subprocess.run(command, env=wine_environment(prefix),
                                    stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                                    timeout=timeout, check=False).returncode
        except OSError as error:
            return 126, str(error)
        except subprocess.TimeoutExpired:
            status = "timed out"
        output.seek(0)
        return status, " ".join(output.read().split())[:300]


def is_32_bit(program):
    """Whether a PE program is for 32-bit x86 (machine 0x14c)."""
    with open(program, "rb") as file:
        header = file.read(4096)
    pe_offset = struct.unpack_from("<I", header, 0x3C)[0]
    return struct.unpack_from("<H", header, pe_offset + 4)[0] == 0x14C


def namespace_command(command, qemu):
    return ["unshare", "--user", "--map-root-user", "--mount", "--fork", "--kill-child",
            "sh", "-c", IN_NAMESPACE, "sh", REGISTRATION.format(name=OWN_NAME, qemu=qemu),
            *command]


def launcher(state, command):
    return namespace_command(command, state["qemu"]) if state["way"] == "namespace" else command


def find_way_for_32_bit(prefix, qemu):
    """How the wine32 loader starts here: ("native" or "namespace", None), or (None, why not)."""
    if not WINE32_LOADER.exists():
        return None, f"wine32 is not installed ({WINE32_LOADER} is missing)"
    tries = []
    for way in ("native", "namespace"):
        if way == "namespace" and not qemu:
            tries.append("in a user namespace: no qemu-i386 was given")
            break
        status, said = quietly(launcher({"way": way, "qemu": qemu},
                                        [str(WINE32_LOADER), "--version"]), prefix, 120)
        if status == 0:
            return way, None
        tries.append(f"{way}ly: status {status}, {said or 'nothing said'}" if way == "native"
                     else f"in a user namespace with qemu-i386 in its own binfmt_misc: status "
                          f"{status}, {said or 'nothing said'}")
    return None, ("this machine cannot start wine32's 32-bit x86 code, " + "; ".join(tries))


def save_state(prefix, state):
    (prefix / "startable.json").write_text(json.dumps(state))


def load_state(prefix):
    try:
        return json.loads((prefix / "startable.json").read_text())
    except OSError:
        return {"skip": "no prefix: run wine.py start"}


def make_prefix(prefix, state):
    """Makes the prefix, once more from nothing if the first try failed: on a busy machine, Wine
    under the emulator once left a prefix without its 32-bit DLLs (it could not load
    kernel32.dll), where every other start made it whole."""
    for attempt in (1, 2):
        status, said = quietly(launcher(state, [state["loader"], "wineboot", "--init"]), prefix)
        if status == 0:
            return
        print(f"wine could not create the prefix {prefix} ({state['way']}, try {attempt}): {said}")
        quietly([WINESERVER, "-k"], prefix)
        shutil.rmtree(prefix)
        prefix.mkdir(parents=True)
        save_state(prefix, {"skip": "wine.py start did not finish"})
    sys.exit(f"wine could not create the prefix {prefix} ({state['way']}) in two tries")


def start(prefix, probe, qemu):
    prefix.mkdir(parents=True, exist_ok=True)
    save_state(prefix, {"skip": "wine.py start did not finish"})
    if is_32_bit(probe):
        way, why_not = find_way_for_32_bit(prefix, qemu)
        loader = "wine"
    else:
        way, why_not = "native", None
        loader = str(WINE64_LOADER) if WINE64_LOADER.exists() else "wine"
    if way is None:
        save_state(prefix, {"skip": why_not})
        print(f"SKIPPED: {why_not}")
        return
    state = {"way": way, "loader": loader, "qemu": qemu}
    make_prefix(prefix, state)
    quietly([WINESERVER, "-w"], prefix)
    quietly([WINESERVER, "-p"], prefix)
    # The watcher has a session of its own, so that the end of this check does not end it.
    subprocess.Popen([sys.executable, __file__, "watch", str(prefix), str(os.getppid())],
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, start_new_session=True)
    status, said = quietly(launcher(state, [loader, str(probe)]), prefix)
    if status != PROBE_RAN:
        why_not = (f"Wine cannot start {probe.name}'s kind of program on this machine ({way}; "
                   f"the probe exited with {status}, not {PROBE_RAN}): {said}")
        save_state(prefix, {"skip": why_not})
        print(f"SKIPPED: {why_not}")
        return
    save_state(prefix, state)
    print(f"ok: {probe.name}'s kind of program starts {way}ly" if way == "native" else
          f"ok: {probe.name}'s kind of program starts in a user namespace of its own, with "
          "qemu-i386 registered in its own binfmt_misc")


def wine_processes(prefix):
    """The processes that run for the prefix: Wine's server, services and programs, and the
    emulator running them."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            environment = (entry / "environ").read_bytes().split(b"\0")
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if f"WINEPREFIX={prefix}".encode() in environment:
            found.append(f"{entry.name} {command.strip()}")
    return found


def watch(prefix, run_pid):
    """Stops the server once the CTest run has ended, or ends when the server has."""
    while Path(f"/proc/{run_pid}").exists():
        time.sleep(1)
        if not wine_processes(prefix):
            return
    stop(prefix)


def stop(prefix):
    quietly([WINESERVER, "-k"], prefix)
    for _ in range(60):
        if not wine_processes(prefix):
            return
        time.sleep(0.5)


def machine_binfmt():
    """What the machine's own binfmt_misc holds: whether it is mounted, and its entries."""
    mounted = any(line.split()[1] == "/proc/sys/fs/binfmt_misc"
                  for line in Path("/proc/self/mounts").read_text().splitlines())
    entries = sorted(entry.name for entry in Path("/proc/sys/fs/binfmt_misc").iterdir()
                     if entry.name not in ("register", "status")) if mounted else []
    return mounted, entries


def untouched(prefix):
    problems = []
    mounted, entries = machine_binfmt()
    before = load_state(prefix).get("binfmt_before")
    if before is not None and [mounted, entries] != before:
        problems.append(f"the machine's binfmt_misc changed during the run: mounted and entries "
                        f"were {before}, are {[mounted, entries]}")
    if OWN_NAME in entries:
        problems.append(f"the machine's binfmt_misc holds the suite's registration {OWN_NAME}")
    left = wine_processes(prefix)
    if left:
        problems.append("processes of the prefix left behind:\n  " + "\n  ".join(left))
    if problems:
        sys.exit("\n".join(problems))
    print(f"the machine's binfmt_misc: {'mounted' if mounted else 'not mounted'}, entries "
          f"{entries or 'none'}, as before the run; no process of {prefix} left")


def skip(reason):
    # A file-size limit is meant for the program, not for the launcher saying why it is not run.
    hard_limit = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
    resource.setrlimit(resource.RLIMIT_FSIZE, (hard_limit, hard_limit))
    print(f"SKIPPED: {reason}")
    sys.exit(SKIPPED)


def skip_unless_startable(prefix):
    state = load_state(prefix)
    if "skip" in state:
        skip(state["skip"])
    return state


def run(prefix, command):
    state = skip_unless_startable(prefix)
    wine = launcher(state, [state["loader"], *command])
    os.execvpe(wine[0], wine, wine_environment(prefix))


def after_runs(prefix, command):
    skip_unless_startable(prefix)
    os.execvp(command[0], command)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("start", "stop", "watch", "run", "after-runs",
                                                  "untouched"):
        sys.exit(__doc__)
    action, prefix, rest = sys.argv[1], Path(sys.argv[2]).resolve(), sys.argv[3:]
    if action == "start" and len(rest) in (1, 2):
        binfmt_before = list(machine_binfmt())
        start(prefix, Path(rest[0]), rest[1] if len(rest) == 2 else None)
        save_state(prefix, {**load_state(prefix), "binfmt_before": binfmt_before})
    elif action == "stop" and not rest:
        stop(prefix)
    elif action == "watch" and len(rest) == 1:
        watch(prefix, rest[0])
    elif action == "untouched" and not rest:
        untouched(prefix)
    elif action == "run" and rest:
        run(prefix, rest)
    elif action == "after-runs" and rest:
        after_runs(prefix, rest)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
