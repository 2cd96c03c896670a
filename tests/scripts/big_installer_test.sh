#!/bin/sh
# make test-big: installers from 16 MiB to the largest a launcher can carry,
# wrapped by make launcher and run under Wine. For each size: the launcher
# passes the installer's exit code on, the installer it extracted is byte
# for byte the one embedded (it copies itself out, and the copy's hash is
# compared), nothing is left in the temporary directory, and the launcher's
# peak private memory stays small (the payload is read from the mapped file,
# never copied into memory). launcher-wrap.exe under Wine writes the same
# bytes as make launcher. Sizes over the limit are refused by make launcher
# in one line, before anything is written. Figures are printed as a
# table; time is never asserted.
#
# It needs about five times the largest size in free disk space (installer,
# two launchers, extracted installer, its copy) and checks that first: with less,
# it stops before writing anything (exit 77).
# Usage: big_installer_test.sh BUILD_DIR [SIZE...]   (sizes in bytes, or
# "limit" for the largest a launcher carries; default: the sizes below)
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
shift
mib=1048576
gib=$((1024 * mib))
[ $# -gt 0 ] || set -- $((16 * mib)) $gib $((2 * gib - 1)) $((2 * gib + 1)) $((7 * gib / 2)) limit
scratch="$build/big"
failures=0
fail() { printf '%s\n' "FAIL: $*"; failures=$((failures + 1)); }
. "$(dirname "$0")/wine-path.sh"
runner="$build/bin/test_runner.exe"
copier="$build/bin/payload_copy.exe" # copies its own file to %PAYLOAD_COPY%, ends with 7
windows_tool="$build/bin/launcher-wrap.exe"
for file in "$runner" "$copier" "$windows_tool"; do
  [ -f "$file" ] || { printf '%s\n' "error: $file is missing: run make build first" >&2; exit 1; }
done

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$scratch"
mkdir -p "$scratch/temp"
# One server for the run. Its first program starts Wine's services, which
# keep the output they inherit open: let that be /dev/null, not the pipe of
# a command substitution that would wait for it.
wineserver -p
wineboot > /dev/null 2>&1 < /dev/null
trap 'wineserver -k 2> /dev/null; rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

# make launcher with an installer of `size` bytes (sparse: only its headers
# are data); prints its error lines (make's own "*** Error" line aside).
refused() {
  cp "$copier" "$scratch/sparse.exe"
  truncate -s "$1" "$scratch/sparse.exe"
  make -s -C "$top" launcher INSTALLER="$scratch/sparse.exe" OUTPUT="$scratch/refused.exe" \
       LAUNCHER_BUILD_DIR="$scratch/wrap" 2>&1 > /dev/null | grep -v '^make: \*\*\*' || echo "accepted"
  rm -f "$scratch/sparse.exe"
}

# The largest size, as make launcher names it when refusing more.
line=$(refused $((4 * gib + mib)))
case "$line" in
  "error: installer '$scratch/sparse.exe' is too large to embed ($((4 * gib + mib)) bytes; a resource holds at most 4294967295)")
    printf '%s\n' "ok: 4 GiB + 1 MiB is refused in one line: $line" ;;
  *) fail "4 GiB + 1 MiB: $line" ;;
esac
line=$(refused 4294967295)
limit=$(printf '%s\n' "$line" | sed -n 's/^error: .* is too large to embed (4294967295 bytes; a launcher carries at most \([0-9]*\))$/\1/p')
[ -n "$limit" ] || { printf '%s\n' "FAIL: 4 GiB - 1 was not refused with the launcher's limit: $line"; exit 1; }
line=$(refused $((limit + 1)))
if [ "$line" = "error: installer '$scratch/sparse.exe' is too large to embed ($((limit + 1)) bytes; a launcher carries at most $limit)" ]; then
  printf '%s\n' "ok: one byte over the limit is refused in one line: $line"
else
  fail "limit + 1: $line"
fi
[ -e "$scratch/refused.exe" ] && fail "a refused size left $scratch/refused.exe"

largest=0
for size in "$@"; do
  [ "$size" = limit ] && size=$limit
  [ "$size" -gt "$largest" ] && largest=$size
done
free=$(df -Pk "$scratch" | awk 'NR == 2 { printf "%.0f", $4 * 1024 }')
needed=$((5 * largest + gib))
if [ "$free" -lt "$needed" ]; then
  printf '%s\n' "SKIP: $free bytes free on the disk of $scratch, $needed needed for installers up to $largest bytes"
  exit 77
fi
printf '%s\n' "ok: $free bytes free, $needed needed"

