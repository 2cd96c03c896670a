#!/bin/sh
# The launcher's CMake cache variables refuse what make launcher refuses:
# the configuration stops with a message naming the variable and the value.
# LAUNCHER_INSTALLER goes through launcher-wrap's own check, given as TOOL
# (LAUNCHER_WRAP_CHECK_TOOL) or, once, built by the configuration itself.
# Usage: cmake_settings_test.sh SOURCE_DIR SCRATCH PACKAGE TOOL   (PACKAGE: a test package)
set -u
top=$1 scratch=$2 package=$3 tool=$4
rm -rf "$scratch"
mkdir -p "$scratch"
printf 'not an icon' > "$scratch/text.ico"
{ printf '\320\317\021\340\241\261\032\341'; echo " and then just text"; } > "$scratch/signature.msi"
head -c $(( $(wc -c < "$package") / 2 )) "$package" > "$scratch/half.msi"
failures=0
n=0
check() {
  expected=$1
  shift
  n=$((n + 1))
  if out=$(cmake -S "$top/tests/packaging/settings-check" -B "$scratch/b$n" -DLAUNCHER_CMAKE_DIR="$top/cmake" "$@" 2>&1); then
    printf '%s\n' "FAIL: $* was accepted"; failures=$((failures + 1))
  elif printf '%s' "$out" | tr '\n' ' ' | tr -s ' ' | grep -qF -- "$expected"; then
    printf '%s\n' "ok: $expected"
  else
    printf '%s\n' "FAIL: $* did not say '$expected':"; printf '%s\n' "$out"; failures=$((failures + 1))
  fi
}
check "LAUNCHER_PRODUCT_VERSION '1.2.3' is not four dotted numbers" -DLAUNCHER_PRODUCT_VERSION=1.2.3
check "LAUNCHER_PRODUCT_VERSION '1.2.3.65536' is not four dotted numbers" -DLAUNCHER_PRODUCT_VERSION=1.2.3.65536
check "LAUNCHER_PRODUCT_VERSION '0000099999.0.0.0' is not four dotted numbers" -DLAUNCHER_PRODUCT_VERSION=0000099999.0.0.0
check "LAUNCHER_COMPANY holds a control character" "-DLAUNCHER_COMPANY=$(printf 'a\tb')"
check "LAUNCHER_ICON '$scratch/missing.ico' is not an existing file" -DLAUNCHER_ICON="$scratch/missing.ico"
check "LAUNCHER_ICON '$scratch/text.ico' is not an icon file" -DLAUNCHER_ICON="$scratch/text.ico"
check "LAUNCHER_SIGN_CERT and LAUNCHER_SIGN_KEY go together" -DLAUNCHER_SIGN_CERT="$scratch/text.ico"
check "LAUNCHER_INSTALLER_TEMP 'shared' is not private or user" -DLAUNCHER_INSTALLER_TEMP=shared
# Sparse: 4 GiB and one byte, on no disk space.
truncate -s 4294967296 "$scratch/huge.exe"
gate=-DLAUNCHER_WRAP_CHECK_TOOL="$tool"
check "LAUNCHER_INSTALLER '$scratch/huge.exe' is too large to embed (4294967296 bytes; a resource holds at most 4294967295)" \
  -DLAUNCHER_INSTALLER="$scratch/huge.exe" "$gate"
check "LAUNCHER_INSTALLER '$scratch/missing.exe' does not exist" -DLAUNCHER_INSTALLER="$scratch/missing.exe" "$gate"
check "LAUNCHER_INSTALLER '$scratch/text.ico' is not a Windows executable (no MZ header)" \
  -DLAUNCHER_INSTALLER="$scratch/text.ico" "$gate"
check "LAUNCHER_INSTALLER '$scratch/signature.msi' is not a Windows Installer package" \
  -DLAUNCHER_INSTALLER="$scratch/signature.msi" "$gate"
check "LAUNCHER_INSTALLER '$scratch/half.msi' is a truncated compound file" -DLAUNCHER_INSTALLER="$scratch/half.msi" "$gate"
# And good values pass: leading zeros are decimal.
if cmake -S "$top/tests/packaging/settings-check" -B "$scratch/good" -DLAUNCHER_CMAKE_DIR="$top/cmake" \
     -DLAUNCHER_PRODUCT_VERSION=2024.01.09.65535 -DLAUNCHER_INSTALLER_TEMP=private > "$scratch/good.log" 2>&1; then
  echo "ok: 2024.01.09.65535 and a private installer TEMP are accepted"
else
  cat "$scratch/good.log"; echo "FAIL: a good version was refused"; failures=$((failures + 1))
fi
# Without a tool given, the configuration builds its own, once.
if cmake -S "$top/tests/packaging/settings-check" -B "$scratch/package" -DLAUNCHER_CMAKE_DIR="$top/cmake" \
     -DLAUNCHER_INSTALLER="$package" > "$scratch/package.log" 2>&1 && [ -x "$scratch/package/installer-gate/launcher-wrap" ]; then
  echo "ok: a Windows Installer package is accepted, by the launcher-wrap that the configuration built"
else
  cat "$scratch/package.log"; echo "FAIL: a package was refused"; failures=$((failures + 1))
fi
[ $failures -eq 0 ] || exit 1
echo "cmake settings: all refused"
