#!/bin/sh
# Creates (once) the Wine prefix that the tests run in, and marks it ready.
# Usage: wine-prefix.sh PREFIX STAMP
set -e
prefix=$1
stamp=$2
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$prefix"
  wineboot -i >/dev/null 2>&1 || { echo "wineboot -i failed for $prefix" >&2; exit 1; }
  # Let the server write the registry before anything reads it.
  wineserver -w
fi
touch "$stamp"
