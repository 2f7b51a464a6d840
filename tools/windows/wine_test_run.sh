#!/bin/bash
# Runs a Windows test program under Wine for CTest:
#   tools/windows/wine_test_run.sh PREFIX PROGRAM.exe [ARGUMENTS...]
# Every Windows process inherits its parent's Unix standard error, and Wine
# starts some of its own long-lived processes (the desktop's explorer.exe,
# whenever it went away since the last program that needed it) from
# whichever program asks first. Such a process would hold CTest's pipe until
# the wineserver ends, and CTest waits for that pipe to close: a test that
# passed would time out. So the program writes into a file of its own, and
# the file is relayed to CTest only for as long as the program lives.
set -u
here=$(dirname "$0")
output=$(mktemp "${TMPDIR:-/tmp}/tarvo_wine_test.XXXXXX") || exit 1
trap 'rm -f "$output"' EXIT
# A job started with & reads /dev/null unless given the standard input
# explicitly.
exec 3<&0
"$here/wine_run.sh" "$@" <&3 3<&- >"$output" 2>&1 &
program=$!
exec 3<&-
# The relay ends once the program has ended and all it wrote is out.
tail -c +1 -s 0.05 -f --pid="$program" "$output"
wait "$program"
