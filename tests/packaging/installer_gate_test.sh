#!/bin/sh
# One gate for installers: make launcher, the CMake settings, launcher-wrap
# (its --check-installer and its wrapping) and launcher-wrap.exe under Wine
# take and refuse exactly the same files, with the same words. The table
# holds each kind of executable (x86, x86-64, ARM64 taken; ARM, a DLL, the
# 68-byte MZ and PE stub, a program cut in half, a mismatched optional
# header, a native program refused), damaged packages and whole ones.
# Programs cut short where the file can tell are refused too: a signed one
# whose signature was cut, an NSIS installer cut in its data, an Inno Setup
# installer cut (each beside its whole self, which is taken); one whose
# checksum no longer matches is taken with a warning, as is one that carries
# nothing by which a cut copy could be told.
# Usage: installer_gate_test.sh SOURCE_DIR SCRATCH WINE_RUN PREFIX TOOL TOOL.exe TEMPLATE MAKE_LAUNCHER_BUILD_DIR
#                               X64.exe X86.exe PACKAGE PADDED_PACKAGE CABINET_OUTSIDE COMPOUND_FILE
#                               NSIS.exe ISCC.exe INNO_SCRIPT
set -u
top=$1 scratch=$2 wine_run=$3 prefix=$4 tool=$5 tool_exe=$6 template=$7 make_build=$8
x64=$9 x86=${10} package=${11} padded=${12} outside=${13} compound_file=${14} nsis=${15} iscc=${16} inno_script=${17}
. "$(dirname "$0")/../scripts/wine-path.sh"
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
rm -rf "$scratch"
mkdir -p "$scratch/in" "$scratch/out"
in=$scratch/in

u32() { od -An -tu4 -j "$2" -N 4 "$1" | tr -d ' '; }
# poke FILE OFFSET OCTAL-ESCAPES: writes the bytes in place.
poke() { printf "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }
# A copy of an executable with a header field changed; offsets from the PE
# signature: machine +4, characteristics +22, magic +24, subsystem +92.
variant() {
  cp "$1" "$in/$2"
  pe=$(u32 "$1" 60)
  poke "$in/$2" $((pe + $3)) "$4"
}
variant "$x64" arm64.exe 4 '\144\252'                 # 0xAA64, PE32+
variant "$x86" arm.exe 4 '\304\001'                   # 0x01C4, PE32
variant "$x64" dll.exe 23 '\040'                      # IMAGE_FILE_DLL
variant "$x86" x86-with-pe32plus.exe 24 '\013\002'    # magic 0x20B on an x86 program
variant "$x64" native.exe 92 '\001'                   # the native subsystem
variant "$x64" sections-97.exe 6 '\141\000'            # one section past the loader's 96
{ printf 'MZ'; head -c 58 /dev/zero; printf '\100\000\000\000PE\000\000'; } > "$in/stub.exe"
head -c $(( $(wc -c < "$x64") / 2 )) "$x64" > "$in/cut-in-half.exe"
echo "just text" > "$in/text.exe"
: > "$in/empty.exe"
head -c $(( $(wc -c < "$package") / 2 )) "$package" > "$in/half.msi"
# As Windows lays a package out (allocation table first), cut inside the
# data of a stream that no check reads: only the sectors marked in use
# show that it is cut.
"$wine_run" "$prefix" "$compound_file" copy "$(winpath "$padded")" "$(winpath "$in/relaid.msi")" > /dev/null
head -c $(( $(wc -c < "$in/relaid.msi") - 4096 )) "$in/relaid.msi" > "$in/data-cut.msi"
rm "$in/relaid.msi"
cp "$package" "$in/package.msi"
cp "$outside" "$in/cabinet-outside.msi"

# cut FILE BYTES NEW: NEW is FILE without its last BYTES bytes.
cut_short() { head -c $(( $(wc -c < "$1") - $2 )) "$1" > "$in/$3"; }
sh "$top/tests/packaging/make-test-certificate.sh" "$scratch/certificate"
osslsigncode sign -certs "$scratch/certificate/signer.pem" -key "$scratch/certificate/signer.key" -h sha256 \
  -in "$x64" -out "$in/signed.exe" > "$scratch/sign.log" 2>&1 || { cat "$scratch/sign.log"; fail "signing failed"; }
cut_short "$in/signed.exe" 100 signed-cut.exe
{ cat "$in/signed.exe"; head -c 100 /dev/urandom; } > "$in/signed-then-appended.exe"
cp "$nsis" "$in/nsis.exe"
cut_short "$nsis" 2000 nsis-cut.exe
inno_rows=""
if [ -f "$iscc" ] && "$wine_run" "$prefix" "$iscc" /Q "/O$(winpath "$scratch/inno")" "$(winpath "$inno_script")" \
     > "$scratch/iscc.log" 2>&1 && [ -f "$scratch/inno/inno-app-setup.exe" ]; then
  cp "$scratch/inno/inno-app-setup.exe" "$in/inno.exe"
  cut_short "$in/inno.exe" 2000 inno-cut.exe
  inno_rows="Inno Setup installer:$in/inno.exe:taken
Inno Setup installer cut:$in/inno-cut.exe:refused"
else
  printf '%s\n' "note: no Inno Setup compiler here ($iscc), so no Inno Setup rows (see scripts/ensure-packages.sh)"
fi
# A checksummed program with data after its sections, its checksum set
# anew, then cut within that data: nothing but the checksum can tell.
{ cat "$x64"; head -c 8192 /dev/urandom; } > "$scratch/appended.exe"
perl -e 'local $/; open(my $f, "+<:raw", $ARGV[0]) or die; my $b = <$f>;
  my $at = unpack("V", substr($b, 0x3C, 4)) + 24 + 64; substr($b, $at, 4) = "\0\0\0\0";
  my $sum = 0; for (unpack("v*", $b . (length($b) % 2 ? "\0" : ""))) { $sum += $_; $sum = ($sum & 0xFFFF) + ($sum >> 16) }
  $sum = ($sum + length($b)) & 0xFFFFFFFF; seek($f, $at, 0); print $f pack("V", $sum);' "$scratch/appended.exe"
cut_short "$scratch/appended.exe" 1000 checksum-cut.exe
# The same program with no checksum at all: nothing tells a cut copy.
cp "$scratch/appended.exe" "$in/unchecked.exe"
poke "$in/unchecked.exe" $(( $(u32 "$x64" 60) + 24 + 64 )) '\000\000\000\000'

# warned WHO FILE: "; warning: " and what WHO warned of after the file's
# name, if it warned.
warned() {
  case "$1" in
    cmake)
      said=$(sed -n '/^CMake Warning at/,/^Call Stack/p' "$scratch/stderr" | sed '1d;$d' | tr '\n' ' ' | tr -s ' ' |
             sed -e 's/^ *//' -e 's/ *$//' -e "s|^LAUNCHER_INSTALLER '$2' ||") ;;
    launcher-wrap.exe) said=$(sed -n "s/^warning: installer '$(winpath "$2" | sed 's/\\/\\\\/g')' //p" "$scratch/stderr" | tr -d '\r') ;;
    *) said=$(sed -n "s|^warning: installer '$2' ||p" "$scratch/stderr") ;;
  esac
  [ -z "$said" ] || printf '; warning: %s' "$said"
}

