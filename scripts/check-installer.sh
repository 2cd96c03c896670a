#!/bin/sh
# Refuses, in one line, an installer that cannot be embedded: missing,
# unreadable, not a regular file, too large, or neither a Windows executable
# (PE image) nor a Windows Installer package that msiinfo opens and reads
# whole.
# Usage: check-installer.sh FILE [NAME]   (NAME names the file in messages,
# by default "installer")
set -uf
file=${1:-}
name=${2:-installer}
fail() { echo "error: $*" >&2; exit 1; }

[ -n "$file" ] || fail "no installer given: use make launcher INSTALLER=path/to/setup.exe"
[ -e "$file" ] || fail "$name '$file' does not exist"
[ -f "$file" ] || fail "$name '$file' is not a regular file"
[ -r "$file" ] || fail "$name '$file' cannot be read"
[ -s "$file" ] || fail "$name '$file' is empty"
# A resource's size is a 32-bit field; launcher-wrap refuses the few sizes
# below it that the launcher's image cannot hold besides its own code.
size=$(($(wc -c < "$file")))
[ "$size" -le 4294967295 ] ||
  fail "$name '$file' is too large to embed ($size bytes; a resource holds at most 4294967295)"

# Word splitting, not tr, drops od's blanks: this runs on every make launcher.
hex() {
  # shellcheck disable=SC2046
  set -- $(od -An -tx1 -j"$1" -N"$2" "$file")
  printf '%s' "$@"
}
u32() {
  value=$(od -An -tu4 -j"$1" -N4 "$file")
  printf '%s' "${value##* }"
}

# A class as stored (its first three fields little-endian), as text.
class_text() {
  printf '%s' "$1" | sed -e 's/^\(..\)\(..\)\(..\)\(..\)\(..\)\(..\)\(..\)\(..\)/\4\3\2\1-\6\5-\8\7-/' \
    -e 's/^\(.\{19\}\)\(....\)\(.*\)$/{\1\2-\3}/' | tr 'a-f' 'A-F'
}

# Every package is a compound file, which starts with these 8 bytes.
check_package() {
  not_package() { fail "$name '$file' is not a Windows Installer package ($1)"; }
  command -v msiinfo > /dev/null 2>&1 ||
    fail "checking the Windows Installer package '$file' needs msiinfo (Debian package msitools)"
  scratch=$(mktemp -d) || fail "cannot make a temporary directory to check '$file'"
  trap 'rm -rf "$scratch"' EXIT
  # Output to files, not through $(...): a shell reports a crash of the
  # command it waits for, and msiinfo crashes on some damaged files.
  msiinfo tables "$file" > "$scratch/tables" 2> /dev/null ||
    not_package "msiinfo cannot open it: it is damaged, cut short or no package"
  # msiinfo also opens patches and transforms, which msiexec /i does not
  # install: the root storage, the first directory entry, has the class.
  shift=$(od -An -tu2 -j30 -N2 "$file" | tr -d ' ')
  directory=$(u32 48)
  class=$(hex $(( ((directory + 1) << shift) + 80 )) 16)
  package_class=84100c0000000000c000000000000046
  [ "$class" = "$package_class" ] ||
    not_package "its root storage is of class $(class_text "$class"); a package's is $(class_text "$package_class")"
  # A package cut short may still open; what was cut off no longer reads.
  msiinfo streams "$file" > "$scratch/streams" 2> /dev/null ||
    fail "$name '$file' is damaged or cut short (msiinfo cannot list its streams)"
  while IFS= read -r stream; do
    msiinfo extract "$file" "$stream" > /dev/null 2>&1 ||
      fail "$name '$file' is damaged or cut short (msiinfo cannot read its stream '$stream')"
  done < "$scratch/streams"
  while IFS= read -r table; do
    msiinfo export "$file" "$table" > /dev/null 2>&1 ||
      fail "$name '$file' is damaged or cut short (msiinfo cannot read its table '$table')"
  done < "$scratch/tables"
  check_everything_inside
}

