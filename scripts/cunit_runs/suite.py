"""Builds the project and runs its test suite, one preset after another, each as its CMake
workflow (`cmake --workflow --preset PRESET`: configure, build, test): with no PRESET, every
preset of CMakePresets.json in its order (what CI runs); with PRESETs, only those, in the order
given. Each preset's title, the needs of scripts/install-deps it brings and whether a whole run
may skip it are in its vendor map there. Exits 0 when every suite that ran passed, 1 when one
failed (it stops there), 64 on a usage error (an unknown preset among them).

    scripts/test [PRESET...]
    scripts/test --list [--json]   prints every preset, one a line, in a whole run's order
                                   (--json: as a JSON list, for a CI engine's matrix)

With no PRESET, a preset marked optional whose packages cannot be installed is skipped, saying
so; a PRESET named, or any preset under CI (CI=true), must run: that fails the run instead. Under
CI a check that skipped fails too (its preset configures CTest so). Each failed check is named
with its one-line reason, and each preset's CTest results are left in build/junit/ as one JUnit
file, ctest-PRESET.xml, named after the preset and the Debian release. The run closes with the
presets that passed, failed, were skipped or not run; with GITHUB_STEP_SUMMARY set, it adds that
and each failure to GitHub's job summary. A build folder configured in another folder (a copied
checkout) is configured afresh. CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL, when unset,
are the number of processors.
Stopped by SIGINT, SIGTERM or SIGHUP, it stops the workflow it runs with all it started (an
install in progress is let end first) and exits 128 + N.
"""
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

from . import build_folders, children, cli, files, summary
from .children import Interrupted
from .presets import PresetError, read_presets
from .terminal import GREEN, RED, sayer

PROJECT_DIR = Path(__file__).resolve().parents[2]
JUNIT_DIR = PROJECT_DIR / "build/junit"
INSTALL_DEPS = str(PROJECT_DIR / "scripts/install-deps")
NEEDS_OF_EVERY_RUN = ("build", "test")
say, warn = sayer(sys.stdout), sayer(sys.stderr)


class Run:
    """The presets to run, what each must do, and what each did."""

    def __init__(self, presets, chosen):
        self.presets, self.chosen = presets, chosen
        self.verdicts = {}  # preset name -> passed, failed or skipped
        self.failures = []  # the FAILED lines, as said
        self.started = time.monotonic()
        self.interrupted = False

    def must_run(self, preset):
        """A named preset, any under CI, and one not marked optional must run."""
        return self.chosen or os.environ.get("CI") == "true" or not preset.optional

    def failed(self, line):
        warn(f"FAILED: {line}", RED)
        self.failures.append(f"FAILED: {line}")

    def names_that(self, verdict):
        return [preset.name for preset in self.presets
                if self.verdicts.get(preset.name, "not run") == verdict]


def parse_arguments(arguments):
    parser = cli.Parser(__doc__, prog="test")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("presets", nargs="*")
    options = parser.parse_args(arguments)
    if options.list and options.presets:
        parser.error("--list takes only --json")
    if options.json and not options.list:
        parser.error("--json goes with --list")
    return parser, options


def chosen_presets(parser, names, presets):
    by_name = {preset.name: preset for preset in presets}
    for name in names:
        if name not in by_name:
            parser.error(f"unknown preset '{name}' (presets: {' '.join(by_name)})")
    return [by_name[name] for name in names] or presets


def install(needs):
    """Whether the needs' packages are installed. A first stopping signal lets an install end,
    since dpkg stopped half-way leaves the machine's packages broken."""
    process = children.start([INSTALL_DEPS, *needs], stdin=subprocess.DEVNULL)
    ending = children.finish(process, let_it_end="test: stopping once the installs end (a "
                                                  "second signal stops them)")
    children.check()
    return ending.status == 0


def workflow(preset):
    """Runs PRESET's workflow: its status, and each failed check of its CTest results, mended, as
    (check, reason); None for the checks when it left no results (a failed configure or build)."""
    build_dir = PROJECT_DIR / "build" / preset.name
    fresh = []
    if build_folders.configured_elsewhere(build_dir):
        warn(f"== {preset.name}: build/{preset.name} was configured in another folder (a "
             "copied checkout?): configuring it afresh")
        fresh = ["--fresh"]
    # Each pytest check's own JUnit file (tests/CMakeLists.txt): none of an earlier run's may
    # give a reason for this one.
    shutil.rmtree(build_dir / "pytest-junit", ignore_errors=True)
    processors = str(os.cpu_count() or 1)
    environment = {"CMAKE_BUILD_PARALLEL_LEVEL": processors, "CTEST_PARALLEL_LEVEL": processors,
                   **os.environ}
    # The workflow in a process group of its own, stopped whole on a stopping signal (CTest and
    # every check it runs with it), whoever the signal was sent to. A check may be a scripts/run
    # that gives its programs the grace in turn: the workflow gets twice as long.
    ending = children.run(["cmake", "--workflow", "--preset", preset.name, *fresh],
                          grace=2 * children.GRACE_SECONDS, cwd=PROJECT_DIR, env=environment,
                          stdin=subprocess.DEVNULL)
    children.check()
    status = ending.status
    junit_file = JUNIT_DIR / f"ctest-{preset.name}.xml"
    return status, (mended(junit_file, preset, build_dir) if junit_file.is_file() else None)


