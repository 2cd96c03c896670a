#!/bin/sh
# The launcher's window while a large installer is written, as a person sees
# it, on a private X server: a launcher whose 1.5 GiB installer takes more
# than a second to write shows its window, which is gone when the installer
# runs; Cancel in it ends the run with 1602, nothing left; a silent switch, a
# window station that is not the visible one, or a small installer shows no
# window. The screenshot (progress-window.png) stays in ARTIFACT_DIR and also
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

for tool in Xvfb xdotool import timeout; do
  command -v "$tool" >/dev/null 2>&1 || { echo "FAIL: $tool is missing (scripts/ensure-packages.sh installs it)"; exit 1; }
done

status=0
fail() { echo "FAIL: $*"; status=1; }

rm -rf "$artifacts"
mkdir -p "$artifacts/app"
# The probe with zeros after it up to 1.5 GiB (a hole in the file: no disk
# taken until it is wrapped).
payload="$artifacts/large-installer.exe"
cp "$probe" "$payload" && truncate -s 1536M "$payload" || { echo "FAIL: cannot make the large installer"; exit 1; }
launcher="$artifacts/app/setup.exe"
"$wrap" --installer "$payload" --output "$launcher" --template "$template" --product-name "Demo App" >/dev/null ||
  { echo "FAIL: cannot wrap the large installer"; exit 1; }
rm -f "$payload"

private="$artifacts/wineprefix"
. "$(dirname "$0")/private-display.sh"
copy_prefix "$prefix" "$private" || { echo "FAIL: cannot copy the prefix"; exit 1; }

xvfb=""
runner_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill "$runner_pid" 2>/dev/null
  WINEPREFIX="$private" wineserver -k 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$private" "$artifacts/app" "$artifacts"/run*/temp
}
trap cleanup EXIT
trap 'exit 1' INT TERM

start_display "$artifacts/xvfb.log"
[ -n "$display" ] || { echo "FAIL: no X display could be started"; cat "$artifacts/xvfb.log"; exit 1; }
echo "Xvfb on $display (pid $xvfb)"
export WINEPREFIX="$private" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY="$display"
# Unmanaged: Wine draws the title bar itself, so the caption shows too.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 ||
  fail "cannot switch the private prefix to unmanaged windows"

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
await_window() {
  shown=""
  while [ -z "$shown" ] && kill -0 "$runner_pid" 2>/dev/null; do
    shown=$(window)
    [ -n "$shown" ] || sleep 0.05
  done
}
left() { ls -A "$temp" | grep -v '^vostrel\.log$'; }

# 1. Started by a person: the window, while the installer is written only.
start "$launcher" "" ""
await_window
if [ -n "$shown" ]; then
  # Let it paint itself before the picture is taken.
  sleep 0.3
  import -display "$display" -window "$shown" "$artifacts/progress-window.png" || fail "no screenshot of the window"
  import -display "$display" -window root "$artifacts/screen.png" || fail "no screenshot of the screen"
  echo "screenshots: $artifacts/progress-window.png $artifacts/screen.png"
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
echo "interactive: $out"
echo "$records" | grep 'Showed the window'
echo "$out" | grep -q '^exit=0 ' || fail "the interactive run did not end with the installer's 0"
echo "$records" | grep -q '^	TRACE: Showed the window while the installer was written, for [0-9]* ms$' ||
  fail "no record of the window"
[ -z "$(left)" ] || fail "left in TEMP: $(left)"
if [ "${UPDATE_DOCS:-}" = "1" ] && [ -f "$artifacts/progress-window.png" ]; then
  cp "$artifacts/progress-window.png" "$source/docs/progress-window.png"
  echo "updated $source/docs/progress-window.png"
fi

# 2. Cancel: 1602, the record, nothing left, nothing started. A write that
# ended before the key reached the window (a machine much faster than this
# one) is tried again, twice at most; Cancel that does nothing fails each time.
for attempt in 1 2 3; do
  start "$launcher" "" ""
  await_window
  # As a person would: once the window is there, a click on its Cancel
  # button, which sits in its lower right corner.
  sleep 0.3
  if [ -n "$shown" ]; then
    eval "$(xdotool getwindowgeometry --shell "$shown")"
    xdotool mousemove --window "$shown" $((WIDTH - 45)) $((HEIGHT - 14)) click 1
  fi
  finish
  echo "cancel, attempt $attempt: $out"
  echo "$out" | grep -q '^exit=0 ' || break
done
[ -n "$shown" ] || fail "no window to cancel"
echo "$out" | grep -q '^exit=1602 ' || fail "Cancel did not end the run with 1602"
echo "$records" | grep -q '^	WARNING: Cancelled by the user while the installer was written: nothing was started, ending with 1602$' ||
  fail "no record of the cancellation"
echo "$records" | grep -q '^	ERROR: ' && fail "the cancelled run wrote an ERROR record"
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
  echo "$what: $out"
  echo "$out" | grep -q '^exit=0 ' || fail "$what: the run did not end with the installer's 0"
  [ -z "$seen" ] || fail "$what: a window was shown"
  echo "$records" | grep -q 'Showed the window' && fail "$what: the log tells of a window"
  [ -e "$dir/report.txt" ] || fail "$what: the installer did not run"
}
for switch in /s INSTALL_SILENT=1 /S /VERYSILENT /qn; do
  no_window "switch $switch" "$launcher" "" "$switch"
done
no_window "invisible window station" "$launcher" --invisible-station ""
no_window "small installer" "$small" "" ""

[ "$status" -eq 0 ] && echo "PASS: the window shows while a large installer is written, and only then"
exit $status
