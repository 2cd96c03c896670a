#!/bin/sh
# Every input that ever made launcher-wrap fail (crash, hang, run out of
# memory, take what Windows does not start, write more than one line) is
# kept in tools/wrap/fuzz/regressions and run here through both ordinary
# builds of the tool, in every role a file can have: launcher (--inspect,
# --json, --extract), installer (--check-installer, wrapping) and template.
# Each must end with 1 and one 'error:' line naming the file, of at most
# 4096 bytes (with --json also {"error": "..."} on stdout, the same text),
# within a time and an address space many times what it takes (hang guard
# and ulimit -v), and leave nothing at the output. The Linux tool's peak
# memory (/usr/bin/time, the maximum resident size) must stay within the
# bound README.md states: 64 MiB plus eight times the file's size; each
# file's largest figure is printed.
# Usage: hostile_inputs_test.sh WINE_RUN PREFIX SCRATCH TOOL TOOL.exe TEMPLATE INSTALLER REGRESSIONS
set -u
wine_run=$1 prefix=$2 scratch=$3 tool=$4 tool_exe=$5 template=$6 installer=$7
regressions=$(cd "$8" && pwd)
. "$(dirname "$0")/../scripts/wine-path.sh"
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
rm -rf "$scratch"
mkdir -p "$scratch/out"
# A valid file of these sizes takes milliseconds and a few MiB: the bounds
# only catch a hang or a runaway allocation, never a slow machine.
guard=60
memory=1048576 # KiB
# The stated bound on the tool's peak memory, in KiB, for a file of $1 bytes.
bound() { echo $((65536 + 8 * $1 / 1024)); }

# try linux|windows ROLE FILE ARGS...: the tool with ARGS must refuse FILE.
try() {
  which=$1 role=$2 file=$3
  shift 3
  if [ "$which" = linux ]; then
    (ulimit -v "$memory"; exec timeout -k 5 "$guard" /usr/bin/time -o "$scratch/rss" -f %M "$tool" "$@") \
      > "$scratch/stdout" 2> "$scratch/stderr"
    status=$?
    named=$file
    rss=$(tail -n 1 "$scratch/rss")
    [ "$rss" -gt "$peak" ] && peak=$rss
    if [ "$rss" -gt "$(bound "$(wc -c < "$file")")" ]; then
      fail "$which, $(basename "$file") as $role: peak memory $rss KiB, more than $(bound "$(wc -c < "$file")") KiB"
    fi
  else
    # Wine reserves more address space than the bound allows: time only.
    # A run that ends with 1 without a word never started (Wine loses a
    # program now and then under load, see cmake/wine-test.sh): once more.
    for attempt in 1 2 3; do
      timeout -k 5 "$guard" "$wine_run" "$prefix" "$tool_exe" "$@" > "$scratch/stdout" 2> "$scratch/stderr"
      status=$?
      [ "$status" -eq 1 ] && [ ! -s "$scratch/stdout" ] && [ ! -s "$scratch/stderr" ] || break
    done
    named=$(winpath "$file")
  fi
  line=$(head -n 1 "$scratch/stderr")
  what="$which, $(basename "$file") as $role"
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    fail "$what: still running after $guard s"
  elif [ "$status" -ne 1 ]; then
    fail "$what: ended with $status: $(head -c 300 "$scratch/stderr")"
  elif [ "$(wc -l < "$scratch/stderr")" -ne 1 ]; then
    fail "$what: more than one line: $(head -c 600 "$scratch/stdout" "$scratch/stderr")"
  elif ! json_matches "$@"; then
    fail "$what: stdout is not the error object of the line: $(head -c 600 "$scratch/stdout")"
  elif [ "$(wc -c < "$scratch/stderr")" -gt 4097 ]; then
    fail "$what: a line of $(wc -c < "$scratch/stderr") bytes"
  else
    case "$line" in
      "error: "*"'$named'"*) printf 'ok: %s: %.200s\n' "$what" "$line" ;;
      *) fail "$what: the line does not name the file: $(printf '%.300s' "$line")" ;;
    esac
  fi
  [ -z "$(ls -A "$scratch/out")" ] || { fail "$what left $(ls -A "$scratch/out")"; rm -rf "$scratch/out"/*; }
}

# With --json: stdout holds {"error": ...} with the error line's text; else nothing.
json_matches() {
  case " $* " in
    *" --json "*)
      python3 -c '
import json, sys
out = open(sys.argv[1], encoding="utf-8").read()
line = open(sys.argv[2], encoding="utf-8").read().rstrip("\n")
lines = out.splitlines()
sys.exit(0 if len(lines) == 1 and json.loads(lines[0]) == {"error": line[len("error: "):]} else 1)
' "$scratch/stdout" "$scratch/stderr" ;;
    *) [ ! -s "$scratch/stdout" ] ;;
  esac
}

found=0
for file in "$regressions"/*; do
  case "$file" in *.py|*.md) continue ;; esac
  found=$((found + 1))
  peak=0
  try linux launcher "$file" --inspect "$file"
  try linux "launcher (--json)" "$file" --inspect "$file" --json
  try linux "launcher to extract" "$file" --extract "$file" --output "$scratch/out/setup.exe"
  try linux "installer to check" "$file" --check-installer "$file"
  try linux installer "$file" --installer "$file" --template "$template" --output "$scratch/out/setup.exe"
  try linux template "$file" --installer "$installer" --template "$file" --output "$scratch/out/setup.exe"
  printf 'peak memory of the Linux tool on %s (%s bytes): %s KiB, bound %s KiB\n' "$(basename "$file")" \
    "$(wc -c < "$file")" "$peak" "$(bound "$(wc -c < "$file")")"
  w=$(winpath "$file")
  try windows launcher "$file" --inspect "$w"
  try windows "launcher (--json)" "$file" --inspect "$w" --json
  try windows installer "$file" --installer "$w" --template "$(winpath "$template")" --output "$(winpath "$scratch/out/setup.exe")"
  try windows template "$file" --installer "$(winpath "$installer")" --template "$w" --output "$(winpath "$scratch/out/setup.exe")"
done
[ "$found" -gt 0 ] || fail "no inputs in $regressions"
[ $failures -eq 0 ] || exit 1
printf '%s\n' "hostile inputs: $found files, every one refused in one line"
