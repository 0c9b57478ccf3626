#!/usr/bin/env python3
"""The module functions' figures, as JSON: the instructions of computeGCD and of its floor (the
bare remainder loop on the same magnitudes) once on each pair of each input set, and of one call
of computeContrib and of its floor, the dependent additions, on the same payments, all counted
by valgrind's callgrind inside the function only; beside them, computeGCD's paired rounds of
time against its floor and its peers (time per call and the ratios, with their quartiles) and
computeContrib's time per payment.

    module_cost.py MODULE_ROUNDS --json FILE [--payments N]
"""
import argparse
import json
import re
import subprocess
import sys

# The functions counted, and the symbol their instructions are collected in (callees included).
COUNTED = {"computeContrib": "*computeContrib*", "additions": "*dependentAdditions*",
           "computeGCD": "computeGCD*", "floor": "*bareRemainderLoop*"}
GCD_SETS = ["random 32-bit pairs", "small values", "Fibonacci neighbours",
            "pairs with large common powers of two"]


def instructions_of(module_rounds, function, *arguments):
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          "--collect-atstart=no", f"--toggle-collect={COUNTED[function]}",
                          module_rounds, *arguments],
                         capture_output=True, text=True, check=False)
    found = re.search(r"Collected\s*:\s*(\d+)", run.stderr)
    if run.returncode != 0 or not found or int(found.group(1)) == 0:
        sys.exit(f"module_cost: callgrind counted no instruction of {function} "
                 f"(status {run.returncode}): {run.stderr[-500:]}")
    return int(found.group(1))


def gcd_instructions(module_rounds):
    """Per input set, computeGCD's and the floor's instructions over all of its pairs."""
    return {name: {"computeGCD": instructions_of(module_rounds, "computeGCD", "gcd",
                                                 "computeGCD", str(index)),
                   "remainder loop": instructions_of(module_rounds, "floor", "gcd", "floor",
                                                     str(index))}
            for index, name in enumerate(GCD_SETS)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("module_rounds")
    parser.add_argument("--json", required=True)
    parser.add_argument("--payments", type=int, default=1000000)
    options = parser.parse_args()
    rounds = subprocess.run([options.module_rounds], capture_output=True, text=True, check=True)
    figures = json.loads(rounds.stdout)
    figures["contrib_instructions"] = {
        function: instructions_of(options.module_rounds, function, "call", function,
                                  str(options.payments))
        for function in ("computeContrib", "additions")}
    figures["gcd_instructions"] = gcd_instructions(options.module_rounds)
    figures["payments"] = options.payments
    with open(options.json, "w") as output:
        json.dump(figures, output, indent=2)


if __name__ == "__main__":
    main()
