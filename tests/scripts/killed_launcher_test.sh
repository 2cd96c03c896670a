#!/bin/sh
# A launcher whose process is killed (kill -9 of its Unix process, which
# under Wine stands in for TerminateProcess: its handles close, as Windows
# closes them) ends its installer too: the probe, told to sleep for ten
# minutes, ends as soon as the launcher is gone. Each wait is for an event,
# bounded only so that a broken run cannot hang the suite.
# Usage: killed_launcher_test.sh PREFIX TEST_RUNNER.exe LAUNCHER.exe SCRATCH_DIR
set -u
prefix=$1
runner=$2
launcher=$3
scratch=$4

. "$(dirname "$0")/suite-prefix.sh"
# Here the first failure ends the run.
fail() { printf 'FAIL: %s\n' "$*"; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch/app" "$scratch/temp"
trap 'rm -rf "$scratch"' EXIT
# A copy of its own, so that its Unix process is told from every other test's.
cp "$launcher" "$scratch/app/setup.exe"

# The Unix process whose command line begins with `text` (a Windows path).
process_of() {
  for cmdline in /proc/[0-9]*/cmdline; do
    # A process may end between the listing and the read.
    if { tr '\0' '\n' < "$cmdline"; } 2> /dev/null | head -n 1 | grep -qF -- "$1"; then
      pid=${cmdline#/proc/}
      printf '%s\n' "${pid%/cmdline}"
      return
    fi
  done
}
# Waits until `test` succeeds, for at most two minutes.
await() {
  tries=0
  until eval "$1"; do
    tries=$((tries + 1))
    [ "$tries" -lt 1200 ] || return 1
    sleep 0.1
  done
}

"$(dirname "$0")/../../cmake/wine-run.sh" "$prefix" "$runner" --temp "$(winpath "$scratch/temp")" \
  --env "PROBE_STARTED=$(winpath "$scratch/started.txt")" --env PROBE_SLEEP_MS=600000 \
  -- "$(winpath "$scratch/app/setup.exe")" > "$scratch/runner.txt" 2>&1 &
runner_pid=$!
await '[ -f "$scratch/started.txt" ]' || fail "the installer did not start"

launcher_pid=$(process_of "$(winpath "$scratch/app/setup.exe")")
installer_pid=$(process_of "$(winpath "$scratch/temp")\\pmk")
[ -n "$launcher_pid" ] || fail "no Unix process of the launcher"
[ -n "$installer_pid" ] || fail "no Unix process of the installer"
printf '%s\n' "launcher: Unix process $launcher_pid; installer: Unix process $installer_pid"

kill -9 "$launcher_pid"
# Gone, or a zombie that its parent has not reaped yet.
ended() { [ ! -d "/proc/$1" ] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2> /dev/null; }
if ! await 'ended "$installer_pid"'; then
  kill -9 "$installer_pid"
  fail "the installer ran on after its launcher was killed"
fi
wait "$runner_pid"
echo "the installer ended with its launcher (the runner saw: $(tr -d '\r' < "$scratch/runner.txt"))"
