"""The verdict on a program's run, made once and rendered everywhere: how the run ended (not
built, not run, its exit status or the signal that killed it) and what its results file says."""
import signal
from dataclasses import dataclass
from pathlib import Path

from . import results as results_file

# CUnit's error codes that a program of this kind can end with.
ERROR_CODES = {
    1: "CUE_NOMEMORY: the registry, the suite or the test could not be created",
    22: "CUE_SINIT_FAILED: a suite's initialisation failed",
    23: "a sanitizer's report at exit, or CUE_SCLEAN_FAILED: a suite's cleanup failed",
    40: "CUE_FOPEN_FAILED: the results file could not be created",
    41: "CUE_FCLOSE_FAILED: the results file could not be closed",
    43: "CUE_WRITE_ERROR: the results file was cut short or removed",
}


def run_ending(status):
    """What a program's non-zero exit status says, as a shell reports it (a status above 128
    is a signal; CUnit's codes stay below 50); None for 0."""
    if status == 0:
        return None
    if 128 < status <= 128 + 64:
        try:
            return f"killed by signal {signal.Signals(status - 128).name} (exit status {status})"
        except ValueError:
            return f"killed by signal {status - 128} (exit status {status})"
    if status in (126, 127):
        return f"exit status {status} (the program could not be started)"
    meaning = ERROR_CODES.get(status, "not one of CUnit's error codes that these programs give")
    return f"exit status {status} ({meaning})"


@dataclass
class Verdict:
    """The verdict on one program's run: its results (None when there are none to read) and one
    line per problem, how the run ended first."""
    name: str
    path: Path
    results: object
    problems: list
    ending: str = None  # how the run ended, when not with status 0
    started: object = None  # when the program was started (an aware datetime), if it was
    seconds: float = None   # how long it ran, wall time, if it was started
    not_read: bool = False  # the reader could not read any file here (a package missing)

    @property
    def run_problems(self):
        """What went wrong with the run as a whole, rather than with a test or a suite: every
        problem when there are no results to tell of tests."""
        if self.results is None:
            return list(self.problems)
        no_test = not self.results.tests
        return ([self.ending] if self.ending else []) + (["no test ran"] if no_test else [])

    @property
    def passed(self):
        return not self.problems

    @property
    def status(self):
        """0 when everything passed, 1 when anything failed (the reader itself could not run
        among it), 2 when there are no results to read."""
        return 2 if self.results is None and not self.not_read else int(bool(self.problems))

    def counts(self):
        """Tests run, passed, failed and suite errors; None without results."""
        if self.results is None:
            return None
        tests, failed = len(self.results.tests), len(self.results.failed_tests)
        return tests, tests - failed, failed, len(self.results.errors)


def judge(name, path, exit_status=None, not_run=None, stopped=None):
    """The verdict on a run of the program NAME that left PATH and ended with exit_status (None:
    not known), that was not run at all for the reason not_run, or that was stopped before it
    ended for the reason stopped (what it left is not read: it may be half written)."""
    path = Path(path)
    ending = f"not run: {not_run}" if not_run else stopped or run_ending(exit_status or 0)
    problems = [ending] if ending else []
    results, not_read = None, False
    if not_run or stopped:
        pass
    elif not path.exists() and not path.is_symlink():
        problems.append(f"no results file {path}")
    else:
        try:
            results = results_file.read(name, path)
            problems += results.problems()
        except results_file.UnreadableResults as error:
            problems.append(str(error))
        except results_file.MissingPackage as error:
            problems.append(str(error))
            not_read = True
    return Verdict(name, path, results, problems, ending, not_read=not_read)


def files_of(results_path):
    """The rendered files beside a ROOT-Results.xml: its HTML page and its JUnit file."""
    base = str(results_path)[:-len("-Results.xml")]
    return Path(base + "-Results.html"), Path(base + "-JUnit.xml")


def terminal_text(text):
    """A text on one terminal line: line breaks and other control characters shown escaped,
    spaces kept."""
    return "".join(repr(character)[1:-1] if ord(character) < 32 or ord(character) == 127
                   else character for character in text)


def duration_text(seconds):
    """A wall time as the terminal and the pages show it: hundredths below a minute, whole
    seconds from one minute on (rounded before they are split, so never '1 min 60 s')."""
    if round(seconds, 2) < 60:
        return f"{seconds:.2f} s"
    minutes, rest = divmod(round(seconds), 60)
    return f"{minutes} min {rest} s"
