"""The benchmark's judgement on recorded figures, with no timing: today's figures pass every
gate, at the far end of the drift measured between checkouts and compilers too, and each
regression the gates are there for is caught by name (an extra division in each step of
computeGCD's loop, a runner that does extra work, a slower sum), while the aims, computeGCD's
time and peers and wall time, which judge nothing, never fail it. The page holds the table, the
aims and both charts."""
import copy
import json
import subprocess
from pathlib import Path

import pytest

REPORT = Path(__file__).resolve().parents[2] / "bench/report.py"
COMPARED = ["remainder loop", "std::gcd", "boost gcd"]
SETS = ["random 32-bit pairs", "small values", "Fibonacci neighbours",
        "pairs with large common powers of two"]


def spread(median):
    return {"median": median, "low": median * 0.97, "high": median * 1.03}


def gcd_set(name, ns_per_call):
    """A set's figures from each function's time per call, computeGCD's first."""
    subject = ns_per_call["computeGCD"]
    return {"name": name, "ns_per_call": {f: spread(ns) for f, ns in ns_per_call.items()},
            "ratio": {other: spread(subject / ns_per_call[other]) for other in COMPARED}}


def gcd_counts(computeGCD, floor=(752162, 169944, 1687552, 397836)):
    """Instructions of computeGCD and of the remainder loop over each set, in SETS' order."""
    return {name: {"computeGCD": subject, "remainder loop": bare}
            for name, subject, bare in zip(SETS, computeGCD, floor)}


def run(instructions, peak_kib=1560, wall_ms=1.2):
    return {"instructions": instructions, "peak_kib": peak_kib, "wall_ms": spread(wall_ms),
            "runs": 120, "libraries": ["libc.so.6", "libcunit.so.1"]}


# Figures as measured on a quiet machine of this project's type (GCC 12), goals holding.
MODULE = {
    "rounds": 41, "payments": 1000000,
    "contrib_instructions": {"computeContrib": 2500030, "additions": 2500016},
    "contrib_ns_per_payment": {"computeContrib": 0.60, "additions": 0.61},
    "gcd_instructions": gcd_counts((797218, 215000, 1732608, 442892)),
    "gcd": [gcd_set("random 32-bit pairs", {"computeGCD": 62.7, "remainder loop": 64.7,
                                           "std::gcd": 105.8, "boost gcd": 72.2}),
            gcd_set("small values", {"computeGCD": 10.3, "remainder loop": 10.6,
                                     "std::gcd": 13.6, "boost gcd": 8.2}),
            gcd_set("Fibonacci neighbours", {"computeGCD": 172.5, "remainder loop": 172.3,
                                             "std::gcd": 25.7, "boost gcd": 32.1}),
            gcd_set("pairs with large common powers of two",
                    {"computeGCD": 37.6, "remainder loop": 40.0, "std::gcd": 63.8,
                     "boost gcd": 45.2})],
}
RUNS = {"floor": run(178129), "floor with coverage": run(218838),
        "quotacheck": run(185102), "divisorcheck": run(240332)}


def judge(tmp_path, module, runs, page=True):
    (tmp_path / "module.json").write_text(json.dumps(module))
    (tmp_path / "runs.json").write_text(json.dumps(runs))
    html = ["--html", str(tmp_path / "report.html")] if page else []
    return subprocess.run(["/usr/bin/python3", str(REPORT), str(tmp_path / "module.json"),
                           str(tmp_path / "runs.json"), *html],
                          capture_output=True, text=True, check=False)


def extra_division_per_step(module, runs):
    # Each step of the loop divides twice (`a = a % b % (b + 1)`), as counted with GCC 12.
    module["gcd_instructions"] = gcd_counts((1086610, 271488, 2396160, 590532))


def highest_drift_measured(module, runs):
    # computeGCD as Clang 14 compiles it, against the same floor; and a checkout whose counts
    # came out higher against its floor (250,084 vs 214,457).
    module["gcd_instructions"] = gcd_counts((793122, 210904, 1728512, 438796))
    runs["divisorcheck"]["instructions"] = runs["floor with coverage"]["instructions"] * 1.17


def runner_with_extra_work(module, runs):
    # An allocation and a loop of a few million steps: millions of instructions, a larger peak.
    runs["quotacheck"] = run(185102 + 3000000, peak_kib=1560 + 4096)


def runner_past_its_aim(module, runs):
    # Above the aim but inside the gate: shown as not reached, judging nothing.
    runs["quotacheck"]["instructions"] = int(runs["floor"]["instructions"] * 1.15)


def slower_sum(module, runs):
    module["contrib_instructions"]["computeContrib"] = 3500030


def slow_time_and_wall_time(module, runs):
    # Times judge nothing: computeGCD three times slower than the loop and its peers, a slow run.
    module["gcd"][2] = gcd_set("Fibonacci neighbours", {"computeGCD": 520.0, "remainder loop": 172.3,
                                                        "std::gcd": 25.7, "boost gcd": 32.1})
    runs["divisorcheck"]["wall_ms"] = spread(30.0)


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
    module, runs = copy.deepcopy(MODULE), copy.deepcopy(RUNS)
    if change:
        change(module, runs)
    # The page (charts take a while to draw) for today's figures and for a regression.
    with_page = change in (None, runner_with_extra_work)
    report = judge(tmp_path, module, runs, with_page)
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
    module, runs = copy.deepcopy(MODULE), copy.deepcopy(RUNS)
    runner_past_its_aim(module, runs)
    table = judge(tmp_path, module, runs, page=False).stdout
    rows = {line.split(" | ")[0].lstrip("| "): line.split(" | ") for line in table.splitlines()
            if line.startswith("| ")}
    assert rows["quotacheck instructions vs floor"][4] == "≤ 1.05: not yet", table
    assert rows["divisorcheck instructions vs floor with coverage"][4] == "≤ 1.05: not yet", table
    random_pairs = next(row for what, row in rows.items() if "random 32-bit pairs" in what)
    assert random_pairs[4] == "≤ 1.10: reached", table
    small_values = next(row for what, row in rows.items() if "small values" in what)
    assert small_values[4] == "≤ 1.10: not yet", table
