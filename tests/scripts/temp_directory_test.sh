#!/bin/sh
# Temporary directories at the edges. One the launcher cannot use ends the
# run with -1, a record names the path and the Windows error wherever a log
# can be written, and nothing is created in the launcher's current directory
# (an empty temporary path must never send the directory or the log there).
#
#  1. A TEMP that GetTempPathW cannot report (Wine refuses one longer than
#     258 characters): no log can be written anywhere.
#  2. A TEMP too long for the extracted installer's path: a drive letter
#     mapped to a directory whose Unix path is so long that the secure
#     directory fits below it but the installer, under a launcher name of 100
#     characters, does not.
#  3. A TEMP at a drive's root, whose final path ends with its separator: the
#     run goes as anywhere else, its log is written and nothing stays.
# Usage: temp_directory_test.sh PREFIX TEST_RUNNER.exe LAUNCHER.exe SCRATCH_DIR
set -u
prefix=$1
runner=$2
launcher=$3
scratch=$4

. "$(dirname "$0")/suite-prefix.sh"

drive=""
mapped=""
cleanup() {
  for letter in $mapped; do rm -f "$prefix/dosdevices/$letter"; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
rm -rf "$scratch"
mkdir -p "$scratch/cwd"

# A launcher named with 100 characters, alone in its directory.
name="setup-$(printf '%090d' 0 | tr 0 x).exe"
mkdir "$scratch/app"
cp "$launcher" "$scratch/app/$name"

run() { # TEMP; prints the runner's line
  "$(dirname "$0")/../../cmake/wine-run.sh" "$prefix" "$runner" --temp "$1" --cwd "$(winpath "$scratch/cwd")" -- "$(winpath "$scratch/app/$name")" 2>&1
}
cwd_is_empty() { [ -z "$(ls -A "$scratch/cwd")" ]; }

echo "== 1. TEMP that cannot be reported"
unreportable="C:\\$(printf '%0300d' 0 | tr 0 t)"
out=$(run "$unreportable")
say "$out"
say "$out" | grep -q '^exit=4294967295 ' || fail "the launcher did not end with -1"
cwd_is_empty || fail "created in the current directory: $(ls -A "$scratch/cwd" | tr '\n' ' ')"

echo "== 2. TEMP too long for the installer's path"
# Unix paths end at 4095 bytes; the mapped directory's is 4030.
deep="$scratch/deep"
while [ ${#deep} -lt 3810 ]; do deep="$deep/$(printf '%0200d' 0 | tr 0 d)"; done
deep="$deep/$(printf "%0$((4030 - ${#deep} - 6))d" 0 | tr 0 e)"
mkdir -p "$deep/temp" || { printf '%s\n' "FAIL: cannot make $deep/temp"; exit 1; }
. "$(dirname "$0")/wine-drive.sh"
map_drive "$prefix" "$deep" k l j i h g f e || { printf '%s\n' "FAIL: no free drive letter in $prefix/dosdevices"; exit 1; }
mapped="$mapped $drive"
temp="$(say "$drive" | tr a-z A-Z)\\temp"
out=$(run "$temp")
say "$out"
say "$out" | grep -q '^exit=4294967295 ' || fail "the launcher did not end with -1"
cwd_is_empty || fail "created in the current directory: $(ls -A "$scratch/cwd" | tr '\n' ' ')"
log="$deep/temp/vostrel.log"
if [ -f "$log" ]; then
  records=$(tr -d '\r' < "$log")
  echo "--- log:"
  say "$records" | grep -E '^	(TRACE|WARNING|ERROR):' | cut -c1-400
  echo "---"
  # The failed step names the installer's path under the secure directory.
  say "$records" | grep "^	ERROR: Exception with message '" | grep -F "\\$name" | grep -q 'System error \[' ||
    fail "no ERROR record names the installer's path and the Windows error"
  # What Wine cannot remove past the Unix path limit stays, but not unnamed.
  for left in $(ls -A "$deep/temp" | grep -v '^vostrel\.log$'); do
    say "$records" | grep "^	WARNING: " | grep -qF "$temp\\$left" || fail "$left stays in TEMP with no record"
  done
else
  fail "no log at $log"
fi

echo "== 3. TEMP at a drive's root"
mkdir "$scratch/root"
map_drive "$prefix" "$scratch/root" m n o p q r s || { printf '%s\n' "FAIL: no free drive letter in $prefix/dosdevices"; exit 1; }
mapped="$mapped $drive"
letter=$(say "$drive" | tr a-z A-Z)
out=$(run "$letter\\")
say "$out"
say "$out" | grep -q '^exit=0 ' || fail "the run at a drive's root did not end with the installer's code"
left=$(ls -A "$scratch/root" | grep -v '^vostrel\.log$')
[ -z "$left" ] || fail "left at the drive's root: $left"
cwd_is_empty || fail "created in the current directory: $(ls -A "$scratch/cwd" | tr '\n' ' ')"
if [ -f "$scratch/root/vostrel.log" ]; then
  records=$(tr -d '\r' < "$scratch/root/vostrel.log")
  # The directory is named with one separator after the drive, and removed.
  say "$records" | grep -qE "^	TRACE: Deleted \[$letter\\\\pmk[0-9]+\.tmp\] directory\$" ||
    fail "no record of the secure directory's removal at $letter\\"
  say "$records" | grep -qE '^	(WARNING|ERROR):' && fail "warnings or errors: $(say "$records" | grep -E '^	(WARNING|ERROR):')"
else
  fail "no log at the drive's root"
fi

[ "$status" -eq 0 ] && echo "PASS: unusable temporary directories end the run with -1 and name the path; one at a drive's root works"
exit $status
