#!/bin/sh
# make bench: what the launcher costs beyond writing its payload once, and
# what wrapping an installer costs beside copying it.
#
# Under Wine, in a private prefix kept warm by one server for the whole run,
# it times three ways (the last in three forms) of running one installer, a
# tiny program that ends at once, padded with random bytes to 160 MiB:
#   launcher     the launcher built around it by scripts/make-launcher.sh,
#                started as a person starts it (no switch: the window code
#                watches the write, and opens its window if it takes long)
#   launcher-silent  the same launcher with /s: no window code runs at all
#   launcher-private  the same with INSTALLER_TEMP=private (the installer's
#                own TEMP made, handed over and removed)
#   launcher-unchecked  the launcher without the installer's digest, as an
#                older launcher-wrap made it: the installer written unhashed
#   launcher-1g, launcher-1g-unchecked, floor-1g  the same three at 1 GiB
#   floor        copying the payload to a new file in the same temporary
#                directory and starting that (bench/floor.c): one write and
#                one process start, nothing can do less
#   nsis-stored  an NSIS wrapper doing the same job, payload stored
#   nsis-zlib    the same wrapper with its default compression
#   nsis-x86-stored  the stored wrapper as NSIS builds it by default, a
#                32-bit program (run through WoW64), as most installers are
# The variants take turns, in orders that put each after every other
# equally often. Before every timed run the run's input is read, a scratch
# file of 1.5 times the payload is written and deleted, so that no run pays
# for memory the host reclaims from another, and the disk is synced, so that
# none pays for another's write-back.
# Each run is timed on the Windows side (bench/stopwatch.c), so starting Wine
# is never counted. It also reads the launcher's peak private memory at 16
# and 160 MiB from a Windows parent.
#
# Then, for payloads of 160 MiB and 1 GiB, it times wrapping against a plain
# copy of the payload, in turns as above (WRAP_ROUNDS, default 4): make
# launcher, and the Linux launcher-wrap it runs, against cp; launcher-wrap.exe
# under Wine against CopyFileW (bench/copy.c), both timed on the Windows
# side. Their peak memory is read in a run of its own: the largest resident
# set of the process tree for the Linux ones, PeakPagefileUsage for the
# Windows one. And it times --inspect (which reads and hashes the whole
# installer) and --extract of the launchers around those payloads, the same
# way, against the same copies.
#
# Last, what the sweep of earlier runs' directories costs a run beside
# listing TEMP once (bench/sweep_cost.cpp), on TEMPs of 10,000 and 100,000
# entries of which 10 to 10,000 are folders of the user's named
# pmk<N>.tmp: a run looks into 64 of those at most, and removes none, so
# every round sweeps the same TEMP. BENCH_ONLY=sweep gives these figures
# alone.
#
# A benchmark, not a test: it never fails on speed, only when a variant
# does not run or does not pass the installer's exit code on.
#
# Usage: bench.sh BUILD_DIR   (BENCH_ROUNDS=n sets the rounds, at least 6;
# the default 22 gives every order of the balanced design once)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
out="$build/bench"
rounds=${BENCH_ROUNDS:-22}
case "$rounds" in *[!0-9]* | '') rounds=0 ;; esac
[ "$rounds" -ge 6 ] || { echo "error: BENCH_ROUNDS must be a number of at least 6" >&2; exit 1; }

mib=1048576
big=$((160 * mib))
small=$((16 * mib))
code=42 # bench/tiny_installer.c ends with it
prefix="$out/wineprefix"
temp="$out/temp"
log="$out/bench.log"
cc=x86_64-w64-mingw32-gcc-posix

mkdir -p "$out/bin" "$temp"
: > "$log"
say() { printf '%s\n' "$*"; }
fail() { echo "error: $*" >&2; exit 1; }
winpath() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# ---- The sweep of earlier runs' directories against one listing ----

