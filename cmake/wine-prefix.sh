#!/bin/sh
# Makes sure the Wine prefix that the tests run in exists and runs both 64-
# and 32-bit programs, and marks it ready. Runs on every build: when the
# prefix is fine it only looks at two files.
# Usage: wine-prefix.sh PREFIX STAMP
set -e
prefix=${1:?usage: wine-prefix.sh PREFIX STAMP}
stamp=${2:?usage: wine-prefix.sh PREFIX STAMP}
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# wineboot fills syswow64 with the 32-bit system files only when 32-bit Wine
# (wine32:i386) is there; a prefix made without it keeps an empty syswow64
# for good, and every 32-bit program fails in it ("could not load
# kernel32.dll"), while wine still exits 0.
runs_32_bit() { [ -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ]; }

# Wine's own fonts (Marlett, Tahoma and the rest, which Debian's fonts-wine
# puts in /usr/share/wine/fonts) are not found there by this Wine: measured,
# a fresh prefix lists neither Marlett nor Tahoma, and a title bar's close
# button then shows a stray "r" where Marlett has its cross. Linked into
# the prefix's own font folder, which Wine reads, they are used.
wine_fonts=/usr/share/wine/fonts
link_fonts() {
  [ -d "$wine_fonts" ] || return 0
  mkdir -p "$prefix/drive_c/windows/Fonts"
  for font in "$wine_fonts"/*; do
    [ -e "$prefix/drive_c/windows/Fonts/${font##*/}" ] || ln -s "$font" "$prefix/drive_c/windows/Fonts/"
  done
}

if [ -f "$stamp" ] && runs_32_bit; then
  link_fonts
  exit 0
fi
if [ -f "$prefix/system.reg" ]; then
  if runs_32_bit; then
    echo "Wine prefix $prefix was not finished: making it anew"
  else
    echo "Wine prefix $prefix cannot run 32-bit programs (made before wine32 was installed): making it anew"
  fi
  # Its server and the programs it still runs go first.
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
fi
rm -f "$stamp"
mkdir -p "$prefix"
wineboot -i >/dev/null 2>&1 || { echo "wineboot -i failed for $prefix" >&2; exit 1; }
# Let the server write the registry before anything reads it.
wineserver -w
if ! runs_32_bit; then
  echo "Wine prefix $prefix cannot run 32-bit programs: install wine32:i386 (make deps does)" >&2
  exit 1
fi
link_fonts
touch "$stamp"
