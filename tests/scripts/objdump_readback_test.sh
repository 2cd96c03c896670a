#!/bin/sh
# A launcher written by launcher-wrap as the GNU tools read it: objdump takes
# its headers and resource directory without a warning, finds the manifest,
# icons, icon group, version record and payload, and the payload's bytes lie
# where the directory says, in a page-aligned resource section.
# Usage: objdump_readback_test.sh OBJDUMP LAUNCHER.exe PAYLOAD
set -u
objdump=$1 launcher=$2 payload=$3
failures=0
fail() { printf '%s\n' "FAIL: $*"; failures=$((failures + 1)); }
hex() { printf '%d' "0x$1"; }

headers=$("$objdump" -h "$launcher" 2> "$launcher.objdump-h.err") || { cat "$launcher.objdump-h.err"; exit 1; }
private=$("$objdump" -p "$launcher" 2> "$launcher.objdump-p.err") || { cat "$launcher.objdump-p.err"; exit 1; }
for err in "$launcher.objdump-h.err" "$launcher.objdump-p.err"; do
  [ -s "$err" ] && fail "objdump complained: $(cat "$err")"
  rm -f "$err"
done

# .rsrc: VMA and file offset; it is followed only by .reloc.
set -- $(printf '%s\n' "$headers" | awk '$2 == ".rsrc" { print $4, $6 }')
[ $# -eq 2 ] || { printf '%s\n' "FAIL: no .rsrc section in: $headers"; exit 1; }
rsrc_vma=$1 rsrc_offset=$2
[ $(( $(hex "$rsrc_offset") % 4096 )) -eq 0 ] || fail ".rsrc starts at file offset 0x$rsrc_offset, not on a page"
after=$(printf '%s\n' "$headers" | awk 'found && $1 ~ /^[0-9]+$/ { print $2 } $2 == ".rsrc" { found = 1 }')
[ "$after" = ".reloc" ] || fail "sections after .rsrc: '$after', expected .reloc only"
base=$(printf '%s\n' "$private" | awk '$1 == "ImageBase" { print $2 }')
alignment=$(printf '%s\n' "$private" | awk '$1 == "FileAlignment" { print $2 }')
[ "$(hex "$alignment")" -eq 4096 ] || fail "file alignment 0x$alignment, not 4096"

# The directory as objdump prints it: type, name, language, then the leaf.
tree=$(printf '%s\n' "$private" | sed -n '/^The .rsrc Resource Directory section:/,/Resources start at/p' |
  awk '/Entry: ID:/ { depth = match($0, /Entry/); id = $4; sub(",", "", id)
                      if (depth < 8) type = id; else if (depth < 10) name = id; else language = id }
       /Leaf: Addr:/ { addr = $4; sub(",", "", addr); size = $6; sub(",", "", size)
                       print type, name, language, addr, size }')
for resource in "0x000018 0x000001" "0x00000e 0x000065" "0x000010 0x000001" "0x00000a 0x000064" "0x000003 0x000001"; do
  printf '%s\n' "$tree" | grep -q "^$resource 0x000409 " || fail "objdump does not list resource $resource (language 0x409): $tree"
done
set -- $(printf '%s\n' "$tree" | awk '$1 == "0x00000a" && $2 == "0x000064" { print $4, $5 }')
if [ $# -eq 2 ]; then
  size=$(($2)) expected=$(wc -c < "$payload" | tr -d ' ')
  [ "$size" -eq "$expected" ] || fail "payload size $size in the directory, the installer has $expected"
  offset=$(( $1 - ($(hex "$rsrc_vma") - $(hex "$base")) + $(hex "$rsrc_offset") ))
  if tail -c +$((offset + 1)) "$launcher" | head -c "$expected" | cmp -s - "$payload"; then
    printf '%s\n' "ok: the payload lies byte for byte where the resource directory says (file offset $offset)"
  else
    fail "the bytes at file offset $offset are not the installer"
  fi
fi

[ $failures -eq 0 ] || exit 1
echo "objdump: $(printf '%s\n' "$tree" | wc -l) resources, all where they should be"
