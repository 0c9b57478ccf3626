"""The benchmark's judgement on recorded figures, with no timing: today's figures pass every
gate, at the far end of the drift measured between checkouts and compilers too, and each
regression the gates are there for is caught by name (an extra division in each step of
computeGCD's loop, a runner that does extra work, a slower sum), while the aims, the times and
wall time, which judge nothing, never fail it. Google Benchmark's JSON is read for its medians,
and a measurement it did not give (no median, a benchmark that errored) fails the report, naming
it. The page holds the table, the aims and both charts. Last, module_bench measured for real,
briefly: its names are the ones the report reads, and its counts pass the gates."""
import copy
import json
import os
import subprocess
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
SETS = ["random 32-bit pairs", "small values", "Fibonacci neighbours",
        "pairs with large common powers of two"]
PAYMENTS = 1000000


def sum_benchmark(function):
    return f"benchmarkSum/{function}/{PAYMENTS}"


def gcd_benchmark(function, index):
    return f"benchmarkGCD/{function}/set:{index}"


def aggregates(name, ns_per_item, items, repetitions=15, spread=0.02):
    """Google Benchmark's aggregates of one benchmark, as it writes them in its JSON; a burst
    of the machine's skews the mean, never the median."""
    rate, time = 1e9 / ns_per_item, ns_per_item * items
    figures = {"mean": (rate / 1.3, time * 1.3), "median": (rate, time),
               "stddev": (rate * spread, time * spread), "cv": (spread, spread)}
    return [{"name": f"{name}_{aggregate}", "run_name": name, "run_type": "aggregate",
             "repetitions": repetitions, "threads": 1, "aggregate_name": aggregate,
             "aggregate_unit": "percentage" if aggregate == "cv" else "time",
             "iterations": repetitions, "real_time": cpu_time * 1.1, "cpu_time": cpu_time,
             "time_unit": "ns", "items_per_second": items_per_second}
            for aggregate, (items_per_second, cpu_time) in figures.items()]


def repetitions(name, ns_per_item, items, count=15):
    """Each repetition's run, as Google Benchmark writes them without aggregates only."""
    return [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": count,
             "repetition_index": index, "threads": 1, "iterations": 1000,
             "real_time": ns_per_item * items, "cpu_time": ns_per_item * items,
             "time_unit": "ns", "items_per_second": 1e9 / ns_per_item} for index in range(count)]


def errored(name, message, count=15):
    """A benchmark that called SkipWithError: Google Benchmark writes no aggregate of it."""
    return [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": count,
             "repetition_index": index, "threads": 1, "error_occurred": True,
             "error_message": message, "iterations": 1, "real_time": 0.0, "cpu_time": 0.0,
             "time_unit": "ns"} for index in range(count)]


def google_benchmark(ns_per_item, entries=aggregates):
    """Google Benchmark's JSON of module_bench from each benchmark's median nanoseconds per item."""
    benchmarks = []
    for name, nanoseconds in ns_per_item.items():
        benchmarks += entries(name, nanoseconds, PAYMENTS if "Sum" in name else 4096)
    return {"context": {"date": "2026-12-16T10:00:00+00:00", "executable": "module_bench",
                        "num_cpus": 2, "mhz_per_cpu": 2445, "cpu_scaling_enabled": False,
                        "library_build_type": "release"},
            "benchmarks": benchmarks}


def gcd_times(index, computeGCD, floor, std_gcd, boost_gcd):
    return {gcd_benchmark("computeGCD", index): computeGCD, gcd_benchmark("floor", index): floor,
            gcd_benchmark("std_gcd", index): std_gcd, gcd_benchmark("boost_gcd", index): boost_gcd}


def gcd_counts(computeGCD, floor=(752162, 169944, 1687552, 397836)):
    """Instructions of computeGCD and of the remainder loop over each set, in SETS' order."""
    counts = {}
    for index, (subject, bare) in enumerate(zip(computeGCD, floor)):
        counts.update({gcd_benchmark("computeGCD", index): subject,
                       gcd_benchmark("floor", index): bare})
    return counts


def run(instructions, peak_kib=1560, wall_ms=1.2):
    return {"instructions": instructions, "peak_kib": peak_kib,
            "wall_ms": {"median": wall_ms, "low": wall_ms * 0.97, "high": wall_ms * 1.03},
            "runs": 120, "libraries": ["libc.so.6", "libcunit.so.1"]}


# Figures as measured on a quiet machine of this project's type (GCC 12), goals holding.
TIMES = {sum_benchmark("computeContrib"): 0.60, sum_benchmark("floor"): 0.61,
         sum_benchmark("std_accumulate"): 0.61,
         **gcd_times(0, 62.7, 64.7, 105.8, 72.2), **gcd_times(1, 10.3, 10.6, 13.6, 8.2),
         **gcd_times(2, 172.5, 172.3, 25.7, 32.1), **gcd_times(3, 37.6, 40.0, 63.8, 45.2)}
