#!/usr/bin/env bash
# A program loads exactly the shared libraries given, nothing more (the C++ run-time included).
#   check_needed.sh PROGRAM LIBRARY...
set -euo pipefail
program=$1
shift
actual=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
if [[ $actual != "$expected" ]]; then
    echo "FAIL: $program needs '$actual', expected '$expected'" >&2
    exit 1
fi
echo "$program needs only: $actual"
