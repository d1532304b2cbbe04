#!/usr/bin/python3
"""Authenticode signatures of the Windows programs players get.

Each file must verify with osslsigncode against the given CA, and a copy
with one byte changed inside the signed part must not.

Run: signature_check.py --ca build/win32-release/signing/test-ca.pem FILE...
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def verify(ca, path):
    p = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    return p.returncode, p.stdout.decode(errors="replace")


def signed_end(data):
    """Where the signed part of a PE file ends: the start of its certificate
    table (data directory 4), whose offset is a file offset."""
    pe = int.from_bytes(data[0x3C:0x40], "little")
    magic = int.from_bytes(data[pe + 24:pe + 26], "little")
    dirs = pe + 24 + (96 if magic == 0x10B else 112)
    return int.from_bytes(data[dirs + 32:dirs + 36], "little")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ca", required=True)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    failed = False
    with tempfile.TemporaryDirectory(prefix="dkl-sig-") as tmp:
        for path in args.files:
            name = os.path.basename(path)
            rc, out = verify(args.ca, path)
            print("--- osslsigncode verify %s\n%s" % (name, out.strip()), flush=True)
            ok = rc == 0 and "Signature verification: ok" in out
            print("%s: %s" % ("ok" if ok else "FAIL", "%s is signed and verifies" % name))
            failed |= not ok
            data = bytearray(open(path, "rb").read())
            end = signed_end(data)
            if not 0 < end <= len(data):
                print("FAIL: %s has no certificate table" % name)
                failed = True
                continue
            # A byte in the middle of what the signature covers.
            data[end // 2] ^= 0x01
            bad = os.path.join(tmp, name)
            shutil.copyfile(path, bad)
            with open(bad, "wb") as f:
                f.write(data)
            rc, out = verify(args.ca, bad)
            tampered_fails = rc != 0
            print("%s: a changed byte in %s fails verification (exit code %d)"
                  % ("ok" if tampered_fails else "FAIL", name, rc), flush=True)
            failed |= not tampered_fails
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
