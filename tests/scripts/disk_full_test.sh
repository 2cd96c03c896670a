#!/bin/sh
# A disk that fills while the launcher writes its installer: the run ends
# with -1, its one ERROR record names the temporary file and the Windows
# error, and neither the partial installer nor the secure directory stays on
# the disk.
#
# The disk is a 2 MiB tmpfs, seen by Wine as a drive letter of the prefix;
# the launcher carries a 32 MiB installer. Mounting needs root: otherwise the
# test is skipped (exit 77).
# Usage: disk_full_test.sh PREFIX TEST_RUNNER.exe LAUNCHER.exe SCRATCH_DIR
set -u
prefix=$1
runner=$2
launcher=$3
scratch=$4

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; status=1; }

[ "$(id -u)" -eq 0 ] || skip "mounting a small tmpfs needs root; run the suite as root to see a full disk"

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
disk="$scratch/disk"
drive=""
cleanup() {
  [ -n "$drive" ] && rm -f "$prefix/dosdevices/$drive"
  mountpoint -q "$disk" && umount "$disk"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir -p "$disk"
mountpoint -q "$disk" && umount "$disk"
mount -t tmpfs -o size=2m tmpfs "$disk" || skip "cannot mount a tmpfs here (no mount rights in this container?)"
mkdir "$disk/temp"

. "$(dirname "$0")/wine-drive.sh"
map_drive "$prefix" "$disk" t u v w x y s r q p o n m ||
  { echo "FAIL: no free drive letter in $prefix/dosdevices"; exit 1; }
temp="$(echo "$drive" | tr a-z A-Z)\\temp"

status=0
out=$("$(dirname "$0")/../../cmake/wine-run.sh" "$prefix" "$runner" --temp "$temp" --env "PROBE_REPORT=$temp\\report.txt" -- "$(winepath -w "$launcher" 2>/dev/null)" 2>&1)
echo "$out"
echo "$out" | grep -q '^exit=4294967295 ' || fail "the launcher did not end with -1"

log="$disk/temp/vostrel.log"
[ -f "$log" ] || { echo "FAIL: no log at $log"; exit 1; }
echo "--- log:"
cat "$log"
echo "---"
records=$(tr -d '\r' <"$log")
errors=$(echo "$records" | grep -c '^	ERROR: ')
[ "$errors" -eq 1 ] || fail "expected one ERROR record, found $errors"
# The temporary file was made, filled the disk and was deleted again, and so
# was the directory around it.
partial=$(echo "$records" | sed -n 's/^	TRACE: Created \[\(.*\\pmk-\{0,1\}[0-9]*\.tmp\\pmk-\{0,1\}[0-9]*\.tmp\)\] file$/\1/p')
[ -n "$partial" ] || fail "no record of the temporary installer file"
# The failed write, with the file's path and ERROR_DISK_FULL (112).
echo "$records" | grep -F "	ERROR: Exception with message '" | grep -F "WriteFile($partial) failed" |
  grep -qF "System error [112]" || fail "the ERROR record does not name $partial and ERROR_DISK_FULL"
echo "$records" | grep -qF "	TRACE: Deleted [$partial] file" || fail "the partial installer $partial was not deleted"
directory=${partial%\\*}
echo "$records" | grep -qF "	TRACE: Deleted [$directory] directory" || fail "the secure directory $directory was not deleted"
echo "$records" | grep -q "Moved '" && fail "a partial installer was moved into place"

left=$(ls -A "$disk/temp")
[ "$left" = "vostrel.log" ] || fail "left on the disk besides the log: $(echo "$left" | tr '\n' ' ')"
[ -e "$disk/temp/report.txt" ] && fail "the installer ran"

[ "$status" -eq 0 ] && echo "PASS: full disk handled"
exit $status
