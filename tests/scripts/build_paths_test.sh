#!/bin/sh
# What every shipped binary must not carry for a launcher to be rebuilt byte
# for byte elsewhere: the absolute path of the checkout or the build tree it
# was built in (strings finds none), and the time of its build (each Windows
# image's header time stamp is 0, or SOURCE_DATE_EPOCH when the test runs
# with it set, as the build did). The full check, two checkouts built a
# minute apart and compared, is make reproducibility.
# Usage: build_paths_test.sh SOURCE_DIR BINARY_DIR FILE...
set -u
source=$1 binary=$2
shift 2
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
u32() { od -An -tu4 -j "$2" -N 4 "$1" | tr -d ' '; }
stamp_wanted=${SOURCE_DATE_EPOCH:-0}
for file in "$@"; do
  [ -f "$file" ] || { fail "missing: $file"; continue; }
  found=$(strings -a "$file" | grep -F -e "$source" -e "$binary" | sort -u | head -n 5)
  [ -z "$found" ] || fail "$file holds paths of the build machine: $found"
  if [ "$(head -c 2 "$file")" = MZ ]; then
    stamp=$(u32 "$file" $(( $(u32 "$file" 60) + 8 )))
    [ "$stamp" = "$stamp_wanted" ] || fail "$file carries the time stamp $stamp ($(date -u -d "@$stamp" 2>/dev/null)), not $stamp_wanted"
  fi
  printf 'checked: %s\n' "$file"
done
[ $failures -eq 0 ] || exit 1
printf '%s\n' "no build path and no build time in $# binaries"