# verdict WHO FILE: "taken" (with what it warned of) or the refusal after
# the file's name, as WHO gives it, in $verdict.
verdict() {
  who=$1 file=$2
  out="$scratch/out/setup.exe"
  case "$who" in
    "make launcher")
      make -s -C "$top" launcher INSTALLER="$file" OUTPUT="$out" LAUNCHER_BUILD_DIR="$make_build" > "$scratch/stdout" 2> "$scratch/stderr" ;;
    cmake)
      cmake -S "$top/tests/packaging/settings-check" -B "$scratch/cmake" -DLAUNCHER_CMAKE_DIR="$top/cmake" \
        -DLAUNCHER_WRAP_CHECK_TOOL="$tool" -DLAUNCHER_INSTALLER="$file" > "$scratch/stdout" 2> "$scratch/stderr" ;;
    --check-installer)
      "$tool" --check-installer "$file" > "$scratch/stdout" 2> "$scratch/stderr" ;;
    launcher-wrap)
      "$tool" --installer "$file" --template "$template" --output "$out" > "$scratch/stdout" 2> "$scratch/stderr" ;;
    launcher-wrap.exe)
      # Once more if Wine lost the program before it ran (see cmake/wine-test.sh).
      for attempt in 1 2 3; do
        "$wine_run" "$prefix" "$tool_exe" --installer "$(winpath "$file")" --template "$(winpath "$template")" \
          --output "$(winpath "$out")" > "$scratch/stdout" 2> "$scratch/stderr"
        status=$?
        [ "$status" -eq 1 ] && [ ! -s "$scratch/stderr" ] || break
      done
      [ "$status" -eq 0 ] && verdict=taken$(warned "$who" "$file") ||
        verdict=$(sed -n "s/^error: installer '$(winpath "$file" | sed 's/\\/\\\\/g')' //p" "$scratch/stderr")
      rm -rf "$scratch/out" "$scratch/cmake"
      mkdir -p "$scratch/out"
      return ;;
  esac
  if [ $? -eq 0 ]; then
    verdict=taken$(warned "$who" "$file")
  elif [ "$who" = cmake ]; then
    # CMake breaks its message into indented lines between these two.
    verdict=$(sed -n '/^CMake Error at/,/^Call Stack/p' "$scratch/stderr" | sed '1d;$d' | tr '\n' ' ' | tr -s ' ' |
              sed -e 's/^ *//' -e 's/ *$//' -e "s|^LAUNCHER_INSTALLER '$file' ||")
  else
    verdict=$(sed -n "s|^error: installer '$file' ||p" "$scratch/stderr")
  fi
  [ -n "$verdict" ] || verdict="(no line naming it: $(head -c 300 "$scratch/stderr"))"
  [ "$who" = "make launcher" ] || [ "$who" = launcher-wrap ] || [ ! -e "$out" ] || fail "$who wrote $out for $file"
  rm -rf "$scratch/out" "$scratch/cmake"
  mkdir -p "$scratch/out"
}

