#!/bin/sh
# launcher-wrap --inspect against the launcher itself: variants of a real
# launcher's resource directory (launcher_variants.py: entries reordered,
# given twice, named, raw ids, other languages, data across the section's
# mapped end, a second installer, the installer-temp setting) are each shown
# by the tool and run under Wine. They must agree: the tool shows the
# installer (by its size) and the TEMP that the launcher then runs it with,
# or both refuse (the tool with one error: line, the launcher by ending with
# -1 and one ERROR record before it has made anything: only its log is left
# in its TEMP). Prints
# the count of each outcome; any disagreement fails.
# Usage: launcher_differential_test.sh WINE_RUN PREFIX RUNNER TOOL LAUNCHER SCRATCH VARIANTS_PY fixed
#        launcher_differential_test.sh ... VARIANTS_PY random COUNT SEED    (make fuzz)
set -u
wine_run=$1 prefix=$2 runner=$3 tool=$4 launcher=$5 scratch=$6 variants_py=$7
shift 7
. "$(dirname "$0")/../scripts/wine-path.sh"
rm -rf "$scratch"
mkdir -p "$scratch"
python3 "$variants_py" "$launcher" "$scratch/variants" "$@" || exit 1

# shown NAME: what the tool shows of the variant, "SIZE TEMP" or "refused".
shown() {
  file="$scratch/variants/$1/setup.exe"
  # An installer that does not match its recorded digest is shown so, and
  # the launcher refuses to run it.
  if "$tool" --inspect "$file" > "$scratch/variants/$1/inspect.txt" 2>&1 &&
     ! grep -q '^digest: .*does NOT match' "$scratch/variants/$1/inspect.txt"; then
    size=$(sed -n 's/^size: *\([0-9]*\) bytes$/\1/p' "$scratch/variants/$1/inspect.txt")
    temp=$(sed -n 's/^installer temp: *//p' "$scratch/variants/$1/inspect.txt")
    printf '%s\n' "$size $temp"
  else
    echo refused
  fi
}

# ran NAME: what the launcher ran, "SIZE TEMP" or "refused".
ran() {
  dir="$scratch/variants/$1"
  mkdir -p "$dir/temp"
  temp=$(winpath "$dir/temp")
  for attempt in 1 2 3; do
    rm -f "$dir/report.txt"
    out=$("$wine_run" "$prefix" "$runner" --temp "$temp" --env "PROBE_REPORT=$(winpath "$dir/report.txt")" \
          --env PROBE_TRY_SELF=1 -- "$(winpath "$dir/setup.exe")" /exit=7 2>&1)
    # Wine loses a start now and then under load: the runner says so.
    case "$out" in *exit=*) break ;; esac
  done
  printf '%s\n' "$out" > "$dir/run.txt"
  if [ -f "$dir/report.txt" ]; then
    size=$(sed -n 's/^self_read=//p' "$dir/report.txt")
    env_temp=$(sed -n 's/^env_temp=//p' "$dir/report.txt")
    # The report escapes a backslash as two.
    if [ "$env_temp" = "$(printf '%s' "$temp" | sed 's/\\/\\\\/g')" ]; then printf '%s\n' "$size user"; else printf '%s\n' "$size private"; fi
  elif ! grep -q '^exit=4294967295 ' "$dir/run.txt"; then
    echo "refused without -1: $(head -c 100 "$dir/run.txt")"
  elif [ -n "$(ls -A "$dir/temp" | grep -v '\.log$')" ]; then
    echo "refused, leaving $(ls -A "$dir/temp" | tr '\n' ' ')"
  elif [ "$(cat "$dir"/temp/*.log 2>/dev/null | grep -c 'ERROR: ')" -ne 1 ]; then
    echo "refused without one ERROR record"
  else
    echo refused
  fi
}

compare() {
  name=$1
  tool_says=$(shown "$name")
  launcher_did=$(ran "$name")
  if [ "$tool_says" = "$launcher_did" ]; then
    [ "$tool_says" = refused ] && outcome="refused by both" || outcome="shown and run alike"
  elif [ "$tool_says" = refused ]; then
    outcome="DISAGREE: refused by the tool, run by the launcher"
  elif [ "$launcher_did" = refused ]; then
    outcome="DISAGREE: shown by the tool, refused by the launcher"
  elif [ "${tool_says% *}" != "${launcher_did% *}" ]; then
    outcome="DISAGREE: ran another installer than shown"
  else
    outcome="DISAGREE: ran with another TEMP than shown"
  fi
  printf '%s\t%s\t(tool: %s; launcher: %s)\n' "$outcome" "$name" "$tool_says" "$launcher_did" > "$scratch/variants/$name/outcome"
}

# Two at a time: each is a launch under Wine.
count=0
while read -r name; do
  compare "$name" &
  count=$((count + 1))
  [ $((count % 2)) -eq 0 ] && wait
done < "$scratch/variants/variants.txt"
wait

cat "$scratch"/variants/*/outcome | sort > "$scratch/outcomes.txt"
cat "$scratch/outcomes.txt"
printf '%s\n' "variants: $count"
cut -f 1 "$scratch/outcomes.txt" | sort | uniq -c
if grep -q '^DISAGREE' "$scratch/outcomes.txt"; then
  echo "FAIL: $(grep -c '^DISAGREE' "$scratch/outcomes.txt") disagreements"
  exit 1
fi
echo "0 disagreements"
