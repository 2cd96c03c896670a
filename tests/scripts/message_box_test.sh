#!/bin/sh
# The administrator notice as a user sees it: the launcher, started without
# elevation and without a silent switch, shows its message box on a private
# X server; the start of the run is on record before the box, and only once
# the box is closed is the refusal logged, and the run ends with -1. The
# screenshots (screen.png, message-box.png) stay in ARTIFACT_DIR;
# message-box.png also replaces docs/message-box.png in the source tree when
# UPDATE_DOCS=1.
#
# The run gets a Wine prefix of its own (made from the suite's prefix), so
# its wineserver and desktop start on our display and the other tests'
# server is never touched.
#
# Then the box of a launcher whose installer was changed after it was made
# (one byte): elevated, without a silent switch, the launcher writes its
# ERROR record, removes what it wrote, shows the box (damaged-box.png) and
# ends with -1 once it is closed; the installer never started.
#
# Then a launcher killed while its box is up (as a deployment's time-out
# ends it) has left the record of its start and nothing else.
#
# Last, the free-space refusal's box: elevated and without a silent switch,
# a launcher whose TEMP lies on a 2 MiB disk (a tmpfs under a drive letter of
# the private prefix) writes its ERROR record with both figures, shows the
# same text in a box (free-space-box.png), and ends with -1 once it is
# closed, nothing made. Mounting needs root: without it this part is left
# out, and says so.
# Usage: message_box_test.sh PREFIX TEST_RUNNER.exe LAUNCHER.exe ARTIFACT_DIR SOURCE_DIR INSTALLER.exe
set -u
prefix=$1
runner=$2
launcher=$3
artifacts=$4
source=$5
installer=$6

. "$(dirname "$0")/private-display.sh"
require_tools Xvfb xdotool import timeout

status=0
fail() { printf '%s\n' "FAIL: $*"; status=1; }
# Waits at most 60 s for the background runner to end; fails with the
# given text, and stops the test, when it does not.
await_runner() {
  for _ in $(seq 1 600); do
    kill -0 "$runner_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$runner_pid" 2>/dev/null; then
    fail "$1"
    exit 1
  fi
  wait "$runner_pid"
  runner_pid=""
}

