#!/bin/sh
# make launcher refuses what cannot be embedded: one line on stderr naming
# the file, a non-zero status, and nothing written at OUTPUT.
# Usage: make_launcher_test.sh SOURCE_DIR SCRATCH_DIR WINE_RUN PREFIX COMPOUND_FILE PACKAGE PADDED_PACKAGE
#                             MAKE_LAUNCHER_BUILD_DIR
#   COMPOUND_FILE writes compound files through Windows' own calls (see
#   compound_file.cpp); PACKAGE and PADDED_PACKAGE are test packages.
set -u
top=$1
scratch=$2
wine_run=$3 prefix=$4 compound_file=$5 package=$6 padded_package=$7 make_build=$8
. "$(dirname "$0")/wine-path.sh"
rm -rf "$scratch"
mkdir -p "$scratch/a-directory.exe"
: > "$scratch/empty.exe"
echo "just text" > "$scratch/text.exe"
printf 'MZ' > "$scratch/truncated.exe"
cp "$top/README.md" "$scratch/unreadable.exe" 2>/dev/null || echo x > "$scratch/unreadable.exe"
chmod 000 "$scratch/unreadable.exe"

failures=0
check() {
  installer=$1 says=${2:-}
  output="$scratch/out/launcher.exe"
  err=$(make -s -C "$top" launcher INSTALLER="$installer" OUTPUT="$output" LAUNCHER_BUILD_DIR="$make_build" 2>&1 >/dev/null)
  status=$?
  lines=$(printf '%s\n' "$err" | grep -c 'error:')
  if [ $status -eq 0 ]; then
    printf '%s\n' "FAIL: '$installer' was accepted"; failures=$((failures + 1))
  elif [ "$lines" -ne 1 ] || ! printf '%s' "$err" | grep -qF "$installer" || ! printf '%s' "$err" | grep -qF -- "$says"; then
    printf '%s\n' "FAIL: '$installer' gave no one-line error naming it${says:+ and saying $says}:"; printf '%s\n' "$err"; failures=$((failures + 1))
  elif [ -e "$output" ]; then
    printf '%s\n' "FAIL: '$installer' left $output"; failures=$((failures + 1))
  else
    echo "ok: $(printf '%s' "$err" | grep 'error:')"
  fi
}

check "$scratch/missing.exe"
check "$scratch/a-directory.exe"
check "$scratch/empty.exe"
check "$scratch/text.exe"
check "$scratch/truncated.exe"
# 4 GiB and one byte (sparse, on no disk space) is more than a resource holds.
cp "$scratch/truncated.exe" "$scratch/huge.exe"
truncate -s 4294967296 "$scratch/huge.exe"
check "$scratch/huge.exe" "(4294967296 bytes; a resource holds at most 4294967295)"
# root reads every file whatever its mode, so this case shows only for users.
[ "$(id -u)" -ne 0 ] && check "$scratch/unreadable.exe"
check ""

chmod 600 "$scratch/unreadable.exe"

# Windows Installer packages: what merely looks like one, and real ones cut
# short, where the allocation table is lost (msitools writes it last) or
# where it is intact and only stream data is (as Windows lays files out).
{ printf '\320\317\021\340\241\261\032\341'; echo " and then just text"; } > "$scratch/signature.msi"
head -c $(( $(wc -c < "$package") / 2 )) "$package" > "$scratch/half.msi"
head -c $(( $(wc -c < "$package") - 512 )) "$package" > "$scratch/last-sector-missing.msi"
compound() { "$wine_run" "$prefix" "$compound_file" "$@" > /dev/null; }
compound copy "$(winpath "$padded_package")" "$(winpath "$scratch/relaid.msi")"
head -c $(( $(wc -c < "$scratch/relaid.msi") - 4096 )) "$scratch/relaid.msi" > "$scratch/data-cut.msi"
compound copy "$(winpath "$package")" "$(winpath "$scratch/patch.msi")" '{000C1086-0000-0000-C000-000000000046}'
compound plain "$(winpath "$scratch/plain.msi")"
for name in signature half last-sector-missing data-cut patch plain; do
  check "$scratch/$name.msi"
done

