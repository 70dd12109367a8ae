#!/usr/bin/env python3
"""Reference times for bench_mlkem: OpenSSL's ML-KEM-768 (in Python's
`cryptography` package, OpenSSL 4 inside) and an X-Wing assembled from its
ML-KEM-768, X25519 and hashlib's SHA-3, for the same operations and row
names as bench/bench_mlkem.cpp.

Each row is the best of five timeit runs, per operation; Python's call
overhead (well under a microsecond) is included. Mlkem/Encapsulate starts
from the key's bytes like ours does (parsing, which expands the matrix,
included); Mlkem/EncapsulateParsed is OpenSSL's encapsulation on a key
object already parsed.

Usage: bench/mlkem_reference.py [--number N]
"""

import argparse
import hashlib
import os
import sys
import timeit

try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import mlkem, x25519
except ImportError as e:
    sys.exit(f"mlkem_reference: Python's 'cryptography' package with ML-KEM is needed ({e})")

LABEL = b"\\.//^\\"
RAW = (serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def xwing_keygen(seed):
    expanded = hashlib.shake_256(seed).digest(96)
    sk_m = mlkem.MLKEM768PrivateKey.from_seed_bytes(expanded[:64])
    sk_x = x25519.X25519PrivateKey.from_private_bytes(expanded[64:])
    pk = sk_m.public_key().public_bytes_raw() + sk_x.public_key().public_bytes(*RAW)
    return sk_m, sk_x, pk


def xwing_encapsulate(pk):
    pk_x = pk[1184:]
    eph = x25519.X25519PrivateKey.generate()
    ct_x = eph.public_key().public_bytes(*RAW)
    ss_x = eph.exchange(x25519.X25519PublicKey.from_public_bytes(pk_x))
    ss_m, ct_m = mlkem.MLKEM768PublicKey.from_public_bytes(pk[:1184]).encapsulate()
    return hashlib.sha3_256(ss_m + ss_x + ct_x + pk_x + LABEL).digest(), ct_m + ct_x


def xwing_decapsulate(sk_m, sk_x, pk, ct):
    ct_x = ct[1088:]
    ss_m = sk_m.decapsulate(ct[:1088])
    ss_x = sk_x.exchange(x25519.X25519PublicKey.from_public_bytes(ct_x))
    return hashlib.sha3_256(ss_m + ss_x + ct_x + pk[1184:] + LABEL).digest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=2000, help="operations per timeit run")
    args = parser.parse_args()

    seed = os.urandom(64)
    key = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
    ek = key.public_key().public_bytes_raw()
    parsed = key.public_key()
    _, ct = parsed.encapsulate()
    xseed = os.urandom(32)
    sk_m, sk_x, pk = xwing_keygen(xseed)
    _, xct = xwing_encapsulate(pk)

    rows = [
        ("Mlkem/KeyGen", mlkem.MLKEM768PrivateKey.generate),
        ("Mlkem/KeyGenFromSeed", lambda: mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)),
        ("Mlkem/Encapsulate", lambda: mlkem.MLKEM768PublicKey.from_public_bytes(ek).encapsulate()),
        ("Mlkem/EncapsulateParsed", parsed.encapsulate),
        ("Mlkem/Decapsulate", lambda: key.decapsulate(ct)),
        ("Mlkem/XWingKeyGen", lambda: xwing_keygen(xseed)),
        ("Mlkem/XWingEncapsulate", lambda: xwing_encapsulate(pk)),
        ("Mlkem/XWingDecapsulate", lambda: xwing_decapsulate(sk_m, sk_x, pk, xct)),
    ]
    print(f"reference: OpenSSL's ML-KEM-768 via Python cryptography "
          f"({parsed.__class__.__module__.split('.')[0]})")
    print(f"{'Benchmark':<28}{'Time':>12}")
    for name, fn in rows:
        best = min(timeit.repeat(fn, number=args.number, repeat=5)) / args.number
        print(f"{name:<28}{best * 1e9:>10.0f} ns")


if __name__ == "__main__":
    main()
