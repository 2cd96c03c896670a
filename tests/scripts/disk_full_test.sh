#!/bin/sh
# A TEMP on a small disk, in two cases:
# 1. Without room for the installer: the launcher says so before it writes
#    anything. The run ends with -1, its one ERROR record gives the room
#    there is and the room needed (the installer and the room for its
#    unpacking, in MiB), and the disk holds nothing but the log. A 2 MiB disk.
# 2. A disk that fills while the launcher writes its installer, after its
#    look at the free space found room: the run ends with -1, its one ERROR
#    record names the temporary file and the Windows error, and neither the
#    partial installer nor the secure directory stays on the disk. A disk
#    just large enough for the installer and the room for its unpacking;
#    disk_filler takes all but a MiB of it the moment the launcher's
#    directory appears.
#
# The disk is a tmpfs, seen by Wine as a drive letter of the prefix; the
# launcher carries a 32 MiB installer. Mounting needs root: otherwise the
# test is skipped (exit 77).
# Usage: disk_full_test.sh PREFIX TEST_RUNNER.exe LAUNCHER.exe PAYLOAD SCRATCH_DIR DISK_FILLER UNPACKING_ROOM_MIB
set -u
prefix=$1
runner=$2
launcher=$3
payload=$4
scratch=$5
filler=$6
room=$7

skip() { printf '%s\n' "SKIP: $*"; exit 77; }
fail() { printf '%s\n' "FAIL: $*"; status=1; }

