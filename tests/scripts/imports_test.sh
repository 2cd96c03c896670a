#!/bin/sh
# The launcher may import only KERNEL32, ADVAPI32 and msvcrt: everything else
# is either linked in or loaded at run time by full path.
# Usage: imports_test.sh OBJDUMP LAUNCHER.exe...
set -u
objdump=$1
shift
status=0
for exe in "$@"; do
  dlls=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
  [ -n "$dlls" ] || { printf '%s\n' "FAIL: no import table found in $exe"; status=1; continue; }
  for dll in $dlls; do
    case "$dll" in
      KERNEL32.DLL|ADVAPI32.DLL|MSVCRT.DLL) ;;
      *) printf '%s\n' "FAIL: $exe imports $dll"; status=1 ;;
    esac
  done
  printf '%s\n' "$exe imports: $(echo $dlls)"
done
exit $status
