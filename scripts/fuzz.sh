#!/bin/sh
# make fuzz: builds launcher-wrap's libFuzzer targets (tools/wrap/fuzz, clang
# with AddressSanitizer and UndefinedBehaviorSanitizer) in BUILD_DIR/fuzz,
# seeds each corpus from the launchers, installers, packages and icon the
# build made (and the seeds kept in tools/wrap/fuzz/seeds), runs every target
# side by side for SECONDS each, and prints each one's executions, coverage
# and findings. A corpus grows from run to run; a finding is written to
# BUILD_DIR/fuzz/findings and belongs, once mended, in
# tools/wrap/fuzz/regressions, which make test runs.
# Usage: fuzz.sh BUILD_DIR [SECONDS]   (default 180)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
seconds=${2:-180}
fuzz="$build/fuzz"
sh "$top/scripts/ensure-packages.sh" fuzz

mkdir -p "$fuzz"
if [ ! -f "$fuzz/build.ninja" ]; then
  CXX=clang++-14 cmake -S "$top/tools/wrap/fuzz" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    > "$fuzz/configure.log" 2>&1 || { cat "$fuzz/configure.log"; exit 1; }
fi
ninja -C "$fuzz" > "$fuzz/build.log" 2>&1 || { cat "$fuzz/build.log"; exit 1; }

# Seeds: what each reader meets in the field.
launchers=$(ls "$build"/launchers/*/*.exe 2>/dev/null | grep -v padded || true)
# The demo installer in both widths and the NSIS installers of the tests.
programs="$build/bin/demo_installer.exe $build/bin/x86/demo_installer.exe $(ls "$build"/tests/e2e/installers/*.exe 2>/dev/null | tr '\n' ' ')"
packages=$(ls "$build"/tests/packages/*.msi "$build"/tests/packages/*/*.msi 2>/dev/null | grep -v padded || true)
seed() {
  target=$1
  shift
  mkdir -p "$fuzz/corpus/$target"
  for file in "$@"; do
    [ -f "$file" ] && cp "$file" "$fuzz/corpus/$target/seed-$(basename "$(dirname "$file")")-$(basename "$file")"
  done
  cp "$top/tools/wrap/fuzz/regressions/"*.exe "$top/tools/wrap/fuzz/regressions/"*.msi "$fuzz/corpus/$target/" 2>/dev/null || true
  return 0
}
seed fuzz_pe_image $launchers $programs
seed fuzz_launcher $launchers
seed fuzz_package $packages $programs
seed fuzz_version_record "$top/tools/wrap/fuzz/seeds/version-record.bin"
seed fuzz_icon_file "$build/generated/launcher.ico"
seed fuzz_installer_temp "$top/tools/wrap/fuzz/seeds/installer-temp-private.bin"

targets="fuzz_pe_image fuzz_version_record fuzz_icon_file fuzz_package fuzz_launcher fuzz_installer_temp"
mkdir -p "$fuzz/findings" "$fuzz/logs"
echo "Fuzzing $targets for $seconds s each, side by side (logs: $fuzz/logs)"
pids=""
for target in $targets; do
  # A launcher or template of a few MiB: inputs as large as the seeds.
  "$fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -max_len=4194304 -timeout=5 -rss_limit_mb=1024 \
    -artifact_prefix="$fuzz/findings/$target-" "$fuzz/corpus/$target" > "$fuzz/logs/$target.log" 2>&1 &
  pids="$pids $!"
done
for pid in $pids; do
  wait "$pid" || true
done

status=0
printf '%-22s %14s %10s %10s %9s\n' target executions coverage features findings
for target in $targets; do
  log="$fuzz/logs/$target.log"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d ' ' -f 2)
  features=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d ' ' -f 2)
  findings=$(ls "$fuzz/findings" | grep -c "^$target-" || true)
  printf '%-22s %14s %10s %10s %9s\n' "$target" "${executions:-?}" "${coverage:-?}" "${features:-?}" "$findings"
  [ "$findings" -eq 0 ] || status=1
done

# launcher-wrap --inspect against the launcher under Wine, on random variants
# of a real launcher's resource directory (make test runs the fixed set). A
# disagreement is kept in the findings, and belongs, once mended, in the
# fixed set of tests/packaging/launcher_variants.py.
variants=${FUZZ_VARIANTS:-400}
seed=$(date +%s)
echo "Comparing --inspect with the launcher under Wine on $variants random variants (seed $seed)"
if WINEPREFIX="$build/wineprefix" sh "$top/tests/packaging/launcher_differential_test.sh" "$top/cmake/wine-run.sh" \
     "$build/wineprefix" "$build/bin/test_runner.exe" "$build/host-tools/launcher-wrap" \
     "$build/launchers/e2e_probe_launcher/setup.exe" "$fuzz/differential" \
     "$top/tests/packaging/launcher_variants.py" random "$variants" "$seed" > "$fuzz/logs/differential.log" 2>&1; then
  tail -n 4 "$fuzz/logs/differential.log"
else
  tail -n 6 "$fuzz/logs/differential.log"
  grep '^DISAGREE' "$fuzz/differential/outcomes.txt" | cut -f 2 | while read -r name; do
    cp "$fuzz/differential/variants/$name/setup.exe" "$fuzz/findings/differential-seed$seed-$name.exe"
  done
  status=1
fi
if [ $status -ne 0 ]; then
  echo "Findings (reproduce: BUILD_DIR/fuzz/<target> <file>):"
  ls "$fuzz/findings" | sed 's/^/  /'
fi
exit $status