# Each TEMP as "entries:folders": of its entries, that many are folders of
# the user's named pmk<N>.tmp, the rest small files.
sweep_temps="10000:10 10000:100 100000:100 10000:10000 100000:10000"
# Filled from Linux, as sweep_cost.exe would fill it (it then finds every
# entry there): under Wine each new name costs a scan of the folder, so
# 100,000 of them would take an hour.
fill_sweep_temp() {
  dir=$1 entries=$2 folders=$3
  mkdir -p "$dir"
  [ "$(ls -f "$dir" | wc -l)" -ge $((entries + 2)) ] && return
  ( cd "$dir" &&
    seq 100000 $((100000 + folders - 1)) | sed 's/.*/pmk&.tmp/' | xargs mkdir -p &&
    { [ "$entries" -le "$folders" ] || seq "$folders" $((entries - 1)) | sed 's/.*/entry&.txt/' | xargs touch; } ) ||
    fail "filling $dir failed"
}
sweep_figures() {
  echo
  say "== The sweep of earlier runs' directories, against listing TEMP once"
  cmake --build "$build" --target sweep_cost >> "$log" 2>&1 || fail "building sweep_cost.exe failed (log: $log)"
  echo "entries,pmk_folders,listing_median_ms,sweep_median_ms,listing_fastest_ms,sweep_fastest_ms" > "$out/sweep.csv"
  for pair in $sweep_temps; do
    entries=${pair%%:*} folders=${pair#*:}
    fill_sweep_temp "$out/sweep-temp-$entries-$folders" "$entries" "$folders"
    lines=$(wine "$build/bin/sweep_cost.exe" "$(winpath "$out/sweep-temp-$entries-$folders")" "$entries" "$folders" 20 \
              2>> "$log" | tr -d '\r') || fail "sweep_cost.exe failed (log: $log)"
    value() { printf '%s\n' "$lines" | sed -n "s/^$1 .*$2=\([0-9.]*\).*/\1/p"; }
    listing=$(value listing median_ms)
    sweep=$(value sweep median_ms)
    [ -n "$listing" ] && [ -n "$sweep" ] || fail "sweep_cost.exe printed no figures: $lines"
    echo "$entries,$folders,$listing,$sweep,$(value listing fastest_ms),$(value sweep fastest_ms)" >> "$out/sweep.csv"
    printf '  %6s entries, %5s of them folders named pmk<N>.tmp: listing %8.2f ms, sweep %8.2f ms (x%s), medians of 20\n' \
      "$entries" "$folders" "$listing" "$sweep" "$(ratio "$sweep" "$listing")"
  done
  echo "Written: $out/sweep.csv"
}

# A warm private prefix, one server for the whole run.
# The first program of a server session starts the prefix's helper
# processes, which keep its output open: let that be the log, never a pipe
# that a command substitution waits on. `first` is that program.
start_prefix() {
  first=$1
  export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  sh "$top/cmake/wine-prefix.sh" "$prefix" "$prefix/.ready" >> "$log" 2>&1 || fail "making the Wine prefix failed"
  # A server left by an interrupted run of this script holds this prefix only.
  wineserver -k > /dev/null 2>&1 || true
  wineserver -f -p >> "$log" 2>&1 &
  server=$!
  trap stop_server EXIT
  trap 'exit 130' INT TERM
  wine "$first" < /dev/null >> "$log" 2>&1 || true
}
stop_server() {
  # Ends the prefix's own processes through the server, then the server.
  wineserver -k > /dev/null 2>&1 || true
  kill "$server" 2> /dev/null || true
  wait "$server" 2> /dev/null || true
}

# BENCH_ONLY=sweep: the sweep's figures alone (minutes, not the hour the
# rest takes).
if [ "${BENCH_ONLY:-}" = sweep ]; then
  start_prefix wineboot.exe
  sweep_figures
  exit 0
fi

# ---- What is measured, built only when its inputs changed ----

say "== Building the benchmark's programs"
cmake --build "$build" --target test_runner >> "$log" 2>&1 || fail "building test_runner failed (log: $log)"
runner="$build/bin/test_runner.exe"
# A program is replaced only when it changed, so what is built from it
# (payloads, launchers, peers) is rebuilt only then.
compile() {
  name=$1
  shift
  $cc -O2 -s -static -Wall -Wextra "$@" -o "$out/bin/$name.new.exe" "$top/bench/$name.c" >> "$log" 2>&1 ||
    fail "compiling bench/$name.c failed (log: $log)"
  if cmp -s "$out/bin/$name.new.exe" "$out/bin/$name.exe"; then
    rm -f "$out/bin/$name.new.exe"
  else
    mv -f "$out/bin/$name.new.exe" "$out/bin/$name.exe"
  fi
}
compile tiny_installer -mwindows
compile floor -municode
compile stopwatch -municode
compile copy -municode
# XXH3 from the header the launcher's build uses, inline.
cmake --build "$build" --target launcher_units >> "$log" 2>&1 || fail "building the launcher's units failed (log: $log)"
compile hash_speed -municode -I"$build/xxhash-include"
cmake --build "$build" --target launcher_wrap >> "$log" 2>&1 || fail "building launcher-wrap.exe failed (log: $log)"

# The installer with random bytes appended up to `size`: Windows ignores
# what follows an image's last section, and random bytes do not compress.
make_payload() {
  file=$1 size=$2
  if [ -f "$file" ] && [ "$file" -nt "$out/bin/tiny_installer.exe" ] &&
     [ "$(wc -c < "$file")" -eq "$size" ]; then
    return
  fi
  { cat "$out/bin/tiny_installer.exe"
    head -c $((size - $(wc -c < "$out/bin/tiny_installer.exe"))) /dev/urandom; } > "$file.part"
  mv -f "$file.part" "$file"
}
say "== Payloads: the tiny installer padded to 16 MiB and 160 MiB"
make_payload "$out/payload-16.exe" $small
make_payload "$out/payload-160.exe" $big
make_payload "$out/payload-1024.exe" $((1024 * mib))

say "== Launchers around them (scripts/make-launcher.sh)"
for size in 16 160; do
  sh "$top/scripts/make-launcher.sh" "$out/payload-$size.exe" "$out/launcher-$size/setup.exe" \
     BUILD_DIR="$out/wrap" >> "$log" 2>&1 || fail "make-launcher.sh failed for payload-$size.exe (log: $log)"
done
sh "$top/scripts/make-launcher.sh" "$out/payload-1024.exe" "$out/launcher-1024/setup.exe" \
   BUILD_DIR="$out/wrap" >> "$log" 2>&1 || fail "make-launcher.sh failed for payload-1024.exe (log: $log)"
# The same launchers as an older launcher-wrap made them, without the
# installer's digest: resource 201 (the last raw-data name) dropped from its
# table.
for size in 160 1024; do
  mkdir -p "$out/launcher-$size-unchecked"
  perl -e '
    local $/; open(my $in, "<:raw", $ARGV[0]) or die; my $b = <$in>;
    sub u16 { unpack("v", substr($b, $_[0], 2)) } sub u32 { unpack("V", substr($b, $_[0], 4)) }
    my $pe = u32(0x3C); my $opt = $pe + 24; my $dirs = $opt + (u16($opt) == 0x20B ? 112 : 96);
    my $rva = u32($dirs + 16); my $sections = $opt + u16($pe + 20); my $at;
    for my $i (0 .. u16($pe + 6) - 1) { my $s = $sections + 40 * $i; my ($va, $raw, $ptr) = (u32($s + 12), u32($s + 16), u32($s + 20));
      $at = $ptr + $rva - $va if $rva >= $va && $rva < $va + $raw; }
    die "no resources\n" unless defined $at;
    sub entries { my $t = $_[0]; map { $t + 16 + 8 * $_ } 0 .. u16($t + 12) + u16($t + 14) - 1 }
    for my $type (entries($at)) { next unless u32($type) == 10; my $table = $at + (u32($type + 4) & 0x7FFFFFFF);
      my @names = entries($table);
      if (@names && u32($names[-1]) == 201) { substr($b, $table + 14, 2) = pack("v", u16($table + 14) - 1);
        open(my $out, ">:raw", $ARGV[1]) or die; print $out $b; exit 0 } }
    die "no resource 201\n";' "$out/launcher-$size/setup.exe" "$out/launcher-$size-unchecked/setup.exe" ||
    fail "cannot make launcher-$size-unchecked"
done
sh "$top/scripts/make-launcher.sh" "$out/payload-160.exe" "$out/launcher-160-private/setup.exe" \
   INSTALLER_TEMP=private BUILD_DIR="$out/wrap" >> "$log" 2>&1 ||
  fail "make-launcher.sh failed for payload-160.exe with INSTALLER_TEMP=private (log: $log)"

say "== NSIS wrappers ($(makensis -VERSION 2>/dev/null || echo 'makensis missing'))"
command -v makensis > /dev/null 2>&1 || fail "makensis not found: run make deps (Debian package nsis)"
for kind in stored zlib x86-stored; do
  peer="$out/nsis-$kind.exe"
  if [ ! -f "$peer" ] || [ "$out/payload-160.exe" -nt "$peer" ] || [ "$top/bench/peer.nsi" -nt "$peer" ]; then
    define=""
    case "$kind" in
      stored) define="-DSTORED" ;;
      x86-stored) define="-DSTORED -DX86" ;;
    esac
    # shellcheck disable=SC2086
    makensis -V2 -DPAYLOAD="$out/payload-160.exe" -DOUTFILE="$peer.part" $define "$top/bench/peer.nsi" \
      >> "$log" 2>&1 || fail "makensis failed for the $kind wrapper (log: $log)"
    mv -f "$peer.part" "$peer"
  fi
