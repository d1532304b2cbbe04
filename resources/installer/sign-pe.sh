#!/bin/sh
# Authenticode-signs a Windows program (SHA-256) with osslsigncode.
# Usage: sign-pe.sh KEY CERT IN [OUT]   (no OUT: IN is replaced)
# KEY is a PEM private key, CERT the PEM signing certificate followed by any
# intermediate certificates. The result replaces OUT only once it is
# complete, so a failed signing never leaves an unsigned file in its place.
set -eu
key=$1 cert=$2 in=$3 out=${4:-$3}
tmp="$out.signing"
rm -f "$tmp"
osslsigncode sign -h sha256 -key "$key" -certs "$cert" -n "Draskel" \
  -i "https://draskel.example/" -in "$in" -out "$tmp" >/dev/null
mv -f "$tmp" "$out"
