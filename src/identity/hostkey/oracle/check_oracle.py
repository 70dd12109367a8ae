#!/usr/bin/env python3
"""Judges the host-key oracle helper's output with independent code.

Ed25519 (key derivation from the seed and verification) comes from the
`cryptography` package, SHA-256 and base32 from the standard library, IDNA
from the `idna` package and IP literals from `ipaddress`. Every statement is
rebuilt here from its fields by the layout rules, so a wrong byte in our
builders fails the signature check.
"""
import base64
import hashlib
import ipaddress
import json
import subprocess
import sys

try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.ed25519 import (
        Ed25519PrivateKey, Ed25519PublicKey)
except ImportError as e:
    sys.exit(f"FAIL: the Python package 'cryptography' is missing ({e}); "
             "install python3-cryptography")
try:
    import idna
except ImportError as e:
    sys.exit(f"FAIL: the Python package 'idna' is missing ({e}); install python3-idna")


def prefix(purpose):
    return b"quorvane-host-" + purpose.encode() + b"-v1\n"


def lines(purpose, *fields):
    return prefix(purpose) + b"\n".join(
        f.encode("utf-8", "surrogateescape") if isinstance(f, str) else f for f in fields)


def statement(kind, f):
    if kind in ("proof", "signin-proof"):
        return lines(kind, f["origin"], f["session_id"], f["instance_id"],
                     f["host_challenge"], f["kfp"])
    if kind == "enroll-start":
        return lines("enroll", "start", f["origin"], f["kfp"], f["pkce_challenge"],
                     str(f["loopback_port"]), f["key_scope"], f["device_id"],
                     f["hostname"], f["os"], str(f["ts"]))
    if kind == "enroll-decline":
        return lines("enroll", "decline", f["origin"], f["enroll_id"], f["kfp"])
    if kind == "enroll-finish":
        return lines("enroll", "finish", f["origin"], f["enroll_id"], f["kfp"], f["code"])
    if kind == "enroll-complete":
        tail = [f["nonce"]] if f["nonce"] else []
        return lines("enroll", "complete", f["origin"], f["enroll_id"], f["kfp"],
                     f["owner_id"], *tail)
    if kind == "unenroll":
        return lines("unenroll", f["origin"], f["computer_id"], f["kfp"], str(f["ts"]),
                     f["nonce"])
    if kind == "rotate-start":
        return lines("rotate", "start", f["origin"], f["computer_id"], f["session_id"],
                     f["old_kfp"], f["new_kfp"], f["device_id"], str(f["ts"]))
    if kind == "rotate":
        return lines("rotate", "complete", f["origin"], f["computer_id"], f["session_id"],
                     f["owner_id"], f["old_kfp"], f["new_kfp"], f["key_scope"],
                     f["device_id"], str(f["ts"]))
    if kind == "pqsession":
        return prefix("pqsession") + bytes.fromhex(f["hash"])
    raise ValueError(f"unknown statement kind {kind}")


def canonical_origin(text):
    """The canonical origin by the rules, or None when refused."""
    raw = text.encode("utf-8", "surrogateescape")
    if not 1 <= len(raw) <= 256:
        return None
    if any(c <= 0x20 or c == 0x7F or chr(c) in "/\\@?#%" for c in raw):
        return None
    port = ""
    if text.startswith("["):
        close = text.find("]")
        if close < 0:
            return None
        try:
            addr = ipaddress.IPv6Address(text[1:close])
        except ValueError:
            return None
        if addr.ipv4_mapped is not None:
            return None
        rest = text[close + 1:]
        if rest:
            if not rest.startswith(":"):
                return None
            port = rest[1:]
        host = "[" + addr.compressed + "]"
    else:
        name, sep, port = text.rpartition(":")
        if not sep:
            name, port = text, ""
        if ":" in name:
            return None
        if name.endswith("."):
            name = name[:-1]
        try:
            host = str(ipaddress.IPv4Address(name))
        except ValueError:
            try:
                host = idna.encode(name, uts46=True, std3_rules=True,
                                   transitional=False).decode().lower()
            except idna.IDNAError:
                return None
            if not host:
                return None
    if port == "":
        return host
    if not port.isascii() or not port.isdigit():
        return None
    value = int(port)
    if not 1 <= value <= 65535:
        return None
    return host if value in (80, 443) else f"{host}:{value}"


def raw_public(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_oracle.py <oracle helper>")
    out = subprocess.run([sys.argv[1]], check=True, capture_output=True).stdout.decode()
    failures = []
    counts = {"key": 0, "stmt": 0, "raw": 0, "origin": 0}
    # Split on line feeds only: str.splitlines would also split at U+0085,
    # which a statement field carries on purpose.
    for line in out.rstrip("\n").split("\n"):
        kind, _, rest = line.partition(" ")
        counts[kind] = counts.get(kind, 0) + 1
        if kind == "key":
            seed, pub, kfp, access = rest.split(" ")
            want_pub = raw_public(bytes.fromhex(seed))
            if want_pub.hex() != pub:
                failures.append(f"public key of seed {seed}: got {pub}, want {want_pub.hex()}")
            digest = hashlib.sha256(want_pub).digest()
            want_kfp = base64.b32encode(digest).decode().rstrip("=")[:26]
            if kfp != want_kfp:
                failures.append(f"kfp of {pub}: got {kfp}, want {want_kfp}")
            want_access = base64.urlsafe_b64encode(hashlib.sha256(
                b"quorvane-access-v1\nkey\ned25519\n" + want_pub).digest()).decode().rstrip("=")
            if access != want_access:
                failures.append(f"access fingerprint of {pub}: got {access}, want {want_access}")
        elif kind in ("stmt", "raw"):
            if kind == "stmt":
                name, pub, sig, fields = rest.split(" ", 3)
                message = statement(name, json.loads(fields))
            else:
                name, pub, message_hex, sig = rest.split(" ")
                message = bytes.fromhex(message_hex)
            try:
                Ed25519PublicKey.from_public_bytes(bytes.fromhex(pub)).verify(
                    bytes.fromhex(sig), message)
            except InvalidSignature:
                failures.append(f"{kind} {name}: signature does not verify over {message!r}")
        elif kind == "origin":
            text_hex, got = rest.split(" ")
            text = bytes.fromhex(text_hex).decode("utf-8", "surrogateescape")
            want = canonical_origin(text)
            got_text = None if got == "-" else bytes.fromhex(got).decode()
            if got_text != want:
                failures.append(f"origin {text!r}: got {got_text!r}, want {want!r}")
        else:
            failures.append(f"unexpected helper line {line!r}")
    for what, n in counts.items():
        if n == 0:
            failures.append(f"the helper printed no {what} lines")
    for f in failures:
        print("FAIL:", f)
    print(f"checked {sum(counts.values())} helper lines: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