# The further options are refused the same way, before anything is built
# and before the installer (here no program at all) is checked.
# check_option NAMED [NAME=VALUE]...: the error line must name NAMED.
check_option() {
  named=$1
  shift
  output="$scratch/out/launcher.exe"
  err=$(make -s -C "$top" launcher INSTALLER="$scratch/headers.exe" OUTPUT="$output" LAUNCHER_BUILD_DIR="$make_build" "$@" 2>&1 >/dev/null)
  status=$?
  lines=$(printf '%s\n' "$err" | grep -ac 'error:')
  if [ $status -eq 0 ]; then
    printf '%s\n' "FAIL: $* was accepted"; failures=$((failures + 1))
  elif [ "$lines" -ne 1 ] || ! printf '%s' "$err" | grep -a 'error:' | grep -aqF -- "$named"; then
    printf '%s\n' "FAIL: $* gave no one-line error naming '$named':"; printf '%s\n' "$err"; failures=$((failures + 1))
  elif [ -e "$output" ]; then
    printf '%s\n' "FAIL: $* left $output"; failures=$((failures + 1))
  else
    echo "ok: $(printf '%s' "$err" | grep -a 'error:')"
  fi
}
{ printf 'MZ'; head -c 58 /dev/zero; printf '\100\000\000\000PE\000\000'; } > "$scratch/headers.exe"
# Header words (reserved, type, count), then one 16-byte directory entry.
icon_header() { printf "\\$1\\000\\$2\\000\\$3\\000"; }
icon_header 000 001 001 > "$scratch/good.ico"; head -c 16 /dev/zero >> "$scratch/good.ico"
icon_header 000 002 001 > "$scratch/cursor.ico"; head -c 16 /dev/zero >> "$scratch/cursor.ico"
icon_header 000 001 000 > "$scratch/no-images.ico"
icon_header 000 001 002 > "$scratch/cut.ico"; head -c 16 /dev/zero >> "$scratch/cut.ico"
printf 'not an icon' > "$scratch/text.ico"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=test -keyout "$scratch/sign.key" \
  -out "$scratch/sign.pem" > /dev/null 2>&1
openssl genpkey -algorithm RSA -out "$scratch/other.key" > /dev/null 2>&1

check_option "$scratch/missing.ico" ICON="$scratch/missing.ico"
check_option "$scratch/a-directory.exe" ICON="$scratch/a-directory.exe"
check_option "$scratch/text.ico" ICON="$scratch/text.ico"
check_option "$scratch/cursor.ico" ICON="$scratch/cursor.ico"
check_option "$scratch/no-images.ico" ICON="$scratch/no-images.ico"
check_option "$scratch/cut.ico" ICON="$scratch/cut.ico"
check_option "'1.2.3'" PRODUCT_VERSION=1.2.3
check_option "'1.2.3.4.5'" PRODUCT_VERSION=1.2.3.4.5
check_option "'1.2.3.65536'" PRODUCT_VERSION=1.2.3.65536
check_option "'1.b.3.4'" PRODUCT_VERSION=1.b.3.4
check_option "'1.2.3.4 '" PRODUCT_VERSION='1.2.3.4 '
check_option "'tab?here'" COMPANY="$(printf 'tab\there')"
check_option "DESCRIPTION" DESCRIPTION="$(head -c 257 /dev/zero | tr '\000' x)"
check_option "COPYRIGHT" COPYRIGHT="$(printf 'bad \377 byte')"
check_option "$scratch/sign.pem" SIGN_CERT="$scratch/sign.pem"
check_option "$scratch/sign.key" SIGN_KEY="$scratch/sign.key"
check_option "$scratch/text.ico" SIGN_CERT="$scratch/text.ico" SIGN_KEY="$scratch/sign.key"
check_option "$scratch/text.ico" SIGN_CERT="$scratch/sign.pem" SIGN_KEY="$scratch/text.ico"
check_option "$scratch/other.key" SIGN_CERT="$scratch/sign.pem" SIGN_KEY="$scratch/other.key"
check_option "INSTALLER_TEMP 'shared' is not private or user" INSTALLER_TEMP=shared
check_option "INSTALLER_TEMP 'Private' is not private or user" INSTALLER_TEMP=Private
# The launcher would replace its own inputs.
output="$scratch/out/launcher.exe"
err=$(make -s -C "$top" launcher INSTALLER="$scratch/headers.exe" OUTPUT="$scratch/good.ico" ICON="$scratch/good.ico" \
       LAUNCHER_BUILD_DIR="$make_build" 2>&1 >/dev/null) &&
  { echo "FAIL: an OUTPUT that is the ICON was accepted"; failures=$((failures + 1)); }
err=$(printf '%s\n' "$err" | grep 'error:')
case "$err" in
  "error: output '$scratch/good.ico' is the ICON itself; give another file name") printf '%s\n' "ok: $err" ;;
  *) printf '%s\n' "FAIL: OUTPUT = ICON gave: $err"; failures=$((failures + 1)) ;;
esac
[ "$(od -An -tu1 -N1 -j2 "$scratch/good.ico" | tr -d ' ')" = 1 ] || { echo "FAIL: the icon was changed"; failures=$((failures + 1)); }

[ $failures -eq 0 ] || exit 1
echo "all refused"