done

# ---- A warm private prefix, one server for the whole run ----

start_prefix "$out/bin/tiny_installer.exe"

wine_temp=$(winpath "$temp")
# The file a variant starts from: read before its run, so that it is cached.
input_of() {
  case "$1" in
    launcher | launcher-silent) echo "$out/launcher-160/setup.exe" ;;
    launcher-private) echo "$out/launcher-160-private/setup.exe" ;;
    launcher-unchecked) echo "$out/launcher-160-unchecked/setup.exe" ;;
    launcher-1g) echo "$out/launcher-1024/setup.exe" ;;
    launcher-1g-unchecked) echo "$out/launcher-1024-unchecked/setup.exe" ;;
    floor) echo "$out/payload-160.exe" ;;
    floor-1g) echo "$out/payload-1024.exe" ;;
    nsis-stored | nsis-zlib | nsis-x86-stored) echo "$out/$1.exe" ;;
  esac
}
variants="launcher launcher-silent launcher-private floor nsis-stored nsis-zlib nsis-x86-stored launcher-unchecked
launcher-1g launcher-1g-unchecked floor-1g"

# One run: prints "exit seconds". Whatever a variant leaves in the
# temporary directory (its own log aside) is a fault of the harness or of
# the variant, and stops the benchmark.
run_once() {
  if [ "$1" = floor ] || [ "$1" = floor-1g ]; then
    set -- "$1" "$(winpath "$out/bin/floor.exe")" "$(winpath "$(input_of "$1")")"
  elif [ "$1" = launcher-silent ]; then
    set -- "$1" "$(winpath "$(input_of "$1")")" /s
  else
    set -- "$1" "$(winpath "$(input_of "$1")")"
  fi
  variant=$1
  shift
  line=$(wine "$out/bin/stopwatch.exe" "$wine_temp" -- "$@" 2>> "$log") ||
    fail "$variant could not be run: $line (log: $log)"
  left=$(ls -A "$temp" | grep -v '^vostrel\.log$' || true)
  [ -z "$left" ] || fail "$variant left in $temp: $left"
  printf '%s\n' "$line" | tr -d '\r' | sed -n 's/^exit=\([0-9]*\) seconds=\([0-9.]*\)$/\1 \2/p'
}

