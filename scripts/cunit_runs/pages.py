"""The HTML pages a person reads: one per program's run, the verdict first, then each suite with
each test once and its failed assertions under it; and an index page over several programs'
runs. Every text from a results file is shown as text, spaces and all."""
import html
import os
import urllib.parse
from pathlib import Path

from .verdict import duration_text, files_of

STYLE = """
body { font-family: system-ui, sans-serif; margin: 2em auto; max-width: 60em; color: #222; }
h1 { margin-bottom: 0.2em; } .subtitle { color: #666; margin-top: 0; }
.verdict { padding: 0.8em 1em; border-radius: 6px; font-size: 1.2em; font-weight: bold; }
.passed .verdict, .verdict.passed { background: #e3f5e1; color: #1d6b1a; }
.failed .verdict, .verdict.failed { background: #fbe3e1; color: #9b1c12; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #ccc; padding: 0.3em 0.5em; text-align: left; }
tr.problems td { border-top: none; }
th { background: #f4f4f4; } td.number { text-align: right; }
td.bad { background: #fbe3e1; color: #9b1c12; font-weight: bold; }
section.suite { border: 1px solid #ccc; border-radius: 6px; margin: 1em 0; padding: 0 1em; }
section.suite.failed { border: 2px solid #c0392b; background: #fff7f6; }
.status { font-weight: bold; } .status.passed { color: #1d6b1a; } .status.failed { color: #9b1c12; }
ul.failures { margin: 0.3em 0; } ul.failures li { color: #9b1c12; } code { background: #f4f4f4; padding: 0 0.2em; }
footer { color: #666; font-size: 0.9em; margin-top: 2em; }
/* Texts as the program recorded them, inner spaces shown. Words stay whole: headers and names
   never break, and only the texts that may be long (paths, conditions, problems) wrap anywhere,
   so that a narrow window needs no horizontal scroll. */
h1, h2, td, th, li, code, .verdict { white-space: pre-wrap; }
th, .name, td.number { white-space: nowrap; }
li, code, .long, .verdict { overflow-wrap: anywhere; }
table.programs { width: 100%; }
"""


def page(title, body):
    return (f"<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{html.escape(title)}</title>\n<style>{STYLE}</style>\n</head>\n"
            f"<body>\n{body}\n</body>\n</html>\n")


def verdict_text(verdict, run_problems=()):
    """The page's verdict: the program's, and the run's own problems beside it."""
    results = verdict.results
    own = [f"the run itself ({len(run_problems)} problem{'s' if len(run_problems) > 1 else ''})"
           ] if run_problems else []
    if results is None:
        return "Failed: " + "; ".join(["no results to read", *own])
    tests = len(results.tests)
    of_tests = f"of {tests} test{'s' if tests != 1 else ''}"
    if verdict.passed and not own:
        return f"Passed: {tests} {of_tests} passed"
    if verdict.passed:
        return "Failed: " + "; ".join([*own, f"{tests} {of_tests} passed"])
    parts = list(verdict.run_problems)
    if results.failed_tests:
        parts.append(f"{len(results.failed_tests)} {of_tests} failed")
    if results.errors:
        parts.append(f"{len(results.errors)} suite error{'s' if len(results.errors) > 1 else ''}")
    return "Failed: " + "; ".join([", ".join(parts), *own])


def summary_table(results):
    columns = ["TOTAL", "RUN", "SUCCEEDED", "FAILED", "INACTIVE"]
    rows = []
    for record_type, record in results.summary.items():
        cells = []
        for column in columns:
            value = record.get(column, "")
            bad = column == "FAILED" and value.isdigit() and int(value) > 0
            cells.append(f"<td class=\"number{' bad' if bad else ''}\">{html.escape(value)}</td>")
        rows.append(f"<tr><th>{html.escape(record_type)}</th>{''.join(cells)}</tr>")
    header = "".join(f"<th>{column.capitalize()}</th>" for column in columns)
    # The corner names nothing: a plain cell, as an empty header cell is read as a header.
    return (f"<table class=\"summary\">\n<tr><td></td>{header}</tr>\n" + "\n".join(rows)
            + "\n</table>")


def suite_section(suite):
    failed = bool(suite.errors or suite.failed_tests)
    status = "failed" if failed else "passed"
    parts = [f"<section class=\"suite {status}\">",
             f"<h2>Suite {html.escape(suite.name)} "
             f"<span class=\"status {status}\">{status.capitalize()}</span></h2>"]
    for reason in suite.errors:
        parts.append(f"<p class=\"status failed\">Suite error: {html.escape(reason)}</p>")
    if suite.tests:
        parts.append("<table class=\"tests\">\n<tr><th>Test</th><th>Result</th></tr>")
        for test in suite.tests.values():
            result = "failed" if test.failures else "passed"
            cell = f"<span class=\"status {result}\">{result.capitalize()}</span>"
            if test.failures:
                items = "".join(f"<li><code>{html.escape(failure.condition)}</code> at "
                                f"{html.escape(failure.file)}:{html.escape(failure.line)}</li>"
                                for failure in test.failures)
                cell += f"<ul class=\"failures\">{items}</ul>"
            parts.append(f"<tr class=\"test {result}\"><td>{html.escape(test.name)}</td>"
                         f"<td>{cell}</td></tr>")
        parts.append("</table>")
    parts.append("</section>")
    return "\n".join(parts)


