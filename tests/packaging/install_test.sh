#!/bin/sh
# cmake --install puts the wrapping tool (for Windows and for Linux) and the
# prebuilt launcher in place; each installed tool finds the prebuilt launcher
# by itself and writes a launcher that runs the installer.
# Usage: install_test.sh BUILD_DIR SCRATCH WINE_RUN PREFIX RUNNER INSTALLER
set -u
build=$1 scratch=$2 wine_run=$3 prefix=$4 runner=$5 installer=$6
. "$(dirname "$0")/../scripts/wine-path.sh"
failures=0
fail() { printf '%s\n' "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch/temp"
if ! cmake --install "$build" --prefix "$scratch/prefix" > "$scratch/install.log" 2>&1; then
  cat "$scratch/install.log"; echo "FAIL: cmake --install failed"; exit 1
fi
for file in bin/launcher-wrap.exe bin/launcher-wrap share/pmk-launcher/launcher.exe; do
  [ -f "$scratch/prefix/$file" ] || fail "not installed: $file"
done

out="$scratch/wrapped/setup.exe"
if ! "$wine_run" "$prefix" "$scratch/prefix/bin/launcher-wrap.exe" --installer "$(winpath "$installer")" \
       --output "$(winpath "$out")" --product-name "Installed tool" > "$scratch/wrap.out" 2>&1; then
  cat "$scratch/wrap.out"; echo "FAIL: the installed launcher-wrap failed"; exit 1
fi
result=$("$wine_run" "$prefix" "$runner" --temp "$(winpath "$scratch/temp")" \
           --env "PROBE_REPORT=$(winpath "$scratch/report.txt")" -- "$(winpath "$out")" /exit=9 2>&1)
case "$result" in
  *"exit=9 "*) echo "ok: the installed tool's launcher ran the installer and passed on its exit code" ;;
  *) fail "exit code not passed on: $result" ;;
esac
grep -q '^exe=.*\\\\pmk[0-9]*\.tmp\\\\setup\.exe$' "$scratch/report.txt" || fail "the installer did not run from a secure directory"

# The Linux tool writes the same launcher.
if ! "$scratch/prefix/bin/launcher-wrap" --installer "$installer" --output "$scratch/linux/setup.exe" \
       --product-name "Installed tool" > "$scratch/wrap-linux.out" 2>&1; then
  cat "$scratch/wrap-linux.out"; echo "FAIL: the installed Linux launcher-wrap failed"; exit 1
fi
if cmp -s "$scratch/linux/setup.exe" "$out"; then
  echo "ok: the installed Linux tool wrote the same bytes as the Windows one"
else
  fail "the Linux and the Windows tool wrote different launchers"
fi

# The launcher is as runnable as its template, never read-only, and never
# set-uid: the mode read when the template was opened, the owner's read and
# write bits added, the set-id bits dropped.
for modes in 755:755 444:644 4755:755 600:600; do
  template="$scratch/modes/template-${modes%%:*}.exe"
  mkdir -p "$scratch/modes"
  cp "$scratch/prefix/share/pmk-launcher/launcher.exe" "$template"
  chmod "${modes%%:*}" "$template"
  out="$scratch/modes/setup-${modes%%:*}.exe"
  if ! "$scratch/prefix/bin/launcher-wrap" --installer "$installer" --output "$out" --template "$template" > /dev/null 2>&1; then
    fail "the Linux tool refused a template of mode ${modes%%:*}"
  elif [ "$(stat -c %a "$out")" != "${modes#*:}" ]; then
    fail "a template of mode ${modes%%:*} gave a launcher of mode $(stat -c %a "$out"), not ${modes#*:}"
  else
    printf '%s\n' "ok: a template of mode ${modes%%:*} gives a launcher of mode ${modes#*:}"
  fi
done

[ $failures -eq 0 ] || exit 1
echo "install: all checks passed"
