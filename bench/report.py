#!/usr/bin/env python3
"""The benchmark figures against their goals: a markdown table on standard output, a page with
the table and charts (--html), and status 1, naming each gate missed or why a figure is missing.

    report.py TIMES_JSON INSTRUCTIONS_JSON RUN_JSON [--html FILE]

TIMES_JSON is Google Benchmark's JSON of module_bench (aggregates only), INSTRUCTIONS_JSON the
instructions of its one-pass benchmarks by name, both from module_cost.py; RUN_JSON is
run_cost.py's. Each goal has a gate, which judges: set outside what the machine's own drift
moves a figure by, and inside what a regression does to it. Some also have an aim, shown beside
the figure and judging nothing: where the code should get to. Gates are judged on what repeats
on a shared machine: instructions counted by valgrind (whole runs, computeContrib, computeGCD
against the bare remainder loop it is built on) and peak memory. Wall time and the benchmarks'
median times, the functions' peers (std::accumulate, std::gcd, Boost's gcd) among them, are
shown beside them, judged on nothing.
"""
import argparse
import html
import io
import json
import os
import platform
import sys
import textwrap
from dataclasses import dataclass

CONTRIB_GATE = 1.05
# A whole run's instructions against its floor: the gate clears the programs' own work (the
# loader's binding of what they call, the results file's end check, coverage data) and the
# counts' difference between checkouts and machines; the aim is what is left to win.
WHOLE_RUN_INSTRUCTIONS_GATE = 1.20
WHOLE_RUN_INSTRUCTIONS_AIM = 1.05
PEAK_MEMORY_GATE = 1.10
# computeGCD's instructions against its floor, the bare remainder loop on the same magnitudes:
# what the module adds of its own (the signs, the most negative value) is a few instructions a
# call, a larger share where the loop takes fewest steps (small values). Each gate lies above the
# counts of unchanged code from either compiler and below an extra division in each step. One
# per input set of module_bench, in its order (set:0 to set:3).
GCD_SETS = [("random 32-bit pairs", 1.20), ("small values", 1.40), ("Fibonacci neighbours", 1.20),
            ("pairs with large common powers of two", 1.25)]
GCD_AIM = 1.10
GCD_FLOOR = "remainder loop"
# module_bench's functions per set: computeGCD, its floor, its peers.
GCD_FUNCTIONS = {"computeGCD": "computeGCD", "floor": GCD_FLOOR, "std_gcd": "std::gcd",
                 "boost_gcd": "boost gcd"}
PAYMENTS = 1000000
# Each program's floor: the least CUnit run of its kind, built as that program is (divisorcheck's
# two sources with coverage instrumentation).
FLOORS = {"quotacheck": "floor", "divisorcheck": "floor with coverage"}


@dataclass
class Goal:
    what: str
    ratio: float
    gate: float  # None: shown, not judged
    figure: str
    aim: float = None  # shown against the ratio, judging nothing

    @property
    def missed(self):
        return self.gate is not None and self.ratio > self.gate

    @property
    def verdict(self):
        if self.gate is None:
            return "no gate"
        return "MISSED" if self.missed else "holds"

    @property
    def gate_text(self):
        return "—" if self.gate is None else f"≤ {self.gate:.2f}"

    @property
    def aim_text(self):
        if self.aim is None:
            return "—"
        return f"≤ {self.aim:.2f}: {'reached' if self.ratio <= self.aim else 'not yet'}"


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}"


class MissingFigure(Exception):
    """A figure the report needs that the measurements do not give."""


class Times:
    """Google Benchmark's JSON, read by benchmark name: the median and the coefficient of
    variation of each benchmark's items per CPU second, over its repetitions."""

    def __init__(self, google_benchmark):
        benchmarks = google_benchmark.get("benchmarks", [])
        errors = sorted({f"{run['run_name']}: {run.get('error_message', 'no message')}"
                         for run in benchmarks if run.get("error_occurred")})
        if errors:
            raise MissingFigure("module_bench failed: " + "; ".join(errors))
        self.aggregates = {(run["run_name"], run["aggregate_name"]): run for run in benchmarks
                           if run.get("run_type") == "aggregate"}

    def aggregate(self, name, aggregate):
        run = self.aggregates.get((name, aggregate), {})
        if "items_per_second" not in run:
            raise MissingFigure(f"module_bench gave no {aggregate} of {name}")
        return run

    def nanoseconds(self, name):
        """The median nanoseconds per item."""
        return 1e9 / self.aggregate(name, "median")["items_per_second"]

    def spread(self, name):
        return self.aggregate(name, "cv")["items_per_second"]

    def repetitions(self, name):
        return self.aggregate(name, "median")["repetitions"]


def count_of(instructions, name):
    if name not in instructions:
        raise MissingFigure(f"no instruction count of {name}")
    return instructions[name]