# Before each timed run: its input cached, fresh memory for its write, and
# no write-back left over from the run before (the NSIS wrappers' files
# reach the disk after they end) to slow it down.
settle() {
  cat "$1" > /dev/null
  head -c $((big * 3 / 2)) /dev/zero > "$out/scratch"
  rm -f "$out/scratch"
  sync
}

rm -f "$temp/vostrel.log"
say "== Checking that every variant runs the installer and passes its exit code on"
for variant in $variants; do
  result=$(run_once "$variant")
  [ "${result%% *}" = "$code" ] || fail "$variant ended with '${result%% *}', not the installer's $code"
done

say "== Peak private memory of the launcher (PeakPagefileUsage seen by a Windows parent)"
peak() {
  best=0
  for _ in 1 2 3; do
    line=$(wine "$runner" --temp "$wine_temp" --memory -- "$(winpath "$out/launcher-$1/setup.exe")" 2>> "$log") ||
      fail "test_runner could not measure launcher-$1: $line"
    case "$line" in "exit=$code "*) ;; *) fail "launcher-$1 under test_runner: $line" ;; esac
    value=$(printf '%s\n' "$line" | sed -n 's/.*peak_pagefile=\([0-9]*\).*/\1/p')
    [ "$value" -gt "$best" ] && best=$value
  done
  echo "$best"
}
memory_small=$(peak 16)
memory_big=$(peak 160)

# The order of a round. A run can still feel the one before it (the NSIS
# wrappers leave the most behind), so the orders form a balanced design
# (Williams'): a Latin square whose first row is 0 1 n-1 2 n-2 ..., over
# which every variant runs right after every other once and each is first
# once. An odd number of variants (eleven) needs the square and its mirror,
# 22 orders.
order_of() {
  count=$(echo $variants | wc -w)
  orders=$(( count % 2 ? 2 * count : count ))
  row=$(( ($1 - 1) % orders ))
  order=""
  for base in $(awk -v n="$count" 'BEGIN { for (i = 0; i < n; ++i) printf "%d ", (i % 2 ? (i + 1) / 2 : (n - i / 2) % n) }'); do
    if [ "$row" -lt "$count" ]; then
      order="$order $(echo $variants | cut -d' ' -f$(( (base + row) % count + 1 )))"
    else
      order="$(echo $variants | cut -d' ' -f$(( (base + row - count) % count + 1 ))) $order"
    fi
  done
  echo $order
}

say "== Timing: $rounds rounds, the variants taking turns"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "round,position,variant,seconds,exit" > "$out/runs.csv"
round=1
while [ "$round" -le "$rounds" ]; do
  position=1
  for variant in $(order_of "$round"); do
    settle "$(input_of "$variant")"
    result=$(run_once "$variant")
    [ "${result%% *}" = "$code" ] || fail "$variant ended with '${result%% *}' in round $round"
    echo "$round,$position,$variant,${result#* },${result%% *}" >> "$out/runs.csv"
    position=$((position + 1))
  done
  printf '   round %s of %s done\n' "$round" "$rounds"
  round=$((round + 1))
done

# ---- Figures ----

median() {
  grep ",$1," "$out/runs.csv" | cut -d, -f4 | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
spread() { grep ",$1," "$out/runs.csv" | cut -d, -f4 | sort -g | sed -n '1p;$p' | tr '\n' ' '; }
fastest() { grep ",$1," "$out/runs.csv" | cut -d, -f4 | sort -g | head -n 1; }
verdict() { awk -v v="$1" -v limit="$2" 'BEGIN { print (v <= limit ? "met" : "MISSED") }'; }
mebibytes() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1048576 }'; }

