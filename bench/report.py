#!/usr/bin/env python3
"""A markdown table of the benchmark figures against their goals; exits 1, naming them, when any
goal is missed.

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


# computeGCD's goals, as a fraction of the time of its fastest peer, per input set.
GCD_SETS = [("random 32-bit pairs", 0.67), ("small values", 0.80), ("Fibonacci neighbours", 1.00),
            ("pairs with large common powers of two", 1.00)]
GCD_PEERS = {"vs_floor": "remainder loop", "vs_std_gcd": "std::gcd", "vs_boost_gcd": "boost gcd"}


def median_counters(module_bench):
    """The ratio counters (vs_...) and time per item of each benchmark, from the median
    aggregates."""
    figures = {}
    for entry in module_bench["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            items = entry.get("items_per_second")
            figures[entry["run_name"]] = {
                **{name: value for name, value in entry.items() if name.startswith("vs_")},
                "ns_per_item": 1e9 / items if items else None,
            }
    return figures


def against_fastest_peer(figure):
    """computeGCD's time over its fastest peer's: the largest of its ratios, and that peer."""
    counter = max(GCD_PEERS, key=lambda name: figure[name])
    return figure[counter], GCD_PEERS[counter]


def verdict(ratio, goal):
    return "holds" if ratio <= goal else "MISSED"


def main():
    module_bench = json.load(open(sys.argv[1]))
    run_cost = json.load(open(sys.argv[2]))
    figures = median_counters(module_bench)
    rows = []
    missed = []

    def add(what, ratio, goal, detail):
        rows.append(f"| {what} | {ratio:.3f} | ≤ {goal:.2f} | {verdict(ratio, goal)} | {detail} |")
        if ratio > goal:
            missed.append(f"{what}: {ratio:.3f}, goal ≤ {goal:.2f}")

    contrib = figures["benchmarkSum/computeContrib/1000000"]
    add("computeContrib, 1,000,000 payments, vs dependent additions", contrib["vs_floor"], 1.05,
        f"{contrib['ns_per_item']:.3f} ns per payment")
    for set_index, (set_name, goal) in enumerate(GCD_SETS):
        gcd = figures[f"benchmarkGCD/computeGCD/set:{set_index}"]
        ratio, peer = against_fastest_peer(gcd)
        others = ", ".join(f"{gcd[name]:.3f} vs {label}" for name, label in GCD_PEERS.items())
        add(f"computeGCD, {set_name}, vs fastest peer ({peer})", ratio, goal,
            f"{gcd['ns_per_item']:.1f} ns per pair; {others}")
    for program in (name for name in run_cost if name != "floor"):
        cost = run_cost[program]
        add(f"{program} wall time vs empty CUnit run", cost["time_ratio"], 1.10,
            f"{cost['median_ms']:.3f} ms vs {run_cost['floor']['median_ms']:.3f} ms")
        add(f"{program} peak memory vs empty CUnit run", cost["memory_ratio"], 1.10,
            f"{cost['peak_kib']:.0f} KiB; loads {', '.join(cost['libraries'])}")

    others = [f"- {name}: vs_floor {figure['vs_floor']:.3f}, {figure['ns_per_item']:.3f} ns per item"
              if "vs_floor" in figure else f"- {name}: {figure['ns_per_item']:.3f} ns per item"
              for name, figure in sorted(figures.items())
              if not name.startswith("benchmarkGCD/computeGCD/")
              and name != "benchmarkSum/computeContrib/1000000"]
    print(f"Measured on {machine()}; medians, floors measured in the same run.\n")
    print("| goal | ratio | target | verdict | figure |")
    print("|---|---|---|---|---|")
    print("\n".join(rows))
    print("\nOther comparisons (no goal):\n")
    print("\n".join(others))
    if missed:
        sys.exit("MISSED goals:\n" + "\n".join(f"- {goal}" for goal in missed))


if __name__ == "__main__":
    main()
