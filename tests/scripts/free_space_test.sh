#!/bin/sh
# A TEMP on a volume without room for the installer: the launcher says so
# before it writes anything. The run ends with -1, its one ERROR record gives
# the room there is and the room needed (the installer and the room for its
# unpacking, in MiB), and the disk holds nothing but the log.
#
# The disk is a 2 MiB tmpfs, seen by Wine as a drive letter of the prefix;
# the launcher carries a 32 MiB installer. Mounting needs root: otherwise the
# test is skipped (exit 77).
# Usage: free_space_test.sh PREFIX TEST_RUNNER.exe LAUNCHER.exe PAYLOAD SCRATCH_DIR UNPACKING_ROOM_MIB
set -u
prefix=$1
runner=$2
launcher=$3
payload=$4
scratch=$5
room=$6

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; status=1; }

[ "$(id -u)" -eq 0 ] || skip "mounting a small tmpfs needs root; run the suite as root to see a small disk"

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

mib=1048576
size=$(stat -c %s "$payload")
needed=$(( (size + room * mib + mib - 1) / mib ))

status=0
# Unattended and interactive alike (no display here: no box can show).
for switch in /s ""; do
  rm -f "$disk/temp/vostrel.log"
  out=$("$(dirname "$0")/../../cmake/wine-run.sh" "$prefix" "$runner" --temp "$temp" --env "PROBE_REPORT=$temp\\report.txt" -- "$(winepath -w "$launcher" 2>/dev/null)" $switch 2>&1)
  echo "--- switch '${switch}': $out"
  echo "$out" | grep -q '^exit=4294967295 ' || fail "'$switch': the launcher did not end with -1"
  log="$disk/temp/vostrel.log"
  [ -f "$log" ] || { echo "FAIL: no log at $log"; exit 1; }
  records=$(tr -d '\r' <"$log")
  printf '%s\n' "$records"
  # The free space is what the volume has, less the log: at most the disk.
  refusal=$(echo "$records" | grep '^	ERROR: Not enough free space in the temporary directory ')
  [ "$(echo "$records" | grep -c '^	ERROR: ')" -eq 1 ] || fail "'$switch': expected one ERROR record"
  # Without a display the box fails: said as a WARNING, or not at all when unattended.
  warnings=$(echo "$records" | grep -c '^	WARNING: The box could not be shown: ')
  [ "$warnings" -eq "$([ -n "$switch" ] && echo 0 || echo 1)" ] || fail "'$switch': the box was tried $warnings times"
  free=$(echo "$refusal" | sed -n 's/.*: \([0-9]*\) MiB free, \([0-9]*\) MiB needed .*/\1/p')
  shown=$(echo "$refusal" | sed -n 's/.*: \([0-9]*\) MiB free, \([0-9]*\) MiB needed .*/\2/p')
  [ -n "$free" ] && [ "$free" -le 2 ] || fail "'$switch': free space shown as '$free' MiB on a 2 MiB disk"
  [ "$shown" = "$needed" ] || fail "'$switch': needed shown as '$shown' MiB, not $needed (the installer and $room MiB)"
  echo "$records" | grep -q "^	TRACE: Created " && fail "'$switch': something was made"
  left=$(ls -A "$disk/temp")
  [ "$left" = "vostrel.log" ] || fail "'$switch': left on the disk besides the log: $(echo "$left" | tr '\n' ' ')"
done

[ "$status" -eq 0 ] && echo "PASS: too small a TEMP is told before the first byte"
exit $status
