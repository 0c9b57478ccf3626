# What every command does with its command line, sourced by the bash commands: -h or --help
# prints the usage (the command's header comment) on standard output and exits 0; a usage error
# prints what is wrong and the usage lines on standard error and exits 64 (sysexits' EX_USAGE), a
# status that no verdict of any command uses. Paths given on the command line are the caller's. An
# unexpected failure (a step under set -e, a pipeline under pipefail, a command substitution) ends
# the command with one line on standard error naming the command, the step and its status, and
# the command's status for a failure, 1.
# shellcheck shell=bash

readonly USAGE_ERROR=64
readonly FAILURE=1

# How the command's own lines name it; a caller that is not one of scripts/ names itself.
command_name=${command_name:-$(basename "$0")}

# Inside functions too; in a subshell or a command substitution the trap leaves the verdict to the
# shell that started it, which names the whole step.
set -o errtrace
catch_unexpected_failures() {
    trap 'stopped_unexpectedly "$?" "$BASH_COMMAND" "$LINENO"' ERR
}
catch_unexpected_failures

stopped_unexpectedly() {
    local status=$1 step=$2 line=$3
    ((BASH_SUBSHELL == 0)) || return 0
    trap - ERR
    # A usage error found inside a step has said so already.
    ((status != USAGE_ERROR)) || exit "$USAGE_ERROR"
    echo "$command_name: stopped: '$step' failed with status $status (line $line)" >&2
    exit "$FAILURE"
}
# The folder the command was called in, before it moves to the project's root.
caller_dir=$PWD

usage_text() {
    sed -n '2,/^[^#]/p' "$0" | sed '$d' | sed -E 's/^# ?//'
}

# Handles -h/--help anywhere among the arguments.
help_if_asked() {
    local argument
    for argument in "$@"; do
        case $argument in
            --) return ;;
            -h | --help) usage_text; exit 0 ;;
        esac
    done
}

# The usage lines: the header's second paragraph, as the Python commands give theirs.
usage_lines() {
    echo "usage:"
    usage_text | awk '/^$/ { paragraph++; next } paragraph == 1'
}

usage_error() {
    echo "$command_name: $*" >&2
    usage_lines >&2
    exit "$USAGE_ERROR"
}

# A path given by the caller, as an absolute path.
callers_path() {
    if [[ $1 == /* ]]; then echo "$1"; else echo "$caller_dir/$1"; fi
}

# Adds the command's heading and LINE, as code, to GitHub's job summary when there is one: for an
# ending that no Python of the command can tell.
summary_line() {
    [[ -n ${GITHUB_STEP_SUMMARY:-} ]] || return 0
    # shellcheck disable=SC2016  # Markdown's backticks, not the shell's
    { printf '### scripts/%s: FAILED\n\n- `%s`\n\n' "$command_name" "$1" >>"$GITHUB_STEP_SUMMARY"; } \
        2>/dev/null || echo "$command_name: the job summary $GITHUB_STEP_SUMMARY could not be written" >&2
}

# Hands the command over to its Python module, cunit_runs.MODULE, run by Debian's python3 (through
# env with ENV_OPTIONS, when any), with the ARGUMENTS. Installs python3 and python3-lxml first
# when either is missing; when they cannot be, says so (with LEFT after it), in the job summary
# too, and exits 1.
#   start_python MODULE LEFT [ENV_OPTION...] -- ARGUMENTS...
start_python() {
    local module=$1 left=$2 scripts why
    shift 2
    local env_options=()
    while [[ $1 != -- ]]; do env_options+=("$1"); shift; done
    shift
    scripts=$(cd "$(dirname "$0")" && pwd)
    if [[ ! -x /usr/bin/python3 || ! -d /usr/lib/python3/dist-packages/lxml ]]; then
        "$scripts/install-deps" python >&2 || {
            why="python3 and python3-lxml could not be installed (see above)$left"
            echo "$command_name: FAILED: $why" >&2
            summary_line "$why"
            exit "$FAILURE"
        }
    fi
    # shellcheck disable=SC2016  # Python's text, not the shell's
    exec env "${env_options[@]}" /usr/bin/python3 -B -c '
import importlib, sys
sys.path.insert(0, sys.argv[1])
importlib.import_module("cunit_runs." + sys.argv[2]).main(sys.argv[3:])' "$scripts" "$module" "$@"
}
