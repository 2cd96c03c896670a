#!/bin/sh
# make launcher refuses what cannot be embedded: one line on stderr naming
# the file, a non-zero status, and nothing written at OUTPUT.
# Usage: make_launcher_test.sh SOURCE_DIR SCRATCH_DIR
set -u
top=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/a-directory.exe"
: > "$scratch/empty.exe"
echo "just text" > "$scratch/text.exe"
printf 'MZ' > "$scratch/truncated.exe"
cp "$top/README.md" "$scratch/unreadable.exe" 2>/dev/null || echo x > "$scratch/unreadable.exe"
chmod 000 "$scratch/unreadable.exe"

failures=0
check() {
  installer=$1
  output="$scratch/out/launcher.exe"
  err=$(make -s -C "$top" launcher INSTALLER="$installer" OUTPUT="$output" 2>&1 >/dev/null)
  status=$?
  lines=$(printf '%s\n' "$err" | grep -c 'error:')
  if [ $status -eq 0 ]; then
    echo "FAIL: '$installer' was accepted"; failures=$((failures + 1))
  elif [ "$lines" -ne 1 ] || ! printf '%s' "$err" | grep -qF "$installer"; then
    echo "FAIL: '$installer' gave no one-line error naming it:"; printf '%s\n' "$err"; failures=$((failures + 1))
  elif [ -e "$output" ]; then
    echo "FAIL: '$installer' left $output"; failures=$((failures + 1))
  else
    echo "ok: $(printf '%s' "$err" | grep 'error:')"
  fi
}

check "$scratch/missing.exe"
check "$scratch/a-directory.exe"
check "$scratch/empty.exe"
check "$scratch/text.exe"
check "$scratch/truncated.exe"
# root reads every file whatever its mode, so this case shows only for users.
[ "$(id -u)" -ne 0 ] && check "$scratch/unreadable.exe"
check ""

chmod 600 "$scratch/unreadable.exe"
[ $failures -eq 0 ] || exit 1
echo "all refused"
