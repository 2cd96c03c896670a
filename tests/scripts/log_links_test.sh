#!/bin/sh
# Unix symbolic links planted where an elevated launcher writes a log of its
# own (Wine shows them to Windows programs as plain files, which only the
# path a handle resolves to gives away): none is ever written through.
#
#  1. vostrel.log in the system's temporary directory, where the records go
#     when TEMP cannot hold them: a link to a file elsewhere, and a dangling
#     one (an open that may create would create its target).
#  2. The names under which a package launcher keeps msiexec's log in TEMP:
#     links at every name of the run's minute and the next; the log lands
#     under a name of its own.
# Usage: log_links_test.sh PREFIX TEST_RUNNER.exe PROBE_LAUNCHER.exe PACKAGE_LAUNCHER.exe SCRATCH_DIR
set -u
prefix=$1
runner=$2
launcher=$3
package_launcher=$4
scratch=$5

. "$(dirname "$0")/suite-prefix.sh"
rm -rf "$scratch"
mkdir -p "$scratch"
system_log="$prefix/drive_c/windows/temp/vostrel.log"
cleanup() {
  rm -f "$system_log"
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
run() { "$(dirname "$0")/../../cmake/wine-run.sh" "$prefix" "$runner" "$@"; }

# 1. TEMP missing: the records would go to the system's temporary directory.
printf 'not a log\n' > "$scratch/target.txt"
for kind in "a link to a file" "a dangling link"; do
  rm -f "$system_log" "$scratch/dangling-target.txt"
  if [ "$kind" = "a dangling link" ]; then
    ln -s "$scratch/dangling-target.txt" "$system_log"
  else
    ln -s "$scratch/target.txt" "$system_log"
  fi
  result=$(run --temp "$(winpath "$scratch/missing")" -- "$(winpath "$launcher")" /exit=3)
  printf '%s\n' "$kind: $result"
  case $result in exit=4294967295*) ;; *) fail "$kind: the launcher did not end with -1: $result" ;; esac
  [ -L "$system_log" ] || fail "$kind: the link itself was replaced"
  [ "$(cat "$scratch/target.txt")" = "not a log" ] || fail "$kind: written through to the link's target"
  [ ! -e "$scratch/dangling-target.txt" ] || fail "$kind: the dangling link's target was created"
done

# 2. A package launcher's kept log: every name of this minute and the next
# is a link to the target.
temp="$scratch/temp"
mkdir -p "$temp"
now=$(date +%s)
second=0
while [ "$second" -lt 120 ]; do
  name="setup_$(date -d "@$((now + second))" +%Y-%m-%d_%H-%M-%S).log"
  ln -s "$scratch/target.txt" "$temp/$name"
  second=$((second + 1))
done
result=$(run --temp "$(winpath "$temp")" -- "$(winpath "$package_launcher")" /qn)
printf '%s\n' "package: $result"
case $result in exit=1603*) ;; *) fail "package: msiexec's code did not come back: $result" ;; esac
[ "$(cat "$scratch/target.txt")" = "not a log" ] || fail "package: written through to a link's target"
links=$(find "$temp" -maxdepth 1 -type l -name 'setup_*.log' | wc -l)
[ "$links" -eq 120 ] || fail "package: $links of the 120 links are left"
kept=$(find "$temp" -maxdepth 1 -type f -name 'setup_*_2.log')
[ -n "$kept" ] && grep -q 'Return value' "$kept" || fail "package: no kept log of its own (setup_..._2.log)"
tr -d '\r' < "$temp/vostrel.log" | grep -q "INFO: Kept msiexec's log of this run as \[.*_2\.log\]" ||
  fail "package: no record of the kept log"

[ "$status" -eq 0 ] && echo "PASS: no log was written through a link"
exit $status