[ "$(id -u)" -eq 0 ] || skip "mounting a small tmpfs needs root; run the suite as root to see a full disk"

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
disk="$scratch/disk"
drive=""
filler_pid=""
cleanup() {
  [ -n "$filler_pid" ] && kill "$filler_pid" 2>/dev/null
  [ -n "$drive" ] && rm -f "$prefix/dosdevices/$drive"
  mountpoint -q "$disk" && umount "$disk"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

mkdir -p "$disk"
mountpoint -q "$disk" && umount "$disk"
# mount_disk SIZE: a fresh disk of that size under the drive letter.
mount_disk() {
  mountpoint -q "$disk" && umount "$disk"
  mount -t tmpfs -o size="$1" tmpfs "$disk" || skip "cannot mount a tmpfs here (no mount rights in this container?)"
  mkdir "$disk/temp"
}
mount_disk 2m

. "$(dirname "$0")/wine-drive.sh"
map_drive "$prefix" "$disk" t u v w x y s r q p o n m ||
  { printf '%s\n' "FAIL: no free drive letter in $prefix/dosdevices"; exit 1; }
temp="$(printf '%s\n' "$drive" | tr a-z A-Z)\\temp"
launch() { "$(dirname "$0")/../../cmake/wine-run.sh" "$prefix" "$runner" --temp "$temp" --env "PROBE_REPORT=$temp\\report.txt" -- "$@" 2>&1; }
mib=1048576
needed=$(( ($(stat -c %s "$payload") + room * mib + mib - 1) / mib ))

status=0
echo "=== 1. A 2 MiB disk: refused before the first byte"
# Unattended and interactive alike (no display here: no box can show).
for switch in /s ""; do
  rm -f "$disk/temp/vostrel.log"
  out=$(launch "$(winepath -w "$launcher" 2>/dev/null)" $switch)
  printf '%s\n' "--- switch '${switch}': $out"
  printf '%s\n' "$out" | grep -q '^exit=4294967295 ' || fail "'$switch': the launcher did not end with -1"
  log="$disk/temp/vostrel.log"
  [ -f "$log" ] || { printf '%s\n' "FAIL: no log at $log"; exit 1; }
  records=$(tr -d '\r' <"$log")
  printf '%s\n' "$records"
  refusal=$(printf '%s\n' "$records" | grep '^	ERROR: Not enough free space in the temporary directory ')
  [ "$(printf '%s\n' "$records" | grep -c '^	ERROR: ')" -eq 1 ] || fail "'$switch': expected one ERROR record"
  # Without a display the box fails: said as a WARNING, or not at all when unattended.
  warnings=$(printf '%s\n' "$records" | grep -c '^	WARNING: The box could not be shown: ')
  [ "$warnings" -eq "$([ -n "$switch" ] && echo 0 || echo 1)" ] || fail "'$switch': the box was tried $warnings times"
  # The free space is what the volume has, less the log: at most the disk.
  free=$(printf '%s\n' "$refusal" | sed -n 's/.*: \([0-9]*\) MiB free, \([0-9]*\) MiB needed .*/\1/p')
  shown=$(printf '%s\n' "$refusal" | sed -n 's/.*: \([0-9]*\) MiB free, \([0-9]*\) MiB needed .*/\2/p')
  [ -n "$free" ] && [ "$free" -le 2 ] || fail "'$switch': free space shown as '$free' MiB on a 2 MiB disk"
  [ "$shown" = "$needed" ] || fail "'$switch': needed shown as '$shown' MiB, not $needed (the installer and $room MiB)"
  printf '%s\n' "$records" | grep -q "^	TRACE: Created " && fail "'$switch': something was made"
  left=$(ls -A "$disk/temp")
  [ "$left" = "vostrel.log" ] || fail "'$switch': left on the disk besides the log: $(printf '%s\n' "$left" | tr '\n' ' ')"
done

echo "=== 2. Room at the look, a full disk at the write"
# Room for the installer, its unpacking, the log and the directories.
mount_disk $((needed + 2))m

# A copy of its own, so that its Unix process is told from every other test's.
mkdir -p "$scratch/app"
cp "$launcher" "$scratch/app/setup.exe"
program=$(winepath -w "$scratch/app/setup.exe" 2>/dev/null)
"$filler" "$disk/temp" "$disk/filler" "$program" >"$scratch/filler.out" 2>&1 &
filler_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ready$' "$scratch/filler.out" && break
  sleep 0.1
done
grep -q '^ready$' "$scratch/filler.out" || { echo "FAIL: disk_filler is not watching"; cat "$scratch/filler.out"; exit 1; }

out=$(launch "$program")
printf '%s\n' "$out"
wait "$filler_pid"
filled=$?
filler_pid=""
cat "$scratch/filler.out"
[ "$filled" -eq 0 ] || fail "disk_filler did not fill the disk"
printf '%s\n' "$out" | grep -q '^exit=4294967295 ' || fail "the launcher did not end with -1"

log="$disk/temp/vostrel.log"
[ -f "$log" ] || { printf '%s\n' "FAIL: no log at $log"; exit 1; }
echo "--- log:"
cat "$log"
echo "---"
records=$(tr -d '\r' <"$log")
errors=$(printf '%s\n' "$records" | grep -c '^	ERROR: ')
[ "$errors" -eq 1 ] || fail "expected one ERROR record, found $errors"
# The temporary file was made, filled the disk and was deleted again, and so
# was the directory around it.
partial=$(printf '%s\n' "$records" | sed -n 's/^	TRACE: Created \[\(.*\\pmk-\{0,1\}[0-9]*\.tmp\\pmk-\{0,1\}[0-9]*\.tmp\)\] file$/\1/p')
[ -n "$partial" ] || fail "no record of the temporary installer file"
# The failed write, with the file's path and ERROR_DISK_FULL (112).
printf '%s\n' "$records" | grep -F "	ERROR: Exception with message '" | grep -F "WriteFile($partial) failed" |
  grep -qF "System error [112]" || fail "the ERROR record does not name $partial and ERROR_DISK_FULL"
printf '%s\n' "$records" | grep -qF "	TRACE: Deleted [$partial] file" || fail "the partial installer $partial was not deleted"
directory=${partial%\\*}
printf '%s\n' "$records" | grep -qF "	TRACE: Deleted [$directory] directory" || fail "the secure directory $directory was not deleted"
printf '%s\n' "$records" | grep -q "Moved '" && fail "a partial installer was moved into place"

rm -f "$disk/filler"
left=$(ls -A "$disk/temp")
[ "$left" = "vostrel.log" ] || fail "left on the disk besides the log: $(printf '%s\n' "$left" | tr '\n' ' ')"
[ -e "$disk/temp/report.txt" ] && fail "the installer ran"

[ "$status" -eq 0 ] && echo "PASS: a small TEMP is told before the first byte, a full disk at the write handled"
exit $status
