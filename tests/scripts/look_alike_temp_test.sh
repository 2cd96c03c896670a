#!/bin/sh
# TEMPs whose path, as text, the system reads as a sibling folder the user
# owns: a folder whose name ends in one or two dots (Wine, as Windows, drops
# a trailing dot of a name read as text; Wine reports "t.." as "t" or "t."),
# and a Unix folder whose name holds a byte that is not UTF-8 beside one
# named with the UTF-8 of U+FFFD (Wine shows the first by the second's
# name), also where the sibling "t" is a link of the user's back to "t."
# (which an open of the path alone cannot tell under Wine: it opens what a
# Unix link points to). TEMP is reached through a link. Each run ends with -1 and one ERROR
# record naming TEMP and why, before anything is made: nothing but the log
# in TEMP, the sibling as it was. An ordinary folder beside them runs.
# Under Wine a folder "t.." is reported as "...\t" itself and its entries as
# "...\t.\<name>": the log cannot show that the file it opened is its own,
# and writes nothing there ("unlogged": the run ends the same, unrecorded).
# Usage: look_alike_temp_test.sh PREFIX TEST_RUNNER.exe LAUNCHER.exe SCRATCH_DIR
set -u
prefix=$1
runner=$2
launcher=$3
scratch=$4

. "$(dirname "$0")/suite-prefix.sh"
# Wine finds files with UTF-8 names only in a UTF-8 locale.
export LC_ALL=C.UTF-8
. "$(dirname "$0")/launch-again.sh"

trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM
rm -rf "$scratch"
mkdir -p "$scratch/app"
cp "$launcher" "$scratch/app/setup.exe"

row=0
# folder|sibling (empty: none; ->: a link named so, to the folder)|expected
for case in "t.|t|refused" "t.||refused" "t.|->t|refused" "t..|t.|unlogged" "t..|t|unlogged" \
            "$(printf 't\377')|$(printf 't\357\277\275')|refused" "plain|plain.|runs"; do
  row=$((row + 1))
  folder=${case%%|*}
  rest=${case#*|}
  sibling=${rest%%|*}
  expected=${rest#*|}
  shown=$(printf '%s' "$folder" | LC_ALL=C sed 's/[^[:print:]]/?/g')
  dir="$scratch/$row"
  mkdir -p "$dir/$folder"
  case "$sibling" in
    "") ;;
    "->"*) sibling=${sibling#->}; ln -s "$dir/$folder" "$dir/$sibling"; sibling="" ;;
    *) mkdir "$dir/$sibling"; echo mine > "$dir/$sibling/mine.txt" ;;
  esac
  ln -s "$dir/$folder" "$dir/temp"
  out=$(launch "$(winpath "$dir/temp")")
  records=""
  [ -f "$dir/$folder/vostrel.log" ] && records=$(tr -d '\r' < "$dir/$folder/vostrel.log")
  left=$(ls -A "$dir/$folder" | grep -v '^vostrel\.log$')
  [ -z "$left" ] || fail "$shown: left in TEMP: $left"
  if [ -n "$sibling" ]; then
    [ "$(ls -A "$dir/$sibling")" = "mine.txt" ] && [ "$(cat "$dir/$sibling/mine.txt")" = mine ] ||
      fail "$shown: the sibling changed: $(ls -A "$dir/$sibling" | tr '\n' ' ')"
  fi
  if [ "$expected" = runs ]; then
    say "$out" | grep -q '^exit=7 ' || fail "$shown: an ordinary TEMP did not run: $(say "$out" | head -1)"
    say "$records" | grep -qE '^	(WARNING|ERROR):' && fail "$shown: $(say "$records" | grep -E '^	(WARNING|ERROR):')"
  else
    say "$out" | grep -q '^exit=4294967295 ' || fail "$shown: did not end with -1: $(say "$out" | head -1)"
    errors=$(say "$records" | grep -c '^	ERROR:')
    if [ "$expected" = unlogged ]; then
      [ -z "$records" ] || fail "$shown: a log Wine reports elsewhere was written: $records"
      continue
    fi
    [ "$errors" -eq 1 ] || fail "$shown: $errors ERROR records, not one"
    say "$records" | grep '^	ERROR:' | grep -q "checkTemporaryDirectoryText(): The temporary directory .* cannot be used: its path, the text by which the launcher would hand over everything it makes there, leads elsewhere: " ||
      fail "$shown: the ERROR record does not name TEMP and why: $(say "$records" | grep '^	ERROR:' | cut -c1-300)"
    say "$records" | grep -qE '^	TRACE: (Created|Deleted)' && fail "$shown: something was made"
  fi
  say "$shown: $(say "$records" | grep '^	ERROR:' | sed 's/.*leads elsewhere: //' | cut -c1-160)"
done

# A TEMP below such a folder: x.\Temp, reached through a link Temp in the
# user's own x (under Wine the path reported for x.\Temp is x\Temp, the
# user's folder and link: the link is what tells it).
dir="$scratch/below"
mkdir -p "$dir/x./Temp" "$dir/x"
ln -s "$dir/x./Temp" "$dir/x/Temp"
out=$(launch "$(winpath "$dir/x/Temp")")
say "$out" | grep -q '^exit=4294967295 ' || fail "x.\\Temp: did not end with -1: $(say "$out" | head -1)"
records=$(tr -d '\r' < "$dir/x./Temp/vostrel.log" 2>/dev/null)
say "$records" | grep '^	ERROR:' | grep -q "leads elsewhere: .*Temp is a link" ||
  fail "x.\\Temp: no ERROR record of the link: $(say "$records" | grep '^	ERROR:' | cut -c1-300)"
[ -z "$(ls -A "$dir/x./Temp" | grep -v '^vostrel\.log$')" ] || fail "x.\\Temp: left in TEMP"
say "x.\\Temp: $(say "$records" | grep '^	ERROR:' | sed 's/.*leads elsewhere: //' | cut -c1-160)"

[ "$status" -eq 0 ] && echo "PASS: every look-alike TEMP is refused before anything is made; an ordinary one runs"
exit $status
