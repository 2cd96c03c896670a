#!/bin/sh
# Runs a test program for CTest, through wine-run.sh, and passes on what it
# wrote and how it ended.  Usage: wine-test.sh PREFIX PROGRAM [ARGS...]
#
# Under load Wine now and then loses a program that it starts from Unix
# before any of the program's own code has run: it ends with 1 and has
# written nothing (twice in some twenty suite runs at 15 jobs; once it was a
# test listing, and that stopped the whole CTest run). A test program that
# ran has written at least GoogleTest's first line by the time it ends, so a
# run that ended with 1 without a word is made again, a few times.
here=$(dirname "$0")
output=$(mktemp) || exit 1
trap 'rm -f "$output"' EXIT
for attempt in 1 2 3; do
  "$here/wine-run.sh" "$@" > "$output"
  status=$?
  if [ "$status" -ne 1 ] || [ -s "$output" ]; then
    break
  fi
done
cat "$output"
exit "$status"
