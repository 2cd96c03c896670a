#!/bin/sh
# What a security reviewer or a support engineer asks of a launcher without
# running it. launcher-wrap --inspect names the installer's kind, size and
# SHA-256 (compared with sha256sum of the installer it was built from),
# --json gives the same as one object (read back with CMake's own JSON
# parser), --extract gives the installer back byte for byte, and --version
# the project's version; --inspect and --extract refuse the prebuilt launcher
# (it carries no installer) and a plain executable in one line each and write
# nothing; an output that cannot be written ends with 1; an installer that
# is itself a launcher is wrapped with one warning, and --inspect says so.
# The Linux and the Windows tool (under Wine) answer alike.
# A signed launcher's signature is checked: its Authenticode digest matches,
# differs once a byte is changed, and a changed signature does not verify;
# an unsigned launcher has no signature to check (the JSON read with jq).
# Usage: contents_and_extraction_test.sh WINE_RUN PREFIX SCRATCH VERSION TOOL TOOL.exe TEMPLATE PLAIN.exe
#                                SIGNED.exe BITS:LAUNCHER:INSTALLER...   (BITS: 64, 32 or package)
set -u
wine_run=$1 prefix=$2 scratch=$3 version=$4 tool=$5 tool_exe=$6 template=$7 plain=$8 signed=$9
shift 9
. "$(dirname "$0")/../scripts/wine-path.sh"
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }
rm -rf "$scratch"
mkdir -p "$scratch"

# run linux|windows ARGS...: the tool's standard output and error in
# $scratch/out and $scratch/err, its status in $status. Paths go as they are
# to the Linux tool and as Windows paths (through winpath) to the other.
run() {
  which=$1
  shift
  if [ "$which" = linux ]; then
    "$tool" "$@" > "$scratch/out" 2> "$scratch/err"
    status=$?
    return
  fi
  # Under load Wine now and then loses a program it starts from Unix before
  # the program's own code has run: it ends with 1, and nothing was written
  # (cmake/wine-test.sh). The tool writes a line whenever it ends with 1, so
  # such a run is made again.
  for attempt in 1 2 3; do
    "$wine_run" "$prefix" "$tool_exe" "$@" > "$scratch/out" 2> "$scratch/err"
    status=$?
    [ "$status" -eq 1 ] && [ ! -s "$scratch/out" ] && [ ! -s "$scratch/err" ] || break
  done
}
path_for() { if [ "$1" = linux ]; then printf '%s' "$2"; else winpath "$2"; fi; }
field() { sed -n "s/^$1: *//p" "$scratch/out"; }

# One value of the JSON object, read by CMake: installer.kind and the like.
cat > "$scratch/json.cmake" <<'CMAKE'
file(READ "${FILE}" text)
set(values "")
foreach(key IN ITEMS kind bits size sha256)
  string(JSON value ERROR_VARIABLE error GET "${text}" installer ${key})
  list(APPEND values "${key}=${value}")
endforeach()
string(JSON signed GET "${text}" signed)
string(JSON images LENGTH "${text}" icon)
string(JSON installer_temp GET "${text}" installer_temp)
string(JSON internal GET "${text}" versionTexts InternalName)
string(JSON matches GET "${text}" digest matches)
string(JSON recorded GET "${text}" digest recorded)
list(APPEND values "signed=${signed}" "images=${images}" "internal=${internal}" "installer_temp=${installer_temp}"
     "matches=${matches}" "recorded=${recorded}")
string(REPLACE ";" " " values "${values}")
message("${values}")
CMAKE

