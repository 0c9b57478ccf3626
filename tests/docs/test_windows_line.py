"""The README's line that tries the 64-bit Windows programs here under Wine, run as written from
the root of a fresh checkout (a copy of the project without its run outputs, its build the windows
preset's), after a plain run's results/: both programs pass, and the results page is where the
README says, in a folder of its own beside results/, which is left as it was. (CTest gives it the
suite's Wine prefix, so no prefix of the user's is made.)"""
import re
import subprocess
import sys
from pathlib import Path

from support.project_tree import copy_of_project

PROJECT_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(PROJECT_DIR / "scripts"))
from cunit_runs.outputs import MANIFEST, WHOLE  # noqa: E402  (the commands' own package)


def readme_windows_line():
    text = (PROJECT_DIR / "README.md").read_text()
    found = re.search(r"```sh\n(scripts/run --programs results-windows .*?)\n```", text, re.S)
    assert found, "no scripts/run line for the Windows programs in the README"
    return found.group(1).replace("\\\n", " ")


def test_readme_windows_line(tmp_path):
    checkout = tmp_path / "checkout"
    copy_of_project(checkout)
    (checkout / "build").symlink_to(PROJECT_DIR / "build")
    results = checkout / "results-windows"
    # A plain run's folder, as a checkout that ran the README's first command holds it.
    plain = checkout / "results"
    plain.mkdir()
    (plain / "index.html").write_text("a plain run's page\n")
    (plain / MANIFEST).write_text(f"{WHOLE}\nindex.html\n")
    earlier = {path.name: path.read_bytes() for path in plain.iterdir()}
    run = subprocess.run(["bash", "-e", "-c", readme_windows_line()], cwd=checkout,
                         capture_output=True, text=True, stdin=subprocess.DEVNULL,
                         check=False, timeout=900)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    assert f"Results page: {results}/index.html" in run.stdout
    assert {path.name: path.read_bytes() for path in plain.iterdir()} == earlier
    for name in ("quotacheck", "divisorcheck"):
        assert re.search(rf"^{name}: +tests run 1, passed 1, failed 0", run.stdout, re.M), \
            run.stdout
