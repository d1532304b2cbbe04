#!/bin/sh
# Makes the development signing identity in DIR: a test CA (test-ca.pem,
# test-ca.key) and a code-signing key (sign.key) with its certificate
# (sign.pem) issued by that CA. Release builds pass their own key and
# certificate instead (DKL_SIGN_KEY, DKL_SIGN_CERT).
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
cat >ext.cnf <<'CNF'
[ca]
basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
subjectKeyIdentifier=hash
[sign]
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
CNF
openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 3650 -subj "/CN=Draskel Test CA/O=Draskel" \
  -keyout test-ca.key -out test-ca.pem -extensions ca -config ext.cnf 2>/dev/null
openssl req -newkey rsa:3072 -nodes -sha256 -subj "/CN=Draskel Test Code Signing/O=Draskel" \
  -keyout sign.key -out sign.csr 2>/dev/null
openssl x509 -req -sha256 -days 3650 -in sign.csr -CA test-ca.pem -CAkey test-ca.key \
  -CAcreateserial -extfile ext.cnf -extensions sign -out sign.pem 2>/dev/null
rm -f sign.csr ext.cnf test-ca.srl
