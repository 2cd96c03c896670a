#!/bin/sh
# The launcher's window while a large installer is written, as a person sees
# it, on a private X server: a launcher whose 2 GiB installer takes more
# than a second to write shows its window, which is gone when the installer
# runs; Cancel in it ends the run with 1602, nothing left; a silent switch, a
# window station that is not the visible one, or a small installer shows no
# window; a second start of the installer while the window shows ends with
# 1618 and brings the window forward. The screenshot (progress-window.png) stays in ARTIFACT_DIR and also
# replaces docs/progress-window.png in the source tree when UPDATE_DOCS=1.
# Usage: progress_window_test.sh PREFIX TEST_RUNNER.exe LAUNCHER_WRAP TEMPLATE PROBE.exe SMALL_LAUNCHER.exe
#                                ARTIFACT_DIR SOURCE_DIR
set -u
prefix=$1
runner=$2
wrap=$3
template=$4
probe=$5
small=$6
artifacts=$7
source=$8

. "$(dirname "$0")/private-display.sh"
require_tools Xvfb xdotool import convert timeout

status=0
fail() { printf '%s\n' "FAIL: $*"; status=1; }

rm -rf "$artifacts"
mkdir -p "$artifacts/app"
# The probe with zeros after it up to 2 GiB (a hole in the file: no disk
# taken until it is wrapped).
payload="$artifacts/large-installer.exe"
cp "$probe" "$payload" && truncate -s 2G "$payload" || { echo "FAIL: cannot make the large installer"; exit 1; }
launcher="$artifacts/app/setup.exe"
"$wrap" --installer "$payload" --output "$launcher" --template "$template" --product-name "Demo App" >/dev/null ||
  { echo "FAIL: cannot wrap the large installer"; exit 1; }
rm -f "$payload"

private="$artifacts/wineprefix"
cleanup() {
  close_session
  rm -rf "$artifacts/app" "$artifacts"/run*/temp
}
trap cleanup EXIT
trap 'exit 1' INT TERM
open_session "$prefix" "$private" "$artifacts/xvfb.log"

