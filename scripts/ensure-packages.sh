#!/bin/sh
# Installs the Debian packages the build and the tests need, and the locale
# the tests run under, and does nothing when they are all there already (a
# quick check, no network).
# Usage: ensure-packages.sh [fuzz]   (fuzz: also clang and its libFuzzer and
# sanitizer runtimes, which only make fuzz needs)
set -eu

# 32-bit Wine and the i686 compiler: most installers are 32-bit programs,
# and the tests run such installers beside 64-bit ones. g++: launcher-wrap
# is also built for this machine, for make launcher. fonts-wine: Wine's own
# fonts, which draw the message box as Windows would (without them its close
# button shows a stray "r", a glyph of the missing Marlett font). gcab: the
# cabinet of a test package that keeps its cabinet outside. libssl-dev: the
# Linux launcher-wrap's SHA-256 (libcrypto). fusefat, dosfstools: a FAT
# volume, whose file system has no unnamed files, for launcher-wrap's named
# temporary file.
packages="cmake ninja-build make g++ g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
g++-mingw-w64-i686-posix binutils-mingw-w64-i686 \
wine wine64 wine32:i386 fonts-wine googletest xvfb xdotool imagemagick osslsigncode openssl libssl-dev:amd64 nsis \
gnuplot-nox time locales msitools wixl gcab fusefat dosfstools"
if [ "${1:-}" = fuzz ]; then
  packages="$packages clang-14 libclang-rt-14-dev:amd64"
fi
# Some tests run under a Japanese locale, which gives Windows programs under
# Wine an East Asian code page (932).
locale_name=ja_JP.UTF-8

# make launcher runs this every time: once everything was found, the answer
# holds until dpkg's list of what is installed changes (or this list).
stamp="$(cd "$(dirname "$0")/.." && pwd)/build/.packages-found${1:+-$1}"
status=/var/lib/dpkg/status
if [ -f "$stamp" ] && [ "$stamp" -nt "$status" ] && [ "$(cat "$stamp")" = "$packages $locale_name" ] &&
   [ "$stamp" -nt /usr/lib/locale/locale-archive ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# wine32:i386 can only be found once dpkg knows the architecture.
add_i386=""
dpkg --print-foreign-architectures | grep -qx i386 || add_i386=yes

# One query for all; a package of another architecture is named with it.
# shellcheck disable=SC2086
installed=$(dpkg-query -W -f='${binary:Package} ${Status}\n' $packages 2>/dev/null |
            sed -n 's/ install ok installed$//p')
missing=""
for package in $packages; do
  printf '%s\n' "$installed" | grep -qxF "$package" || missing="$missing $package"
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

if ! locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\{0,1\}8'; then
  echo "Generating the $locale_name locale"
  if grep -q "^# *$locale_name UTF-8" /etc/locale.gen 2>/dev/null; then
    $sudo sed -i "s/^# *\\($locale_name UTF-8\\)/\\1/" /etc/locale.gen
  elif ! grep -q "^$locale_name UTF-8" /etc/locale.gen 2>/dev/null; then
    echo "$locale_name UTF-8" | $sudo tee -a /etc/locale.gen > /dev/null
  fi
  $sudo locale-gen > /dev/null
fi

mkdir -p "$(dirname "$stamp")" && printf '%s' "$packages $locale_name" > "$stamp" 2> /dev/null || true