# One row a line: what, file, expected (taken, warned: taken with a
# warning, or refused).
rows="x86-64:$x64:taken
x86:$x86:taken
ARM64 (its machine changed, so its checksum no longer matches):$in/arm64.exe:warned
ARM:$in/arm.exe:refused
DLL:$in/dll.exe:refused
mismatched optional header:$in/x86-with-pe32plus.exe:refused
native program:$in/native.exe:refused
97 sections:$in/sections-97.exe:refused
MZ and PE stub:$in/stub.exe:refused
program cut in half:$in/cut-in-half.exe:refused
text:$in/text.exe:refused
empty:$in/empty.exe:refused
missing:$in/missing.exe:refused
package:$in/package.msi:taken
package cut in half:$in/half.msi:refused
package cut in a stream's data:$in/data-cut.msi:refused
package with its cabinet outside:$in/cabinet-outside.msi:refused
signed program:$in/signed.exe:taken
signed program, its signature cut:$in/signed-cut.exe:refused
signed program with data after its signature:$in/signed-then-appended.exe:refused
NSIS installer:$in/nsis.exe:taken
NSIS installer cut in its data:$in/nsis-cut.exe:refused
$inno_rows
checksummed program cut:$in/checksum-cut.exe:warned
program with nothing to tell it by:$in/unchecked.exe:warned"
whole_ifs=$IFS
IFS='
'
for row in $rows; do
  IFS=$whole_ifs
  what=${row%%:*} rest=${row#*:}
  file=${rest%:*} expected=${rest##*:}
  verdict "--check-installer" "$file"
  reference=$verdict
  case "$expected:$reference" in
    taken:taken | warned:"taken; warning: "* | refused:*) ;;
    *) fail "$what: expected $expected, got: $reference"; continue ;;
  esac
  if [ "$expected" = refused ] && [ "${reference%%;*}" = taken ]; then
    fail "$what: taken"; continue
  fi
  agreed=yes
  for who in "make launcher" cmake launcher-wrap launcher-wrap.exe; do
    verdict "$who" "$file"
    # CMake's line breaks may fall between any two words.
    [ "$verdict" = "$(printf '%s' "$reference" | tr -s ' ')" ] ||
      { fail "$what: $who says '$verdict', launcher-wrap --check-installer '$reference'"; agreed=no; }
  done
  [ "$agreed" = yes ] && printf 'ok: %s: %s, by all five\n' "$what" "$reference"
done
# Refused for the reason that applies, not one that a later check finds.
for row in "arm.exe:is not a program that Windows starts (it is made for ARM;" \
           "sections-97.exe:is malformed (97 sections; the loader takes at most 96)" \
           "x86-with-pe32plus.exe:is not a program that Windows starts (an x86 program has a PE32+ optional header)"; do
  name=${row%%:*} reason=${row#*:}
  "$tool" --check-installer "$in/$name" 2>&1 | grep -qF "$reason" ||
    fail "$name: not refused for '$reason': $("$tool" --check-installer "$in/$name" 2>&1)"
done
"$tool" --check-installer "$in/arm64.exe" | grep -qF "can be wrapped: executable, 64-bit (ARM64), for Windows on ARM" ||
  fail "ARM64 is not said to be for Windows on ARM: $("$tool" --check-installer "$in/arm64.exe" 2>&1)"

[ $failures -eq 0 ] || exit 1
echo "installer gate: every tool gives the same verdict"
