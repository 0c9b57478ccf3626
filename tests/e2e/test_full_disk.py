"""scripts/run on a full disk: its results folder on a small tmpfs (the folder and the working
folder beside it) in a mount namespace of the test's own (which needs root), at every size from
one page to room for everything. Whatever fits, every file left is whole, none is empty, the
index page (when there is one) and a reader of only the JUnit files tell the run's verdict (or,
status 74, the folder is left empty: none of its files speaks for the run), and no command prints
a traceback."""
import os
import subprocess

from program_runs import (JUNIT_FILES, PROJECT_DIR, junit_troubles, launched, page_verdict,
                          run_programs, skip_if_launcher_cannot)
from support.namespaces import namespace_command

PAGE = os.sysconf("SC_PAGE_SIZE")
# In the namespace: the tmpfs over the results folder, where mounts stay this namespace's own;
# the run; then what it left, copied out before the tmpfs goes with the namespace.
IN_NAMESPACE = r"""
folder=$1 pages=$2 copy=$3
shift 3
if [ "$(findmnt -no PROPAGATION --target "$folder")" != private ]; then
    echo "SKIPPED: mounts here would reach the machine's own namespace"; exit 77
fi
mount -t tmpfs -o "size=$((pages * PAGE))" cunit-checks-full "$folder" || {
    echo "SKIPPED: no tmpfs can be mounted here"; exit 77; }
status=0
"$@" || status=$?
[ -z "$(ls -A "$folder" | grep -vx results)" ] || { echo "left beside: $(ls -A "$folder")"; exit 99; }
cp -a "$folder/results/." "$copy/"
exit $status
""".replace("PAGE", str(PAGE))


def run_on_tmpfs(tmp_path, pages, facts, launcher):
    folder, copy = tmp_path / f"results {pages}", tmp_path / f"left {pages}"
    folder.mkdir()
    copy.mkdir()
    run = subprocess.run([*namespace_command(tmp_path), "sh", "-c", IN_NAMESPACE, "sh",
                          str(folder), str(pages), str(copy), str(PROJECT_DIR / "scripts/run"),
                          "--programs", str(folder / "results"), *run_programs(facts),
                          *launched(launcher)], capture_output=True, text=True, check=False)
    skip_if_launcher_cannot(run.stdout)
    return run, copy


def test_every_size_of_a_full_disk(tmp_path, facts, launcher):
    statuses = []
    for pages in range(1, 13):
        run, left = run_on_tmpfs(tmp_path, pages, facts, launcher)
        said = f"{pages} pages:\n{run.stdout}{run.stderr}"
        statuses.append(run.returncode)
        assert run.returncode in (0, 1, 74), said
        assert "Traceback" not in run.stdout + run.stderr, said
        names = sorted(path.name for path in left.iterdir())
        assert [name for name in names if name.endswith(".part")] == [], said
        # The programs' own results files are left as the programs wrote them, cut included:
        # they show how far a run got.
        assert [name for name in names if not name.endswith(
                "-Results.xml") and (left / name).stat().st_size == 0] == [], said
        # Status 1: every program's JUnit file there, each counting a failure; 74: the folder
        # is empty.
        troubles = junit_troubles(left)
        every_one = sorted(troubles) == JUNIT_FILES
        if run.returncode == 74:
            assert names == [], said
        else:
            assert every_one and \
                all(count > 0 for count in troubles.values()) == bool(run.returncode)
            assert any(troubles.values()) == bool(run.returncode), said
        for page in left.glob("*-Results.html"):
            assert page_verdict(page).startswith("Failed" if run.returncode else "Passed"), \
                f"{page.name}: {page_verdict(page)}\n{said}"
        index = left / "index.html"
        page_line = f"Results page: {tmp_path / f'results {pages}'}/results/index.html"
        assert index.exists() == (page_line in run.stdout), said
        if index.exists():
            headline_passed = "All programs passed" in index.read_text()
            assert headline_passed == (run.returncode == 0), said
        if run.returncode:
            assert "FAILED" in run.stdout, said
    assert statuses[0] == 74 and statuses[-1] == 0, statuses
