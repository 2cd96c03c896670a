#!/bin/sh
# Installs the Debian packages the build and the tests need, and nothing when
# they are all there already (a quick check, no network).
set -eu

# 32-bit Wine and the i686 compiler: most installers are 32-bit programs,
# and the tests run such installers beside 64-bit ones.
packages="cmake ninja-build make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
g++-mingw-w64-i686-posix binutils-mingw-w64-i686 \
wine wine64 wine32:i386 googletest xvfb xdotool imagemagick osslsigncode openssl nsis gnuplot-nox"

# wine32:i386 can only be found once dpkg knows the architecture.
add_i386=""
dpkg --print-foreign-architectures | grep -qx i386 || add_i386=yes

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && [ -z "$add_i386" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if [ -n "$add_i386" ]; then
  echo "Adding the i386 architecture (for wine32:i386)"
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing
