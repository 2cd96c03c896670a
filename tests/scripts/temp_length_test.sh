#!/bin/sh
# TEMP's length has one boundary: the installer's path, TEMP + "\" + the
# longest directory name (17 characters) + "\" + the installer's name
# ("setup.exe", 9), within 259 characters; so a TEMP of up to 231 characters
# runs and a longer one is refused before anything is made. For every length
# from 200 to 300 characters (TEMP reached through a short link, so that
# GetTempPathW can report it), the run either
#   - runs normally: the installer's exit code, its start record, every entry
#     the installer left (some past Wine's 266 characters for a drive-letter
#     path) deleted with a record, the directory's own deletion recorded, no
#     WARNING or ERROR, nothing left; or
#   - ends with -1 and one ERROR record giving TEMP's length, the name's and
#     the limit, with no record of anything made and nothing left.
# Usage: temp_length_test.sh PREFIX TEST_RUNNER.exe LAUNCHER.exe SCRATCH_DIR
set -u
prefix=$1
runner=$2
launcher=$3
scratch=$4

. "$(dirname "$0")/suite-prefix.sh"
. "$(dirname "$0")/launch-again.sh"

trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM
rm -rf "$scratch"
mkdir -p "$scratch/app"
cp "$launcher" "$scratch/app/setup.exe"
limit=$((259 - 1 - 17 - 1 - 9))
ran=0
refused=0

for length in $(seq 200 300); do
  # A folder whose Windows path (Z: and the Unix path) has `length`
  # characters, in parts of at most 100.
  long="$scratch/t$length"
  while [ $((${#long} + 2)) -lt "$length" ]; do
    rest=$((length - ${#long} - 2))
    part=$((rest - 1))
    [ "$part" -gt 100 ] && part=100
    # Never leave a single character, which no part can take.
    [ $((rest - part - 1)) -eq 1 ] && part=$((part - 1))
    long="$long/$(printf "%0${part}d" 0 | tr 0 d)"
  done
  mkdir -p "$long"
  [ $((${#long} + 2)) -eq "$length" ] || { fail "$length: made a path of $((${#long} + 2))"; continue; }
  link="$scratch/l$length"
  ln -s "$long" "$link"
  out=$(launch "$(winpath "$link")" --env PROBE_LEAVE=1)
  records=""
  [ -f "$long/vostrel.log" ] && records=$(tr -d '\r' < "$long/vostrel.log")
  left=$(ls -A "$long" | grep -v '^vostrel\.log$')
  [ -z "$left" ] || fail "$length: left in TEMP: $left"
  if [ "$length" -le "$limit" ]; then
    ran=$((ran + 1))
    say "$out" | grep -q '^exit=7 ' || fail "$length: did not end with the installer's code: $(say "$out" | head -1)"
    say "$records" | grep -q '^	INFO: Starting \[' || fail "$length: no start record"
    say "$records" | grep -qE '^	TRACE: Deleted \[.*\\pmk[0-9]+\.tmp\] directory$' ||
      fail "$length: no record of the directory's deletion"
    # What the installer left: a read-only file, and a folder holding one
    # and an empty folder (see demo_installer.cpp); each deleted with a record.
    deleted=$(say "$records" | grep -cE '^	TRACE: Deleted \[.*\\pmk[0-9]+\.tmp\\')
    [ "$deleted" -ge 5 ] || fail "$length: $deleted deletions inside the directory recorded, not the 5 made"
    if say "$records" | grep -qE '^	(WARNING|ERROR):'; then
      fail "$length: $(say "$records" | grep -E '^	(WARNING|ERROR):' | cut -c1-300)"
    fi
  else
    refused=$((refused + 1))
    say "$out" | grep -q '^exit=4294967295 ' || fail "$length: did not end with -1: $(say "$out" | head -1)"
    errors=$(say "$records" | grep -c '^	ERROR:')
    [ "$errors" -eq 1 ] || fail "$length: $errors ERROR records, not one"
    say "$records" | grep '^	ERROR:' |
      grep -qF "its path has $length characters and the installer's name, setup.exe, has 9, so the installer's path there," ||
      fail "$length: the ERROR record does not give the lengths: $(say "$records" | grep '^	ERROR:' | cut -c1-400)"
    say "$records" | grep '^	ERROR:' | grep -qF "would have up to $((length + 28)) characters, more than the 259" ||
      fail "$length: the ERROR record does not give the limit"
    say "$records" | grep -qE '^	TRACE: (Created|Deleted)' && fail "$length: something was made: $(say "$records" | grep TRACE)"
  fi
  rm -rf "$scratch/t$length" "$link"
done

say "$ran lengths ran, $refused were refused (the boundary: TEMP of $limit characters with the name setup.exe)"
[ "$status" -eq 0 ] && echo "PASS: every TEMP from 200 to 300 characters runs whole or is refused with its length before anything is made"
exit $status
