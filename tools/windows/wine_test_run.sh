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
#
# Now and then (a few times in a thousand) Wine ends a program within a
# fraction of a second before it ran any of its code: nothing at all on its
# output (a test program's first line is always GoogleTest's "Running
# main()"), a failing status. Such a start, and only such a start, is made
# once more, and said so.
set -u
here=$(dirname "$0")
output=$(mktemp "${TMPDIR:-/tmp}/tarvo_wine_test.XXXXXX") || exit 1
trap 'rm -f "$output"' EXIT
# A job started with & reads /dev/null unless given the standard input
# explicitly.
exec 3<&0
for attempt in 1 2; do
  : >"$output"
  "$here/wine_run.sh" "$@" <&3 3<&- >"$output" 2>&1 &
  program=$!
  # The relay ends once the program has ended and all it wrote is out.
  tail -c +1 -s 0.05 -f --pid="$program" "$output"
  wait "$program"
  status=$?
  if [[ $status -eq 0 || -s "$output" || $attempt -eq 2 ]]; then
    exit "$status"
  fi
  echo "wine_test_run: $2 ended with status $status before it wrote anything: Wine did not run it; starting it again" >&2
done
