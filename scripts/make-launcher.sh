#!/bin/sh
# Builds a launcher around any installer: launcher-wrap, built for this
# machine, streams the installer into the prebuilt launcher.
# Usage: make-launcher.sh INSTALLER [OUTPUT] [NAME=VALUE]...
#   OUTPUT defaults to build/launcher/<installer's name> (a package's .msi
#   becomes .exe). NAME is one of
#   ICON, PRODUCT_NAME, PRODUCT_VERSION, COMPANY, DESCRIPTION, COPYRIGHT,
#   SIGN_CERT, SIGN_KEY, INSTALLER_TEMP (private or user), BUILD_DIR (where
#   the build is kept, default build/wrap). An empty value means the
#   project's default.
# Every option is checked before anything is built, the installer by
# launcher-wrap itself (the one gate for installers, which the CMake
# settings use too) once it is built; a bad value gives one line on stderr
# naming it, and nothing is written at OUTPUT on any failure.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
installer=${1:-}
output=${2:-}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift

fail() { echo "error: $*" >&2; exit 1; }

icon= product_name= product_version= company= description= copyright= sign_cert= sign_key= installer_temp= build_dir=
for option in "$@"; do
  value=${option#*=}
  case "$option" in
    ICON=*) icon=$value ;;
    PRODUCT_NAME=*) product_name=$value ;;
    PRODUCT_VERSION=*) product_version=$value ;;
    COMPANY=*) company=$value ;;
    DESCRIPTION=*) description=$value ;;
    COPYRIGHT=*) copyright=$value ;;
    SIGN_CERT=*) sign_cert=$value ;;
    SIGN_KEY=*) sign_key=$value ;;
    INSTALLER_TEMP=*) installer_temp=$value ;;
    BUILD_DIR=*) build_dir=$value ;;
    *) fail "unknown option '$option' (known: ICON PRODUCT_NAME PRODUCT_VERSION COMPANY DESCRIPTION COPYRIGHT SIGN_CERT SIGN_KEY INSTALLER_TEMP BUILD_DIR)" ;;
  esac
done

# A value as an error shows it, kept on one line.
shown() { printf '%s' "$1" | LC_ALL=C tr '\001-\037\177' '?'; }
# Without dirname and basename: make launcher runs this on every build.
# A path whose directory does not exist stays as given, for launcher-wrap
# to refuse.
absolute() {
  case "$1" in */*) dir=${1%/*} leaf=${1##*/} ;; *) dir=. leaf=$1 ;; esac
  if [ -d "${dir:-/}" ]; then
    dir=$(cd "${dir:-/}" && pwd)
    printf '%s/%s' "${dir%/}" "$leaf"
  else
    printf '%s' "$1"
  fi
}
u16() { od -An -tu2 -j "$2" -N 2 "$1" | tr -d ' '; }

# An input file must exist, be a regular file, be readable and not be empty.
check_file() {
  what=$1 file=$2
  [ -e "$file" ] || fail "$what '$file' does not exist"
  [ -f "$file" ] || fail "$what '$file' is not a regular file"
  [ -r "$file" ] || fail "$what '$file' cannot be read"
  [ -s "$file" ] || fail "$what '$file' is empty"
}

check_icon() {
  check_file ICON "$1"
  size=$(wc -c < "$1" | tr -d ' ')
  [ "$size" -ge 6 ] || fail "ICON '$1' is not an icon file ($size bytes, shorter than an icon header)"
  reserved=$(u16 "$1" 0) type=$(u16 "$1" 2) count=$(u16 "$1" 4)
  [ "$reserved" -eq 0 ] && [ "$type" -eq 1 ] ||
    fail "ICON '$1' is not an icon file (header reserved $reserved, type $type; an icon has 0 and 1)"
  [ "$count" -gt 0 ] || fail "ICON '$1' holds no images"
  [ "$size" -ge $((6 + 16 * count)) ] ||
    fail "ICON '$1' is truncated (its directory of $count images does not fit in the file)"
}

# Four dotted decimal numbers, each 0 to 65535; leading zeros are decimal.
check_version() {
  bad="PRODUCT_VERSION '$(shown "$1")' is not four dotted numbers, each 0 to 65535"
  printf '%s\n' "$1" | grep -Eqx '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' && [ "$(printf '%s\n' "$1" | wc -l)" -eq 1 ] ||
    fail "$bad"
  for part in $(printf '%s' "$1" | tr '.' ' '); do
    part=$(printf '%s' "$part" | sed 's/^0*\([0-9]\)/\1/')
    [ ${#part} -le 5 ] && [ "$part" -le 65535 ] || fail "$bad"
  done
}

# Version texts: single lines of UTF-8, at most 256 bytes.
check_text() {
  name=$1 text=$2
  [ -n "$text" ] || return 0
  [ "$(printf '%s' "$text" | LC_ALL=C tr -d '\001-\037\177' | wc -c)" -eq "$(printf '%s' "$text" | wc -c)" ] ||
    fail "$name '$(shown "$text")' holds a control character"
  printf '%s' "$text" | iconv -f UTF-8 -t UTF-8 > /dev/null 2>&1 || fail "$name '$text' is not UTF-8 text"
  [ "$(printf '%s' "$text" | wc -c)" -le 256 ] || fail "$name '$text' is longer than 256 bytes"
}

check_signing() {
  [ -n "$sign_key" ] || fail "SIGN_CERT '$sign_cert' needs SIGN_KEY: give both or neither"
  [ -n "$sign_cert" ] || fail "SIGN_KEY '$sign_key' needs SIGN_CERT: give both or neither"
  check_file SIGN_CERT "$sign_cert"
  check_file SIGN_KEY "$sign_key"
  command -v osslsigncode > /dev/null 2>&1 || fail "signing needs osslsigncode (Debian package osslsigncode)"
  cert_key=$(openssl x509 -noout -pubkey -in "$sign_cert" 2> /dev/null ||
             openssl x509 -noout -pubkey -inform DER -in "$sign_cert" 2> /dev/null) ||
    fail "SIGN_CERT '$sign_cert' is not a certificate (PEM or DER)"
  # An empty pass phrase: an encrypted key fails here instead of prompting.
  own_key=$(openssl pkey -pubout -passin pass: -in "$sign_key" 2> /dev/null ||
            openssl pkey -pubout -passin pass: -inform DER -in "$sign_key" 2> /dev/null) ||
    fail "SIGN_KEY '$sign_key' is not an unencrypted private key (PEM or DER)"
  [ "$cert_key" = "$own_key" ] || fail "SIGN_KEY '$sign_key' does not belong to SIGN_CERT '$sign_cert'"
}

[ -n "$installer" ] || fail "no installer given: use make launcher INSTALLER=path/to/setup.exe"
installer=$(absolute "$installer")
if [ -z "$output" ]; then
  # A launcher is a program: a package's name gets .exe for its extension.
  base=${installer##*/}
  case "$base" in *.[mM][sS][iI]) base="${base%.*}.exe" ;; esac
  output="$top/build/launcher/$base"
fi
if [ -d "$output" ]; then
  fail "output '$output' is a directory; give the launcher's file name"
fi
[ -z "$icon" ] || { check_icon "$icon"; icon=$(absolute "$icon"); }
[ -z "$product_version" ] || check_version "$product_version"
case "$installer_temp" in
  ''|private|user) ;;
  *) fail "INSTALLER_TEMP '$(shown "$installer_temp")' is not private or user" ;;
esac
check_text PRODUCT_NAME "$product_name"
check_text COMPANY "$company"
check_text DESCRIPTION "$description"
check_text COPYRIGHT "$copyright"
if [ -n "$sign_cert$sign_key" ]; then
  check_signing
  sign_cert=$(absolute "$sign_cert")
  sign_key=$(absolute "$sign_key")
fi
# The launcher replaces whatever is at OUTPUT: never one of its inputs.
for input in "installer:$installer" "ICON:$icon" "SIGN_CERT:$sign_cert" "SIGN_KEY:$sign_key"; do
  file=${input#*:}
  if [ -n "$file" ] && [ -e "$output" ] && [ "$output" -ef "$file" ]; then
    fail "output '$output' is the ${input%%:*} itself; give another file name"
  fi
done

build=${build_dir:-$top/build/wrap}
log="$build.log"
[ -d "$build" ] || mkdir -p "$(dirname "$build")"
# The prebuilt launcher and launcher-wrap for this machine, built once and
# then only checked. The build carries no settings of its own (every one is
# reset when it is first configured): they all go to launcher-wrap.
template="$build/launchers/launcher_template/launcher.exe"
tool="$build/host-tools/launcher-wrap"
stamp="$build/.configured-for-launcher-wrap"
{
  if [ ! -f "$stamp" ]; then
    set --
    for setting in INSTALLER OUTPUT_NAME ICON PRODUCT_NAME PRODUCT_VERSION COMPANY DESCRIPTION COPYRIGHT SIGN_CERT SIGN_KEY \
                   INSTALLER_TEMP; do
      set -- "$@" "-ULAUNCHER_$setting"
    done
    cmake --preset release -S "$top" -B "$build" "$@" && : > "$stamp"
  fi &&
  # The preset's generator is Ninja; straight through it a check that finds
  # nothing to do costs a few milliseconds (cmake --build costs 20 more).
  ninja -C "$build" -j "${JOBS:-$(sh "$top/scripts/default-jobs.sh")}" launcher_template launcher_wrap_host
} > "$log" 2>&1 || {
  cat "$log" >&2
  echo "error: building launcher-wrap and the prebuilt launcher failed (log: $log)" >&2
  exit 1
}

set -- --installer "$installer" --template "$template"
for option in "icon=$icon" "product-name=$product_name" "product-version=$product_version" "company=$company" \
              "description=$description" "copyright=$copyright" "installer-temp=$installer_temp"; do
  [ -z "${option#*=}" ] || set -- "$@" "--$option"
done
if [ -z "$sign_cert" ]; then
  # launcher-wrap makes OUTPUT's directory, writes beside OUTPUT and renames
  # into place once complete.
  "$tool" "$@" --output "$output" >> "$log" || exit 1
  echo "Built $output around $installer"
  exit 0
fi

# Signed in a directory of its own beside OUTPUT, under OUTPUT's name (the
# version record's OriginalFilename), and moved into place once signed, so
# that nothing unsigned is ever at OUTPUT.
mkdir -p "$(dirname "$output")" 2> /dev/null || fail "cannot create the directory of '$output'"
stage="$(dirname "$output")/.$(basename "$output").$$.signing"
trap 'rm -rf "$stage"' EXIT
mkdir "$stage" || fail "cannot create '$stage'"
staged="$stage/$(basename "$output")"
"$tool" "$@" --output "$staged" >> "$log" || exit 1
sh "$top/cmake/sign-launcher.sh" osslsigncode "$sign_cert" "$sign_key" "${product_name:-Installer launcher}" "$staged" ||
  exit 1
mv -f "$staged" "$output" 2> /dev/null || fail "cannot write the launcher to '$output'"
echo "Built and signed $output around $installer"
