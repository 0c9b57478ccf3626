#!/usr/bin/env python3
"""A markdown table of the benchmark figures against their goals.

    report.py MODULE_BENCH_JSON RUN_COST_JSON
"""
import json
import os
import platform
import sys


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}"


def median_counters(module_bench):
    """vs_floor and time per item of each benchmark, from the median aggregates."""
    figures = {}
    for entry in module_bench["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            items = entry.get("items_per_second")
            figures[entry["run_name"]] = {
                "vs_floor": entry.get("vs_floor"),
                "ns_per_item": 1e9 / items if items else None,
            }
    return figures


def verdict(ratio, goal):
    return "holds" if ratio <= goal else "MISSED"


def main():
    module_bench = json.load(open(sys.argv[1]))
    run_cost = json.load(open(sys.argv[2]))
    figures = median_counters(module_bench)
    rows = []

    def add(what, ratio, goal, detail):
        rows.append(f"| {what} | {ratio:.3f} | ≤ {goal:.2f} | {verdict(ratio, goal)} | {detail} |")

    contrib = figures["benchmarkSum/computeContrib/1000000"]
    add("computeContrib, 1,000,000 payments, vs dependent additions", contrib["vs_floor"], 1.05,
        f"{contrib['ns_per_item']:.3f} ns per payment")
    for set_index, set_name in enumerate(["random 32-bit pairs", "small values",
                                          "Fibonacci neighbours"]):
        gcd = figures[f"benchmarkGCD/computeGCD/set:{set_index}"]
        add(f"computeGCD, {set_name}, vs bare remainder loop", gcd["vs_floor"], 1.05,
            f"{gcd['ns_per_item']:.1f} ns per pair")
    for program in (name for name in run_cost if name != "floor"):
        cost = run_cost[program]
        add(f"{program} wall time vs empty CUnit run", cost["time_ratio"], 1.10,
            f"{cost['median_ms']:.3f} ms vs {run_cost['floor']['median_ms']:.3f} ms")
        add(f"{program} peak memory vs empty CUnit run", cost["memory_ratio"], 1.10,
            f"{cost['peak_kib']:.0f} KiB; loads {', '.join(cost['libraries'])}")

    others = [f"- {name}: vs_floor {figure['vs_floor']:.3f}, {figure['ns_per_item']:.3f} ns per item"
              for name, figure in sorted(figures.items())
              if figure["vs_floor"] is not None and not name.startswith("benchmarkGCD/computeGCD/")
              and name != "benchmarkSum/computeContrib/1000000"]
    print(f"Measured on {machine()}; medians, floors measured in the same run.\n")
    print("| goal | ratio | target | verdict | figure |")
    print("|---|---|---|---|---|")
    print("\n".join(rows))
    print("\nOther comparisons (no goal):\n")
    print("\n".join(others))


if __name__ == "__main__":
    main()