def gcd_benchmark(function, index):
    return f"benchmarkGCD/{function}/set:{index}"


def gcd_goal(index, times, instructions):
    """computeGCD's instructions on one input set against the floor's, with time beside them."""
    name, gate = GCD_SETS[index]
    subject, floor = gcd_benchmark("computeGCD", index), gcd_benchmark("floor", index)
    counts = count_of(instructions, subject), count_of(instructions, floor)
    nanoseconds = times.nanoseconds(subject), times.nanoseconds(floor)
    peers = ", ".join(
        f"{nanoseconds[0] / times.nanoseconds(gcd_benchmark(function, index)):.3f} of {label}"
        for function, label in GCD_FUNCTIONS.items() if function not in ("computeGCD", "floor"))
    return Goal(f"computeGCD instructions, {name}, vs the {GCD_FLOOR}", counts[0] / counts[1], gate,
                f"{counts[0]:,} vs {counts[1]:,} instructions over the set; time "
                f"{nanoseconds[0] / nanoseconds[1]:.3f} of the {GCD_FLOOR}, {nanoseconds[0]:.1f} "
                f"vs {nanoseconds[1]:.1f} ns per call (medians of {times.repetitions(subject)} "
                f"repetitions, spread {100 * times.spread(subject):.1f} % and "
                f"{100 * times.spread(floor):.1f} %); peers, not judged: {peers}", GCD_AIM)


def contrib_goal(times, instructions):
    subject, floor, peer = (f"benchmarkSum/{function}/{PAYMENTS}"
                            for function in ("computeContrib", "floor", "std_accumulate"))
    counts = count_of(instructions, subject), count_of(instructions, floor)
    nanoseconds = times.nanoseconds(subject), times.nanoseconds(floor)
    return Goal("computeContrib instructions per payment vs dependent additions",
                counts[0] / counts[1], CONTRIB_GATE,
                f"{counts[0] / PAYMENTS:.3f} vs {counts[1] / PAYMENTS:.3f} instructions; "
                f"{nanoseconds[0]:.3f} vs {nanoseconds[1]:.3f} ns per payment; peer, not judged: "
                f"{nanoseconds[0] / times.nanoseconds(peer):.3f} of std::accumulate")


def goals_of(times, instructions, runs):
    goals = [contrib_goal(times, instructions),
             *(gcd_goal(index, times, instructions) for index in range(len(GCD_SETS)))]
    for program, floor_name in FLOORS.items():
        cost, floor = runs[program], runs[floor_name]
        goals.append(Goal(f"{program} instructions vs {floor_name}",
                          cost["instructions"] / floor["instructions"],
                          WHOLE_RUN_INSTRUCTIONS_GATE,
                          f"{cost['instructions']:,} vs {floor['instructions']:,}",
                          WHOLE_RUN_INSTRUCTIONS_AIM))
        goals.append(Goal(f"{program} peak memory vs {floor_name}",
                          cost["peak_kib"] / floor["peak_kib"], PEAK_MEMORY_GATE,
                          f"{cost['peak_kib']:.0f} vs {floor['peak_kib']:.0f} KiB; loads "
                          f"{', '.join(cost['libraries'])}"))
        wall, floor_wall = cost["wall_ms"], floor["wall_ms"]
        goals.append(Goal(f"{program} wall time vs {floor_name}",
                          wall["median"] / floor_wall["median"], None,
                          f"{wall['median']:.2f} ms (quartiles {wall['low']:.2f} to "
                          f"{wall['high']:.2f}) vs {floor_wall['median']:.2f} ms; no gate: a "
                          "shared machine moves it more than a regression would"))
    return goals


def markdown(goals):
    rows = [f"| {goal.what} | {goal.ratio:.3f} | {goal.gate_text} | {goal.verdict} | "
            f"{goal.aim_text} | {goal.figure} |" for goal in goals]
    return "\n".join([f"Measured on {machine()}.", "",
                      "| goal | ratio | gate | verdict | aim (judges nothing) | figures |",
                      "|---|---|---|---|---|---|", *rows])


def svg_of(figure):
    import matplotlib.pyplot as pyplot
    buffer = io.StringIO()
    figure.savefig(buffer, format="svg", bbox_inches="tight")
    pyplot.close(figure)
    svg = buffer.getvalue()
    return svg[svg.index("<svg"):]