launcher=$(median launcher)
launcher_private=$(median launcher-private)
launcher_silent=$(median launcher-silent)
floor=$(median floor)
stored=$(median nsis-stored)
zlib=$(median nsis-zlib)
x86_stored=$(median nsis-x86-stored)
to_floor=$(ratio "$launcher" "$floor")
silent_to_floor=$(ratio "$launcher_silent" "$floor")
interactive_to_silent=$(ratio "$launcher" "$launcher_silent")
private_to_floor=$(ratio "$launcher_private" "$floor")
to_stored=$(ratio "$launcher" "$stored")
to_zlib=$(ratio "$launcher" "$zlib")
to_x86_stored=$(ratio "$launcher" "$x86_stored")
# The fastest runs are the ones the host's noise spared: on a machine that
# others share, a 160 MiB write now and then costs 0.1 to 0.2 s more for a
# stretch of runs, which moves medians by half; the fastest runs' ratio
# stays put.
fastest_to_floor=$(ratio "$(fastest launcher)" "$(fastest floor)")
fastest_private_to_floor=$(ratio "$(fastest launcher-private)" "$(fastest floor)")
fastest_silent_to_floor=$(ratio "$(fastest launcher-silent)" "$(fastest floor)")
fastest_interactive_to_silent=$(ratio "$(fastest launcher)" "$(fastest launcher-silent)")
# The installer's digest: each launcher against the same launcher without it.
unchecked_to_floor=$(ratio "$(median launcher-unchecked)" "$floor")
big_to_floor=$(ratio "$(median launcher-1g)" "$(median floor-1g)")
big_unchecked_to_floor=$(ratio "$(median launcher-1g-unchecked)" "$(median floor-1g)")
check_cost=$(ratio "$launcher" "$(median launcher-unchecked)")
big_check_cost=$(ratio "$(median launcher-1g)" "$(median launcher-1g-unchecked)")
fastest_check_cost=$(ratio "$(fastest launcher)" "$(fastest launcher-unchecked)")
fastest_big_check_cost=$(ratio "$(fastest launcher-1g)" "$(fastest launcher-1g-unchecked)")
hash_line=$(wine "$out/bin/hash_speed.exe" "$(winpath "$out/payload-160.exe")" 2>> "$log" | tr -d '\r') ||
  fail "hash_speed could not be run: $hash_line"
hash_rate=$(printf '%s\n' "$hash_line" | sed -n 's/.*MBps=\([0-9]*\).*/\1/p')
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
memory_limit=$((16 * mib))
memory_growth=$((memory_big - memory_small))
cores=$(nproc)

{
  echo "measure,value,unit"
  echo "payload_bytes,$big,B"
  echo "rounds,$rounds,runs per variant"
  echo "cores,$cores,"
  for variant in $variants; do echo "median_$variant,$(median "$variant"),s"; done
  echo "launcher_to_floor,$to_floor,ratio"
  echo "launcher_private_to_floor,$private_to_floor,ratio"
  echo "launcher_silent_to_floor,$silent_to_floor,ratio"
  echo "launcher_interactive_to_silent,$interactive_to_silent,ratio"
  echo "launcher_to_nsis_stored,$to_stored,ratio"
  echo "launcher_to_nsis_zlib,$to_zlib,ratio"
  echo "launcher_to_nsis_x86_stored,$to_x86_stored,ratio"
  echo "fastest_launcher_to_fastest_floor,$fastest_to_floor,ratio"
  echo "fastest_launcher_private_to_fastest_floor,$fastest_private_to_floor,ratio"
  echo "fastest_launcher_silent_to_fastest_floor,$fastest_silent_to_floor,ratio"
  echo "fastest_launcher_to_fastest_launcher_silent,$fastest_interactive_to_silent,ratio"
  echo "launcher_unchecked_to_floor,$unchecked_to_floor,ratio"
  echo "launcher_1g_to_floor_1g,$big_to_floor,ratio"
  echo "launcher_1g_unchecked_to_floor_1g,$big_unchecked_to_floor,ratio"
  echo "digest_check_cost_160MiB,$check_cost,ratio"
  echo "digest_check_cost_1GiB,$big_check_cost,ratio"
  echo "digest_hash_rate,$hash_rate,MB/s"
  echo "launcher_peak_private_16MiB,$memory_small,B"
  echo "launcher_peak_private_160MiB,$memory_big,B"
} > "$out/summary.csv"

echo
echo "Payload $big bytes (160 MiB, random), $rounds timed runs per variant, $cores cores, $(wine --version 2>/dev/null)"
echo "Load average before and after: $load_before / $load_after (other work on the machine widens the spread)"
echo
printf '  %-15s %10s   %s\n' variant "median s" "fastest .. slowest"
for variant in $variants; do
  printf '  %-15s %10.3f   %s\n' "$variant" "$(median "$variant")" "$(spread "$variant")"
done
echo
printf '  launcher/floor        %s   (target at most 1.20: %s)\n' "$to_floor" "$(verdict "$to_floor" 1.20)"
printf '  launcher-silent/floor  %s   (/s: no window code runs)\n' "$silent_to_floor"
printf '  launcher/launcher-silent  %s   (what watching the write for the window costs a person'"'"'s run)\n' \
  "$interactive_to_silent"
printf '  launcher-private/floor  %s   (INSTALLER_TEMP=private; target at most 1.20: %s)\n' "$private_to_floor" \
  "$(verdict "$private_to_floor" 1.20)"
