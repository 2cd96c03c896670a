#!/bin/sh
# Refuses, in one line, an installer that cannot be embedded: missing,
# unreadable, not a regular file, or not a Windows executable (PE image).
set -uf
file=${1:-}
fail() { echo "error: $*" >&2; exit 1; }

[ -n "$file" ] || fail "no installer given: use make launcher INSTALLER=path/to/setup.exe"
[ -e "$file" ] || fail "installer '$file' does not exist"
[ -f "$file" ] || fail "installer '$file' is not a regular file"
[ -r "$file" ] || fail "installer '$file' cannot be read"
[ -s "$file" ] || fail "installer '$file' is empty"
# A resource's size is a 32-bit field; launcher-wrap refuses the few sizes
# below it that the launcher's image cannot hold besides its own code.
size=$(($(wc -c < "$file")))
[ "$size" -le 4294967295 ] ||
  fail "installer '$file' is too large to embed ($size bytes; a resource holds at most 4294967295)"

# "MZ" at 0, then the PE header's offset at 0x3C and "PE\0\0" there.
# Word splitting, not tr, drops od's blanks: this runs on every make launcher.
# shellcheck disable=SC2046
set -- $(od -An -c -N2 "$file")
magic="${1:-}${2:-}"
[ "$magic" = "MZ" ] || fail "installer '$file' is not a Windows executable (no MZ header)"
offset=$(od -An -tu4 -j60 -N4 "$file")
offset=${offset##* }
[ -n "$offset" ] || fail "installer '$file' is not a Windows executable (truncated header)"
# shellcheck disable=SC2046
set -- $(od -An -tx1 -j"$offset" -N4 "$file")
signature="${1:-}${2:-}${3:-}${4:-}"
[ "$signature" = "50450000" ] || fail "installer '$file' is not a Windows executable (no PE signature)"
exit 0
