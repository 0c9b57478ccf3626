"""The run command's pages in a real browser (Debian's Chromium, driven by Selenium): a passing
run, a failing one in a folder with a long path, and one where a program left nothing. At 1,100
and at 700 pixels wide, every header and program name stays on one line, nothing needs a
horizontal scroll, the verdict has its colour, every link of the index leads to a file, and
axe-core (the accessibility engine of browsers' own audits) finds nothing on any page."""
import os
import shutil
import subprocess
import urllib.parse
from pathlib import Path

import pytest

from program_runs import PROGRAMS, PROJECT_DIR, launched, run_programs, skip_if_launcher_cannot

webdriver = pytest.importorskip("selenium.webdriver", reason="needs python3-selenium")

CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
WIDTHS = [1100, 700]
PASSED_BACKGROUND, FAILED_BACKGROUND = "rgb(227, 245, 225)", "rgb(251, 227, 225)"
LONG_FOLDER = "a folder whose name is long enough to need wrapping " * 3

# The number of lines each text node under an element takes, the most of them: a word broken
# across lines takes two.
LINES_OF = """
const lines = [];
const walker = document.createTreeWalker(arguments[0], NodeFilter.SHOW_TEXT);
while (walker.nextNode()) {
    if (!walker.currentNode.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(walker.currentNode);
    lines.push(new Set([...range.getClientRects()].map(rect => Math.round(rect.top))).size);
}
return Math.max(0, ...lines);
"""


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            pytest.skip(f"needs {path} (Debian's chromium and chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # As root, with no network and nothing of the machine's own profile. Its profile, and the
    # crash reports and dconf cache it keeps under HOME whatever the profile, stay in a folder
    # of the check's own.
    home = tmp_path_factory.mktemp("chromium")
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={home / 'profile'}"):
        options.add_argument(argument)
    service = webdriver.chrome.service.Service(
        executable_path=CHROMEDRIVER,
        env={**os.environ, "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
             "XDG_CACHE_HOME": str(home / ".cache")})
    driver = webdriver.Chrome(service=service, options=options)
    yield driver
    driver.quit()


def run_in(folder, facts, launcher, quotacheck, environment):
    folder.parent.mkdir(parents=True, exist_ok=True)  # the run makes only the last folder
    run = subprocess.run([str(PROJECT_DIR / "scripts/run"), "--programs", str(folder),
                          *run_programs(facts, quotacheck=quotacheck), *launched(launcher)],
                         capture_output=True, text=True, check=False,
                         env={**os.environ, **environment})
    skip_if_launcher_cannot(run.stdout)
    return run


@pytest.fixture(scope="module")
def runs(tmp_path_factory, facts, launcher):
    """The folders of three runs: passing, failing with long paths, and one whose index page
    tells of a program that was not run and left nothing (made by report-index)."""
    base = tmp_path_factory.mktemp("pages")
    folders = {"passing": base / "passing", "failing": base / LONG_FOLDER / LONG_FOLDER,
               "nothing left": base / "nothing left"}
    assert run_in(folders["passing"], facts, launcher, facts.endings,
                  {"ENDING_RESULTS": "passed"}).returncode == 0
    assert run_in(folders["failing"], facts, launcher, facts.endings,
                  {"ENDING_RESULTS": "failed-test", "ENDING_AFTER": "cut"}).returncode == 1
    assert run_in(folders["nothing left"], facts, launcher, facts.endings,
                  {"ENDING_RESULTS": "passed"}).returncode == 0
    nothing_left = folders["nothing left"]
    for name in ("QuotaTest-Results.xml", "QuotaTest-Results.html", "QuotaTest-JUnit.xml",
                 "index.html", "cunit-runs-manifest.txt"):
        (nothing_left / name).unlink()
    assert subprocess.run([str(PROJECT_DIR / "scripts/report-index"),
                           str(nothing_left / "index.html"),
                           f"quotacheck={nothing_left / 'QuotaTest-Results.xml'}",
                           f"divisorcheck={nothing_left / 'GCD-Results.xml'}",
                           "--not-run", "quotacheck=it could not be started"],
                          capture_output=True, check=False).returncode == 0
    yield folders
    shutil.rmtree(base, ignore_errors=True)


def pages_of(folder):
    return [path for path in (folder / "index.html",
                              *(folder / f"{program.root}-Results.html" for program in PROGRAMS))
            if path.is_file()]


@pytest.mark.parametrize("width", WIDTHS)
@pytest.mark.parametrize("kind", ["passing", "failing", "nothing left"])
def test_pages_fit_the_window(browser, runs, kind, width):
    browser.set_window_size(width, 900)
    pages = pages_of(runs[kind])
    assert runs[kind] / "index.html" in pages, "the run left no index page to look at"
    for page in pages:
        browser.get(page.as_uri())
        inner = browser.execute_script("return window.innerWidth")
        assert abs(inner - width) <= 20, f"the window is {inner} pixels wide"
        overflow = browser.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        assert overflow <= 0, f"{page.name} at {width} px: {overflow} px of horizontal scroll"
        whole = browser.find_elements("css selector", "th, .name, h1")
        broken = [element.text for element in whole
                  if browser.execute_script(LINES_OF, element) > 1]
        assert broken == [], f"{page.name} at {width} px: broken across lines: {broken}"


@pytest.mark.parametrize("kind, colour", [("passing", PASSED_BACKGROUND),
                                          ("failing", FAILED_BACKGROUND),
                                          ("nothing left", FAILED_BACKGROUND)])
def test_verdict_colour(browser, runs, kind, colour):
    browser.get((runs[kind] / "index.html").as_uri())
    verdict = browser.find_element("css selector", ".verdict")
    assert verdict.value_of_css_property("background-color").replace("rgba", "rgb") \
        .replace(", 1)", ")") == colour, verdict.text


@pytest.mark.parametrize("kind", ["passing", "failing", "nothing left"])
def test_index_links_lead_to_files(browser, runs, kind):
    browser.get((runs[kind] / "index.html").as_uri())
    links = [element.get_attribute("href")
             for element in browser.find_elements("css selector", "a[href]")]
    assert links, "the index links to nothing"
    missing = [link for link in links
               if not Path(urllib.parse.unquote(urllib.parse.urlparse(link).path)).is_file()]
    assert missing == []
    if kind == "nothing left":
        assert "nothing left" in browser.find_element("css selector", "table.programs").text


# Runs axe-core on the page and hands back each violation: its rule, impact, help and where.
AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document).then(
    results => done(results.violations.map(violation => ({
        rule: violation.id, impact: violation.impact, help: violation.help,
        where: violation.nodes.map(node => node.target.join(" "))}))),
    error => done(String(error)));
"""


@pytest.mark.parametrize("kind", ["passing", "failing", "nothing left"])
def test_pages_accessible(browser, runs, facts, kind):
    """Every page of the run (the index and each program's) without one axe-core violation:
    landmarks, table headers, contrast, names of links, language."""
    axe = Path(facts.axe).read_text()
    violations = []
    for page in pages_of(runs[kind]):
        browser.get(page.as_uri())
        browser.execute_script(axe)
        found = browser.execute_async_script(AXE_RUN)
        assert isinstance(found, list), f"axe-core could not run on {page.name}: {found}"
        violations += [f"{page.name}: {violation['rule']} ({violation['impact']}): "
                       f"{violation['help']}, at {', '.join(violation['where'])}"
                       for violation in found]
    assert violations == []
