#!/usr/bin/env bash
# The instrumented objects have gcov notes; the uninstrumented ones have none.
#   check_instrumentation.sh --instrumented OBJ... --plain OBJ...
set -euo pipefail
failures=0
kind=
for argument in "$@"; do
    case $argument in
        --instrumented | --plain) kind=$argument; continue ;;
    esac
    object=${argument%.obj}
    notes=${object%.o}.gcno
    if [[ $kind == --instrumented && ! -f $notes ]]; then
        echo "FAIL: $argument was built without coverage (no $notes)" >&2
        failures=$((failures + 1))
    elif [[ $kind == --plain && -e $notes ]]; then
        echo "FAIL: $argument was built with coverage ($notes)" >&2
        failures=$((failures + 1))
    fi
done
((failures == 0)) && echo "coverage instrumentation is where it belongs"
