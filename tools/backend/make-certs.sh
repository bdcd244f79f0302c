#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for the loopback addresses in the
# folder given as the only argument:
#   ca.pem        the authority's certificate: what clients trust (SSL_CERT_FILE)
#   ca.key        the authority's key
#   server.pem    the server certificate for 127.0.0.1, ::1 and localhost, signed by the authority
#   server.key    the server's key
# Used by the stand-in backend's test fixture, by other loopback test servers and by `make run`.
# Nothing here is meant to be kept: each run makes new keys, valid for two days.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 FOLDER" >&2
    exit 2
fi
dir=$1
mkdir -p "$dir"
umask 077

# P-256 keys are made in milliseconds, so every test can afford its own authority.
openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 \
    -subj "/CN=Zelk stand-in test authority" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/server.key" -out "$dir/server.csr" -subj "/CN=localhost" 2>/dev/null

cat >"$dir/server.ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
EXT

openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -out "$dir/server.pem" -days 2 -extfile "$dir/server.ext" 2>/dev/null

rm -f "$dir/server.csr" "$dir/server.ext" "$dir/ca.srl"
# The certificates are public; only the keys stay private to the user.
chmod 644 "$dir/ca.pem" "$dir/server.pem"
