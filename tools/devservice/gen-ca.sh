#!/usr/bin/env bash
# Writes a local certificate authority and the devservice's TLS certificates
# into a folder:
#
#   tools/devservice/gen-ca.sh <dir>
#
#   ca.pem, ca-key.pem                 the local CA (reused while it is valid)
#   server.pem, server-key.pem         for 127.0.0.1 and localhost
#   wrong-host.pem, wrong-host-key.pem for wrong-host.invalid only, same CA
#
# Idempotent: a CA that still has a day to run and matches its key is kept, and
# so are certificates it signed that still have a day to run; anything else is
# made anew (new leaves whenever the CA is new). P-256 keys: quick to make and
# accepted by every client we test with.
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: gen-ca.sh <dir>" >&2
  exit 2
fi
dir="$1"
command -v openssl >/dev/null || { echo "gen-ca.sh: openssl not found" >&2; exit 1; }
mkdir -p "$dir"
cd "$dir"
umask 077

day=86400

# key_matches <cert> <key>: the certificate holds the key's public half.
key_matches() {
  [ -f "$1" ] && [ -f "$2" ] &&
    [ "$(openssl x509 -in "$1" -noout -pubkey 2>/dev/null)" = "$(openssl pkey -in "$2" -pubout 2>/dev/null)" ]
}

ca_valid() {
  key_matches ca.pem ca-key.pem && openssl x509 -in ca.pem -noout -checkend "$day" >/dev/null 2>&1
}

leaf_valid() {
  key_matches "$1.pem" "$1-key.pem" &&
    openssl x509 -in "$1.pem" -noout -checkend "$day" >/dev/null 2>&1 &&
    openssl verify -CAfile ca.pem "$1.pem" >/dev/null 2>&1
}

new_ca=0
if ! ca_valid; then
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout ca-key.pem -out ca.pem -days 3650 -subj "/CN=qv devservice local CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
  new_ca=1
fi

# leaf <name> <common name> <subjectAltName>
leaf() {
  local name="$1" cn="$2" san="$3"
  if [ "$new_ca" -eq 0 ] && leaf_valid "$name"; then return; fi
  local ext
  ext="$(mktemp)"
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=$san" "authorityKeyIdentifier=keyid" >"$ext"
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$name-key.pem" -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial \
    -out "$name.pem" -days 365 -extfile "$ext" 2>/dev/null
  rm -f "$name.csr" "$ext"
}

leaf server 127.0.0.1 "IP:127.0.0.1,DNS:localhost"
leaf wrong-host wrong-host.invalid "DNS:wrong-host.invalid"
rm -f ca.srl
# The CA certificate is public; clients read it.
chmod 644 ca.pem server.pem wrong-host.pem
