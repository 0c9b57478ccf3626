#!/usr/bin/env python3
"""The module functions' figures: computeGCD's paired rounds against its peers (time per call
and the ratios, with their quartiles), computeContrib's time per payment, and the instructions
of one call of computeContrib and of its floor, the dependent additions, on the same payments,
counted by valgrind's callgrind (only inside the function). Writes them as JSON.

    module_cost.py MODULE_ROUNDS --json FILE [--payments N]
"""
import argparse
import json
import re
import subprocess
import sys

# The functions counted, and the symbol each call is collected in.
COUNTED = {"computeContrib": "*computeContrib*", "additions": "*dependentAdditions*"}


def instructions_of(module_rounds, function, payments):
    run = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                          "--collect-atstart=no", f"--toggle-collect={COUNTED[function]}",
                          module_rounds, "call", function, str(payments)],
                         capture_output=True, text=True, check=False)
    found = re.search(r"Collected\s*:\s*(\d+)", run.stderr)
    if run.returncode != 0 or not found or int(found.group(1)) == 0:
        sys.exit(f"module_cost: callgrind counted no instruction of {function} "
                 f"(status {run.returncode}): {run.stderr[-500:]}")
    return int(found.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("module_rounds")
    parser.add_argument("--json", required=True)
    parser.add_argument("--payments", type=int, default=1000000)
    options = parser.parse_args()
    rounds = subprocess.run([options.module_rounds], capture_output=True, text=True, check=True)
    figures = json.loads(rounds.stdout)
    figures["contrib_instructions"] = {
        function: instructions_of(options.module_rounds, function, options.payments)
        for function in COUNTED}
    figures["payments"] = options.payments
    with open(options.json, "w") as output:
        json.dump(figures, output, indent=2)


if __name__ == "__main__":
    main()
