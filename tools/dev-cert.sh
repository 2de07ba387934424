#!/bin/sh
# Makes a development root and a gateway certificate signed by it in the given directory, unless
# they are there already and neither has expired, and prints the settings that point the sidecar
# at them.
#
# The gateway certificate names this node's isolate-mode identity ("*.QV0000000000000.
# JG0000000000000000.mesh.internal": any target of the placeholder node and institution),
# localhost and 127.0.0.1. Its key is PKCS #1 RSA. For development only: the root's key lies
# beside it.
set -eu
dir=${1:?usage: dev-cert.sh DIR}
mkdir -p "$dir"
cd "$dir"
# Whether the file holds a certificate that has not expired.
valid() { openssl x509 -checkend 0 -noout -in "$1" >/dev/null 2>&1; }
if ! valid gateway.pem || [ ! -s gateway.key ] || ! valid root.pem; then
  umask 077
  openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 365 \
    -subj '/CN=Mesh sidecar development root' >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -keyout gateway.p8.key -out gateway.csr \
    -subj '/CN=*.QV0000000000000.JG0000000000000000.mesh.internal' >/dev/null 2>&1
  printf '%s\n' 'subjectAltName=DNS:*.QV0000000000000.JG0000000000000000.mesh.internal,DNS:localhost,IP:127.0.0.1' \
    'extendedKeyUsage=serverAuth' >gateway.ext
  openssl x509 -req -in gateway.csr -CA root.pem -CAkey root.key -CAcreateserial -days 365 \
    -extfile gateway.ext -out gateway.pem >/dev/null 2>&1
  openssl rsa -in gateway.p8.key -traditional -out gateway.key >/dev/null 2>&1
  rm -f gateway.p8.key gateway.csr gateway.ext root.srl
fi
echo "MESH_GATEWAY_CERT=$PWD/gateway.pem"
echo "MESH_GATEWAY_KEY=$PWD/gateway.key"
echo "MESH_GATEWAY_CA=$PWD/root.pem"
