#!/usr/bin/env bash
# End-to-end check of one CUnit automated-mode program, run in a fresh empty directory.
#
#   check_program.sh MODE --program P --root R --test-name T [options]
#
# MODE: pass          status 0, silent, one valid results file recording the passing test,
#                     replaced by a second run, the same whatever the arguments
#       failure       (a fixture with a wrong module) the failure recorded with --condition, the
#                     file --source and the line of the assertion there; status 0
#       fail-registry, fail-suite, fail-test
#                     the shim (--shim) makes that CUnit call fail: status 1, no file
#       results-blocked
#                     a directory stands where the results file goes: status 40 (CUE_FOPEN_FAILED)
# Options: --condition TEXT, --source FILE   the failure the fixture must record
#          --shim LIB           the library preloaded in front of CUnit to make a call fail
#          --preload "LIBS"     libraries preloaded before the shim (the sanitizer run-time)
#          --launcher "CMD ..."  runs the program through CMD (an emulator, valgrind)
set -euo pipefail

dtd=/usr/share/CUnit/CUnit-Run.dtd
mode=$1
shift
program= root= test_name= condition= source= shim= launcher= preload=
while (($#)); do
    case $1 in
        --program) program=$2 ;;
        --root) root=$2 ;;
        --test-name) test_name=$2 ;;
        --condition) condition=$2 ;;
        --source) source=$2 ;;
        --shim) shim=$2 ;;
        --launcher) launcher=$2 ;;
        --preload) preload=$2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    shift 2
