#!/usr/bin/env python3
"""The module functions' figures, from module_bench: Google Benchmark's times of computeContrib,
computeGCD, their floors and their peers, repeated in random interleaving and written as its own
JSON with the aggregates only (the median among them); and the instructions of one pass of each
subject and floor (its one-pass benchmark), counted by valgrind's callgrind inside the function
only, as JSON by benchmark name.

    module_cost.py MODULE_BENCH --times FILE --instructions FILE [--repetitions N]
                   [--min-time SECONDS]
"""
import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

# The benchmarks counted, and the function whose instructions are collected (callees included).
COUNTED = {"benchmarkSum/computeContrib/1000000": "*computeContrib*",
           "benchmarkSum/floor/1000000": "*dependentAdditions*",
           **{f"benchmarkGCD/{name}/set:{index}": symbol for index in range(4)
              for name, symbol in (("computeGCD", "computeGCD*"),
                                   ("floor", "*bareRemainderLoop*"))}}
ONE_PASS = "/iterations:1"


def time(module_bench, output, repetitions, min_time):
    run = subprocess.run([module_bench, f"--benchmark_filter=-{ONE_PASS}$",
                          f"--benchmark_repetitions={repetitions}",
                          "--benchmark_enable_random_interleaving=true",
                          "--benchmark_report_aggregates_only=true",
                          f"--benchmark_min_time={min_time}",
                          f"--benchmark_out={output}", "--benchmark_out_format=json"],
                         capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.exit(f"module_cost: module_bench failed (status {run.returncode}): "
                 f"{run.stderr[-500:]}")


def instructions(module_bench, name, workdir):
    """The instructions callgrind collected in the function, from its output file's totals."""
    counts = Path(workdir) / "callgrind.out"
    counts.unlink(missing_ok=True)  # the last benchmark's
    run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={counts}",
                          "--collect-atstart=no", f"--toggle-collect={COUNTED[name]}",
                          module_bench, f"--benchmark_filter=^{name}{ONE_PASS}$"],
                         capture_output=True, text=True, check=False)
    totals = [int(line.split()[1]) for line in counts.read_text().splitlines()
              if line.startswith("totals:")] if counts.exists() else []
    if run.returncode != 0 or sum(totals) == 0:
        sys.exit(f"module_cost: callgrind counted no instruction of {name} "
                 f"(status {run.returncode}): {run.stderr[-500:]}")
    return totals[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("module_bench")
    parser.add_argument("--times", required=True)
    parser.add_argument("--instructions", required=True)
    parser.add_argument("--repetitions", type=int, default=15)
    parser.add_argument("--min-time", type=float, default=0.02)
    options = parser.parse_args()
    time(options.module_bench, options.times, options.repetitions, options.min_time)
    with tempfile.TemporaryDirectory() as workdir:
        counted = {name: instructions(options.module_bench, name, workdir) for name in COUNTED}
    with open(options.instructions, "w") as output:
        json.dump(counted, output, indent=2)


if __name__ == "__main__":
    main()