for which in linux windows; do
  run "$which" --version
  name=launcher-wrap
  [ "$which" = windows ] && name=launcher-wrap.exe
  [ "$status" -eq 0 ] && [ "$(cat "$scratch/out")" = "$name $version" ] ||
    fail "$which: --version gave $status: $(cat "$scratch/out" "$scratch/err")"

  for case in "$@"; do
    bits=${case%%:*} rest=${case#*:}
    launcher=${rest%%:*} installer=${rest#*:}
    size=$(wc -c < "$installer" | tr -d ' ')
    sum=$(sha256sum "$installer" | cut -d ' ' -f 1)
    case "$bits" in
      64) kind="executable, 64-bit (x86-64)" json_kind=executable json_bits=64 ;;
      32) kind="executable, 32-bit (x86)" json_kind=executable json_bits=32 ;;
      *) kind="Windows Installer package" json_kind=package json_bits=installer-bits-NOTFOUND ;;
    esac
    what="$which, $bits: $(basename "$installer")"

    run "$which" --inspect "$(path_for "$which" "$launcher")"
    if [ "$status" -ne 0 ]; then
      fail "$what: --inspect ended with $status: $(cat "$scratch/err")"
    else
      [ "$(field installer)" = "$kind" ] || fail "$what: kind '$(field installer)', expected '$kind'"
      [ "$(field size)" = "$size bytes" ] || fail "$what: size '$(field size)', the installer has $size bytes"
      [ "$(field sha256)" = "$sum" ] || fail "$what: SHA-256 '$(field sha256)', sha256sum gives $sum"
      [ "$(field signed)" = no ] || fail "$what: signed '$(field signed)'"
      [ "$(field 'installer temp')" = user ] || fail "$what: installer temp '$(field 'installer temp')'"
      digest="xxh3-128:$(xxh128sum "$installer" | cut -d ' ' -f 1)"
      [ "$(field digest)" = "$digest (recorded; the installer matches it)" ] ||
        fail "$what: digest '$(field digest)', xxh128sum gives $digest"
      [ -s "$scratch/err" ] && fail "$what: --inspect wrote to stderr: $(cat "$scratch/err")"
      # Both tools print the same, but for the launcher's path as each was given it.
      grep -v '^launcher:' "$scratch/out" > "$scratch/inspect-$which-$bits"
    fi

    run "$which" --inspect "$(path_for "$which" "$launcher")" --json
    [ "$(wc -l < "$scratch/out")" -eq 1 ] || fail "$what: --json is not one line: $(cat "$scratch/out")"
    cp "$scratch/out" "$scratch/inspect.json"
    parsed=$(cmake -DFILE="$scratch/inspect.json" -P "$scratch/json.cmake" 2>&1)
    expected="kind=$json_kind bits=$json_bits size=$size sha256=$sum signed=OFF images=12 internal=wrapper4wrapper installer_temp=user matches=ON recorded=xxh3-128:$(xxh128sum "$installer" | cut -d ' ' -f 1)"
    [ "$parsed" = "$expected" ] || fail "$what: --json gave '$parsed', expected '$expected'"

    out="$scratch/extracted-$which/$bits/$(basename "$installer")"
    run "$which" --extract "$(path_for "$which" "$launcher")" --output "$(path_for "$which" "$out")"
    if [ "$status" -ne 0 ]; then
      fail "$what: --extract ended with $status: $(cat "$scratch/err")"
    elif ! cmp -s "$out" "$installer"; then
      fail "$what: the extracted installer differs from $installer"
    elif [ "$(ls -A "$(dirname "$out")")" != "$(basename "$installer")" ]; then
      fail "$what: --extract left more than the installer: $(ls -A "$(dirname "$out")")"
    else
      printf 'ok: %s\n' "$what: $kind, $size bytes, $sum, extracted byte for byte"
    fi
  done

  # Refused in one line, nothing written: the prebuilt launcher and a plain program.
  for refused in "$template:carries no installer: it is a prebuilt launcher" \
                 "$plain:is not a launcher of this project (it has no version record)"; do
    file=${refused%%:*} says=${refused#*:}
    for action in --inspect --extract; do
      out="$scratch/refused/installer.exe"
      if [ "$action" = --inspect ]; then
        run "$which" --inspect "$(path_for "$which" "$file")"
      else
        run "$which" --extract "$(path_for "$which" "$file")" --output "$(path_for "$which" "$out")"
      fi
      expected="error: launcher '$(path_for "$which" "$file")' $says"
      if [ "$status" -ne 1 ] || [ "$(wc -l < "$scratch/err")" -ne 1 ] || [ -s "$scratch/out" ] ||
         [ "$(head -c ${#expected} "$scratch/err")" != "$expected" ]; then
        fail "$which $action $(basename "$file"): status $status, said: $(cat "$scratch/err" "$scratch/out")"
      elif [ -e "$scratch/refused" ]; then
        fail "$which $action $(basename "$file") wrote $(ls -A "$scratch/refused")"
      else
        printf 'ok: %s\n' "$which $action: $(cat "$scratch/err")"
      fi
    done
  done

  # An installer that is itself a launcher (one with an installer, the
  # prebuilt one) is wrapped with one warning line, and --inspect of the
  # result says so; a plain installer gives neither.
  first=${1#*:}
  for nested in "${first%%:*}:warns" "$template:warns" "$plain:quiet"; do
    installer=${nested%:*} expected=${nested##*:}
    out="$scratch/nested-$which/$expected-$(basename "$installer")"
    said="warning: installer '$(path_for "$which" "$installer")' is itself a launcher of this project: "
    run "$which" --installer "$(path_for "$which" "$installer")" --output "$(path_for "$which" "$out")" \
      --template "$(path_for "$which" "$template")"
    warnings=$(grep -c '^warning: ' "$scratch/err")
    if [ "$status" -ne 0 ] || [ ! -f "$out" ]; then
      fail "$which: wrapping $(basename "$installer") ended with $status: $(cat "$scratch/err")"
      continue
    elif [ "$expected" = quiet ] && [ -s "$scratch/err" ]; then
      fail "$which: wrapping $(basename "$installer") said: $(cat "$scratch/err")"
    elif [ "$expected" = warns ] && { [ "$(wc -l < "$scratch/err")" -ne 1 ] || [ "$warnings" -ne 1 ] ||
                                      [ "$(head -c ${#said} "$scratch/err")" != "$said" ]; }; then
      fail "$which: wrapping $(basename "$installer") did not warn in one line: $(cat "$scratch/err")"
    fi
    run "$which" --inspect "$(path_for "$which" "$out")"
    nested_line=$(field 'nested launcher')
    run "$which" --inspect "$(path_for "$which" "$out")" --json
    nested_json=$(grep -c '"nestedLauncher":true' "$scratch/out")
    if [ "$expected" = warns ] && { [ "$nested_line" != "yes: the installer is itself a launcher of this project" ] ||
                                    [ "$nested_json" -ne 1 ]; }; then
      fail "$which: --inspect of a launcher around $(basename "$installer") does not say it nests: '$nested_line', json $nested_json"
    elif [ "$expected" = quiet ] && { [ -n "$nested_line" ] || [ "$nested_json" -ne 0 ]; }; then
      fail "$which: --inspect of a launcher around $(basename "$installer") says it nests"
    else
      printf 'ok: %s\n' "$which: wrapping $(basename "$installer"): ${expected}${nested_line:+, --inspect: $nested_line}"
    fi
  done
  run "$which" --check-installer "$(path_for "$which" "$template")"
  [ "$status" -eq 0 ] && grep -q '^warning: .* is itself a launcher of this project' "$scratch/err" ||
    fail "$which: --check-installer of the prebuilt launcher did not warn: $(cat "$scratch/out" "$scratch/err")"
done

# One byte of the installer changed after wrapping: --inspect says that it
# does not match the recorded digest, --extract refuses it and writes nothing.
first=${1#*:} launcher=${first%%:*} installer=${first#*:}
changed="$scratch/changed/setup.exe"
mkdir -p "$scratch/changed"
perl -e 'local $/; open(my $l, "<:raw", $ARGV[0]) or die; my $bytes = <$l>; open(my $i, "<:raw", $ARGV[1]) or die;
  my $inst = <$i>; my $at = index($bytes, substr($inst, 0, 4096)); die "installer not found\n" if $at < 0;
  $at += int(length($inst) / 2); substr($bytes, $at, 1) = chr(ord(substr($bytes, $at, 1)) ^ 1);
  open(my $o, ">:raw", $ARGV[2]) or die; print $o $bytes;' "$launcher" "$installer" "$changed" ||
  fail "cannot change a byte of $launcher"
recorded="xxh3-128:$(xxh128sum "$installer" | cut -d ' ' -f 1)"
for which in linux windows; do
  run "$which" --inspect "$(path_for "$which" "$changed")"
  case "$(field digest)" in
    "$recorded (recorded; the installer does NOT match it: its own is xxh3-128:"*) printf 'ok: %s\n' "$which: $(field digest)" ;;
    *) fail "$which: a changed installer's digest line is '$(field digest)' (status $status)" ;;
  esac
  run "$which" --inspect "$(path_for "$which" "$changed")" --json
  cp "$scratch/out" "$scratch/changed.json"
  parsed=$(cmake -DFILE="$scratch/changed.json" -P "$scratch/json.cmake" 2>&1)
  case "$parsed" in
    *" matches=OFF recorded=$recorded") ;;
    *) fail "$which: a changed installer's --json gave '$parsed'" ;;
  esac
  out="$scratch/changed-out-$which/setup.exe"
  run "$which" --extract "$(path_for "$which" "$changed")" --output "$(path_for "$which" "$out")"
  if [ "$status" -ne 1 ] || [ "$(wc -l < "$scratch/err")" -ne 1 ] ||
     ! grep -q "carries an installer that does not match its recorded digest" "$scratch/err"; then
    fail "$which: --extract of a changed installer: status $status, said: $(cat "$scratch/err" "$scratch/out")"
  elif [ -n "$(ls -A "$(dirname "$out")" 2> /dev/null)" ]; then
    fail "$which: --extract of a changed installer left $(ls -A "$(dirname "$out")")"
  else
    printf 'ok: %s\n' "$which --extract: $(cat "$scratch/err")"
  fi