def failed_list(name, problems):
    items = "".join(f"<li>FAILED {html.escape(name)}: {html.escape(problem)}</li>"
                    for problem in problems)
    return f"<ul class=\"failures\">{items}</ul>" if items else ""


def when_text(verdict, run_started=None):
    """When the run started and how long the program ran, as far as they are known."""
    parts = []
    if run_started is not None:
        parts.append(f"run started {run_started.isoformat(timespec='seconds')}")
    if verdict.seconds is not None:
        parts.append(f"{verdict.name} ran {duration_text(verdict.seconds)}")
    return " · ".join(parts)


def results_page(verdict, run_problems=(), run_started=None):
    """The page of one program's run; run_problems: the run's own, beyond the program's."""
    results = verdict.results
    status = "passed" if verdict.passed and not run_problems else "failed"
    when = when_text(verdict, run_started)
    body = [f"<main class=\"{status}\">",
            f"<h1>{html.escape(verdict.name)}</h1>",
            f"<p class=\"subtitle\">CUnit results: {html.escape(verdict.path.name)}"
            f"{' · ' + html.escape(when) if when else ''}</p>",
            f"<p class=\"verdict\">{html.escape(verdict_text(verdict, run_problems))}</p>",
            failed_list(verdict.name, verdict.run_problems + list(run_problems))]
    if results is not None:
        body += [summary_table(results),
                 *(suite_section(suite) for suite in results.suites.values()),
                 f"<footer>{html.escape(results.footer)}</footer>"]
    body.append("</main>")
    return page(f"{verdict.name}: CUnit results", "\n".join(body))


def address(path):
    """A link to a file at a path relative to the page: any character of the file system's
    names, '#', '?' and '%' included, leads to that file."""
    return html.escape(urllib.parse.quote(Path(path).as_posix()))


def index_row(verdict, base_dir):
    """A program's row: its counts (when it left readable results), its verdict, its FAILED
    lines and links to the files it left, relative to base_dir."""
    html_page, junit_file = files_of(verdict.path)
    left = [(label, path) for label, path in
            (("page", html_page), ("JUnit", junit_file), ("results", verdict.path))
            if path.is_file()]
    links = {label: address(os.path.relpath(path, base_dir)) for label, path in left}
    status = "passed" if verdict.passed else "failed"
    name = html.escape(verdict.name)
    if "page" in links:
        name = f"<a href=\"{links['page']}\">{name}</a>"
    took = duration_text(verdict.seconds) if verdict.seconds is not None else ""
    counts = verdict.counts()
    if counts is not None:
        cells = "".join(f"<td class=\"number{' bad' if index >= 2 and value else ''}\">{value}</td>"
                        for index, value in enumerate(counts))
    else:
        cells = "<td class=\"bad\" colspan=\"4\">no results</td>"
    problems = failed_list(verdict.name, verdict.problems)
    file_links = " · ".join(f"<a href=\"{href}\">{label}</a>" for label, href in links.items())
    row = (f"<tr><th class=\"name\">{name}</th>{cells}<td class=\"number\">{took}</td>"
           f"<td><span class=\"status {status}\">{status.capitalize()}</span></td>"
           f"<td class=\"files\">{file_links or 'nothing left'}</td></tr>")
    # The FAILED lines, long paths and all, get a row of the table's whole width.
    return row + (f"\n<tr class=\"problems\"><td colspan=\"{INDEX_COLUMNS}\">{problems}</td></tr>"
                  if problems else "")


INDEX_COLUMNS = 8


def index_page(verdicts, base_dir, links=(), run_problems=(), run_started=None):
    """One page over several programs' runs, linking to every file relative to base_dir, and
    to the (text, address) links given. Its headline is the verdict over all of them and over
    the run's own problems (a file it could not write), which it lists."""
    failed = [verdict.name for verdict in verdicts if not verdict.passed]
    status = "failed" if failed or run_problems else "passed"
    parts = [f"{', '.join(failed)} ({len(failed)} of {len(verdicts)} programs)"] if failed else []
    if run_problems:
        parts.append(f"the run itself ({len(run_problems)} problem"
                     f"{'s' if len(run_problems) > 1 else ''})")
    headline = "Failed: " + "; ".join(parts) if parts else "All programs passed"
    started = (f"<p class=\"subtitle\">Run started {run_started.isoformat(timespec='seconds')}"
               "</p>" if run_started is not None else "")
    body = ["<main>", "<h1>Test results</h1>", started,
            f"<p class=\"verdict {status}\">{html.escape(headline)}</p>",
            "<table class=\"programs\">",
            "<tr><th>Program</th><th>Tests</th><th>Passed</th><th>Failed</th>"
            "<th>Suite errors</th><th>Time</th><th>Verdict</th><th>Files</th></tr>",
            *(index_row(verdict, base_dir) for verdict in verdicts), "</table>"]
    if run_problems:
        items = "".join(f"<li>FAILED: {html.escape(problem)}</li>" for problem in run_problems)
        body.append(f"<h2>The run itself</h2>\n<ul class=\"failures\">{items}</ul>")
    body += [f"<p><a href=\"{html.escape(address)}\">{html.escape(text)}</a></p>"
             for text, address in links]
    body.append("</main>")
    return page("Test results", "\n".join(body))
