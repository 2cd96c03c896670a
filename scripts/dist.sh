#!/bin/sh
# make dist: the install tree (launcher-wrap for Linux and for Windows, the
# prebuilt launcher, the CMake package, README and the licences) packed by
# CPack as a .tar.gz and a .zip, with SHA256SUMS beside them. Two packings
# of one build give the same bytes: every entry carries the time
# SOURCE_DATE_EPOCH, or the last commit's time when it is not set
# (cmake/DistStaging.cmake).
# Usage: dist.sh BUILD_DIR OUT_DIR [JOBS]   configures BUILD_DIR with the
#          release preset when it is not configured yet, builds it, packs
#        dist.sh --pack-only BUILD_DIR OUT_DIR   packs a build as it is
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
pack_only=""
[ "${1:-}" != --pack-only ] || { pack_only=yes; shift; }
build=${1:?usage: dist.sh [--pack-only] BUILD_DIR OUT_DIR [JOBS]}
out=${2:?usage: dist.sh [--pack-only] BUILD_DIR OUT_DIR [JOBS]}
jobs=${3:-$(sh "$top/scripts/default-jobs.sh")}

if [ -z "$pack_only" ]; then
  mkdir -p "$build"
  if [ ! -f "$build/build.ninja" ]; then
    cmake --preset release -S "$top" -B "$build" > "$build/configure.log" 2>&1 ||
      { cat "$build/configure.log"; echo "error: configuring $build failed" >&2; exit 1; }
  fi
  ninja -C "$build" -j "$jobs" > "$build/dist-build.log" 2>&1 ||
    { cat "$build/dist-build.log"; echo "error: building $build failed" >&2; exit 1; }
fi
build=$(cd "$build" && pwd)

epoch=${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2> /dev/null || echo 0)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work="$out/.cpack"
rm -rf "$work"
SOURCE_DATE_EPOCH=$epoch cpack --config "$build/CPackConfig.cmake" -B "$work" > "$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; echo "error: cpack failed (log: $out/cpack.log)" >&2; exit 1; }
name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
rm -f "$out/$name.tar.gz" "$out/$name.zip" "$out/SHA256SUMS"
mv "$work/$name.tar.gz" "$work/$name.zip" "$out/"
rm -rf "$work"
(cd "$out" && sha256sum "$name.tar.gz" "$name.zip" > SHA256SUMS)
echo "Packed $out/$name.tar.gz and $out/$name.zip (SHA256SUMS beside them, time $epoch):"
sed 's/^/  /' "$out/SHA256SUMS"