printf '  launcher/nsis-stored  %s   (target below 1.00: %s)\n' "$to_stored" \
  "$(awk -v v="$launcher" -v p="$stored" 'BEGIN { print (v < p ? "met" : "MISSED") }')"
printf '  launcher/nsis-zlib    %s\n' "$to_zlib"
printf '  launcher/nsis-x86-stored  %s   (the peer as NSIS builds it by default)\n' "$to_x86_stored"
printf '  fastest launcher run / fastest floor run  %s (private: %s, silent: %s; a person'"'"'s run / silent: %s)\n' \
  "$fastest_to_floor" "$fastest_private_to_floor" "$fastest_silent_to_floor" "$fastest_interactive_to_silent"
echo
echo "  The installer's digest, checked as it is written (against the same launcher without one):"
printf '    160 MiB: launcher/floor %s, unchecked/floor %s: the check costs %s (target at most 1.05: %s; fastest runs %s)\n' \
  "$to_floor" "$unchecked_to_floor" "$check_cost" "$(verdict "$check_cost" 1.05)" "$fastest_check_cost"
printf '    1 GiB:   launcher/floor %s, unchecked/floor %s: the check costs %s (target at most 1.05: %s; fastest runs %s)\n' \
  "$big_to_floor" "$big_unchecked_to_floor" "$big_check_cost" "$(verdict "$big_check_cost" 1.05)" "$fastest_big_check_cost"
printf '    XXH3-128 under Wine, the launcher'"'"'s build, 1 MiB pieces from memory: %s MB/s\n' "$hash_rate"
echo
printf '  peak private memory of the launcher: %s MiB at 16 MiB, %s MiB at 160 MiB\n' \
  "$(mebibytes "$memory_small")" "$(mebibytes "$memory_big")"
printf '  (target below 16 MiB at both: %s; growth with the payload %s MiB)\n' \
  "$(awk -v a="$memory_small" -v b="$memory_big" -v l="$memory_limit" 'BEGIN { print (a < l && b < l ? "met" : "MISSED") }')" \
  "$(mebibytes "$memory_growth")"

if command -v gnuplot > /dev/null 2>&1; then
  # Medians as bars, every run as a point beside them.
  {
    for variant in $variants; do echo "$variant $(median "$variant")"; done
  } > "$out/medians.dat"
  : > "$out/runs.dat"
  index=0
  for variant in $variants; do
    grep ",$variant," "$out/runs.csv" | cut -d, -f4 | sed "s/^/$index /" >> "$out/runs.dat"
    index=$((index + 1))
  done
  gnuplot > /dev/null 2>> "$log" <<EOF || echo "  (gnuplot failed: see $log)"
set terminal pngcairo size 800,500
set output "$out/bench.png"
set title "Running an installer under Wine: 160 MiB, and 1 GiB (-1g) ($rounds runs each, $cores cores)"
set ylabel "seconds"
set yrange [0:*]
set style fill solid 0.5
set boxwidth 0.6
set key off
plot "$out/medians.dat" using 0:2:xtic(1) with boxes, \
     "$out/runs.dat" using (\$1 + 0.2):2 with points pt 7 ps 0.6
EOF
  echo
  echo "Written: $out/runs.csv, $out/summary.csv, $out/bench.png"
else
  echo
  echo "Written: $out/runs.csv, $out/summary.csv (no gnuplot: no plot)"
fi

# ---- Wrapping against a plain copy ----

wrap_rounds=${WRAP_ROUNDS:-4}
case "$wrap_rounds" in *[!0-9]* | '') wrap_rounds=0 ;; esac
[ "$wrap_rounds" -ge 1 ] || fail "WRAP_ROUNDS must be a number of at least 1"
tool="$out/wrap/host-tools/launcher-wrap"
template="$out/wrap/launchers/launcher_template/launcher.exe"
windows_tool="$build/bin/launcher-wrap.exe"
wrapped="$out/wrapped"
mkdir -p "$wrapped"
wrap_variants="cp make-launcher launcher-wrap copy.exe launcher-wrap.exe"

# The list after its first `k` entries, then those.
rotate() {
  k=$1
  shift
  i=0
  for v in "$@"; do [ $i -ge "$k" ] && printf '%s ' "$v"; i=$((i + 1)); done
  i=0
  for v in "$@"; do [ $i -lt "$k" ] && printf '%s ' "$v"; i=$((i + 1)); done
  return 0
}

# A Windows program run under the stopwatch: prints its seconds. The
# program's own lines go to the log; the stopwatch's is the last.
windows_seconds() {
  what=$1
  shift
  line=$(wine "$out/bin/stopwatch.exe" "$wine_temp" -- "$@" 2>> "$log" | tr -d '\r' | tee -a "$log" | tail -n 1) ||
    fail "$what could not be run: $line (log: $log)"
  case "$line" in "exit=0 "*) ;; *) fail "$what: $line (log: $log)" ;; esac
  printf '%s\n' "$line" | sed -n 's/^exit=0 seconds=\([0-9.]*\)$/\1/p'
}

