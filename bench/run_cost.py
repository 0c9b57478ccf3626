#!/usr/bin/env python3
"""The cost of a whole run: each program against its floor (an empty CUnit automated run in C,
built as the program is).

Judged on what repeats on a shared machine: the instructions the whole process executes, the
dynamic loader included (valgrind's cachegrind counts them; the same binary gives the same count
whatever the machine is doing), and the peak resident set (the median of runs that alternate
between the programs). Wall time (hyperfine, in rounds whose order rotates) is measured and
reported with its spread, and judges nothing. Every run has an empty environment: the dynamic
loader's work grows with it, and a count must not depend on who runs it. A warm-up run goes
first (an instrumented program's first run creates its coverage data). Writes the figures as
JSON, and fails when a program loads a shared library that the floor does not (the C++
run-time, say).

    run_cost.py --peak-rss LAUNCHER --json FILE floor=FLOOR NAME=PROGRAM... [--rounds N] [--runs N]
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile


def instructions(program, workdir):
    """The instructions of one whole run of the program, from cachegrind's output file."""
    subprocess.run([program], cwd=workdir, env={}, capture_output=True, check=False)
    counts = os.path.join(workdir, "cachegrind.out")
    if os.path.exists(counts):
        os.remove(counts)  # the last program's
    run = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no",
                          f"--cachegrind-out-file={counts}", program], cwd=workdir, env={},
                         capture_output=True, text=True, check=False)
    summary = []
    if os.path.exists(counts):
        with open(counts) as lines:
            summary = [int(line.split()[1]) for line in lines if line.startswith("summary:")]
    if run.returncode != 0 or not summary:
        sys.exit(f"run_cost: valgrind could not count {program} (status {run.returncode}): "
                 f"{run.stderr[-500:]}")
    return summary[0]


def hyperfine_times(programs, runs, workdir):
    """Run times in seconds of each program, from one hyperfine invocation."""
    export = os.path.join(workdir, "hyperfine.json")
    # hyperfine splits a command into words as a shell would, even without a shell: a path with
    # a space must be quoted.
    commands = [shlex.quote(program) for program in programs]
    subprocess.run(["hyperfine", "--shell=none", "--style=none", "--warmup", "5",
                    "--runs", str(runs), "--export-json", export, *commands],
                   cwd=workdir, env={"PATH": os.environ["PATH"]}, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(export) as results:
        times = {result["command"]: result["times"] for result in json.load(results)["results"]}
    return {program: times[command] for program, command in zip(programs, commands)}


def peak_memory_kib(launcher, program, workdir):
    """Maximum resident set of one run, in KiB, measured by the small launcher."""
    run = subprocess.run([launcher, program], cwd=workdir, env={}, capture_output=True,
                         text=True, check=False)
    if run.returncode != 0:
        sys.exit(f"run_cost: {program} failed with status {run.returncode}: {run.stderr}")
    return int(run.stdout.split()[-1])


def needed_libraries(program):
    dynamic = subprocess.run(["readelf", "-d", program], check=True, capture_output=True,
                             text=True).stdout
    return sorted(line.split("[")[1].rstrip("]") for line in dynamic.splitlines()
                  if "(NEEDED)" in line)


def quartiles(values):
    low, median, high = statistics.quantiles(values, n=4)
    return {"median": median, "low": low, "high": high}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peak-rss", required=True, help="the peak_rss launcher")
    parser.add_argument("programs", nargs="+", help="NAME=PROGRAM, the floor named floor")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--json", required=True)
    options = parser.parse_args()

    everyone = {name: os.path.abspath(path) for name, path in
                (item.split("=", 1) for item in options.programs)}
    names = list(everyone)
    times = {name: [] for name in names}
    memory = {name: [] for name in names}
    with tempfile.TemporaryDirectory() as workdir:
        counted = {name: instructions(everyone[name], workdir) for name in names}
        for round_index in range(options.rounds):
            order = names[round_index % len(names):] + names[:round_index % len(names)]
            measured = hyperfine_times([everyone[name] for name in order], options.runs, workdir)
            for name in order:
                times[name].extend(measured[everyone[name]])
            for _ in range(5):
                for name in order:
                    memory[name].append(peak_memory_kib(os.path.abspath(options.peak_rss),
                                                        everyone[name], workdir))

    report = {name: {"instructions": counted[name],
                     "peak_kib": statistics.median(memory[name]),
                     "wall_ms": {key: value * 1e3 for key, value in quartiles(times[name]).items()},
                     "runs": len(times[name]),
                     "libraries": needed_libraries(everyone[name])} for name in names}
    with open(options.json, "w") as output:
        json.dump(report, output, indent=2)
    extra = {name: sorted(set(report[name]["libraries"]) - set(report["floor"]["libraries"]))
             for name in names}
    extra = {name: libraries for name, libraries in extra.items() if libraries}
    if extra:
        sys.exit(f"run_cost: programs load more than the floor: {extra}")


if __name__ == "__main__":
    main()
