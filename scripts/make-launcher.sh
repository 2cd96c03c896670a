#!/bin/sh
# Builds a launcher around any installer.
# Usage: make-launcher.sh INSTALLER [OUTPUT]   (default OUTPUT: build/launcher/<installer's name>)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
installer=${1:-}
output=${2:-}

sh "$top/scripts/check-installer.sh" "$installer"
installer=$(cd "$(dirname "$installer")" && pwd)/$(basename "$installer")
[ -n "$output" ] || output="$top/build/launcher/$(basename "$installer")"
if [ -d "$output" ]; then
  echo "error: output '$output' is a directory; give the launcher's file name" >&2
  exit 1
fi
name=$(basename "$output")
name=${name%.exe}
name=${name%.EXE}

build="$top/build/wrap"
log="$top/build/wrap.log"
mkdir -p "$top/build"
if ! { cmake --preset release -S "$top" -B "$build" \
         -DLAUNCHER_INSTALLER="$installer" -DLAUNCHER_OUTPUT_NAME="$name" &&
       cmake --build "$build" --target launcher; } > "$log" 2>&1; then
  cat "$log" >&2
  echo "error: building the launcher around '$installer' failed (log: $log)" >&2
  exit 1
fi

# Put in place only once complete: a failed copy leaves no partial launcher.
mkdir -p "$(dirname "$output")"
cp "$build/launchers/launcher/$name.exe" "$output.part"
mv -f "$output.part" "$output"
echo "Built $output around $installer"
