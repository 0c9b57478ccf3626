#!/usr/bin/env python3
"""The cost of a whole run: each program against the floor (an empty CUnit automated run in C).

Wall time comes from hyperfine, in rounds whose command order rotates, so that every program
meets the same machine conditions; peak memory (maximum resident set) from wait4 on runs that
alternate between the programs. Prints the median of each and its ratio to the floor, as JSON
with --json, and fails when a program loads any shared library that the floor does not (the C++
run-time, say), since loading it would cost more than the whole run.

    run_cost.py --peak-rss LAUNCHER FLOOR NAME=PROGRAM... [--rounds N] [--runs N] [--json FILE]
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import tempfile


def hyperfine_times(programs, runs, workdir):
    """Run times in seconds of each program, from one hyperfine invocation."""
    export = os.path.join(workdir, "hyperfine.json")
    # hyperfine splits a command into words as a shell would, even without a shell: a path with
    # a space must be quoted.
    commands = [shlex.quote(program) for program in programs]
    subprocess.run(["hyperfine", "--shell=none", "--style=none", "--warmup", "10",
                    "--runs", str(runs), "--export-json", export, *commands],
                   cwd=workdir, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    with open(export) as results:
        times = {result["command"]: result["times"] for result in json.load(results)["results"]}
    return {program: times[command] for program, command in zip(programs, commands)}


def peak_memory_kib(launcher, program, workdir):
    """Maximum resident set of one run, in KiB, measured by the small launcher."""
    run = subprocess.run([launcher, program], cwd=workdir, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{program} failed with status {run.returncode}: {run.stderr}")
    return int(run.stdout.split()[-1])


def needed_libraries(program):
    dynamic = subprocess.run(["readelf", "-d", program], check=True, capture_output=True,
                             text=True).stdout
    return sorted(line.split("[")[1].rstrip("]") for line in dynamic.splitlines()
                  if "(NEEDED)" in line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peak-rss", required=True, help="the peak_rss launcher")
    parser.add_argument("floor")
    parser.add_argument("programs", nargs="+", help="NAME=PROGRAM")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--json")
    options = parser.parse_args()

    named = dict(item.split("=", 1) for item in options.programs)
    launcher = os.path.abspath(options.peak_rss)
    everyone = {"floor": os.path.abspath(options.floor)}
    everyone.update({name: os.path.abspath(path) for name, path in named.items()})
    times = {name: [] for name in everyone}
    memory = {name: [] for name in everyone}

    with tempfile.TemporaryDirectory() as workdir:
        names = list(everyone)
        for round_index in range(options.rounds):
            order = names[round_index % len(names):] + names[:round_index % len(names)]
            measured = hyperfine_times([everyone[name] for name in order], options.runs, workdir)
            for name in order:
                times[name].extend(measured[everyone[name]])
            for _ in range(options.runs // 4):
                for name in order:
                    memory[name].append(peak_memory_kib(launcher, everyone[name], workdir))

    floor_time = statistics.median(times["floor"])
    floor_memory = statistics.median(memory["floor"])
    report = {"floor": {"median_ms": floor_time * 1e3, "peak_kib": floor_memory,
                        "libraries": needed_libraries(everyone["floor"])}}
    print(f"{'program':<14}{'median wall':>12}{'ratio':>8}{'peak RSS':>12}{'ratio':>8}  libraries")
    for name in everyone:
        median_time = statistics.median(times[name])
        median_memory = statistics.median(memory[name])
        libraries = needed_libraries(everyone[name])
        report[name] = {"median_ms": median_time * 1e3, "time_ratio": median_time / floor_time,
                        "peak_kib": median_memory, "memory_ratio": median_memory / floor_memory,
                        "libraries": libraries, "runs": len(times[name])}
        print(f"{name:<14}{median_time * 1e3:>9.3f} ms{median_time / floor_time:>8.3f}"
              f"{median_memory:>8.0f} KiB{median_memory / floor_memory:>8.3f}  {' '.join(libraries)}")
    if options.json:
        with open(options.json, "w") as output:
            json.dump(report, output, indent=2)
    extra = {name: sorted(set(report[name]["libraries"]) - set(report["floor"]["libraries"]))
             for name in named}
    extra = {name: libraries for name, libraries in extra.items() if libraries}
    if extra:
        sys.exit(f"programs load more than the floor: {extra}")


if __name__ == "__main__":
    main()