def mended(junit_file, preset, build_dir):
    """The failed checks of the preset's CTest file, as (check, reason), once mended."""
    from . import ctest_junit  # junitparser is there once the test need is installed
    try:
        return ctest_junit.mend(junit_file, preset.name, build_dir / "pytest-junit")
    except (OSError, SyntaxError, ctest_junit.junitparser.JUnitXmlError, files.FileProblem) as error:
        return [("its CTest results", f"{junit_file} could not be read or written ({error})")]


def run_preset(run, preset):
    said = time.monotonic()
    say(f"== {preset.name}: configure, build, test")
    status, failed_checks = workflow(preset)
    for check, reason in failed_checks or []:
        run.failed(f"{check} ({preset.name}): {reason}")
    # Every preset's CTest step writes results: a workflow that left none never passes, whatever
    # its status (`cmake --workflow` 3.25 exits 0 when its CTest is killed by a signal).
    passed = status == 0 and failed_checks == []
    if passed:
        say(f"== {preset.name}: configured, built and tested in {time.monotonic() - said:.0f} s")
    elif failed_checks is None:
        run.failed(f"the {preset.name} build (see above)" if status else
                   f"the {preset.name} suite: CTest left no results (was it stopped?)")
    else:
        run.failed(f"the {preset.name} suite (see the checks that failed above)" if failed_checks
                   else f"the {preset.name} suite (see above)")
    return passed


def run_presets(run):
    required = [need for preset in run.presets if run.must_run(preset) for need in preset.needs]
    installing = time.monotonic()
    if not install([*NEEDS_OF_EVERY_RUN, *dict.fromkeys(required)]):
        for preset in run.presets:
            if run.must_run(preset):
                run.verdicts[preset.name] = "failed"
        run.failed("the Debian packages the test suite needs are missing (see above)")
        return
    say(f"== the packages were installed in {time.monotonic() - installing:.0f} s")
    for preset in run.presets:
        # A whole run outside CI installs an optional preset's packages just before it, so
        # that a machine that cannot have them still runs the rest.
        if not run.must_run(preset) and not install(preset.needs):
            say(f"SKIPPED: {preset.title} (preset {preset.name}): its Debian packages cannot "
                "be installed here")
            run.verdicts[preset.name] = "skipped"
        elif run_preset(run, preset):
            run.verdicts[preset.name] = "passed"
        else:
            run.verdicts[preset.name] = "failed"
            return


def close(run):
    """Where the results are, the job summary and the closing lines; the status."""
    say("")
    if list(JUNIT_DIR.glob("ctest-*.xml")):
        say(f"CTest results (JUnit XML, one file per preset run): {JUNIT_DIR}")
    if run.verdicts.get("default") == "passed":
        say(f"coverage report of the suite's runs: {PROJECT_DIR}/build/default/coverage/index.html")
    verdicts = ("passed", "failed", "skipped", "not run")
    named = {verdict: run.names_that(verdict) for verdict in verdicts}
    passed = not named["failed"] and not run.interrupted
    summary.write_section("scripts/test", passed, [["preset", "verdict"]] + [
        [summary.code(preset.name), run.verdicts.get(preset.name, "not run")]
        for preset in run.presets], run.failures)
    say(f"In {time.monotonic() - run.started:.0f} s: " + "; ".join(
        f"{verdict}: {' '.join(named[verdict]) or 'none'}" for verdict in verdicts) + ".")
    say("presets: " + ", ".join(f"{len(named[verdict])} {verdict}" for verdict in verdicts),
        GREEN if passed else RED)
    return 0 if passed else 1


def main(arguments):
    def test_command():
        children.catch_stopping_signals("test")
        parser, options = parse_arguments(arguments)
        try:
            presets = read_presets()
        except PresetError as error:
            cli.fail(f"test: {error}")
        if options.list:
            print(json.dumps([preset.name for preset in presets]) if options.json else
                  "\n".join(preset.name for preset in presets))
            sys.exit(0)
        run = Run(chosen_presets(parser, options.presets, presets), bool(options.presets))
        # An earlier run's JUnit files go first: a run that cannot install must not leave them
        # to speak for it.
        JUNIT_DIR.mkdir(parents=True, exist_ok=True)
        for earlier in JUNIT_DIR.glob("ctest-*.xml"):
            earlier.unlink()
        try:
            run_presets(run)
        except Interrupted as interruption:
            run.interrupted = True
            run.failed(f"the run was interrupted by {interruption.name}")
            close(run)
            sys.exit(128 + interruption.number)
        sys.exit(close(run))
    try:
        cli.run(test_command, "test")
    except SystemExit as ending:
        summary.ended("scripts/test", ending.code)
        raise
