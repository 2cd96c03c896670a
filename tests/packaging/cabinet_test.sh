#!/bin/sh
# A package that needs files beside it cannot work from a launcher, which
# extracts the package alone into a directory of its own: msiexec would end
# with 1603 at the customer. make launcher and both launcher-wraps refuse the
# test package whose cabinet lies outside it (made by gcab, lying right
# beside it) and the one whose file is not compressed, in one line each
# naming the cabinet or the file; the same package with its cabinet embedded
# wraps, and its launcher installs it under Wine (and it is removed again).
# make launcher refuses such a package through launcher-wrap's own check,
# the one gate for installers. A package whose Media table names an
# embedded cabinet that it lacks is refused the same way, as damaged. One
# whose Media rows are stored out of LastSequence order, its file in the
# embedded cabinet of the one disk that reaches it, is taken by both tools.
# Usage: cabinet_test.sh SOURCE_DIR SCRATCH WINE_RUN PREFIX RUNNER TOOL TOOL.exe TEMPLATE
#                        OUTSIDE.msi UNCOMPRESSED.msi MISSING.msi EMBEDDED.msi PRODUCT_CODE README
#                        MAKE_LAUNCHER_BUILD_DIR MEDIA_OUT_OF_ORDER.msi
set -u
top=$1 scratch=$2 wine_run=$3 prefix=$4 runner=$5 tool=$6 tool_exe=$7 template=$8
outside=$9 uncompressed=${10} missing=${11} embedded=${12} product_code=${13} readme=${14} make_build=${15}
out_of_order=${16}
. "$(dirname "$0")/../scripts/wine-path.sh"
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
rm -rf "$scratch"
mkdir -p "$scratch/temp"
[ -f "$(dirname "$outside")/app.cab" ] || fail "the cabinet of $outside is not beside it"

cabinet="needs a cabinet beside it: its Media table names 'app.cab', which is not inside the package (embed the cabinets in the package)"
file="needs files beside it: its file 'readme.txt' is in no cabinet inside the package (compress the files into cabinets embedded in the package)"
damaged="is damaged: its Media table names the cabinet '#app.cab', which is not in the package"

# refused WHO PACKAGE SAYS COMMAND...: the command must fail with exactly one
# error line, "error: installer '<package>' SAYS", and write nothing.
refused() {
  who=$1 package=$2 says=$3
  shift 3
  output="$scratch/out/setup.exe"
  "$@" > "$scratch/stdout" 2> "$scratch/stderr"
  status=$?
  errors=$(grep -a 'error:' "$scratch/stderr" "$scratch/stdout" | sed 's/^[^:]*://')
  expected="error: installer '$package' $says"
  if [ "$status" -eq 0 ]; then
    fail "$who took $package"
  elif [ "$(printf '%s\n' "$errors" | wc -l)" -ne 1 ] || [ "$errors" != "$expected" ]; then
    fail "$who said, for $package:"; cat "$scratch/stderr" "$scratch/stdout"
  elif [ -e "$output" ]; then
    fail "$who left $output"
  else
    printf 'ok: %s\n' "$who: $errors"
  fi
}
for case in "$outside:$cabinet" "$uncompressed:$file" "$missing:$damaged"; do
  package=${case%%:*} says=${case#*:}
  refused "make launcher" "$package" "$says" make -s -C "$top" launcher INSTALLER="$package" OUTPUT="$scratch/out/setup.exe" \
    LAUNCHER_BUILD_DIR="$make_build"
  refused launcher-wrap "$package" "$says" "$tool" --installer "$package" --output "$scratch/out/setup.exe" --template "$template"
  refused launcher-wrap.exe "$(winpath "$package")" "$says" "$wine_run" "$prefix" "$tool_exe" \
    --installer "$(winpath "$package")" --output "$(winpath "$scratch/out/setup.exe")" --template "$(winpath "$template")"
done

for who in launcher-wrap launcher-wrap.exe; do
  if [ "$who" = launcher-wrap ]; then
    "$tool" --check-installer "$out_of_order" > "$scratch/order.out" 2>&1
    status=$?
  else
    # A run that fails without a word never started (Wine loses a program
    # now and then under load): once more.
    for attempt in 1 2 3; do
      "$wine_run" "$prefix" "$tool_exe" --check-installer "$(winpath "$out_of_order")" > "$scratch/order.out" 2>&1
      status=$?
      [ "$status" -ne 0 ] && [ ! -s "$scratch/order.out" ] || break
    done
  fi
  if [ "$status" -eq 0 ]; then
    printf 'ok: %s\n' "$who: the package with its Media rows out of order is taken"
  else
    fail "$who refused the package with its Media rows out of order: $(cat "$scratch/order.out")"
  fi
done

# The same package with its cabinet embedded: wrapped and installed.
installed="$prefix/drive_c/Program Files/Pmk Launcher Test App/readme.txt"
uninstall() {
  "$wine_run" "$prefix" "$runner" -- msiexec.exe /x "$product_code" /qn > "$scratch/uninstall.out" 2>&1
}
uninstall
launcher="$scratch/embedded/setup.exe"
if ! "$tool" --check-installer "$embedded" > /dev/null || ! "$tool" --installer "$embedded" --output "$launcher" --template "$template" > "$scratch/wrap.out" 2>&1; then
  cat "$scratch/wrap.out"; fail "the package with its cabinet embedded was refused"
else
  result=$("$wine_run" "$prefix" "$runner" --temp "$(winpath "$scratch/temp")" -- "$(winpath "$launcher")" /qn 2>&1)
  case "$result" in
    *"exit=0 "*) ;;
    *) fail "its launcher did not install it: $result" ;;
  esac
  if cmp -s "$installed" "$readme"; then
    printf 'ok: %s\n' "the launcher around the package with its cabinet embedded installed its file"
  else
    fail "not installed from the embedded cabinet: $installed"
  fi
  uninstall
  [ -e "$installed" ] && fail "the package was not removed again"
fi

[ $failures -eq 0 ] || exit 1
echo "cabinets: all checks passed"