done

# The signature, as each tool checks it with its system's cryptography.
mkdir -p "$scratch/signatures"
cp "$signed" "$scratch/signatures/signed.exe"
# flip FILE OFFSET: changes the byte at OFFSET (negative: from the end of the
# certificate table, which ends the file but for its padding).
flip() {
  perl -e 'my ($file, $at) = @ARGV; open(my $f, "+<:raw", $file) or die; local $/; my $b = <$f>;
    if ($at < 0) { my $pe = unpack("V", substr($b, 0x3C, 4)); my ($o, $s) = unpack("VV", substr($b, $pe + 24 + 112 + 32, 8));
      $at = $o + $s + $at; }
    seek($f, $at, 0); print $f chr(ord(substr($b, $at, 1)) ^ 1);' "$1" "$2"
}
cp "$signed" "$scratch/signatures/changed.exe"
flip "$scratch/signatures/changed.exe" 4096
cp "$signed" "$scratch/signatures/bad-signature.exe"
flip "$scratch/signatures/bad-signature.exe" -20
unsigned=${1#*:}
unsigned=${unsigned%%:*}
for which in linux windows; do
  for row in "signed.exe:digest matches; signed by CN=Throwaway Test Signer; chain not checked:matches:true" \
             "changed.exe:digest differs; signed by CN=Throwaway Test Signer; chain not checked:differs:true" \
             "bad-signature.exe:digest matches; the signature over its signed attributes does not verify:matches:false"; do
    file=${row%%:*} rest=${row#*:}
    line=${rest%%:*} rest=${rest#*:}
    digest=${rest%%:*} verifies=${rest#*:}
    run "$which" --inspect "$(path_for "$which" "$scratch/signatures/$file")"
    said=$(field signature)
    case "$said" in
      "$line"*) ;;
      *) fail "$which, $file: signature '$(field signature)', expected '$line...' (status $status: $(cat "$scratch/err"))" ;;
    esac
    run "$which" --inspect "$(path_for "$which" "$scratch/signatures/$file")" --json
    got=$(jq -r '[.signed, .signature.checked, .signature.digest, .signature.verifies, .signature.signer, .signature.chain] | map(tostring) | join(",")' \
          "$scratch/out" 2>&1)
    expected="true,true,$digest,$verifies,CN=Throwaway Test Signer,not checked"
    [ "$got" = "$expected" ] || fail "$which, $file: --json gave '$got', expected '$expected'"
    [ "$got" = "$expected" ] && printf 'ok: %s\n' "$which, $file: $said; $got"
  done
  run "$which" --inspect "$(path_for "$which" "$unsigned")" --json
  got=$(jq -r '[.signed, (.signature // "none")] | map(tostring) | join(",")' "$scratch/out" 2>&1)
  [ "$got" = "false,none" ] || fail "$which, unsigned: --json gave '$got'"
  run "$which" --inspect "$(path_for "$which" "$unsigned")"
  [ "$(field signed)" = no ] && [ -z "$(field signature)" ] ||
    fail "$which, unsigned: signed '$(field signed)', signature '$(field signature)'"
done

# A write of the output that fails ends with 1 and the error: line on
# stderr, never 0 with nothing written: stdout on a full disk (/dev/full),
# and closed (the Linux tool; a closed handle reaches no Windows program
# under Wine). The JSON error object goes to stdout too, so it is lost there
# and only the line is said.
first=${1#*:}
first=${first%%:*}
for which in linux windows; do
  for json in "" --json; do
    for target in full closed; do
      [ "$which" = windows ] && [ "$target" = closed ] && continue
      if [ "$which" = linux ] && [ "$target" = closed ]; then
        "$tool" --inspect "$first" $json >&- 2> "$scratch/err"
      elif [ "$which" = linux ]; then
        "$tool" --inspect "$first" $json > /dev/full 2> "$scratch/err"
      else
        "$wine_run" "$prefix" "$tool_exe" --inspect "$(winpath "$first")" $json > /dev/full 2> "$scratch/err"
      fi
      status=$?
      what="$which --inspect $json with stdout $target"
      case "$(cat "$scratch/err")" in
        "error: cannot write the output to standard output ("*")")
          [ "$status" -eq 1 ] && printf 'ok: %s: %s\n' "$what" "$(cat "$scratch/err")" ||
            fail "$what: ended with $status" ;;
        *) fail "$what: ended with $status, said: $(cat "$scratch/err")" ;;
      esac
    done
  done
done

for case in "$@"; do
  bits=${case%%:*}
  cmp -s "$scratch/inspect-linux-$bits" "$scratch/inspect-windows-$bits" ||
    fail "the tools describe the $bits launcher differently: $(diff "$scratch/inspect-linux-$bits" "$scratch/inspect-windows-$bits")"
done

[ $failures -eq 0 ] || exit 1
echo "inspect and extract: all checks passed"
