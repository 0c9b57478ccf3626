"""The programs the commands build, run and report on: one row each, which the run and the
suite's checks of it read. Adding a program is its folder and target in the build and one row
here (docs/architecture.md, "Where to add")."""
from dataclasses import dataclass


@dataclass(frozen=True)
class Program:
    name: str
    root: str    # the results root: the program leaves ROOT-Results.xml
    target: str  # its CMake target
    built: str   # its path in the build folder
    covered: bool = False  # whether the run's coverage report is of this program's run

    @property
    def results(self):
        return f"{self.root}-Results.xml"


PROGRAMS = (
    Program("quotacheck", "QuotaTest", "quotacheck", "quota/quotacheck"),
    Program("divisorcheck", "GCD", "divisorcheck", "gcd/divisorcheck", covered=True),
)
