#!/bin/sh
# Signs a launcher in place with osslsigncode: the signed file is written
# beside it and renamed over it only when complete. When signing fails the
# unsigned launcher is removed, so that nothing unsigned is taken for signed
# and the next build links and signs again.
# Usage: sign-launcher.sh OSSLSIGNCODE CERT KEY DESCRIPTION LAUNCHER.exe
set -u
osslsigncode=$1
cert=$2
key=$3
description=$4
exe=$5

if ! log=$("$osslsigncode" sign -certs "$cert" -key "$key" -h sha256 -n "$description" \
             -in "$exe" -out "$exe.signed" 2>&1); then
  rm -f "$exe.signed" "$exe"
  printf '%s\n' "$log" | sed 's/^/  /' >&2
  echo "error: signing '$exe' with certificate '$cert' and key '$key' failed" >&2
  exit 1
fi
chmod +x "$exe.signed"
mv -f "$exe.signed" "$exe"
