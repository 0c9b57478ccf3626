#!/usr/bin/env python3
"""Runs the Windows programs of a build under Wine, in a prefix of the build's own.

    wine.py start PREFIX PROBE    creates the prefix, keeps one Wine server running for the whole
                                  suite and records whether Wine can start programs of PROBE's kind
                                  here (PROBE exits with 42 when it runs)
    wine.py stop PREFIX           stops that server
    wine.py run PREFIX PROGRAM [ARGUMENT...]
                                  runs PROGRAM; where Wine cannot start it, says why and exits 77,
                                  which CTest reports as skipped
    wine.py after-runs PREFIX COMMAND [ARGUMENT...]
                                  runs a host COMMAND that reads what the programs' runs left (their
                                  coverage data), or skips like run where there were none

A server that outlives each run matters: a program run under a file-size limit would otherwise
start the server itself and pass the limit on to the registry files it writes. And Wine without
wine32 exits 0 on a 32-bit program without running it, so only a probe tells.
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

SKIPPED = 77
PROBE_RAN = 42


def wine_environment(prefix):
    return {**os.environ, "WINEPREFIX": str(prefix), "WINEDEBUG": "-all"}


def quietly(command, prefix):
    """Runs a Wine command; its output goes to a file, not a pipe, since the Wine services a
    command starts live on and would hold a pipe open. Returns the status and what it said."""
    with tempfile.TemporaryFile("w+") as output:
        status = subprocess.run(command, env=wine_environment(prefix), stdin=subprocess.DEVNULL,
                                stdout=output, stderr=output, check=False).returncode
        output.seek(0)
        return status, output.read()


def start(prefix, probe):
    prefix.mkdir(parents=True, exist_ok=True)
    status, said = quietly(["wine", "wineboot", "--init"], prefix)
    if status != 0:
        sys.exit(f"wine could not create the prefix {prefix}: {said}")
    quietly(["wineserver", "-w"], prefix)
    quietly(["wineserver", "-p"], prefix)
    status, said = quietly(["wine", str(probe)], prefix)
    verdict = "ok"
    if status != PROBE_RAN:
        said = " ".join(said.split())[:300]
        verdict = (f"Wine cannot start {probe.name}'s kind of program on this machine (the probe"
                   f" exited with {status}, not {PROBE_RAN}): {said}")
    (prefix / "startable.txt").write_text(verdict)
    print(verdict)


def stop(prefix):
    quietly(["wineserver", "-k"], prefix)


def skip_unless_startable(prefix):
    verdict_file = prefix / "startable.txt"
    verdict = verdict_file.read_text() if verdict_file.exists() else "no prefix: run wine.py start"
    if verdict != "ok":
        print(f"SKIPPED: {verdict}")
        sys.exit(SKIPPED)


def run(prefix, command):
    skip_unless_startable(prefix)
    os.execvpe("wine", ["wine", *command], wine_environment(prefix))


def after_runs(prefix, command):
    skip_unless_startable(prefix)
    os.execvp(command[0], command)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("start", "stop", "run", "after-runs"):
        sys.exit(__doc__)
    action, prefix, rest = sys.argv[1], Path(sys.argv[2]), sys.argv[3:]
    if action == "start" and len(rest) == 1:
        start(prefix, Path(rest[0]))
    elif action == "stop" and not rest:
        stop(prefix)
    elif action == "run" and rest:
        run(prefix, rest)
    elif action == "after-runs" and rest:
        after_runs(prefix, rest)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