# One run of a variant on `payload`: prints its seconds.
wrap_once() {
  variant=$1 payload=$2 target="$wrapped/setup.exe"
  case "$variant" in
    cp | make-launcher | launcher-wrap)
      start=$(date +%s.%N)
      case "$variant" in
        cp) cp --reflink=never "$payload" "$target" ;;
        make-launcher) make -s -C "$top" launcher INSTALLER="$payload" OUTPUT="$target" LAUNCHER_BUILD_DIR="$out/wrap" > /dev/null ;;
        launcher-wrap) "$tool" --installer "$payload" --output "$target" --template "$template" > /dev/null ;;
      esac >> "$log" 2>&1 || fail "$variant failed on $payload (log: $log)"
      awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.6f\n", b - a }'
      ;;
    copy.exe | launcher-wrap.exe)
      if [ "$variant" = copy.exe ]; then
        set -- "$(winpath "$out/bin/copy.exe")" "$(winpath "$payload")" "$(winpath "$target")"
      else
        set -- "$(winpath "$windows_tool")" --installer "$(winpath "$payload")" --output "$(winpath "$target")" \
               --template "$(winpath "$template")"
      fi
      windows_seconds "$variant on $payload" "$@"
      ;;
  esac
}

# Peak memory of one run, in bytes.
wrap_memory() {
  variant=$1 payload=$2 target="$wrapped/setup.exe"
  rm -f "$target"
  case "$variant" in
    make-launcher | launcher-wrap)
      if [ "$variant" = make-launcher ]; then
        set -- make -s -C "$top" launcher INSTALLER="$payload" OUTPUT="$target" LAUNCHER_BUILD_DIR="$out/wrap"
      else
        set -- "$tool" --installer "$payload" --output "$target" --template "$template"
      fi
      /usr/bin/time -f '%M' -o "$out/time.out" "$@" >> "$log" 2>&1 || fail "$variant failed on $payload (log: $log)"
      echo $(( $(tail -n 1 "$out/time.out") * 1024 ))
      ;;
    launcher-wrap.exe)
      line=$(wine "$runner" --temp "$wine_temp" --memory -- "$(winpath "$windows_tool")" --installer "$(winpath "$payload")" \
               --output "$(winpath "$target")" --template "$(winpath "$template")" 2>> "$log" | tr -d '\r' |
               tee -a "$log" | tail -n 1)
      case "$line" in "exit=0 "*) ;; *) fail "launcher-wrap.exe under test_runner: $line" ;; esac
      printf '%s\n' "$line" | sed -n 's/.*peak_pagefile=\([0-9]*\).*/\1/p'
      ;;
  esac
}

echo
say "== Wrapping: $wrap_rounds rounds per payload, the variants taking turns"
echo "payload,round,variant,seconds" > "$out/wrap-runs.csv"
for size in 160 1024; do
  payload="$out/payload-$size.exe"
  round=1
  while [ "$round" -le "$wrap_rounds" ]; do
    # Each round starts one variant later, so each runs in every position.
    for variant in $(rotate $(( (round - 1) % 5 )) $wrap_variants); do
      rm -f "$wrapped/setup.exe"
      cat "$payload" > /dev/null
      sync
      echo "$size,$round,$variant,$(wrap_once "$variant" "$payload")" >> "$out/wrap-runs.csv"
    done
    round=$((round + 1))
  done
  for variant in make-launcher launcher-wrap launcher-wrap.exe; do
    echo "$size,memory,$variant,$(wrap_memory "$variant" "$payload")" >> "$out/wrap-runs.csv"
  done
  rm -f "$wrapped/setup.exe"
done

