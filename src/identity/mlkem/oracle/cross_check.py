#!/usr/bin/env python3
"""Cross-checks the mlkem package against Python's `cryptography` package.

`cryptography` wraps OpenSSL's own ML-KEM-768 and X25519, code we did not
write. The package is driven through mlkem_tool (one command per line, hex in
and out). For many random seeds, both ways:

  * keys made from the same 64-byte seed d || z have the same encapsulation key;
  * their encapsulation opens with our decapsulation, ours with theirs;
  * a tampered ciphertext gives the same implicit-rejection secret on both sides;
  * an encapsulation key with a coefficient >= q, or of the wrong size, is
    refused by both;
  * X-Wing, assembled here from their ML-KEM-768, their X25519, hashlib's
    SHAKE256 and SHA3-256 as draft-connolly-cfrg-xwing-kem defines it, agrees
    with ours on keys, encapsulation and decapsulation, and both refuse a
    small-order X25519 point.

Usage: cross_check.py <path to mlkem_tool> [rounds]
"""

import hashlib
import os
import random
import subprocess
import sys

ROUNDS_DEFAULT = 200
Q = 3329
XWING_LABEL = b"\\.//^\\"


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


try:
    from cryptography.exceptions import UnsupportedAlgorithm
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import mlkem, x25519
except ImportError as e:  # the oracle is required, never skipped
    fail(f"the oracle needs Python's 'cryptography' package with ML-KEM support ({e}); "
         "install cryptography >= 46 for this python3")


class Tool:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)

    def call(self, *args):
        line = " ".join(a if isinstance(a, str) else a.hex() for a in args)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline()
        if not reply:
            fail(f"mlkem_tool exited while answering {args[0]!r}")
        words = reply.split()
        if words[0] == "ok":
            return [bytes.fromhex(w) for w in words[1:]]
        return reply.strip()  # "error <text>"

    def ok(self, *args):
        got = self.call(*args)
        if isinstance(got, str):
            fail(f"{args[0]}: unexpected {got}")
        return got

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def raw_x25519_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw)


