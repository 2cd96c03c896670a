#!/bin/sh
# A launcher signed after it is built: it verifies against the CA, still runs
# under Wine, and the installer it extracts is byte for byte the one that was
# embedded; launcher-wrap --inspect shows it signed, around that installer;
# a launcher whose payload was changed after signing fails verification.
# Usage: signing_test.sh WINE_RUN PREFIX RUNNER LAUNCHER PAYLOAD SCRATCH TOOL
set -u
wine_run=$1 prefix=$2 runner=$3 launcher=$4 payload=$5 scratch=$6 tool=$7
here=$(cd "$(dirname "$0")" && pwd)
. "$(dirname "$0")/../scripts/wine-path.sh"
failures=0
fail() { printf '%s\n' "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch/temp"
sh "$here/make-test-certificate.sh" "$scratch/cert" || exit 1

signed="$scratch/setup.exe"
if ! osslsigncode sign -certs "$scratch/cert/signer.pem" -key "$scratch/cert/signer.key" -h sha256 \
       -n "Signing test" -in "$launcher" -out "$signed" > "$scratch/sign.log" 2>&1; then
  cat "$scratch/sign.log"; printf '%s\n' "FAIL: osslsigncode could not sign $launcher"; exit 1
fi
if osslsigncode verify -CAfile "$scratch/cert/ca.pem" -in "$signed" > "$scratch/verify.log" 2>&1; then
  echo "ok: the signed launcher verifies"
else
  cat "$scratch/verify.log"; fail "the signed launcher does not verify"
fi

inspected=$("$tool" --inspect "$signed" 2>&1)
table=$(od -An -tu4 -j $(( $(od -An -tu4 -j 60 -N 4 "$signed" | tr -d ' ') + 24 + 112 + 4 * 8 + 4 )) -N 4 "$signed" | tr -d ' ')
printf '%s\n' "$inspected" | grep -qx "signed: *yes (a certificate table of $table bytes)" ||
  fail "--inspect does not show the launcher signed (its certificate table has $table bytes): $inspected"
printf '%s\n' "$inspected" | grep -qx "signature: *digest matches; signed by CN=Throwaway Test Signer; chain not checked" ||
  fail "--inspect does not find the signature's digest matching: $inspected"
if printf '%s\n' "$inspected" | grep -qx "sha256: *$(sha256sum "$payload" | cut -d ' ' -f 1)"; then
  echo "ok: --inspect shows the launcher signed, around the installer that was embedded"
else
  fail "--inspect does not give the installer's SHA-256: $inspected"
fi

# The payload copies its own file, as extracted into the secure directory.
result=$("$wine_run" "$prefix" "$runner" --temp "$(winpath "$scratch/temp")" \
           --env "PAYLOAD_COPY=$(winpath "$scratch/extracted.exe")" -- "$(winpath "$signed")" 2>&1)
case "$result" in
  *"exit=7 "*) echo "ok: the signed launcher ran its installer (exit code 7 passed on)" ;;
  *) fail "the signed launcher did not pass on the installer's exit code 7: $result" ;;
esac
if cmp -s "$scratch/extracted.exe" "$payload"; then
  echo "ok: the extracted installer is byte-identical to the embedded one"
else
  fail "the extracted installer differs from $payload (or is missing)"
fi
left=$(ls -A "$scratch/temp" | grep -v '^vostrel\.log$')
[ -z "$left" ] || fail "left in the temporary directory: $left"

# One byte of the payload, found by a marker text that only the payload holds.
marker="payload-marker-5e0c1f7a-inside-the-installer"
offset=$(grep -obUa "$marker" "$signed" | head -n 1 | cut -d: -f1)
if [ -z "$offset" ]; then
  fail "the marker is not in the signed launcher"
else
  cp "$signed" "$scratch/tampered.exe"
  printf 'P' | dd of="$scratch/tampered.exe" bs=1 seek="$offset" conv=notrunc status=none
  cmp -s "$signed" "$scratch/tampered.exe" && fail "the tampered copy did not change"
  if osslsigncode verify -CAfile "$scratch/cert/ca.pem" -in "$scratch/tampered.exe" > "$scratch/tampered.log" 2>&1; then
    fail "a launcher whose payload changed after signing still verifies"
  elif grep -q "MISMATCH" "$scratch/tampered.log"; then
    echo "ok: the changed payload fails verification (digest mismatch)"
  else
    cat "$scratch/tampered.log"; fail "verification failed, but not for the changed digest"
  fi
fi

[ $failures -eq 0 ] || exit 1
echo "signing: all checks passed"
