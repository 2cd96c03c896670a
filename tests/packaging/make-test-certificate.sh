#!/bin/sh
# Makes a throwaway code-signing certificate for the tests: a CA (ca.pem)
# and a signer certificate it issued (signer.pem, key signer.key), valid for
# two days, in DIR. Nothing here is ever trusted outside the test.
# Usage: make-test-certificate.sh DIR
set -eu
dir=$1
mkdir -p "$dir"
cat > "$dir/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Throwaway Test CA
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
{
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -config "$dir/openssl.cnf" -extensions ca \
    -keyout "$dir/ca.key" -out "$dir/ca.pem"
  openssl req -newkey rsa:2048 -nodes -subj "/CN=Throwaway Test Signer" \
    -keyout "$dir/signer.key" -out "$dir/signer.csr"
  openssl x509 -req -days 2 -in "$dir/signer.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -extfile "$dir/openssl.cnf" -extensions signer -out "$dir/signer.pem"
} > "$dir/openssl.log" 2>&1 || { cat "$dir/openssl.log" >&2; exit 1; }
