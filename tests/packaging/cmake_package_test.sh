#!/bin/sh
# The installed CMake package: README's consumer, a project of its own with
# no compiler and no toolchain file, finds it in a fresh install and wraps
# the same launcher, byte for byte, as make launcher from the same options;
# the wrapping follows the installer, signs when asked and refuses a bad
# option in one line; the version file takes 1.x only.
# Usage: cmake_package_test.sh SOURCE_DIR BUILD_DIR SCRATCH INSTALLER OTHER_INSTALLER ICON MAKE_LAUNCHER_BUILD_DIR
set -u
top=$1 build=$2 scratch=$3 installer=$4 other_installer=$5 icon=$6 make_build=$7
failures=0
fail() { printf '%s\n' "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch"
prefix="$scratch/prefix"
if ! cmake --install "$build" --prefix "$prefix" > "$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"; echo "FAIL: cmake --install failed"; exit 1
fi
for file in lib/cmake/PmkLauncher/PmkLauncherConfig.cmake lib/cmake/PmkLauncher/PmkLauncherConfigVersion.cmake; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done

# README's consumer, as a user copies it, with the files it names.
consumer="$scratch/consumer"
mkdir -p "$consumer/dist" "$consumer/art"
awk '/^### From another CMake project/ { section = 1 }
     section && /^```cmake$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$top/README.md" > "$consumer/CMakeLists.txt"
grep -q 'pmk_launcher_add' "$consumer/CMakeLists.txt" || { echo "FAIL: README shows no consumer"; exit 1; }
cp "$installer" "$consumer/dist/setup.exe"
cp "$icon" "$consumer/art/myapp.ico"

# configure_and_build SOURCE BINARY: with this machine's CMake defaults only.
configure_and_build() {
  env -u CC -u CXX -u CMAKE_TOOLCHAIN_FILE cmake -S "$1" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    > "$2.configure.log" 2>&1 && cmake --build "$2" > "$2.build.log" 2>&1
}
if ! configure_and_build "$consumer" "$consumer/build"; then
  cat "$consumer/build.configure.log" "$consumer/build.build.log" 2> /dev/null
  echo "FAIL: README's consumer did not build"; exit 1
fi
launcher="$consumer/build/MyApp-Setup.exe"
[ -f "$launcher" ] || { printf '%s\n' "FAIL: the consumer wrote no $launcher"; exit 1; }
grep -q 'PmkLauncher_DIR:PATH=.*/prefix/lib/cmake/PmkLauncher' "$consumer/build/CMakeCache.txt" ||
  fail "the consumer did not find the package in the fresh install"

if ! make -s -C "$top" launcher INSTALLER="$consumer/dist/setup.exe" OUTPUT="$scratch/make/MyApp-Setup.exe" \
       ICON="$consumer/art/myapp.ico" PRODUCT_NAME=MyApp PRODUCT_VERSION=2.5.0.17 COMPANY='Example Ltd' \
       DESCRIPTION='MyApp installer' COPYRIGHT='© 2026 Example Ltd' INSTALLER_TEMP=private \
       LAUNCHER_BUILD_DIR="$make_build" > "$scratch/make.log" 2>&1; then
  cat "$scratch/make.log"; echo "FAIL: make launcher failed"; exit 1
fi
if cmp "$launcher" "$scratch/make/MyApp-Setup.exe"; then
  echo "ok: the consumer's launcher is make launcher's, byte for byte"
else
  fail "the consumer and make launcher wrote different launchers"
fi

# Built again only when the installer changes.
cmake --build "$consumer/build" > "$scratch/again.log" 2>&1
grep -q 'no work to do' "$scratch/again.log" || fail "a build with nothing changed wrapped again: $(cat "$scratch/again.log")"
cp "$launcher" "$scratch/first.exe"
cp "$other_installer" "$consumer/dist/setup.exe"
cmake --build "$consumer/build" > "$scratch/changed.log" 2>&1 || { cat "$scratch/changed.log"; fail "the rebuild failed"; }
if cmp -s "$launcher" "$scratch/first.exe"; then
  fail "a changed installer was not wrapped again"
elif "$prefix/bin/launcher-wrap" --inspect "$launcher" | grep -q '^installer: *executable, 32-bit (x86)$'; then
  echo "ok: a changed installer is wrapped again"
else
  fail "the rewrapped launcher does not carry the new installer: $("$prefix/bin/launcher-wrap" --inspect "$launcher")"
fi

# Signed with SIGN_CERT and SIGN_KEY, through the installed signing step.
signed="$scratch/signed"
mkdir -p "$signed"
cp -r "$consumer/dist" "$consumer/art" "$signed/"
sh "$(dirname "$0")/make-test-certificate.sh" "$scratch/cert" > /dev/null 2>&1 || fail "no test certificate"
sed "s|INSTALLER_TEMP private)|INSTALLER_TEMP private SIGN_CERT \"$scratch/cert/signer.pem\" SIGN_KEY \"$scratch/cert/signer.key\")|" \
  "$consumer/CMakeLists.txt" > "$signed/CMakeLists.txt"
if ! configure_and_build "$signed" "$signed/build"; then
  fail "the signing consumer did not build: $(cat "$signed/build.configure.log" "$signed/build.build.log" 2> /dev/null)"
elif osslsigncode verify -CAfile "$scratch/cert/ca.pem" -in "$signed/build/MyApp-Setup.exe" > "$scratch/verify.log" 2>&1; then
  echo "ok: SIGN_CERT and SIGN_KEY sign the consumer's launcher"
else
  fail "the consumer's signed launcher does not verify: $(cat "$scratch/verify.log")"
fi

# A bad option stops the build with launcher-wrap's one line, and nothing
# is written.
bad="$scratch/bad"
mkdir -p "$bad"
cp -r "$consumer/dist" "$consumer/art" "$bad/"
sed 's/PRODUCT_VERSION ${PROJECT_VERSION}/PRODUCT_VERSION 2.5/' "$consumer/CMakeLists.txt" > "$bad/CMakeLists.txt"
if configure_and_build "$bad" "$bad/build"; then
  fail "a PRODUCT_VERSION of 2.5 was taken"
elif ! grep -q "^error: .*'2.5'" "$bad/build.build.log"; then
  fail "the refusal is not launcher-wrap's line: $(cat "$bad/build.build.log")"
elif [ -e "$bad/build/MyApp-Setup.exe" ]; then
  fail "the refused wrapping left $bad/build/MyApp-Setup.exe"
else
  echo "ok: $(grep '^error: ' "$bad/build.build.log")"
fi

# The version file: any 1.x, nothing else.
for case in 1.0:found 1:found 1.0.0:found 2.0:refused 0.9:refused; do
  version=${case%%:*} expected=${case#*:}
  project="$scratch/version-$version"
  mkdir -p "$project"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(v LANGUAGES NONE)\nfind_package(PmkLauncher %s REQUIRED)\n' \
    "$version" > "$project/CMakeLists.txt"
  if env -u CC -u CXX cmake -S "$project" -B "$project/build" -DCMAKE_PREFIX_PATH="$prefix" > "$project.log" 2>&1; then
    got=found
  else
    got=refused
  fi
  [ "$got" = "$expected" ] && printf '%s\n' "ok: find_package(PmkLauncher $version): $got" ||
    fail "find_package(PmkLauncher $version) was $got, not $expected: $(cat "$project.log")"
done

[ $failures -eq 0 ] || exit 1
echo "cmake package: all checks passed"