def set_coefficient(ek, index, value):
    ek = bytearray(ek)
    i = 3 * (index // 2)
    if index % 2 == 0:
        ek[i] = value & 0xFF
        ek[i + 1] = (ek[i + 1] & 0xF0) | (value >> 8)
    else:
        ek[i + 1] = (ek[i + 1] & 0x0F) | ((value & 0x0F) << 4)
        ek[i + 2] = value >> 4
    return bytes(ek)


class PyXWing:
    """X-Wing from the draft's definition over the oracle's primitives."""

    def __init__(self, seed):
        expanded = hashlib.shake_256(seed).digest(96)
        self.mlkem = mlkem.MLKEM768PrivateKey.from_seed_bytes(expanded[:64])
        self.x25519 = x25519.X25519PrivateKey.from_private_bytes(expanded[64:])
        self.pk_x = raw_x25519_public(self.x25519)
        self.pk = self.mlkem.public_key().public_bytes_raw() + self.pk_x

    @staticmethod
    def combine(ss_m, ss_x, ct_x, pk_x):
        return hashlib.sha3_256(ss_m + ss_x + ct_x + pk_x + XWING_LABEL).digest()

    @staticmethod
    def encapsulate(pk):
        pk_m, pk_x = pk[:1184], pk[1184:]
        eph = x25519.X25519PrivateKey.generate()
        ct_x = raw_x25519_public(eph)
        ss_x = eph.exchange(x25519.X25519PublicKey.from_public_bytes(pk_x))
        ss_m, ct_m = mlkem.MLKEM768PublicKey.from_public_bytes(pk_m).encapsulate()
        return PyXWing.combine(ss_m, ss_x, ct_x, pk_x), ct_m + ct_x

    def decapsulate(self, ct):
        ct_m, ct_x = ct[:1088], ct[1088:]
        ss_m = self.mlkem.decapsulate(ct_m)
        ss_x = self.x25519.exchange(x25519.X25519PublicKey.from_public_bytes(ct_x))
        return self.combine(ss_m, ss_x, ct_x, self.pk_x)


def refused_by_oracle(ek):
    try:
        mlkem.MLKEM768PublicKey.from_public_bytes(ek).encapsulate()
    except ValueError:
        return True
    return False


def check_mlkem(tool, rng, rounds):
    for r in range(rounds):
        seed = rng.randbytes(64)
        theirs = mlkem.MLKEM768PrivateKey.from_seed_bytes(seed)
        their_ek = theirs.public_key().public_bytes_raw()
        ek, dk = tool.ok("keygen", seed)
        if ek != their_ek:
            fail(f"round {r}: encapsulation keys differ for seed {seed.hex()}")

        ss, ct = theirs.public_key().encapsulate()
        (ours,) = tool.ok("decaps", dk, ct)
        if ours != ss:
            fail(f"round {r}: our decapsulation of their ciphertext differs (seed {seed.hex()})")

        ct2, ss2 = tool.ok("encaps", ek)
        if theirs.decapsulate(ct2) != ss2:
            fail(f"round {r}: their decapsulation of our ciphertext differs (seed {seed.hex()})")

        tampered = bytearray(ct2)
        pos = rng.randrange(len(tampered))
        tampered[pos] ^= 1 << rng.randrange(8)
        tampered = bytes(tampered)
        (rejected,) = tool.ok("decaps", dk, tampered)
        if rejected != theirs.decapsulate(tampered) or rejected == ss2:
            fail(f"round {r}: implicit rejection differs for byte {pos} (seed {seed.hex()})")

        if r % 10 == 0:
            index, value = rng.randrange(768), rng.randrange(Q, 4096)
            bad = set_coefficient(ek, index, value)
            if not refused_by_oracle(bad):
                fail(f"round {r}: the oracle accepted coefficient {value}; the check is not comparable")
            for command in ("check-ek", "encaps"):
                got = tool.call(command, bad)
                if not isinstance(got, str) or "invalid encapsulation key" not in got:
                    fail(f"round {r}: {command} accepted coefficient {value} at {index}: {got}")
            # The largest valid value is accepted by both.
            edge = set_coefficient(ek, index, Q - 1)
            if refused_by_oracle(edge) or isinstance(tool.call("check-ek", edge), str):
                fail(f"round {r}: coefficient {Q - 1} at {index} refused")

    for name, args, oracle in [
        ("short ek", ("encaps", their_ek[:-1]),
         lambda: mlkem.MLKEM768PublicKey.from_public_bytes(their_ek[:-1])),
        ("long ek", ("encaps", their_ek + b"\0"),
         lambda: mlkem.MLKEM768PublicKey.from_public_bytes(their_ek + b"\0")),
        ("short ct", ("decaps", dk, ct[:-1]), lambda: theirs.decapsulate(ct[:-1])),
        ("long ct", ("decaps", dk, ct + b"\0"), lambda: theirs.decapsulate(ct + b"\0")),
    ]:
        try:
            oracle()
            fail(f"{name}: the oracle accepted it")
        except ValueError:
            pass
        if not isinstance(tool.call(*args), str):
            fail(f"{name}: accepted")
    print(f"ML-KEM-768: {rounds} seeds agree with the oracle both ways")


def check_xwing(tool, rng, rounds):
    for r in range(rounds):
        seed = rng.randbytes(32)
        theirs = PyXWing(seed)
        (pk,) = tool.ok("xwing-keygen", seed)
        if pk != theirs.pk:
            fail(f"round {r}: X-Wing public keys differ for seed {seed.hex()}")
        ss, ct = PyXWing.encapsulate(pk)
        (ours,) = tool.ok("xwing-decaps", seed, ct)
        if ours != ss:
            fail(f"round {r}: our X-Wing decapsulation differs (seed {seed.hex()})")
        ct2, ss2 = tool.ok("xwing-encaps", pk)
        if theirs.decapsulate(ct2) != ss2:
            fail(f"round {r}: their X-Wing decapsulation differs (seed {seed.hex()})")

    low_order = pk[:1184] + bytes(32)
    try:
        PyXWing.encapsulate(low_order)
        fail("the oracle accepted a small-order X25519 point")
    except ValueError:
        pass
    got = tool.call("xwing-encaps", low_order)
    if not isinstance(got, str) or "X25519" not in got:
        fail(f"X-Wing encapsulation to a small-order point: {got}")
    print(f"X-Wing: {rounds} seeds agree with the oracle both ways")


def main():
    if len(sys.argv) < 2:
        fail("usage: cross_check.py <mlkem_tool> [rounds]")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS_DEFAULT
    try:
        mlkem.MLKEM768PrivateKey.generate()
    except UnsupportedAlgorithm as e:
        fail(f"the oracle's OpenSSL has no ML-KEM-768 ({e})")
    seed = int.from_bytes(os.urandom(8), "big")
    print(f"random seed {seed}")
    rng = random.Random(seed)
    tool = Tool(sys.argv[1])
    check_mlkem(tool, rng, rounds)
    check_xwing(tool, rng, rounds)
    tool.close()
    print("PASS")


if __name__ == "__main__":
    main()
