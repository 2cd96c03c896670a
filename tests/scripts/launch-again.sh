# Sourced by the script tables that run the real launcher again and again
# (after wine-path.sh). launch TEMP [RUNNER OPTIONS] runs "$scratch/app/setup.exe"
# with the argument /exit=7 through the Windows-side runner "$runner" in
# "$prefix", with that TEMP, and prints the runner's output. Under load Wine
# now and then loses a program it starts from Unix before any of its code
# ran (nothing written at all): such a start is made again, up to 3 times.
launch() {
  launch_temp=$1
  shift
  for launch_attempt in 1 2 3; do
    launched=$("$(dirname "$0")/../../cmake/wine-run.sh" "$prefix" "$runner" --temp "$launch_temp" "$@" \
               -- "$(winpath "$scratch/app/setup.exe")" /exit=7 2>&1)
    [ -n "$launched" ] && break
  done
  printf '%s\n' "$launched"
}