printf '\n%14s %9s %9s %10s %10s %9s %9s %6s\n' installer "make s" "make MiB" ".exe s" ".exe MiB" "run s" "run MiB" exit
for size in "$@"; do
  [ "$size" = limit ] && size=$limit
  installer="$scratch/setup.exe" launcher="$scratch/out/setup.exe" copy="$scratch/copy.exe"
  # The copier followed by pseudo-random bytes (a fast, reproducible
  # stream): a piece written twice or skipped shows in the hash.
  { cat "$copier"
    openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 0 < /dev/zero 2> /dev/null |
      head -c $((size - $(wc -c < "$copier"))); } > "$installer"
  [ "$(wc -c < "$installer")" -eq "$size" ] || { fail "$size: the installer was not made"; continue; }

  wrapped=$( { /usr/bin/time -f 'time %e %M' make -s -C "$top" launcher INSTALLER="$installer" OUTPUT="$launcher" \
                 LAUNCHER_BUILD_DIR="$scratch/wrap" > "$scratch/make.out"; } 2>&1)
  if [ ! -f "$launcher" ]; then
    fail "$size: make launcher failed: $wrapped $(cat "$scratch/make.out")"; rm -f "$installer"; continue
  fi
  wrap_seconds=$(printf '%s\n' "$wrapped" | sed -n 's/^time \([0-9.]*\) .*/\1/p')
  wrap_kib=$(printf '%s\n' "$wrapped" | sed -n 's/^time [0-9.]* \([0-9]*\)$/\1/p')

  # The Windows tool, from the same prebuilt launcher, under the same name.
  mkdir -p "$scratch/windows"
  start=$(date +%s.%N)
  line=$("$top/cmake/wine-run.sh" "$WINEPREFIX" "$runner" --memory -- "$(winpath "$windows_tool")" --installer "$(winpath "$installer")" \
           --output "$(winpath "$scratch/windows/setup.exe")" \
           --template "$(winpath "$scratch/wrap/launchers/launcher_template/launcher.exe")" 2>&1 | tr -d '\r')
  exe_seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  exe_peak=$(printf '%s\n' "$line" | sed -n 's/.*peak_pagefile=\([0-9]*\).*/\1/p')
  case "$line" in *"exit=0 "*) ;; *) fail "$size: launcher-wrap.exe failed: $line" ;; esac
  cmp -s "$scratch/windows/setup.exe" "$launcher" || fail "$size: launcher-wrap.exe wrote other bytes than make launcher"
  rm -rf "$scratch/windows"

  start=$(date +%s.%N)
  result=$("$top/cmake/wine-run.sh" "$WINEPREFIX" "$runner" --temp "$(winpath "$scratch/temp")" --memory --env "PAYLOAD_COPY=$(winpath "$copy")" \
             -- "$(winpath "$launcher")" 2>&1 | tr -d '\r')
  run_seconds=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  peak=$(printf '%s\n' "$result" | sed -n 's/.*peak_pagefile=\([0-9]*\).*/\1/p')
  code=$(printf '%s\n' "$result" | sed -n 's/^exit=\([0-9]*\) .*/\1/p')
  mebibytes() { awk -v p="${1:-0}" 'BEGIN { printf "%.1f", p / 1048576 }'; }
  printf '%14s %9s %9s %10s %10s %9s %9s %6s\n' "$size" "$wrap_seconds" "$(mebibytes $((wrap_kib * 1024)))" \
    "$exe_seconds" "$(mebibytes "$exe_peak")" "$run_seconds" "$(mebibytes "$peak")" "${code:-none}"

  [ "$code" = 7 ] || fail "$size: the launcher did not pass on the installer's exit code 7: $result"
  if [ -f "$copy" ] && [ "$(sha256sum < "$copy")" = "$(sha256sum < "$installer")" ]; then
    :
  else
    fail "$size: the installer that ran is not the one embedded (hash differs, or no copy)"
  fi
  # A copy of the payload in private memory would show as its size here.
  [ -n "$peak" ] && [ "$peak" -lt $((64 * mib)) ] || fail "$size: peak private memory ${peak:-unknown} bytes"
  left=$(ls -A "$scratch/temp" | grep -v '^vostrel\.log$')
  [ -z "$left" ] || fail "$size: left in the temporary directory: $left"
  grep -q 'ERROR' "$scratch/temp/vostrel.log" && fail "$size: the log has an ERROR record"
  rm -f "$installer" "$launcher" "$copy" "$scratch/temp/vostrel.log"
done
echo
[ $failures -eq 0 ] || { printf '%s\n' "big installers: $failures failed"; exit 1; }
printf '%s\n' "big installers: all $# sizes ran, byte for byte, nothing left"
