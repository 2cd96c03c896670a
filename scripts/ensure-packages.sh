#!/bin/sh
# Installs the Debian packages the build and the tests need, and nothing when
# they are all there already (a quick check, no network).
set -eu

packages="cmake ninja-build make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
wine wine64 googletest xvfb xdotool imagemagick osslsigncode openssl nsis gnuplot-nox msitools wixl"

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing
