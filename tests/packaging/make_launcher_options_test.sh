#!/bin/sh
# make launcher with every option: the launcher is built, signed, carries the
# given version texts and icon (read back through the version API) and runs
# the installer; built again without options it is back to the defaults,
# so nothing of the earlier build's settings stays behind.
# Inputs and outputs in a folder whose name holds Cyrillic, an emoji (a
# surrogate pair in UTF-16), spaces, quotes and a backslash work for make
# launcher and, through the folder's short name, for launcher-wrap.exe.
# Around a Windows Installer package, with OUTPUT left to its default, the
# launcher is a program named after the package that has msiexec install it.
# Usage: make_launcher_options_test.sh SOURCE_DIR SCRATCH WINE_RUN PREFIX RUNNER VERSION_PROBE INSTALLER
#                                      WRAP_TOOL SHORT_NAME PACKAGE
#   PACKAGE is a test package whose launch condition fails (msiexec ends with 1603).
set -u
top=$1 scratch=$2 wine_run=$3 prefix=$4 runner=$5 probe=$6 installer=$7 wrap_tool=$8 short_name=$9 package=${10}
# Wine turns the Unix arguments into Windows ones through the locale.
export LC_ALL=C.UTF-8
here=$(cd "$(dirname "$0")" && pwd)
. "$(dirname "$0")/../scripts/wine-path.sh"
failures=0
fail() { printf '%s\n' "FAIL: $*"; failures=$((failures + 1)); }
readback() { "$wine_run" "$prefix" "$probe" "$@" | tr -d '\r'; }

rm -rf "$scratch"
mkdir -p "$scratch/temp"
sh "$here/make-test-certificate.sh" "$scratch/cert" || exit 1
convert -size 48x48 xc:'#c02020' -define icon:auto-resize=48,32,16 "$scratch/custom.ico" || exit 1

output="$scratch/out/My Setup.exe"
if ! make -s -C "$top" launcher INSTALLER="$installer" OUTPUT="$output" ICON="$scratch/custom.ico" \
       PRODUCT_NAME='Demo “Product” "X"' PRODUCT_VERSION=2024.01.09.0 \
       COMPANY='Müller & Söhne, GmbH; "Q" $HOME' DESCRIPTION="It's a \\back\\slash, text" \
       COPYRIGHT='© 2026 Müller 😀' SIGN_CERT="$scratch/cert/signer.pem" SIGN_KEY="$scratch/cert/signer.key" \
       INSTALLER_TEMP=private LAUNCHER_BUILD_DIR="$scratch/build" > "$scratch/make.out" 2>&1; then
  cat "$scratch/make.out"; echo "FAIL: make launcher with every option failed"; exit 1
fi
grep -qF "Built and signed $output around $installer" "$scratch/make.out" || fail "no report line: $(cat "$scratch/make.out")"
[ -f "$output" ] || { printf '%s\n' "FAIL: nothing at $output"; exit 1; }
[ -e "$output.part" ] && fail "$output.part was left behind"

if osslsigncode verify -CAfile "$scratch/cert/ca.pem" -in "$output" > "$scratch/verify.log" 2>&1; then
  echo "ok: the launcher is signed and verifies"
else
  cat "$scratch/verify.log"; fail "the launcher does not verify"
fi
grep -qF 'Text description: Demo “Product” "X"' "$scratch/verify.log" ||
  fail "the signature does not describe the product as given: $(grep 'Text description' "$scratch/verify.log")"

{
  cat <<'TEXT'
fixed.file=2024.1.9.0
fixed.product=2024.1.9.0
translation=040904b0
CompanyName=Müller & Söhne, GmbH; "Q" $HOME
FileDescription=It's a \back\slash, text
FileVersion=2024.01.09.0
InternalName=wrapper4wrapper
LegalCopyright=© 2026 Müller 😀
OriginalFilename=My Setup.exe
ProductName=Demo “Product” "X"
ProductVersion=2024.01.09.0
TEXT
  readback --ico "$(winpath "$scratch/custom.ico")"
} > "$scratch/expected.txt"
readback "$(winpath "$output")" > "$scratch/actual.txt"
if [ "$(grep -c '^icon=' "$scratch/expected.txt")" -ne 3 ]; then
  fail "the test icon does not have 3 images"
elif diff -u "$scratch/expected.txt" "$scratch/actual.txt"; then
  echo "ok: version record and icon read back as given"
else
  fail "version record or icon differ (expected, then actual above)"
fi

result=$("$wine_run" "$prefix" "$runner" --temp "$(winpath "$scratch/temp")" \
           --env "PROBE_REPORT=$(winpath "$scratch/report.txt")" -- "$(winpath "$output")" /exit=5 2>&1)
case "$result" in
  *"exit=5 "*) echo "ok: the launcher ran the installer and passed on its exit code" ;;
  *) fail "exit code not passed on: $result" ;;
esac
grep -q '^exe=.*\\\\pmk[0-9]*\.tmp\\\\My Setup\.exe$' "$scratch/report.txt" ||
  fail "the installer did not run as <temp>\\pmk<digits>.tmp\\My Setup.exe: $(grep '^exe=' "$scratch/report.txt")"
# INSTALLER_TEMP=private: the installer's TEMP is its own, beside it.
grep -q '^env_temp=.*\\\\pmk[0-9]*\.tmp\\\\temp$' "$scratch/report.txt" ||
  fail "the installer's TEMP is not its own: $(grep '^env_temp=' "$scratch/report.txt")"

# The same build directory without options: every setting is back to its default.
plain="$scratch/out/plain.exe"
if ! make -s -C "$top" launcher INSTALLER="$installer" OUTPUT="$plain" LAUNCHER_BUILD_DIR="$scratch/build" \
       > "$scratch/make-plain.out" 2>&1; then
  cat "$scratch/make-plain.out"; fail "make launcher without options failed"
fi
readback "$(winpath "$plain")" > "$scratch/plain.txt"
for line in "fixed.file=1.0.0.0" "CompanyName=" "ProductName=Installer launcher" "OriginalFilename=plain.exe" \
            "FileDescription=Runs the embedded installer with administrator rights"; do
  grep -qxF "$line" "$scratch/plain.txt" || fail "without options: no line '$line' in $(cat "$scratch/plain.txt")"
done
[ "$(grep -c '^icon=' "$scratch/plain.txt")" -eq 12 ] || fail "without options: not the project's 12 icon images"
rm -f "$scratch/report.txt"
"$wine_run" "$prefix" "$runner" --temp "$(winpath "$scratch/temp")" --env "PROBE_REPORT=$(winpath "$scratch/report.txt")" \
  -- "$(winpath "$plain")" > /dev/null 2>&1
# The report doubles each backslash.
grep -qxF "env_temp=$(winpath "$scratch/temp" | sed 's/\\/\\\\/g')" "$scratch/report.txt" ||
  fail "without options: the installer's TEMP is not the user's: $(grep '^env_temp=' "$scratch/report.txt")"
if osslsigncode verify -CAfile "$scratch/cert/ca.pem" -in "$plain" > /dev/null 2>&1; then
  fail "without SIGN_CERT and SIGN_KEY the launcher is still signed"
fi

# The same build directory around a package; the default output lies in
# the tree's build/launcher, and goes again afterwards.
named="$scratch/Test Package.msi"
cp "$package" "$named"
default_output="$top/build/launcher/Test Package.exe"
rm -f "$default_output"
if make -s -C "$top" launcher INSTALLER="$named" LAUNCHER_BUILD_DIR="$scratch/build" > "$scratch/make-package.out" 2>&1; then
  grep -qF "Built $default_output around $named" "$scratch/make-package.out" ||
    fail "around a package: no report line for $default_output: $(cat "$scratch/make-package.out")"
  result=$("$wine_run" "$prefix" "$runner" --temp "$(winpath "$scratch/temp")" -- "$(winpath "$default_output")" /qn 2>&1)
  case "$result" in
    *"exit=1603 "*) echo "ok: the launcher around a package ran msiexec and passed on its exit code" ;;
    *) fail "around a package: msiexec's exit code not passed on: $result" ;;
  esac