winpath() { winepath -w "$1" 2>/dev/null; }
run=0
# start LAUNCHER RUNNER_OPTION ARGUMENT (each one word or empty): one run in
# the background with a TEMP of its own; sets $dir, $temp and $runner_pid.
start() {
  run=$((run + 1))
  dir="$artifacts/run$run"
  temp="$dir/temp"
  mkdir -p "$temp"
  # shellcheck disable=SC2086 # an empty option or argument is none
  "$source/cmake/wine-run.sh" "$private" "$runner" --temp "$(winpath "$temp")" \
    --env "PROBE_REPORT=$(winpath "$dir/report.txt")" --env "PROBE_STARTED=$(winpath "$dir/started.txt")" \
    $2 -- "$(winpath "$1")" $3 >"$dir/runner.out" 2>&1 &
  runner_pid=$!
}
# Waits for the run to end (at most two minutes); its output is in $out.
finish() {
  for _ in $(seq 1 1200); do
    kill -0 "$runner_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$runner_pid" 2>/dev/null; then
    fail "run $run did not end within two minutes"
    exit 1
  fi
  wait "$runner_pid"
  runner_pid=""
  out=$(cat "$dir/runner.out")
  records=$(tr -d '\r' <"$temp/vostrel.log" 2>/dev/null)
}
window() { xdotool search --onlyvisible --name '^Demo App$' 2>/dev/null | head -n 1; }
# The window of the run started last, looked for every 50 ms until the run
# ends (xdotool's own --sync looks only twice a second).
# The launcher's Unix process is found meanwhile ($pid), so that it can be
# stopped the moment the window is seen: a fast disk writes the installer in
# well under a second after the window opens.
# Two minutes at most, as finish waits: a run that neither ends nor shows
# the window (one met on a full disk) fails here with what it wrote, not
# silently at CTest's time-out.
await_window() {
  shown=""
  pid=""
  deadline=$(($(date +%s) + 120))
  while [ -z "$shown" ] && kill -0 "$runner_pid" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      fail "run $run neither ended nor showed its window within two minutes; its log: $(cat "$temp/vostrel.log" 2>/dev/null)"
      exit 1
    fi
    [ -n "$pid" ] || pid=$(process_of "$launcher_text")
    shown=$(window)
    [ -n "$shown" ] || sleep 0.05
  done
}
left() { ls -A "$temp" | grep -v '^vostrel\.log$'; }
# The Unix process whose command line begins with `text` (a Windows path).
# One grep over all of /proc first: a process per entry would take seconds.
process_of() {
  for cmdline in $(grep -laF -- "$1" /proc/[0-9]*/cmdline 2>/dev/null); do
    if { tr '\0' '\n' < "$cmdline"; } 2> /dev/null | head -n 1 | grep -qF -- "$1"; then
      pid=${cmdline#/proc/}
      printf '%s\n' "${pid%/cmdline}"
      return
    fi
  done
}

# A second start of the installer while the first shows its window (its
# Unix process held still, so that its write cannot end and take the window
# away): the second ends with 1618 at once, makes nothing, and brings the
# first one's window forward (it finds the window by the mark it carries).
second_start() {
  first_pid=$runner_pid first_dir=$dir first_temp=$temp
  focus_before=$(xdotool getwindowfocus 2>/dev/null)
  start "$launcher" "" ""
  finish
  printf '%s\n' "second start: $out"
  printf '%s\n' "$records" | grep -v '^\[' | tail -n +2
  printf '%s\n' "$out" | grep -q '^exit=1618 ' || fail "the second start did not end with 1618"
  printf '%s\n' "$records" | grep -q '^	ERROR: Another run of this installer (xxh3-128:[0-9a-f]*) is in progress: ending with 1618' ||
    fail "no record of the refusal"
  printf '%s\n' "$records" | grep -q '^	TRACE: Brought the window of the run in progress forward$' ||
    fail "the second start did not bring the first one's window forward"
  [ -z "$(left)" ] || fail "the second start left in TEMP: $(left)"
  [ -e "$dir/report.txt" ] && fail "the second start ran the installer"
  runner_pid=$first_pid dir=$first_dir temp=$first_temp
}

# 1. Started by a person: the window, while the installer is written only;
# a second start meanwhile is refused and brings the window forward.
launcher_text=$(winpath "$launcher")
start "$launcher" "" ""
await_window
if [ -n "$shown" ]; then
  # Let it paint itself, then hold the launcher's Unix process still while
  # the picture is taken, so that the write cannot end meanwhile. Wine may
  # have put another X window in place of the one first found: the window
  # is looked for again, and cut out of the screen's picture.
  sleep 0.1
  [ -n "$pid" ] && kill -STOP "$pid"
  shown=$(window)
  geometry=$(xdotool getwindowgeometry --shell "$shown" 2>/dev/null)
  eval "$geometry"
  timeout 30 import -display "$display" -window root "$artifacts/screen.png" || fail "no screenshot of the screen"
  if [ -n "$geometry" ]; then
    convert "$artifacts/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$artifacts/progress-window.png" ||
      fail "no picture of the window"
    # Where its Cancel button is (lower right corner), for the next run's click.
    cancel_x=$((X + WIDTH - 45))
    cancel_y=$((Y + HEIGHT - 14))
  else
    fail "the window was gone before its picture was taken"
  fi
  if [ -n "$pid" ]; then
    second_start
  else
    fail "no Unix process of the first launcher to hold still for the second start"
  fi
  [ -n "$pid" ] && kill -CONT "$pid"
  # What the X server says has the focus once the first launcher has taken
  # the activation (Wine moves it then): shown, not checked.
  sleep 0.2
  printf '%s\n' "focus before the second start: $focus_before, after: $(xdotool getwindowfocus 2>/dev/null); the first launcher's window: $(window)"
  printf '%s\n' "screenshots: $artifacts/progress-window.png $artifacts/screen.png"
else
  fail "no window named \"Demo App\" appeared while the installer was written"
fi
for _ in $(seq 1 1200); do
  [ -e "$dir/started.txt" ] && break
  kill -0 "$runner_pid" 2>/dev/null || break
  sleep 0.1
done
[ -e "$dir/started.txt" ] || fail "the installer did not start"
[ -z "$(window)" ] || fail "the window was still on the screen when the installer ran"
finish
printf '%s\n' "interactive: $out"
printf '%s\n' "$records" | grep 'Showed the window'
printf '%s\n' "$out" | grep -q '^exit=0 ' || fail "the interactive run did not end with the installer's 0"
printf '%s\n' "$records" | grep -q '^	TRACE: Showed the window while the installer was written, for [0-9]* ms$' ||
  fail "no record of the window"
[ -z "$(left)" ] || fail "left in TEMP: $(left)"
if [ "${UPDATE_DOCS:-}" = "1" ] && [ -f "$artifacts/progress-window.png" ]; then
  cp "$artifacts/progress-window.png" "$source/docs/progress-window.png"
  printf '%s\n' "updated $source/docs/progress-window.png"
fi

# 2. Cancel: 1602, the record, nothing left, nothing started. The click on
# the Cancel button (in the window's lower right corner, where the pointer
# waits) is made while the launcher's Unix process is stopped, so that the
# write cannot end before the window has the click; the process goes on at
# once after it. A write
# that still ended first is tried again, twice at most; a Cancel that does
# nothing fails each time.
for attempt in 1 2 3; do
  # The pointer waits where the button will be, as a person's hand does.
  xdotool mousemove "${cancel_x:-0}" "${cancel_y:-0}"
  start "$launcher" "" ""
  await_window
  if [ -n "$shown" ]; then
    [ -n "$pid" ] && kill -STOP "$pid"
    # Where the pointer is (Wine may replace the X window it first showed),
    # after a move over the window: Wine takes the pointer to be where its
    # windows last saw it.
    xdotool mousemove_relative 1 0 mousemove_relative -- -1 0 click 1
    [ -n "$pid" ] && kill -CONT "$pid"
  fi
  finish
  printf '%s\n' "cancel, attempt $attempt: $out"
  printf '%s\n' "$out" | grep -q '^exit=0 ' || break
done
[ -n "$shown" ] || fail "no window to cancel"
printf '%s\n' "$out" | grep -q '^exit=1602 ' || fail "Cancel did not end the run with 1602"
printf '%s\n' "$records" | grep -q '^	WARNING: Cancelled by the user while the installer was written: nothing was started, ending with 1602$' ||
  fail "no record of the cancellation"
printf '%s\n' "$records" | grep -q '^	ERROR: ' && fail "the cancelled run wrote an ERROR record"
[ -e "$dir/report.txt" ] && fail "the installer ran after Cancel"
[ -z "$(left)" ] || fail "left in TEMP after Cancel: $(left)"

# 3. No window: each silent switch, a window station nobody sees, a small
# installer. Looked for all through the run.
no_window() {
  what=$1
  start "$2" "$3" "$4"
  seen=""
  while kill -0 "$runner_pid" 2>/dev/null; do
    [ -n "$(window)" ] && seen=1
    sleep 0.05
  done
  finish
  printf '%s\n' "$what: $out"
  printf '%s\n' "$out" | grep -q '^exit=0 ' || fail "$what: the run did not end with the installer's 0"
  [ -z "$seen" ] || fail "$what: a window was shown"
  printf '%s\n' "$records" | grep -q 'Showed the window' && fail "$what: the log tells of a window"
  [ -e "$dir/report.txt" ] || fail "$what: the installer did not run"
}
for switch in /s INSTALL_SILENT=1 /S /VERYSILENT /qn; do
  no_window "switch $switch" "$launcher" "" "$switch"
done
no_window "invisible window station" "$launcher" --invisible-station ""
no_window "small installer" "$small" "" ""

[ "$status" -eq 0 ] && echo "PASS: the window shows while a large installer is written, and only then"
exit $status
