#!/bin/sh
# Installs the Debian packages the build and the tests need, and nothing when
# they are all there already (a quick check, no network).
set -eu

# g++: launcher-wrap is also built for this machine, for make launcher.
packages="cmake ninja-build make g++ g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
wine wine64 googletest xvfb xdotool imagemagick osslsigncode openssl nsis gnuplot-nox time"

# make launcher runs this every time: once the packages were found, the
# answer holds until dpkg's list of what is installed changes (or this list).
stamp="$(cd "$(dirname "$0")/.." && pwd)/build/.packages-found"
status=/var/lib/dpkg/status
if [ -f "$stamp" ] && [ "$stamp" -nt "$status" ] && [ "$(cat "$stamp")" = "$packages" ]; then
  exit 0
fi
# One query for all.
# shellcheck disable=SC2086
installed=$(dpkg-query -W -f='${Package} ${Status}\n' $packages 2>/dev/null | sed -n 's/ install ok installed$//p')
missing=""
for package in $packages; do
  printf '%s\n' "$installed" | grep -qxF "$package" || missing="$missing $package"
done
if [ -z "$missing" ]; then
  mkdir -p "$(dirname "$stamp")" && printf '%s' "$packages" > "$stamp" 2> /dev/null || true
  exit 0
fi

echo "Installing:$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
# shellcheck disable=SC2086
$sudo apt-get install -y -q --no-install-recommends $missing