INSTRUCTIONS = {sum_benchmark("computeContrib"): 2500030, sum_benchmark("floor"): 2500016,
                **gcd_counts((797218, 215000, 1732608, 442892))}
RUNS = {"floor": run(178129), "floor with coverage": run(218838),
        "quotacheck": run(185102), "divisorcheck": run(240332)}


def judge(tmp_path, times, instructions, runs, page=True):
    """report.py on the figures: Google Benchmark's JSON (or its figures, to be written as it
    writes them), the instruction counts, the whole runs."""
    if "benchmarks" not in times:
        times = google_benchmark(times)
    files = []
    for name, figures in (("times", times), ("instructions", instructions), ("runs", runs)):
        files.append(tmp_path / f"{name}.json")
        files[-1].write_text(json.dumps(figures))
    html = ["--html", str(tmp_path / "report.html")] if page else []
    return subprocess.run(["/usr/bin/python3", str(BENCH / "report.py"), *map(str, files), *html],
                          capture_output=True, text=True, check=False)


def table_of(report):
    """The table's rows by their goal, each a list of cells."""
    return {line.split(" | ")[0].lstrip("| "): line.split(" | ")
            for line in report.stdout.splitlines()
            if line.startswith("| ") and not line.startswith("| goal |")}


def extra_division_per_step(times, instructions, runs):
    # Each step of the loop divides twice (`a = a % b % (b + 1)`), as counted with GCC 12.
    instructions.update(gcd_counts((1086610, 271488, 2396160, 590532)))


def highest_drift_measured(times, instructions, runs):
    # computeGCD as Clang 14 compiles it, against the same floor; and a checkout whose counts
    # came out higher against its floor (250,084 vs 214,457).
    instructions.update(gcd_counts((793122, 210904, 1728512, 438796)))
    runs["divisorcheck"]["instructions"] = runs["floor with coverage"]["instructions"] * 1.17


def runner_with_extra_work(times, instructions, runs):
    # An allocation and a loop of a few million steps: millions of instructions, a larger peak.
    runs["quotacheck"] = run(185102 + 3000000, peak_kib=1560 + 4096)


def runner_past_its_aim(times, instructions, runs):
    # Above the aim but inside the gate: shown as not reached, judging nothing.
    runs["quotacheck"]["instructions"] = int(runs["floor"]["instructions"] * 1.15)


def slower_sum(times, instructions, runs):
    instructions[sum_benchmark("computeContrib")] = 3500030


def slow_time_and_wall_time(times, instructions, runs):
    # Times judge nothing: computeGCD three times slower than the loop and its peers, a slow run.
    times[gcd_benchmark("computeGCD", 2)] = 520.0
    runs["divisorcheck"]["wall_ms"] = run(0, wall_ms=30.0)["wall_ms"]


@pytest.mark.parametrize("change, missed", [
    (None, []),
    (highest_drift_measured, []),
    (extra_division_per_step, [f"computeGCD instructions, {name}" for name in SETS]),
    (runner_with_extra_work, ["quotacheck instructions vs floor",
                              "quotacheck peak memory vs floor"]),
    (slower_sum, ["computeContrib instructions per payment"]),
    (slow_time_and_wall_time, []),
    (runner_past_its_aim, []),
], ids=["today's figures", "the highest drift measured", "an extra division in each step of "
        "computeGCD's loop", "a runner that does extra work", "a slower sum",
        "no gate: computeGCD's time and wall time", "an aim not reached judges nothing"])
def test_judgement(tmp_path, change, missed):
    times, instructions, runs = copy.deepcopy((TIMES, INSTRUCTIONS, RUNS))
    if change:
        change(times, instructions, runs)
    # The page (charts take a while to draw) for today's figures and for a regression.
    with_page = change in (None, runner_with_extra_work)
    report = judge(tmp_path, times, instructions, runs, with_page)
    assert report.returncode == (1 if missed else 0), report.stdout + report.stderr
    named = [line[2:].split(":")[0] for line in report.stderr.splitlines() if line.startswith("- ")]
    assert len(named) == len(missed) and all(
        name.startswith(goal) for name, goal in zip(named, missed)), report.stderr
    assert "Traceback" not in report.stderr
    if with_page:
        page = (tmp_path / "report.html").read_text()
        assert page.count("<svg") == 2, "the page lacks a chart"
        assert ("Every gate holds" in page) == (not missed)


def test_aims_shown(tmp_path):
    """Each aim stands beside its figure, reached or not, in the table."""
    times, instructions, runs = copy.deepcopy((TIMES, INSTRUCTIONS, RUNS))
    runner_past_its_aim(times, instructions, runs)
    rows = table_of(judge(tmp_path, times, instructions, runs, page=False))
    assert rows["quotacheck instructions vs floor"][4] == "≤ 1.05: not yet", rows
    assert rows["divisorcheck instructions vs floor with coverage"][4] == "≤ 1.05: not yet", rows
    random_pairs = next(row for what, row in rows.items() if "random 32-bit pairs" in what)
    assert random_pairs[4] == "≤ 1.10: reached", rows
    small_values = next(row for what, row in rows.items() if "small values" in what)
    assert small_values[4] == "≤ 1.10: not yet", rows