done
results_name="$root-Results.xml"
program_env=() # NAME=value pairs set for the program only

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { # what actual expected
    [[ $2 == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT

# Runs the program in directory $1 with the remaining arguments; sets status, stdout_text, stderr_text.
run_in() {
    local dir=$1
    shift
    local -a command=(env "${program_env[@]}")
    local -a launcher_words=()
    [[ -n $launcher ]] && read -r -a launcher_words <<<"$launcher"
    command+=("${launcher_words[@]}" "$program" "$@")
    set +e
    (cd "$dir" && "${command[@]}" >"$workdir/stdout" 2>"$workdir/stderr")
    status=$?
    set -e
    stdout_text=$(cat "$workdir/stdout")
    stderr_text=$(cat "$workdir/stderr")
}

fresh_dir() {
    local dir
    dir=$(mktemp -d "$workdir/run.XXXXXX")
    echo "$dir"
}

xpath() { # file expression: the expression's string value, whitespace normalised
    xmllint --xpath "normalize-space($2)" "$1" 2>/dev/null || true
}

expect_only_results_file() {
    expect_eq "files left in the run directory" "$(ls -A "$1" | tr '\n' ' ')" "$results_name "
}

expect_valid() {
    xmllint --noout --dtdvalid "$dtd" "$1" 2>"$workdir/xmllint" ||
        fail "$1 is not valid against $dtd: $(cat "$workdir/xmllint")"
}

summary() { # file type column
    xpath "$1" "//CUNIT_RUN_SUMMARY_RECORD[normalize-space(TYPE)='$2']/$3"
}

expect_summary() { # file type run succeeded failed
    expect_eq "$2 run" "$(summary "$1" "$2" RUN)" "$3"
    expect_eq "$2 succeeded" "$(summary "$1" "$2" SUCCEEDED)" "$4"
    expect_eq "$2 failed" "$(summary "$1" "$2" FAILED)" "$5"
}

# The listing and the summary, without the footer's time stamp.
report_body() {
    xmllint --xpath '//CUNIT_RESULT_LISTING | //CUNIT_RUN_SUMMARY' "$1"
}

check_pass() {
    local dir file
    dir=$(fresh_dir)
    run_in "$dir"
    file="$dir/$results_name"
    expect_eq "exit status" "$status" 0
    expect_eq "standard output" "$stdout_text" ""
    expect_eq "standard error" "$stderr_text" ""
    expect_only_results_file "$dir"
    [[ -f $file ]] || { fail "no $results_name"; return; }
    expect_valid "$file"
    expect_eq "suite run" "$(xpath "$file" '//CUNIT_RUN_SUITE_SUCCESS/SUITE_NAME')" "Suite_1"
    expect_eq "passed test" \
        "$(xpath "$file" '//CUNIT_RUN_SUITE_SUCCESS/CUNIT_RUN_TEST_RECORD/CUNIT_RUN_TEST_SUCCESS/TEST_NAME')" \
        "$test_name"
    expect_eq "failed tests" "$(xpath "$file" 'count(//CUNIT_RUN_TEST_FAILURE)')" 0
    expect_eq "suites run" "$(summary "$file" Suites RUN)" 1
    expect_eq "suites failed" "$(summary "$file" Suites FAILED)" 0
    expect_summary "$file" "Test Cases" 1 1 0
    expect_summary "$file" Assertions 1 1 0

    # A second run replaces the file, even a longer stale one.
    local first_body
    first_body=$(report_body "$file")
    head -c 100000 /dev/zero | tr '\0' 'x' >"$file"
    run_in "$dir"
    expect_eq "exit status of the second run" "$status" 0
    expect_valid "$file"
    expect_eq "second run's report" "$(report_body "$file")" "$first_body"

    # Arguments change nothing.
    local args_dir
    args_dir=$(fresh_dir)
    run_in "$args_dir" --help -x "$results_name" ../elsewhere
    expect_eq "exit status with arguments" "$status" 0
    expect_eq "standard output with arguments" "$stdout_text" ""
    expect_only_results_file "$args_dir"
    expect_eq "report with arguments" "$(report_body "$args_dir/$results_name")" "$first_body"
}

check_failure() {
    local dir file line
    dir=$(fresh_dir)
    run_in "$dir"
    file="$dir/$results_name"
    expect_eq "exit status" "$status" 0
    expect_eq "standard output" "$stdout_text" ""
    expect_only_results_file "$dir"
    [[ -f $file ]] || { fail "no $results_name"; return; }
    expect_valid "$file"
    local failure='//CUNIT_RUN_SUITE_SUCCESS/CUNIT_RUN_TEST_RECORD/CUNIT_RUN_TEST_FAILURE'
    expect_eq "failed test" "$(xpath "$file" "$failure/TEST_NAME")" "$test_name"
    expect_eq "condition" "$(xpath "$file" "$failure/CONDITION")" "$condition"
    expect_eq "file name" "$(xpath "$file" "$failure/FILE_NAME")" "$source"
    # The assertion's line: the one line of the source that calls the condition's macro.
    line=$(grep -n -F "${condition%%(*}(" "$source" | cut -d: -f1)
    [[ $line =~ ^[0-9]+$ ]] || fail "no single ${condition%%(*} line in $source: '$line'"
    expect_eq "line number" "$(xpath "$file" "$failure/LINE_NUMBER")" "$line"
    expect_summary "$file" "Test Cases" 1 0 1
    expect_summary "$file" Assertions 1 0 1
}

check_library_failure() { # CUnit function that fails
    [[ -n $shim ]] || { fail "--shim is required for $mode"; return; }
    local dir
    dir=$(fresh_dir)
    program_env=("CUNIT_SHIM_FAIL=$1" "LD_PRELOAD=${preload:+$preload:}$shim")
    run_in "$dir"
    expect_eq "exit status (CUE_NOMEMORY)" "$status" 1
    expect_eq "standard output" "$stdout_text" ""
    expect_eq "files left in the run directory" "$(ls -A "$dir")" ""
}

check_results_blocked() {
    local dir
    dir=$(fresh_dir)
    mkdir "$dir/$results_name"
    run_in "$dir"
    expect_eq "exit status (CUE_FOPEN_FAILED)" "$status" 40
    expect_eq "standard output" "$stdout_text" ""
    expect_eq "files left in the run directory" "$(ls -A "$dir")" "$results_name"
    expect_eq "the directory's content" "$(ls -A "$dir/$results_name")" ""
}

[[ -x $program || -n $launcher ]] || { echo "no program at '$program'" >&2; exit 2; }
case $mode in
    pass) check_pass ;;
    failure) check_failure ;;
    fail-registry) check_library_failure CU_initialize_registry ;;
    fail-suite) check_library_failure CU_add_suite ;;
    fail-test) check_library_failure CU_add_test ;;
    results-blocked) check_results_blocked ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

if ((failures)); then
    echo "$mode: $failures check(s) failed for $program" >&2
    exit 1
fi
echo "$mode: all checks passed for $program"