small_disk="$artifacts/small-disk"
mountpoint -q "$small_disk" 2>/dev/null && umount "$small_disk"
rm -rf "$artifacts"
mkdir -p "$artifacts/temp"
private="$artifacts/wineprefix"
cleanup() {
  close_session
  mountpoint -q "$small_disk" 2>/dev/null && umount "$small_disk"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
open_session "$prefix" "$private" "$artifacts/xvfb.log"
# The start of the run, written before the box.
notice='^	INFO: Launcher \[.*; not elevated$'
temp="$artifacts/temp"
log="$temp/vostrel.log"
"$source/cmake/wine-run.sh" "$private" "$runner" --temp "$(winepath -w "$temp" 2>/dev/null)" --unelevated -- "$(winepath -w "$launcher" 2>/dev/null)" \
  >"$artifacts/runner.out" 2>&1 &
runner_pid=$!

window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Execution Error$" 2>/dev/null | head -n 1)
if [ -z "$window" ]; then
  fail "no window named \"Execution Error\" appeared within 60 s"
  cat "$artifacts/runner.out"
  exit 1
fi
caption=$(xdotool getwindowname "$window")
[ "$caption" = "Execution Error" ] || fail "the caption is \"$caption\""
# While the box is up, the start of the run is on record, and the refusal is
# logged only once the user has closed the box.
tr -d '\r' <"$log" 2>/dev/null | grep -q "$notice" || fail "no record was written before the box"
grep -q "ERROR: Administrator privileges are required" "$log" 2>/dev/null && fail "the refusal was logged while the box was open"

# Let the box paint itself before the picture is taken.
sleep 1
# The whole screen, and the box alone (the picture the documentation shows).
import -display "$display" -window root "$artifacts/screen.png" || fail "no screenshot of the screen"
import -display "$display" -window "$window" "$artifacts/message-box.png" || fail "no screenshot of the box"
printf '%s\n' "screenshots: $artifacts/screen.png $artifacts/message-box.png"
if [ "${UPDATE_DOCS:-}" = "1" ] && [ -f "$artifacts/message-box.png" ]; then
  mkdir -p "$source/docs"
  cp "$artifacts/message-box.png" "$source/docs/message-box.png"
  printf '%s\n' "updated $source/docs/message-box.png"
fi

xdotool key --window "$window" Return
await_runner "the launcher did not end within 60 s of the box being closed"
cat "$artifacts/runner.out"
grep -q '^exit=4294967295 ' "$artifacts/runner.out" || fail "the launcher did not end with -1"

[ -f "$log" ] || { printf '%s\n' "FAIL: no log at $log"; exit 1; }
records=$(tr -d '\r' <"$log")
echo "--- log:"
printf '%s\n' "$records"
echo "---"
# The start of the run (written before the box), then the refusal.
[ "$(printf '%s\n' "$records" | grep -c '^	')" -eq 2 ] || fail "expected exactly two records"
printf '%s\n' "$records" | sed -n 2p | grep -q '^	INFO: Launcher \[.*; not elevated$' ||
  fail "the first record is not the start of the run"
printf '%s\n' "$records" | grep -q '^	ERROR: Administrator privileges are required to run this application, exiting\.$' ||
  fail "the refusal record is missing"
printf '%s\n' "$records" | grep -q "^\[.*, Run\.cpp:[0-9]* (launcher::run)\]$" ||
  fail "the refusal record does not come from the run sequence"
left=$(ls -A "$temp" | grep -v '^vostrel\.log$')
[ -z "$left" ] || fail "left in the temporary directory: $left"

# The damaged launcher's box.
mkdir -p "$artifacts/damaged" "$artifacts/temp2"
damaged="$artifacts/damaged/setup.exe"
perl -e 'local $/; open(my $l, "<:raw", $ARGV[0]) or die; my $b = <$l>; open(my $i, "<:raw", $ARGV[1]) or die;
  my $inst = <$i>; my $at = index($b, substr($inst, 0, 4096)); die "installer not found\n" if $at < 0;
  $at += int(length($inst) / 2); substr($b, $at, 1) = chr(ord(substr($b, $at, 1)) ^ 1);
  open(my $o, ">:raw", $ARGV[2]) or die; print $o $b;' "$launcher" "$installer" "$damaged" ||
  fail "cannot change a byte of $launcher"
temp="$artifacts/temp2"
log="$temp/vostrel.log"
# A fresh session of the private prefix for the second box: right after
# the first box, Wine now and then let the second one end unseen.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
"$source/cmake/wine-run.sh" "$private" "$runner" --temp "$(winepath -w "$temp" 2>/dev/null)" -- "$(winepath -w "$damaged" 2>/dev/null)" \
  >"$artifacts/runner2.out" 2>&1 &
runner_pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Execution Error$" 2>/dev/null | head -n 1)
if [ -z "$window" ]; then
  fail "the damaged launcher showed no box within 60 s"
  echo "windows: $(xdotool search --name . 2>/dev/null | while read -r w; do printf '%s=%s; ' "$w" "$(xdotool getwindowname "$w")"; done)"
  timeout 20 import -display "$display" -window root "$artifacts/no-box.png"
  cat "$artifacts/runner2.out"
else
  # The record comes first, and the installer is gone before the box shows.
  grep -q "The launcher file is damaged or was changed after it was made" "$log" 2>/dev/null ||
    fail "the damaged launcher's record is not written while its box is open"
  [ -z "$(ls -A "$temp" | grep -v '^vostrel\.log$')" ] || fail "the damaged launcher's directory is there while its box is open"
  sleep 1
  # A picture for the eye only: its absence fails nothing.
  timeout 20 import -display "$display" -window root "$artifacts/damaged-box.png" ||
    echo "note: no screenshot of the damaged launcher's box"
  xdotool key --window "$window" Return
  await_runner "the damaged launcher did not end within 60 s of its box being closed"
  cat "$artifacts/runner2.out"
  grep -q '^exit=4294967295 ' "$artifacts/runner2.out" || fail "the damaged launcher did not end with -1"
  tr -d '\r' < "$log" | grep -q "Starting \[" && fail "the damaged launcher started its installer"
  [ -z "$(ls -A "$temp" | grep -v '^vostrel\.log$')" ] || fail "the damaged launcher left: $(ls -A "$temp")"
fi

# A fresh session again for the third box (see above).
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
# A launcher killed while its box is up: kill -9 of its Unix process, which
# stands in for TerminateProcess. A copy of its own, so that its process is
# told from every other one.
killed="$artifacts/killed"
mkdir -p "$killed/temp" "$killed/app"
cp "$launcher" "$killed/app/notice-setup.exe"
killed_log="$killed/temp/vostrel.log"
"$source/cmake/wine-run.sh" "$private" "$runner" --temp "$(winepath -w "$killed/temp" 2>/dev/null)" --unelevated -- \
  "$(winepath -w "$killed/app/notice-setup.exe" 2>/dev/null)" >"$killed/runner.out" 2>&1 &
runner_pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Execution Error$" 2>/dev/null | head -n 1)
[ -n "$window" ] || { fail "the launcher to be killed showed no box within 60 s"; exit 1; }
launcher_pid=""
for cmdline in /proc/[0-9]*/cmdline; do
  if { tr '\0' '\n' < "$cmdline"; } 2>/dev/null | head -n 1 | grep -qF "notice-setup.exe"; then
    launcher_pid=${cmdline#/proc/}
    launcher_pid=${launcher_pid%/cmdline}
    break
  fi
done
[ -n "$launcher_pid" ] || { fail "no Unix process of the launcher to be killed"; exit 1; }
kill -9 "$launcher_pid"
await_runner "the runner did not end within 60 s of the launcher's end"
killed_records=$(tr -d '\r' <"$killed_log" 2>/dev/null)
echo "--- log of the launcher killed while its box was up:"
printf '%s\n' "$killed_records"
echo "---"
# printf, not echo: the records hold backslashes.
[ "$(printf '%s\n' "$killed_records" | grep -c '^	')" -eq 1 ] || fail "expected exactly one record from the killed launcher"
printf '%s\n' "$killed_records" | grep -q "$notice" || fail "the killed launcher left no record of its start"
left=$(ls -A "$killed/temp" | grep -v '^vostrel\.log$')
[ -z "$left" ] || fail "left in the killed launcher's temporary directory: $left"

# The free-space refusal's box, on a fresh session of the private prefix.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
if [ "$(id -u)" -ne 0 ]; then
  echo "note: not root, so no small disk can be mounted: the free-space box is not shown"
elif mkdir -p "$small_disk" && mount -t tmpfs -o size=2m tmpfs "$small_disk" 2>/dev/null; then
  mkdir "$small_disk/temp"
  . "$(dirname "$0")/wine-drive.sh"
  map_drive "$private" "$small_disk" t u v w x y s r q p o n m || fail "no free drive letter in $private/dosdevices"
  small_temp="$(printf '%s\n' "$drive" | tr a-z A-Z)\\temp"
  "$source/cmake/wine-run.sh" "$private" "$runner" --temp "$small_temp" -- "$(winepath -w "$launcher" 2>/dev/null)" \
    >"$artifacts/runner-free-space.out" 2>&1 &
  runner_pid=$!
  window=$(timeout 60 xdotool search --sync --onlyvisible --name "^Not Enough Disk Space$" 2>/dev/null | head -n 1)
  if [ -z "$window" ]; then
    fail "no box named \"Not Enough Disk Space\" appeared within 60 s"
    cat "$artifacts/runner-free-space.out"
  else
    # The record is written before the box is shown.
    tr -d '\r' <"$small_disk/temp/vostrel.log" 2>/dev/null |
      grep -q '^	ERROR: Not enough free space in the temporary directory .*: [0-9]* MiB free, [0-9]* MiB needed ' ||
      fail "the free-space record is not written while its box is open"
    sleep 1
    # A picture for the eye only: its absence fails nothing.
    timeout 20 import -display "$display" -window root "$artifacts/free-space-box.png" ||
      echo "note: no screenshot of the free-space box"
    xdotool key --window "$window" Return
  fi
  await_runner "the launcher did not end within 60 s of its free-space box"
  cat "$artifacts/runner-free-space.out"
  grep -q '^exit=4294967295 ' "$artifacts/runner-free-space.out" || fail "the free-space refusal did not end with -1"
  free_records=$(tr -d '\r' <"$small_disk/temp/vostrel.log" 2>/dev/null)
  echo "--- log of the run on the small disk:"
  printf '%s\n' "$free_records"
  echo "---"
  [ "$(printf '%s\n' "$free_records" | grep -c '^	ERROR: ')" -eq 1 ] || fail "expected one ERROR record on the small disk"
  printf '%s\n' "$free_records" | grep -q '^	WARNING: The box could not be shown' && fail "the free-space box could not be shown"
  printf '%s\n' "$free_records" | grep -q '^	TRACE: Created ' && fail "the run on the small disk made something"
  [ "$(ls -A "$small_disk/temp")" = "vostrel.log" ] || fail "left on the small disk: $(ls -A "$small_disk/temp" | tr '\n' ' ')"
  rm -f "$private/dosdevices/$drive"
  umount "$small_disk"
else
  echo "note: no tmpfs can be mounted here: the free-space box is not shown"
fi

[ "$status" -eq 0 ] && echo "PASS: the message boxes were shown and closed"
exit $status