@pytest.mark.parametrize("entries", [aggregates, lambda *run: repetitions(*run) + aggregates(*run)],
                         ids=["aggregates only", "with each repetition's runs"])
def test_times_are_the_medians(tmp_path, entries):
    """The times shown are Google Benchmark's medians per item (its mean, skewed by a burst, and
    each repetition's run are not), computeGCD's against the loop's and each peer's."""
    report = judge(tmp_path, google_benchmark(TIMES, entries), INSTRUCTIONS, RUNS, page=False)
    assert report.returncode == 0, report.stdout + report.stderr
    rows = table_of(report)
    fibonacci = next(row for what, row in rows.items() if "Fibonacci" in what)[5]
    assert ("time 1.001 of the remainder loop, 172.5 vs 172.3 ns per call (medians of 15 "
            "repetitions, spread 2.0 % and 2.0 %); peers, not judged: 6.712 of std::gcd, "
            "5.374 of boost gcd") in fibonacci, fibonacci
    contrib = rows["computeContrib instructions per payment vs dependent additions"][5]
    assert "0.600 vs 0.610 ns per payment; peer, not judged: 0.984 of std::accumulate" in contrib


# Changes to the measurements: Google Benchmark's JSON and the instruction counts.
def without_median(name):
    def change(google, instructions):
        google["benchmarks"] = [run for run in google["benchmarks"]
                                if (run["run_name"], run.get("aggregate_name")) != (name, "median")]
    return change


def one_repetition(google, instructions):
    # With one repetition Google Benchmark writes each run and no aggregate.
    google.update(google_benchmark(TIMES, lambda *run: repetitions(*run, count=1)))


def skipped_with_error(name, message):
    def change(google, instructions):
        google["benchmarks"] = [run for run in google["benchmarks"] if run["run_name"] != name]
        google["benchmarks"] += errored(name, message)
    return change


def error_beside_aggregates(google, instructions):
    google["benchmarks"] += errored(gcd_benchmark("floor", 1), "no input")


def without_count(google, instructions):
    del instructions[gcd_benchmark("floor", 3)]


@pytest.mark.parametrize("change, reason", [
    (without_median(gcd_benchmark("computeGCD", 2)),
     "module_bench gave no median of benchmarkGCD/computeGCD/set:2"),
    (without_median(gcd_benchmark("boost_gcd", 0)),
     "module_bench gave no median of benchmarkGCD/boost_gcd/set:0"),
    (one_repetition, "module_bench gave no median of benchmarkSum/computeContrib/1000000"),
    (skipped_with_error(gcd_benchmark("std_gcd", 3), "pairs not made"),
     "module_bench failed: benchmarkGCD/std_gcd/set:3: pairs not made"),
    (error_beside_aggregates, "module_bench failed: benchmarkGCD/floor/set:1: no input"),
    (without_count, "no instruction count of benchmarkGCD/floor/set:3"),
], ids=["a missing median", "a peer's missing median", "one repetition: no aggregates",
        "a benchmark that errored", "an error beside the benchmark's aggregates",
        "a missing instruction count"])
def test_measurement_missing(tmp_path, change, reason):
    """A figure the report needs and the measurements lack fails it, saying which, with no table
    and no traceback: never a verdict on what was not measured."""
    google, instructions = google_benchmark(TIMES), copy.deepcopy(INSTRUCTIONS)
    change(google, instructions)
    report = judge(tmp_path, google, instructions, RUNS, page=False)
    assert report.returncode == 1, report.stdout + report.stderr
    assert report.stderr.strip() == f"report: a measurement failed: {reason}", report.stderr
    assert report.stdout == ""


def test_measured(tmp_path):
    """module_bench measured as scripts/bench measures it, briefly: Google Benchmark's JSON has
    every median the report reads, and the instructions callgrind counts pass their gates."""
    module_bench = os.environ.get("MODULE_BENCH")
    assert module_bench, "MODULE_BENCH names the module_bench to measure (ctest --preset bench)"
    times, instructions = tmp_path / "module_times.json", tmp_path / "module_instructions.json"
    measured = subprocess.run(["/usr/bin/python3", str(BENCH / "module_cost.py"), module_bench,
                               "--times", str(times), "--instructions", str(instructions),
                               "--repetitions", "2", "--min-time", "0.001"],
                              capture_output=True, text=True, check=False)
    assert measured.returncode == 0, measured.stderr
    report = judge(tmp_path, json.loads(times.read_text()), json.loads(instructions.read_text()),
                   RUNS, page=False)
    assert report.returncode == 0, report.stdout + report.stderr
    assert len(table_of(report)) == 1 + len(SETS) + 3 * 2, report.stdout
