#!/bin/sh
# Checks that a launcher can be rebuilt byte for byte: two fresh clones of
# this checkout's last commit, in two different folders, are built a minute
# or more apart (the prebuilt launcher, launcher-wrap for Windows and for
# Linux, the demo installer) and wrap the same installer through make
# launcher. Every pair must be identical (cmp), no file may hold a path of
# either clone (strings), and each Windows image's time stamp must be 0. The
# same again with SOURCE_DATE_EPOCH set: then the stamp is its value.
# Usage: reproducibility.sh [WORK_DIR [JOBS]]   (make reproducibility)
# Takes some minutes (four builds of the release preset) and about 1 GiB.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$top/build/reproducibility}
jobs=${2:-$(nproc)}
epoch=1700000000 # 2023-11-14 22:13:20 UTC
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
u32() { od -An -tu4 -j "$2" -N 4 "$1" | tr -d ' '; }

rm -rf "$work"
mkdir -p "$work"
# Absolute: make launcher runs in each clone.
work=$(cd "$work" && pwd)
first="$work/first/pmk"
second="$work/a second folder, deeper/and longer/pmk"
installer="$work/installer.exe"

# build CLONE TREE NAME: the release preset in CLONE/TREE, then a launcher
# around $installer through make launcher, all copied to $work/NAME.
build() {
  clone=$1 tree=$2 name=$3
  out="$work/$name"
  mkdir -p "$out"
  printf '%s: building in %s at %s%s\n' "$name" "$clone/$tree" "$(date -u +%H:%M:%S)" \
    "${SOURCE_DATE_EPOCH:+ with SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH}"
  {
    cmake --preset release -S "$clone" -B "$clone/$tree" &&
      ninja -C "$clone/$tree" -j "$jobs" launcher_template launcher_wrap launcher_wrap_host demo_installer
  } > "$out.log" 2>&1 || { cat "$out.log"; echo "error: the build in $clone/$tree failed"; exit 1; }
  [ -f "$installer" ] || cp "$clone/$tree/bin/demo_installer.exe" "$installer"
  make -s -C "$clone" launcher INSTALLER="$installer" OUTPUT="$out/setup.exe" LAUNCHER_BUILD_DIR="$clone/$tree" \
    >> "$out.log" 2>&1 || { cat "$out.log"; echo "error: make launcher in $clone failed"; exit 1; }
  cp "$clone/$tree/launchers/launcher_template/launcher.exe" "$out/launcher.exe"
  cp "$clone/$tree/bin/launcher-wrap.exe" "$out/launcher-wrap.exe"
  cp "$clone/$tree/host-tools/launcher-wrap" "$out/launcher-wrap"
  cp "$clone/$tree/bin/demo_installer.exe" "$out/demo_installer.exe"
  date +%s > "$out.time"
}

# compare A B STAMP: the files of two builds, byte for byte, without a path
# of either clone, each Windows image stamped with STAMP.
compare() {
  for file in launcher.exe launcher-wrap.exe launcher-wrap setup.exe demo_installer.exe; do
    a="$work/$1/$file" b="$work/$2/$file"
    if cmp -s "$a" "$b"; then
      printf 'same: %s (%s bytes)\n' "$file" "$(wc -c < "$a" | tr -d ' ')"
    else
      fail "$file differs between $1 and $2: $(cmp "$a" "$b" | head -n 1)"
    fi
    for f in "$a" "$b"; do
      found=$(strings -a "$f" | grep -F -e "$first" -e "$second" -e "$work" | head -n 3)
      [ -z "$found" ] || fail "$f holds a path of a clone: $found"
      if [ "$(head -c 2 "$f")" = MZ ]; then
        stamp=$(u32 "$f" $(( $(u32 "$f" 60) + 8 )))
        [ "$stamp" = "$3" ] || fail "$f carries the time stamp $stamp, not $3"
      fi
    done
  done
}

mkdir -p "$(dirname "$first")" "$(dirname "$second")"
git clone -q "$top" "$first"
git clone -q "$top" "$second"
printf 'commit %s, clones in\n  %s\n  %s\n' "$(git -C "$first" rev-parse --short HEAD)" "$first" "$second"

unset SOURCE_DATE_EPOCH
build "$first" build/wrap first
SOURCE_DATE_EPOCH=$epoch build "$first" build/wrap-epoch first-epoch
# At least a minute after the first, so that a time of the build would show.
while [ $(( $(date +%s) - $(cat "$work/first.time") )) -lt 61 ]; do sleep 5; done
build "$second" build/wrap second
SOURCE_DATE_EPOCH=$epoch build "$second" build/wrap-epoch second-epoch

echo "--- without SOURCE_DATE_EPOCH (time stamps 0), built $(( $(cat "$work/second.time") - $(cat "$work/first.time") )) s apart:"
compare first second 0
echo "--- with SOURCE_DATE_EPOCH=$epoch:"
compare first-epoch second-epoch "$epoch"

[ $failures -eq 0 ] || { echo "reproducibility: $failures failures (logs: $work/*.log)"; exit 1; }
echo "reproducibility: both clones built the same bytes, with no path of either and no time of the build"
