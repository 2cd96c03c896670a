#!/bin/sh
# make dist's packing: one build packed twice, a moment apart, gives the
# same .tar.gz, .zip and SHA256SUMS; both archives hold the install tree
# under one folder, every entry with one time; the sums check; the unpacked
# launcher-wrap finds its prebuilt launcher by itself and wraps.
# Usage: dist_test.sh SOURCE_DIR BUILD_DIR SCRATCH INSTALLER
set -u
top=$1 build=$2 scratch=$3 installer=$4
failures=0
fail() { printf '%s\n' "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch"
for packing in one two; do
  sh "$top/scripts/dist.sh" --pack-only "$build" "$scratch/$packing" > "$scratch/$packing.log" 2>&1 ||
    { cat "$scratch/$packing.log"; printf '%s\n' "FAIL: packing $packing failed"; exit 1; }
  [ "$packing" = two ] || sleep 2
done
name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
for file in "$name.tar.gz" "$name.zip" SHA256SUMS; do
  if [ ! -f "$scratch/one/$file" ]; then
    fail "not written: $file"
  elif cmp "$scratch/one/$file" "$scratch/two/$file"; then
    printf '%s\n' "ok: $file is the same in both packings"
  else
    fail "two packings gave different $file"
  fi
done
(cd "$scratch/one" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not match the archives"

expected="bin/launcher-wrap
bin/launcher-wrap.exe
lib/cmake/PmkLauncher/PmkLauncherConfig.cmake
lib/cmake/PmkLauncher/PmkLauncherConfigVersion.cmake
share/doc/pmk-launcher/README.md
share/doc/pmk-launcher/licences/gcc-runtime-libraries.txt
share/doc/pmk-launcher/licences/mingw-w64.txt
share/doc/pmk-launcher/licences/openssl.txt
share/doc/pmk-launcher/licences/xxhash.txt
share/pmk-launcher/launcher.exe"
for archive in "$name.tar.gz" "$name.zip"; do
  listing=$(cd "$scratch/one" && cmake -E tar tf "$archive" 2>&1) || { fail "cmake cannot list $archive: $listing"; continue; }
  outside=$(printf '%s\n' "$listing" | grep -v "^$name/" || true)
  [ -z "$outside" ] || fail "$archive holds entries outside $name/: $outside"
  for file in $expected; do
    printf '%s\n' "$listing" | grep -qxF "$name/$file" || fail "$archive lacks $file"
  done
done
times=$(tar --full-time -tvzf "$scratch/one/$name.tar.gz" | awk '{ print $4, $5 }' | sort -u)
[ "$(printf '%s\n' "$times" | wc -l)" -eq 1 ] && printf '%s\n' "ok: every entry carries one time, $times" ||
  fail "the entries carry several times: $times"

mkdir -p "$scratch/unpacked"
tar -xzf "$scratch/one/$name.tar.gz" -C "$scratch/unpacked"
tool="$scratch/unpacked/$name/bin/launcher-wrap"
if "$tool" --installer "$installer" --output "$scratch/wrapped/setup.exe" > "$scratch/wrap.log" 2>&1 &&
   "$tool" --inspect "$scratch/wrapped/setup.exe" > "$scratch/inspect.log" 2>&1; then
  echo "ok: the unpacked launcher-wrap wraps with its own prebuilt launcher"
else
  fail "the unpacked launcher-wrap failed: $(cat "$scratch/wrap.log" "$scratch/inspect.log" 2> /dev/null)"
fi

# The package, unpacked anywhere, is found there.
mkdir -p "$scratch/finder"
printf 'cmake_minimum_required(VERSION 3.25)\nproject(f LANGUAGES NONE)\nfind_package(PmkLauncher 1.0 REQUIRED)\nmessage(STATUS "template=${PmkLauncher_TEMPLATE}")\n' \
  > "$scratch/finder/CMakeLists.txt"
if cmake -S "$scratch/finder" -B "$scratch/finder/build" -DCMAKE_PREFIX_PATH="$scratch/unpacked/$name" \
     > "$scratch/finder.log" 2>&1 &&
   grep -qxF -- "-- template=$scratch/unpacked/$name/share/pmk-launcher/launcher.exe" "$scratch/finder.log"; then
  echo "ok: the unpacked archive's CMake package is found where it lies"
else
  fail "the unpacked package was not found where it lies: $(cat "$scratch/finder.log")"
fi

[ $failures -eq 0 ] || exit 1
echo "dist: all checks passed"
