#!/bin/sh
# README's log excerpt is a real run's: the demo run, made as make demo makes
# it, writes the same records from the same source files and lines, once
# what differs from run to run is set aside (times, process and thread ids,
# the random numbers in the names, the temporary directory's path). When it
# fails, it prints the run's records as they are, to go into README.
# Usage: readme_log_test.sh TOP BUILD_DIR SCRATCH_DIR
set -u
top=$1
build=$2
scratch=$3
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
if ! sh "$top/scripts/demo.sh" "$build" "$scratch/run" > "$scratch/demo.txt" 2>&1; then
  cat "$scratch/demo.txt"
  echo "FAIL: the demo run failed"
  exit 1
fi
if [ ! -f "$scratch/run/temp/vostrel.log" ]; then
  cat "$scratch/demo.txt"
  echo "FAIL: the demo run wrote no log"
  exit 1
fi
tr -d '\r' < "$scratch/run/temp/vostrel.log" > "$scratch/run.txt"
# The excerpt: the fenced block that follows the comment marking it.
awk '/^<!-- The demo run.s log/ { marked = 1; next }
     marked && /^```/ { if (inside) exit; inside = 1; next }
     inside { print }' "$top/README.md" > "$scratch/readme.txt"

# The records with what differs from run to run set aside (times, ids, the
# random numbers of names, how long the installer ran, the build tree the
# launcher lies in); the temporary directory is the one the first Created
# record names.
normalise() {
  temp=$(sed -n 's/^	TRACE: Created \[\(.*\)\\pmk[0-9]*\.tmp\] directory$/\1/p' "$1" | head -n 1)
  TEMP_PATH=$temp awk '{
      temp = ENVIRON["TEMP_PATH"]
      while (temp != "" && (at = index($0, temp)) > 0)
        $0 = substr($0, 1, at - 1) "<TEMP>" substr($0, at + length(temp))
      print
    }' "$1" |
    sed -e 's|^\[[0-9]*/[0-9]*/[0-9]* [0-9:.]*, |[<time>, |' \
        -e 's/(PID: [0-9]*, TID: [0-9]*)/(PID: <id>, TID: <id>)/' \
        -e 's/pmk[0-9][0-9]*\.tmp/pmk<n>.tmp/g' \
        -e 's/^\(	INFO: Launcher \[\).*\(\\launchers\\launcher\\[^]\\]*\]\)/\1<BUILD>\2/' \
        -e 's/\([^0-9.]\)[0-9][0-9]*\.[0-9][0-9][0-9] s\b/\1<d> s/g'
}
normalise "$scratch/readme.txt" > "$scratch/readme.normal"
normalise "$scratch/run.txt" > "$scratch/run.normal"
if [ ! -s "$scratch/readme.normal" ]; then
  echo "FAIL: no log excerpt after the '<!-- The demo run's log' comment in README.md"
  exit 1
fi
if ! diff -u "$scratch/readme.normal" "$scratch/run.normal"; then
  echo "FAIL: README's log excerpt is not what the demo run writes (- README, + the run); the run's records:"
  cat "$scratch/run.txt"
  exit 1
fi
echo "PASS: README's log excerpt is what the demo run writes, source lines included"
