#!/bin/sh
# A wrap or an extract that is interrupted leaves nothing: the Linux
# launcher-wrap writes to a file without a name (nothing shows in the output
# directory while it writes) and is ended by SIGINT, SIGTERM and SIGKILL;
# launcher-wrap.exe under Wine writes to a named temporary file with the
# delete disposition and is ended by SIGTERM and SIGKILL (which stands in
# for TerminateProcess): the system deletes the file as the process ends.
# On a file system without unnamed files (FAT through FUSE) the Linux tool
# writes a named file, which SIGINT, SIGTERM and SIGHUP delete.
# Each run is ended once its output file is open, well before it is done
# (an installer of 640 MiB, most of it a hole).
# Usage: interrupted_output_test.sh WINE_RUN PREFIX SCRATCH TOOL TOOL.exe TEMPLATE INSTALLER
set -u
wine_run=$1 prefix=$2 scratch=$3 tool=$4 tool_exe=$5 template=$6 installer=$7
. "$(dirname "$0")/../scripts/wine-path.sh"
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
rm -rf "$scratch"
mkdir -p "$scratch/in" "$scratch/out"
out=$scratch/out
big="$scratch/in/big.exe"
cp "$installer" "$big"
truncate -s 640M "$big"
"$tool" --installer "$big" --template "$template" --output "$scratch/in/big-launcher.exe" > /dev/null || exit 1
# A hang guard, not a measure: a run of a second is ended long before this.
guard=300

# The output file the process has open in $out, once it has one: an unnamed
# file shows in /proc as "<dir>/#<inode> (deleted)".
open_output() {
  for fd in /proc/"$1"/fd/*; do
    readlink "$fd" 2> /dev/null
  done | grep -m 1 "^$out/"
}

# The id of the process whose command line runs launcher-wrap.exe into
# this scratch directory (found by its command line, ended by its id).
program_id() { pgrep -n -f "launcher-wrap[.]exe.*$(basename "$scratch")" || true; }

# interrupt linux|windows SIGNAL ACTION
interrupt() {
  which=$1 signal=$2 action=$3
  what="$which $action, ended by SIG$signal$([ "$unnamed" = yes ] || echo ', on FAT')"
  if [ "$which" = linux ]; then
    # Under timeout, a hang guard that also gives the tool SIGINT as it is
    # (a background job of a shell would have it ignored, which the tool
    # respects).
    if [ "$action" = wrap ]; then
      timeout -k 5 "$guard" "$tool" --installer "$big" --template "$template" --output "$out/setup.exe" > /dev/null 2>&1 &
    else
      timeout -k 5 "$guard" "$tool" --extract "$scratch/in/big-launcher.exe" --output "$out/setup.exe" > /dev/null 2>&1 &
    fi
  else
    if [ "$action" = wrap ]; then
      "$wine_run" "$prefix" "$tool_exe" --installer "$(winpath "$big")" --template "$(winpath "$template")" \
        --output "$(winpath "$out/setup.exe")" > /dev/null 2>&1 &
    else
      "$wine_run" "$prefix" "$tool_exe" --extract "$(winpath "$scratch/in/big-launcher.exe")" \
        --output "$(winpath "$out/setup.exe")" > /dev/null 2>&1 &
    fi
  fi
  pid=$!
  file=
  if [ "$which" = linux ]; then
    job=$pid
    pid=
    while [ -z "$pid" ] && kill -0 "$job" 2> /dev/null; do
      pid=$(pgrep -P "$job" || true)
    done
  fi
  if [ "$which" = windows ]; then
    # The program's own Unix process (Wine's loader starts it under another
    # id), found by its command line once it has the file open.
    job=$pid
    pid=
    while [ -z "$file" ] && kill -0 "$job" 2> /dev/null; do
      [ -n "$pid" ] || pid=$(program_id)
      [ -z "$pid" ] || file=$(open_output "$pid")
    done
  fi
  while [ -z "$file" ] && kill -0 "$pid" 2> /dev/null; do
    file=$(open_output "$pid")
  done
  seen=$(ls -A "$out")
  [ -n "$pid" ] && kill -"$signal" "$pid" 2> /dev/null
  wait 2> /dev/null
  # Wine's server closes the ended process's handles, and so deletes the
  # file, once it sees the process gone.
  waited=0
  while [ -n "$(ls -A "$out")" ] && [ "$which" = windows ] && [ $waited -lt $guard ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  if [ -z "$file" ]; then
    fail "$what: it ended before its output was open"
  elif [ -n "$(ls -A "$out")" ]; then
    fail "$what: left $(ls -A "$out")"
    rm -f "$out"/* "$out"/.[!.]* 2> /dev/null
  else
    printf 'ok: %s: wrote to %s (the directory showed: %s), left nothing\n' "$what" "$file" "${seen:-nothing}"
  fi
  if [ "$which" = linux ] && [ "$unnamed" = yes ] && [ -n "$seen" ]; then
    fail "$what: while it wrote, the output directory held $seen"
  fi
}

unnamed=yes

for action in wrap extract; do
  for signal in INT TERM KILL; do
    interrupt linux "$signal" "$action"
  done
  for signal in TERM KILL; do
    interrupt windows "$signal" "$action"
  done
done

# Where there are no unnamed files: a FAT volume through FUSE (fusefat).
fat="$scratch/fat"
mkdir -p "$fat/mnt"
truncate -s 1G "$fat/image"
mkfs.vfat -F 32 "$fat/image" > /dev/null
if fusefat -o rw+ "$fat/image" "$fat/mnt" > /dev/null 2>&1; then
  trap 'fusermount -u "$fat/mnt" 2> /dev/null' EXIT
  out="$fat/mnt"
  unnamed=no
  for action in wrap extract; do
    for signal in INT TERM HUP; do
      interrupt linux "$signal" "$action"
    done
  done
  fusermount -u "$fat/mnt" || fail "cannot unmount $fat/mnt"
  trap - EXIT
else
  # Only where FUSE cannot be had (no /dev/fuse, not allowed to mount).
  echo "skipped: no FAT volume through FUSE here, the named file of the Linux tool is not shown"
fi
rm -f "$fat/image"

[ $failures -eq 0 ] || exit 1
echo "interrupted runs: nothing left"
