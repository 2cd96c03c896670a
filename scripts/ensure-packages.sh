#!/bin/sh
# Installs the Debian packages the build and the tests need, and the locale
# the tests run under, and does nothing when they are all there already (a
# quick check, no network).
set -eu

# 32-bit Wine and the i686 compiler: most installers are 32-bit programs,
# and the tests run such installers beside 64-bit ones.
packages="cmake ninja-build make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
g++-mingw-w64-i686-posix binutils-mingw-w64-i686 \
wine wine64 wine32:i386 googletest xvfb xdotool imagemagick osslsigncode openssl nsis gnuplot-nox locales \
msitools wixl"

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# wine32:i386 can only be found once dpkg knows the architecture.
add_i386=""
dpkg --print-foreign-architectures | grep -qx i386 || add_i386=yes

missing=""
for package in $packages; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
if [ -n "$missing" ] || [ -n "$add_i386" ]; then
  echo "Installing:$missing"
  if [ -n "$add_i386" ]; then
    echo "Adding the i386 architecture (for wine32:i386)"
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -q
  # shellcheck disable=SC2086
  $sudo apt-get install -y -q --no-install-recommends $missing
fi

# Some tests run under a Japanese locale, which gives Windows programs under
# Wine an East Asian code page (932).
if ! locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\{0,1\}8'; then
  echo "Generating the ja_JP.UTF-8 locale"
  if grep -q '^# *ja_JP\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    $sudo sed -i 's/^# *\(ja_JP\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^ja_JP\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'ja_JP.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen > /dev/null
  fi
  $sudo locale-gen > /dev/null
fi