else
  cat "$scratch/make-package.out"; fail "make launcher around a package failed"
fi
rm -f "$default_output"
rmdir "$top/build/launcher" 2> /dev/null

# ---- Any characters in paths and texts ----
folder="$scratch/Программы \"x\" \\ 😀"
mkdir -p "$folder"
cp "$installer" "$folder/setup 😀.exe"
cp "$scratch/custom.ico" "$folder/значок 'x'.ico"
# Windows cannot spell that name (a quote, a backslash), so Wine offers it
# under its long name, which no path can hold, and a short one, which a
# Windows program can use.
short=$("$wine_run" "$prefix" "$short_name" "$(winpath "$scratch")\\Программы*" | tr -d '\r')
[ -n "$short" ] || fail "no short name for $folder"
win_folder="$(winpath "$scratch")\\$short"
# What both ways must give: the texts as given, the icon's images.
expected_texts() {
  printf '%s\n' "OriginalFilename=Установка ™.exe" "ProductName=Приложение ™" "CompanyName=Кампания \"Ъ\" \\ 😀"
  readback --ico "$win_folder\\значок 'x'.ico" | grep '^icon='
}
check_unicode_launcher() {
  how=$1 exe=$2 win_exe=$3
  [ -f "$exe" ] || { fail "$how: nothing at $exe"; return; }
  readback "$win_exe" > "$scratch/unicode-actual.txt"
  expected_texts > "$scratch/unicode-expected.txt"
  if ! grep -qxF -f "$scratch/unicode-expected.txt" "$scratch/unicode-actual.txt" ||
     [ "$(grep -cxF -f "$scratch/unicode-expected.txt" "$scratch/unicode-actual.txt")" -ne \
       "$(wc -l < "$scratch/unicode-expected.txt")" ]; then
    fail "$how: the version texts or the icon differ:"; cat "$scratch/unicode-actual.txt"
  fi
  rm -f "$scratch/report.txt"
  result=$("$wine_run" "$prefix" "$runner" --temp "$(winpath "$scratch/temp")" \
             --env "PROBE_REPORT=$(winpath "$scratch/report.txt")" -- "$win_exe" /exit=6 2>&1)
  case "$result" in
    *"exit=6 "*) printf '%s\n' "ok: $how: built, read back, and it ran the installer" ;;
    *) fail "$how: exit code not passed on: $result" ;;
  esac
  grep -q '^exe=.*\\\\pmk[0-9]*\.tmp\\\\Установка ™\.exe$' "$scratch/report.txt" ||
    fail "$how: the installer did not run as Установка ™.exe: $(grep '^exe=' "$scratch/report.txt")"
}

if make -s -C "$top" launcher INSTALLER="$folder/setup 😀.exe" OUTPUT="$folder/make/Установка ™.exe" \
     ICON="$folder/значок 'x'.ico" PRODUCT_NAME='Приложение ™' COMPANY='Кампания "Ъ" \ 😀' \
     LAUNCHER_BUILD_DIR="$scratch/build" > "$scratch/make-unicode.out" 2>&1; then
  check_unicode_launcher "make launcher" "$folder/make/Установка ™.exe" "$win_folder\\make\\Установка ™.exe"
else
  fail "make launcher under '$folder' failed: $(cat "$scratch/make-unicode.out")"
fi
if "$wine_run" "$prefix" "$wrap_tool" --installer "$win_folder\\setup 😀.exe" \
     --output "$win_folder\\wrap\\Установка ™.exe" --icon "$win_folder\\значок 'x'.ico" \
     --product-name 'Приложение ™' --company 'Кампания "Ъ" \ 😀' \
     --template "$(winpath "$scratch/build/launchers/launcher_template/launcher.exe")" \
     > "$scratch/wrap-unicode.out" 2>&1; then
  check_unicode_launcher "launcher-wrap.exe" "$folder/wrap/Установка ™.exe" "$win_folder\\wrap\\Установка ™.exe"
else
  fail "launcher-wrap.exe under '$win_folder' failed: $(cat "$scratch/wrap-unicode.out")"
fi

[ $failures -eq 0 ] || exit 1
echo "make launcher with every option: all checks passed"