# The median seconds of one payload and variant in a runs file.
runs_median() {
  grep "^$2,[0-9]*,$3," "$1" | cut -d, -f4 | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
wrap_median() { runs_median "$out/wrap-runs.csv" "$@"; }
wrap_peak() { grep "^$1,memory,$2," "$out/wrap-runs.csv" | cut -d, -f4; }

echo
echo "Wrapping an installer, median seconds of $wrap_rounds runs (x = times the plain copy beside it):"
printf '  %-8s %8s %16s %16s   %10s %19s\n' payload cp "make launcher" launcher-wrap copy.exe launcher-wrap.exe
verdicts=""
for size in 160 1024; do
  copy=$(wrap_median "$size" cp)
  windows_copy=$(wrap_median "$size" copy.exe)
  row=$(printf '  %-8s %8.3f' "$size MiB" "$copy")
  for variant in make-launcher launcher-wrap; do
    value=$(wrap_median "$size" "$variant")
    row="$row$(printf ' %8.3f (x%s)' "$value" "$(ratio "$value" "$copy")")"
    verdicts="$verdicts $(ratio "$value" "$copy")"
  done
  value=$(wrap_median "$size" launcher-wrap.exe)
  row="$row$(printf '   %10.3f %10.3f (x%s)' "$windows_copy" "$value" "$(ratio "$value" "$windows_copy")")"
  verdicts="$verdicts $(ratio "$value" "$windows_copy")"
  echo "$row"
done
echo
echo "Peak memory of one run, MiB (largest resident process on Linux, private bytes under Wine):"
printf '  %-8s %14s %14s %18s\n' payload "make launcher" launcher-wrap launcher-wrap.exe
peaks=""
for size in 160 1024; do
  row=$(printf '  %-8s' "$size MiB")
  for variant in make-launcher launcher-wrap launcher-wrap.exe; do
    value=$(wrap_peak "$size" "$variant")
    peaks="$peaks $value"
    row="$row$(printf ' %14s' "$(mebibytes "$value")")"
  done
  echo "$row"
done
echo
printf '  within 1.5x a copy: %s;  peak memory under 64 MiB: %s\n' \
  "$(echo "$verdicts" | awk '{ for (i = 1; i <= NF; i++) if ($i > 1.5) { print "MISSED"; exit } print "met" }')" \
  "$(echo "$peaks" | awk -v l=$((64 * mib)) '{ for (i = 1; i <= NF; i++) if ($i >= l) { print "MISSED"; exit } print "met" }')"
echo "Written: $out/wrap-runs.csv"

# ---- Reading a launcher back against a plain copy ----

for size in 160 1024; do
  "$tool" --installer "$out/payload-$size.exe" --output "$out/launcher-$size-read.exe" --template "$template" \
    >> "$log" 2>&1 || fail "launcher-wrap failed on payload-$size.exe (log: $log)"
done
read_variants="cp inspect extract copy.exe inspect.exe extract.exe"
# One run: prints its seconds.
read_once() {
  variant=$1 size=$2 target="$wrapped/setup.exe"
  payload="$out/payload-$size.exe" launcher="$out/launcher-$size-read.exe"
  case "$variant" in
    cp | inspect | extract)
      start=$(date +%s.%N)
      case "$variant" in
        cp) cp --reflink=never "$payload" "$target" ;;
        inspect) "$tool" --inspect "$launcher" > /dev/null ;;
        extract) "$tool" --extract "$launcher" --output "$target" > /dev/null ;;
      esac >> "$log" 2>&1 || fail "$variant failed on $launcher (log: $log)"
      awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.6f\n", b - a }'
      ;;
    *)
      case "$variant" in
        copy.exe) set -- "$(winpath "$out/bin/copy.exe")" "$(winpath "$payload")" "$(winpath "$target")" ;;
        inspect.exe) set -- "$(winpath "$windows_tool")" --inspect "$(winpath "$launcher")" ;;
        extract.exe) set -- "$(winpath "$windows_tool")" --extract "$(winpath "$launcher")" --output "$(winpath "$target")" ;;
      esac
      windows_seconds "$variant on $launcher" "$@"
      ;;
  esac
}

echo
say "== Inspecting and extracting: $wrap_rounds rounds per payload, the variants taking turns"
echo "payload,round,variant,seconds" > "$out/read-runs.csv"
for size in 160 1024; do
  round=1
  while [ "$round" -le "$wrap_rounds" ]; do
    for variant in $(rotate $(( (round - 1) % 6 )) $read_variants); do
      rm -f "$wrapped/setup.exe"
      cat "$out/payload-$size.exe" "$out/launcher-$size-read.exe" > /dev/null
      sync
      echo "$size,$round,$variant,$(read_once "$variant" "$size")" >> "$out/read-runs.csv"
    done
    round=$((round + 1))
  done
  rm -f "$wrapped/setup.exe"
done
read_median() { runs_median "$out/read-runs.csv" "$@"; }
echo
echo "Reading a launcher back, median seconds of $wrap_rounds runs (x = times the plain copy beside it):"
printf '  %-8s %8s %16s %16s   %10s %16s %16s\n' payload cp --inspect --extract copy.exe "--inspect (.exe)" "--extract (.exe)"
verdicts=""
for size in 160 1024; do
  copy=$(read_median "$size" cp)
  windows_copy=$(read_median "$size" copy.exe)
  row=$(printf '  %-8s %8.3f' "$size MiB" "$copy")
  for variant in inspect extract; do
    value=$(read_median "$size" "$variant")
    row="$row$(printf ' %8.3f (x%s)' "$value" "$(ratio "$value" "$copy")")"
    verdicts="$verdicts $(ratio "$value" "$copy")"
  done
  row="$row$(printf '   %10.3f' "$windows_copy")"
  for variant in inspect.exe extract.exe; do
    value=$(read_median "$size" "$variant")
    row="$row$(printf ' %8.3f (x%s)' "$value" "$(ratio "$value" "$windows_copy")")"
    verdicts="$verdicts $(ratio "$value" "$windows_copy")"
  done
  echo "$row"
done
echo
printf '  within 2x a copy: %s\n' \
  "$(echo "$verdicts" | awk '{ for (i = 1; i <= NF; i++) if ($i > 2) { print "MISSED"; exit } print "met" }')"
echo "Written: $out/read-runs.csv"

sweep_figures
