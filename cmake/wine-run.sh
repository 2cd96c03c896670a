#!/bin/sh
# Runs a Windows program under Wine in the build tree's own prefix, so tests
# never touch the user's prefix.  Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
prefix=$1
shift
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko download prompts in a prefix made by a script.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine keeps Unix file names in the locale's character set: without a UTF-8
# locale (the C locale of a bare CI shell) it cannot even create a file named
# outside ASCII. A UTF-8 locale given by the caller stays as it is.
case "$(locale charmap 2>/dev/null)" in
  UTF-8) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
# The 64-bit loader itself, where there is one. Debian's `wine` starts the
# 32-bit loader whenever wine32 is installed, and that one starts a 64-bit
# program as a second process, through start.exe: a start that Wine refuses
# now and then under load ("ShellExecuteEx failed: Internal error"), which
# failed tests before they had begun, and twice the start-up time. The 64-bit
# loader hands a 32-bit program on to the 32-bit one itself.
for loader in "$(command -v wine64)" /usr/lib/wine/wine64; do
  [ -n "$loader" ] && [ -x "$loader" ] && exec "$loader" "$@"
done
exec wine "$@"
