#!/usr/bin/env python3
"""Signs elevation grants with Python's `cryptography`, an Ed25519 signer
independent of ours. Reads {"seed": hex, "grants": [{session_id, generation,
grant_id, digest, expires_at}]} on standard input and writes {"public_key":
standard base64, "signatures": [standard base64]} on standard output. The
signed bytes are built here from the fields by the grant layout."""
import base64
import json
import sys

try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
except ImportError as e:
    sys.exit(f"FAIL: the Python package 'cryptography' is missing ({e}); "
             "install python3-cryptography")

req = json.load(sys.stdin)
key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(req["seed"]))
pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
sigs = []
for g in req["grants"]:
    msg = ("quorvane-elevation-grant-v1\n" + g["session_id"] + "\n" + str(g["generation"]) +
           "\n" + g["grant_id"] + "\n" + g["digest"] + "\n" + g["expires_at"]).encode("utf-8")
    sigs.append(base64.b64encode(key.sign(msg)).decode("ascii"))
json.dump({"public_key": base64.b64encode(pub).decode("ascii"), "signatures": sigs}, sys.stdout)
