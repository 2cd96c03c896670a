#!/bin/sh
# Runs the launcher built around the demo installer under Wine and shows what
# happened: the exit code, what the installer saw, what is left, the log.
# Usage: demo.sh BUILD_DIR [RUN_DIR]   (RUN_DIR: BUILD_DIR/demo-run; the test
# of README's log excerpt gives one of its own)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
prefix="$build/wineprefix"
run="${2:-$build/demo-run}"
launcher="$build/launchers/launcher/demo_installer.exe"
runner="$build/bin/test_runner.exe"

winpath() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
# Undoes the report's escapes; a doubled backslash is set aside first so that
# the "\t" in "\\temp" stays text.
unescape() { sed -e 's/\\\\/\x01/g' -e 's/\\t/\t/g' -e 's/\\r//g' -e 's/\\n/\n    /g' -e 's/\x01/\\/g'; }

rm -rf "$run"
mkdir -p "$run/temp"

echo "== Running the launcher under Wine (elevated, as Wine runs programs)"
echo "   $launcher"
echo "   arguments: /s \"INSTALLDIR=C:\\Program Files\\Demo\" /exit=3"
echo "   TEMP: $run/temp"
result=$("$top/cmake/wine-run.sh" "$prefix" "$runner" --temp "$(winpath "$run/temp")" \
           --env "PROBE_REPORT=$(winpath "$run/report.txt")" -- \
           "$(winpath "$launcher")" /s "INSTALLDIR=C:\\Program Files\\Demo" /exit=3)
code=$(printf '%s' "$result" | sed -n 's/.*signed=\(-\{0,1\}[0-9]*\).*/\1/p')
echo
echo "== Exit code of the launcher: $code  (the demo installer was told /exit=3)"
echo
if [ -f "$run/report.txt" ]; then
  echo "== What the demo installer saw"
  sed -n -e 's/^exe=/  ran as:             /p' -e 's/^cwd=/  working directory:  /p' \
         -e 's/^elevated=/  elevated:           /p' -e 's/^cmdline=/  command line:       /p' \
         -e 's/^arg=/  argument:           /p' -e 's/^entry=/  beside it:          /p' \
      "$run/report.txt" | unescape
else
  echo "== The demo installer did not run (no report)"
fi
echo
echo "== Left in the temporary directory after the run"
left=$(ls -A "$run/temp" | grep -v '^vostrel\.log$' || true)
if [ -z "$left" ]; then echo "  nothing but vostrel.log: the secure directory is gone"; else echo "$left" | sed 's/^/  /'; fi
echo
echo "== Log records of the run ($run/temp/vostrel.log)"
if [ -f "$run/temp/vostrel.log" ]; then tr -d '\r' < "$run/temp/vostrel.log" | sed 's/^/  /'; else echo "  (none)"; fi
