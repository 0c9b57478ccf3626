#!/usr/bin/env bash
# Checks the HTML and JUnit renderings that scripts/report-results makes of CUnit results.
#
#   check_reports.sh passing --program P --name N --test-name T [--launcher "CMD ..."]
#   check_reports.sh failing --program FIXTURE --name N --test-name T --condition C [--launcher ...]
#   check_reports.sh hand-written --results FILE
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mode=$1
shift
program= name= test_name= condition= launcher= results=
while (($#)); do
    case $1 in
        --program) program=$2 ;;
        --name) name=$2 ;;
        --test-name) test_name=$2 ;;
        --condition) condition=$2 ;;
        --launcher) launcher=$2 ;;
        --results) results=$2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [[ $2 == "$3" ]] || fail "$1: got '$2', expected '$3'"; }
xpath() { xmllint --xpath "normalize-space($2)" "$1" 2>/dev/null || true; }

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT

# Runs the program in the work directory and renders its results; sets results, junit, html.
run_and_render() {
    local -a command=()
    [[ -n $launcher ]] && read -r -a command <<<"$launcher"
    (cd "$workdir" && "${command[@]}" "$program" >/dev/null)
    results=$(echo "$workdir"/*-Results.xml)
    render
}

render() {
    "$source_dir/scripts/report-results" "$name" "$results" >"$workdir/report.txt"
    junit=${results%-Results.xml}-JUnit.xml
    html=${results%-Results.xml}-Results.html
    xmllint --noout "$junit" 2>"$workdir/xmllint" || fail "JUnit not well-formed: $(cat "$workdir/xmllint")"
}

expect_counts() { # element-path tests failures errors
    expect_eq "$1 tests" "$(xpath "$junit" "$1/@tests")" "$2"
    expect_eq "$1 failures" "$(xpath "$junit" "$1/@failures")" "$3"
    expect_eq "$1 errors" "$(xpath "$junit" "$1/@errors")" "$4"
}

# The page's visible text holds each of the given strings.
expect_page_shows() {
    local text
    text=$(xmllint --html --xpath 'normalize-space(//body)' "$html" 2>/dev/null || true)
    for wanted in "$@"; do
        [[ $text == *"$wanted"* ]] || fail "HTML page does not show '$wanted'"
    done
}

check_passing() {
    run_and_render
    expect_counts /testsuites 1 0 0
    expect_counts "/testsuites/testsuite[@name='Suite_1']" 1 0 0
    expect_eq "testcase" "$(xpath "$junit" "count(//testcase[@classname='Suite_1'][@name='$test_name'])")" 1
    expect_eq "failure elements" "$(xpath "$junit" 'count(//failure | //error)')" 0
    expect_page_shows Suite_1 "$test_name"
    grep -q "tests run 1, passed 1, failed 0" "$workdir/report.txt" || fail "summary line: $(cat "$workdir/report.txt")"
}

check_failing() {
    run_and_render
    expect_counts /testsuites 1 1 0
    expect_counts "/testsuites/testsuite[@name='Suite_1']" 1 1 0
    local record='//CUNIT_RUN_TEST_FAILURE'
    local where
    where="$(xpath "$results" "$record/FILE_NAME"):$(xpath "$results" "$record/LINE_NUMBER")"
    expect_eq "failure message" \
        "$(xpath "$junit" "//testcase[@name='$test_name']/failure/@message")" "$condition at $where"
    expect_page_shows Suite_1 "$test_name" "$condition" Failed
    grep -q "tests run 1, passed 0, failed 1" "$workdir/report.txt" || fail "summary line: $(cat "$workdir/report.txt")"
}

check_hand_written() {
    cp "$results" "$workdir/Hand-Results.xml"
    results=$workdir/Hand-Results.xml
    name=Hand
    render
    expect_counts /testsuites 3 1 1
    expect_counts "/testsuites/testsuite[@name='Limits']" 2 1 0
    expect_counts "/testsuites/testsuite[@name='Storage']" 1 0 1
    local failure="//testsuite[@name='Limits']/testcase[@name='upper bound']/failure"
    expect_eq "failures of one test" "$(xpath "$junit" "count($failure)")" 1
    expect_eq "failure message" "$(xpath "$junit" "$failure/@message")" \
        "CU_ASSERT_EQUAL(top,limit(1)) at limits.cpp:12 a < b && b < c at limits.cpp:14"
    expect_eq "passing test" "$(xpath "$junit" "count(//testcase[@name='lower bound'][not(*)])")" 1
    expect_eq "suite error" "$(xpath "$junit" "//testsuite[@name='Storage']/testcase/error/@message")" \
        "Suite Initialization Failed"
}

case $mode in
    passing) check_passing ;;
    failing) check_failing ;;
    hand-written) check_hand_written ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
if ((failures)); then
    echo "$mode: $failures check(s) failed" >&2
    exit 1
fi
echo "$mode: reports check out"