def gcd_chart(times):
    """Time per call of computeGCD, its floor and each peer, per input set, with its spread."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    figure, axes = pyplot.subplots(figsize=(9, 4))
    width = 0.8 / len(GCD_FUNCTIONS)
    for offset, (function, label) in enumerate(GCD_FUNCTIONS.items()):
        names = [gcd_benchmark(function, index) for index in range(len(GCD_SETS))]
        medians = [times.nanoseconds(name) for name in names]
        errors = [median * times.spread(name) for median, name in zip(medians, names)]
        axes.bar([index + offset * width for index in range(len(GCD_SETS))], medians, width,
                 yerr=errors, capsize=3, label=label)
    axes.set_xticks([index + 0.4 - width / 2 for index in range(len(GCD_SETS))])
    axes.set_xticklabels([textwrap.fill(name, 18) for name, _ in GCD_SETS], fontsize=8)
    axes.set_ylabel("ns per call (median ± coefficient of variation)")
    axes.set_title("computeGCD, its floor and its peers, per input set")
    axes.legend(fontsize=8)
    return svg_of(figure)


def whole_run_chart(runs):
    """Each program's whole run against its floor: instructions, peak memory, wall time."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    names = ["floor", "quotacheck", "floor with coverage", "divisorcheck"]
    figure, axes = pyplot.subplots(1, 3, figsize=(11, 3.5))
    panels = [("instructions (thousands)", [runs[name]["instructions"] / 1e3 for name in names],
               None),
              ("peak memory (KiB)", [runs[name]["peak_kib"] for name in names], None),
              ("wall time (ms, median, quartiles)",
               [runs[name]["wall_ms"]["median"] for name in names],
               [[runs[name]["wall_ms"]["median"] - runs[name]["wall_ms"]["low"] for name in names],
                [runs[name]["wall_ms"]["high"] - runs[name]["wall_ms"]["median"]
                 for name in names]])]
    colours = ["#999999", "#1f77b4", "#bbbbbb", "#ff7f0e"]
    for axis, (title, values, errors) in zip(axes, panels):
        axis.bar(range(len(names)), values, color=colours, yerr=errors, capsize=3)
        axis.set_xticks(range(len(names)))
        axis.set_xticklabels(names, rotation=30, ha="right", fontsize=8)
        axis.set_title(title, fontsize=9)
    figure.suptitle("A whole run of each program against its floor")
    return svg_of(figure)


def page(goals, times, runs, missed):
    rows = "".join(f"<tr class=\"{'missed' if goal.missed else ''}\"><td>{html.escape(goal.what)}"
                   f"</td><td>{goal.ratio:.3f}</td><td>{goal.gate_text}</td>"
                   f"<td>{goal.verdict}</td><td>{goal.aim_text}</td>"
                   f"<td>{html.escape(goal.figure)}</td></tr>"
                   for goal in goals)
    headline = (f"Missed: {len(missed)} gate{'s' if len(missed) > 1 else ''}" if missed
                else "Every gate holds")
    return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Benchmarks</title>
<style>
body {{ font-family: system-ui, sans-serif; margin: 2em auto; max-width: 70em; color: #222; }}
table {{ border-collapse: collapse; }} td, th {{ border: 1px solid #ccc; padding: 0.3em 0.5em;
text-align: left; vertical-align: top; }} tr.missed td {{ background: #fbe3e1; }}
.verdict {{ padding: 0.8em 1em; border-radius: 6px; font-weight: bold; }}
.verdict.passed {{ background: #e3f5e1; color: #1d6b1a; }}
.verdict.failed {{ background: #fbe3e1; color: #9b1c12; }}
svg {{ max-width: 100%; height: auto; }}
</style></head><body>
<h1>Benchmarks</h1>
<p>Measured on {html.escape(machine())}.</p>
<p class="verdict {'failed' if missed else 'passed'}">{headline}</p>
<table><tr><th>goal</th><th>ratio</th><th>gate</th><th>verdict</th><th>aim (judges nothing)</th>
<th>figures</th></tr>
{rows}</table>
<h2>computeGCD</h2>
{gcd_chart(times)}
<h2>Whole runs</h2>
{whole_run_chart(runs)}
</body></html>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("times_json")
    parser.add_argument("instructions_json")
    parser.add_argument("run_json")
    parser.add_argument("--html")
    options = parser.parse_args()
    figures = []
    for path in (options.times_json, options.instructions_json, options.run_json):
        with open(path) as file:
            figures.append(json.load(file))
    google_benchmark, instructions, runs = figures
    try:
        times = Times(google_benchmark)
        goals = goals_of(times, instructions, runs)
    except MissingFigure as missing:
        sys.exit(f"report: a measurement failed: {missing}")
    missed = [goal for goal in goals if goal.missed]
    print(markdown(goals))
    if options.html:
        with open(options.html, "w", encoding="utf-8") as output:
            output.write(page(goals, times, runs, missed))
    if missed:
        sys.exit("MISSED gates:\n" + "\n".join(f"- {goal.what}: {goal.ratio:.3f}, gate "
                                              f"≤ {goal.gate:.2f}" for goal in missed))


if __name__ == "__main__":
    main()