# The launcher extracts the package alone into a directory of its own: a
# cabinet or a file that it expects beside it is not there, and msiexec ends
# with 1603 at the customer. A Media row's cabinet is a stream of the package
# when its name starts with '#' (and that stream must be there); a file is in the cabinet of the disk with
# the lowest last sequence number that reaches its own, when it is compressed
# (its attributes say so, 16384, or not otherwise, 8192; else bit 1 of the
# summary's word count, which msiinfo shows as "Source").
check_everything_inside() {
  : > "$scratch/Media"
  : > "$scratch/File"
  for table in Media File; do
    if grep -qx "$table" "$scratch/tables"; then
      msiinfo export "$file" "$table" > "$scratch/$table" 2> /dev/null
    fi
  done
  words=$(msiinfo suminfo "$file" 2> /dev/null | sed -n 's/^Source: \([0-9]*\).*/\1/p')
  # Exported tables: a line of column names, one of types, one of keys, then
  # the rows, tab-separated, each line ending in CR LF.
  refusal=$(awk -F '\t' -v words="${words:-0}" '
    { sub(/\r$/, "") }
    FILENAME ~ /streams$/ { stream[$0] = 1; next }
    FNR == 1 { for (i = 1; i <= NF; i++) column[FILENAME, $i] = i; next }
    FNR <= 3 { next }
    FILENAME ~ /Media$/ {
      disks++
      last[disks] = $column[FILENAME, "LastSequence"] + 0
      cabinet[disks] = $column[FILENAME, "Cabinet"]
      if (cabinet[disks] != "" && substr(cabinet[disks], 1, 1) != "#" && outside == "") outside = cabinet[disks]
      if (substr(cabinet[disks], 1, 1) == "#" && !(substr(cabinet[disks], 2) in stream) && missing == "") missing = cabinet[disks]
      next
    }
    {
      sequence = $column[FILENAME, "Sequence"] + 0
      flags = $column[FILENAME, "Attributes"] + 0
      compressed = int(flags / 16384) % 2 == 1 || (int(flags / 8192) % 2 == 0 && int(words / 2) % 2 == 1)
      best = 0
      for (d = 1; d <= disks; d++)
        if (last[d] >= sequence && (best == 0 || last[d] < last[best])) best = d
      if (!compressed || best == 0 || substr(cabinet[best], 1, 1) != "#") {
        if (loose == "" || sequence < looseSequence) {
          loose = $column[FILENAME, "FileName"]
          sub(/^[^|]*\|/, "", loose)
          looseSequence = sequence
        }
      }
    }
    END {
      if (outside != "") print "cabinet\t" outside
      else if (missing != "") print "missing\t" missing
      else if (loose != "") print "file\t" loose
    }' "$scratch/streams" "$scratch/Media" "$scratch/File")
  case "$refusal" in
    cabinet*) fail "$name '$file' needs a cabinet beside it: its Media table names '${refusal#*	}', which is not inside the package (embed the cabinets in the package)" ;;
    missing*) fail "$name '$file' is damaged: its Media table names the cabinet '${refusal#*	}', which is not in the package" ;;
    file*) fail "$name '$file' needs files beside it: its file '${refusal#*	}' is in no cabinet inside the package (compress the files into cabinets embedded in the package)" ;;
  esac
}

if [ "$(hex 0 8)" = "d0cf11e0a1b11ae1" ]; then
  check_package
  exit 0
fi

# "MZ" at 0, then the PE header's offset at 0x3C and "PE\0\0" there.
[ "$(hex 0 2)" = "4d5a" ] || fail "$name '$file' is not a Windows executable (no MZ header)"
offset=$(u32 60)
[ -n "$offset" ] || fail "$name '$file' is not a Windows executable (truncated header)"
[ "$(hex "$offset" 4)" = "50450000" ] || fail "$name '$file' is not a Windows executable (no PE signature)"
exit 0
