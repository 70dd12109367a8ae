#!/usr/bin/env python3
"""The browser's side of the post-quantum handshake, written from the
protocol description alone, against our responder driven through
pqsession_tool (JSON lines).

Everything cryptographic here is Python's `cryptography` package (OpenSSL's
ML-KEM-768, X25519, Ed25519, ECDSA P-256, HKDF, AES-GCM) and hashlib. Per
round and per mode ("webrtc" with fingerprints, "relay" without):

  * pq_init -> pq_resp: the host statement signature verifies under the
    host key (Ed25519), the host confirmation code matches ours, our own
    transcript hash equals the session's;
  * pq_fin with the operator's ECDSA P-256 signature and our code; a bad
    signature and a bad code are refused with their codes;
  * records both ways: ordered and unordered delivery, a replay refused
    (rejected when ordered, dropped when unordered), a reordered batch
    accepted once by the unordered opener, epoch changes both ways, the
    relay header bound as extra bytes, tampering refused.

Usage: initiator.py <path to pqsession_tool> [rounds]
"""

import base64
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys

ROUNDS_DEFAULT = 4
SUITE = "xwing-hkdf256-aes256gcm"
XWING_LABEL = b"\\.//^\\"


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


try:
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, ed25519, mlkem, x25519
    from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
except ImportError as e:  # the oracle is required, never skipped
    fail(f"the oracle needs Python's 'cryptography' package with ML-KEM support ({e}); "
         "install cryptography >= 48 for this python3")


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def check(cond, message):
    if not cond:
        fail(message)


class Tool:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)

    def call(self, **req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            fail(f"pqsession_tool exited while answering {req.get('cmd')!r}")
        return json.loads(line)

    def ok(self, **req):
        reply = self.call(**req)
        check(reply["ok"], f"{req['cmd']} failed: {reply}")
        return reply

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def lp(item):
    return struct.pack(">I", len(item)) + item


def transcript_hash(mode, session_id, generation, spki, host_key, fp_b, fp_h, channels,
                    nonce_b, pk, nonce_h, ct):
    t = b"quorvane-pq-session-v1\n"
    for item in (SUITE.encode(), mode.encode(), session_id.encode(), str(generation).encode(),
                 spki, b"Ed25519", host_key, fp_b, fp_h,
                 b",".join(sorted(c.encode() for c in channels)),
                 nonce_b, pk, nonce_h, ct):
        t += lp(item)
    return hashlib.sha256(t).digest()


def hkdf_extract(salt, ikm):
    return hmac.new(salt, ikm, hashlib.sha256).digest()


def hkdf_expand(prk, info):
    return HKDFExpand(algorithm=hashes.SHA256(), length=32, info=info.encode()).derive(prk)


class RecordKeys:
    """Traffic keys of one direction and channel, by epoch."""

    def __init__(self, prk, direction, channel):
        self.prk, self.direction, self.channel = prk, direction, channel

    def aead(self, epoch):
        label = {1: "b2h", 2: "h2b"}[self.direction]
        return AESGCM(hkdf_expand(self.prk, f"quorvane pq v1 traffic {label} {self.channel} {epoch}"))

    def aad(self, header, extra):
        ch = self.channel.encode()
        return (b"quorvane-pq-rec-v1" + struct.pack(">I", len(ch)) + ch +
                bytes([self.direction]) + header + extra)


def seal(keys, epoch, counter, rtype, payload, extra=b""):
    header = bytes([1, epoch]) + struct.pack(">Q", counter)
    nonce = b"\0" * 4 + struct.pack(">Q", counter)
    return header + keys.aead(epoch).encrypt(nonce, bytes([rtype]) + payload,
                                             keys.aad(header, extra))


def unseal(keys, record, extra=b""):
    check(len(record) >= 27 and record[0] == 1, "host record has a bad header")
    epoch = record[1]
    counter = struct.unpack(">Q", record[2:10])[0]
    nonce = b"\0" * 4 + struct.pack(">Q", counter)
    plain = keys.aead(epoch).decrypt(nonce, record[10:], keys.aad(record[:10], extra))
    return epoch, counter, plain[0], plain[1:]


def handshake(tool, mode, channels, generation):
    operator = ec.generate_private_key(ec.SECP256R1())
    spki = operator.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo)
    fp_b = os.urandom(32) if mode == "webrtc" else b""
    fp_h = os.urandom(32) if mode == "webrtc" else b""
    session_id = "sess-" + os.urandom(6).hex()
    host_key = unb64(tool.ok(cmd="new", mode=mode, session_id=session_id, generation=generation,
                             client_key=b64(spki), fp_browser=b64(fp_b), fp_host=b64(fp_h),
                             channels=channels)["host_key"])

    dk = mlkem.MLKEM768PrivateKey.generate()
    xk = x25519.X25519PrivateKey.generate()
    pk_x = xk.public_key().public_bytes_raw()
    pk = dk.public_key().public_bytes_raw() + pk_x
    check(len(pk) == 1216, "X-Wing public key size")
    nonce_b = os.urandom(32)
    init = json.dumps({"type": "pq_init", "v": 1, "suite": SUITE, "nonce": b64(nonce_b),
                       "pk": b64(pk)}, separators=(",", ":"))
    resp = json.loads(tool.ok(cmd="init", msg=init)["resp"])
    check(list(resp) == ["type", "nonce", "ct", "host_key", "host_sig", "mac"],
          f"pq_resp members {list(resp)}")
    check(resp["type"] == "pq_resp", "pq_resp type")
    nonce_h, ct = unb64(resp["nonce"]), unb64(resp["ct"])
    check(len(nonce_h) == 32 and len(ct) == 1120, "pq_resp sizes")
    check(unb64(resp["host_key"]) == host_key, "pq_resp host key is not the signer's")

    ct_m, ct_x = ct[:1088], ct[1088:]
    ss_m = dk.decapsulate(ct_m)
    ss_x = xk.exchange(x25519.X25519PublicKey.from_public_bytes(ct_x))
    ss = hashlib.sha3_256(ss_m + ss_x + ct_x + pk_x + XWING_LABEL).digest()

    th = transcript_hash(mode, session_id, generation, spki, host_key, fp_b, fp_h, channels,
                         nonce_b, pk, nonce_h, ct)
    try:
        ed25519.Ed25519PublicKey.from_public_bytes(host_key).verify(
            unb64(resp["host_sig"]), b"quorvane-host-pqsession-v1\n" + th)
    except InvalidSignature:
        fail("host statement signature does not verify")

    prk = hkdf_extract(th, ss)
    host_mac = hmac.new(hkdf_expand(prk, "quorvane pq v1 confirm host"), b"host" + th,
                        hashlib.sha256).digest()
    check(hmac.compare_digest(host_mac, unb64(resp["mac"])), "host confirmation code differs")

    der = operator.sign(b"quorvane-operator-pq-v1\n" + th, ec.ECDSA(hashes.SHA256()))
    r, s = decode_dss_signature(der)
    sig = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    browser_mac = hmac.new(hkdf_expand(prk, "quorvane pq v1 confirm browser"), b"browser" + th,
                           hashlib.sha256).digest()
    return th, prk, sig, browser_mac


def fin_msg(sig, mac):
    return json.dumps({"type": "pq_fin", "sig": b64(sig), "mac": b64(mac)}, separators=(",", ":"))


def refused_fin(tool, mode, channels, tamper, want_code):
    _, _, sig, mac = handshake(tool, mode, channels, 1)
    sig, mac = tamper(sig, mac)
    reply = tool.call(cmd="fin", msg=fin_msg(sig, mac))
    check(not reply["ok"] and reply["code"] == want_code,
          f"tampered pq_fin answered {reply}, want {want_code}")


def flip(b, i=0):
    return b[:i] + bytes([b[i] ^ 1]) + b[i + 1:]


def records(tool, prk, channel, ordered):
    extra = b"\x14\x00" if channel == "relay" else b""
    tool.ok(cmd="sealer", channel=channel)
    tool.ok(cmd="opener", channel=channel, ordered=ordered)
    b2h = RecordKeys(prk, 1, channel)
    h2b = RecordKeys(prk, 2, channel)

    def host_open(record):
        return tool.call(cmd="open", channel=channel, record=b64(record), extra=b64(extra))

    # Browser to host, epoch 0: in order.
    sent = []
    for counter in range(5):
        payload = os.urandom(counter * 37)
        rtype = 1 + counter % 2
        rec = seal(b2h, 0, counter, rtype, payload, extra)
        sent.append(rec)
        reply = host_open(rec)
        check(reply["ok"] and reply["type"] == rtype and unb64(reply["payload"]) == payload,
              f"host did not open browser record {counter}: {reply}")
    # A replay: rejected in order, dropped (and counted) unordered.
    reply = host_open(sent[2])
    want = "pqsession: record rejected" if ordered else "pqsession: record dropped (replay or too old)"
    check(not reply["ok"] and reply["error"] == want, f"replay answered {reply}")
    if not ordered:
        check(reply["dropped"] == 1, f"replay not counted: {reply}")
        # Out of order: counters 9, 7, 8, 6, 5 all accepted once.
        batch = {c: seal(b2h, 0, c, 2, b"u%d" % c, extra) for c in (5, 6, 7, 8, 9)}
        for c in (9, 7, 8, 6, 5):
            reply = host_open(batch[c])
            check(reply["ok"] and unb64(reply["payload"]) == b"u%d" % c,
                  f"unordered record {c}: {reply}")
        reply = host_open(batch[7])
        check(not reply["ok"] and reply["error"] == want, f"unordered replay: {reply}")
        next_counter = 10
    else:
        # A gap is refused in order.
        reply = host_open(seal(b2h, 0, 7, 1, b"gap", extra))
        check(not reply["ok"] and reply["error"] == "pqsession: record rejected", f"gap: {reply}")
        next_counter = 5
    # Tampered bytes anywhere are refused.
    good = seal(b2h, 0, next_counter, 1, b"tamper", extra)
    for i in (1, 9, 10, len(good) - 1):
        reply = host_open(flip(good, i))
        check(not reply["ok"], f"tampered byte {i} accepted")
    if channel == "relay":
        reply = tool.call(cmd="open", channel=channel, record=b64(good), extra=b64(b"\x14\x01"))
        check(not reply["ok"], "record accepted under another relay header")
    reply = host_open(good)
    check(reply["ok"], f"untampered record after tampering: {reply}")

    # Browser epoch change: epoch 1 from counter 0; unordered keeps epoch 0
    # alive for a grace period, ordered does not.
    e1 = seal(b2h, 1, 0, 2, b"epoch one", extra)
    reply = host_open(e1)
    check(reply["ok"] and unb64(reply["payload"]) == b"epoch one", f"epoch 1: {reply}")
    late = seal(b2h, 0, next_counter + 1, 1, b"late", extra)
    reply = host_open(late)
    if ordered:
        check(not reply["ok"], "ordered opener accepted the old epoch")
    else:
        check(reply["ok"] and unb64(reply["payload"]) == b"late", f"grace record: {reply}")
    reply = host_open(seal(b2h, 3, 0, 1, b"skip", extra))
    check(not reply["ok"], "a skipped epoch was accepted")

    # Host to browser: records open here, counters run 0, 1, 2 ...
    for i in range(4):
        payload = os.urandom(i * 101)
        rec = unb64(tool.ok(cmd="seal", channel=channel, type=1 + i % 2, payload=b64(payload),
                            extra=b64(extra))["record"])
        check(len(rec) == len(payload) + 27, "host record size")
        epoch, counter, rtype, got = unseal(h2b, rec, extra)
        check((epoch, counter, rtype, got) == (0, i, 1 + i % 2, payload),
              f"host record {i}: epoch {epoch} counter {counter} type {rtype}")
    # The host's epoch change, as after 2^24 records.
    tool.ok(cmd="next_epoch", channel=channel)
    rec = unb64(tool.ok(cmd="seal", channel=channel, type=2, payload=b64(b"rekeyed"),
                        extra=b64(extra))["record"])
    epoch, counter, rtype, got = unseal(h2b, rec, extra)
    check((epoch, counter, rtype, got) == (1, 0, 2, b"rekeyed"), "host epoch change")


def main():
    if len(sys.argv) < 2:
        fail("usage: initiator.py <pqsession_tool> [rounds]")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else ROUNDS_DEFAULT
    tool = Tool(sys.argv[1])
    for rnd in range(rounds):
        for mode, channels in (("webrtc", ["input", "control", "clipboard"]), ("relay", ["relay"])):
            th, prk, sig, mac = handshake(tool, mode, channels, rnd + 1)
            reply = tool.ok(cmd="fin", msg=fin_msg(sig, mac))
            check(unb64(reply["th"]) == th, "transcript hashes differ")
            for i, channel in enumerate(channels):
                records(tool, prk, channel, ordered=(i % 2 == 0) if mode == "webrtc" else True)
            if mode == "relay":
                continue
            # A late pq_fin is refused and the session keeps deriving keys.
            reply = tool.call(cmd="fin", msg=fin_msg(sig, mac))
            check(not reply["ok"] and reply["code"] == "pq_malformed", f"late pq_fin: {reply}")
            # The live key source still derives: a new channel's keys agree.
            tool.ok(cmd="sealer", channel="after-late-fin")
            rec = unb64(tool.ok(cmd="seal", channel="after-late-fin", type=1,
                                payload=b64(b"still keyed"), extra="")["record"])
            check(unseal(RecordKeys(prk, 2, "after-late-fin"), rec)[3] == b"still keyed",
                  "session keys lost after a late pq_fin")
        refused_fin(tool, "webrtc", ["a"], lambda s, m: (flip(s, 5), m), "pq_bad_signature")
        refused_fin(tool, "webrtc", ["a"], lambda s, m: (s, flip(m, 31)), "pq_bad_mac")
        refused_fin(tool, "relay", ["relay"], lambda s, m: (flip(s, 40), flip(m)), "pq_bad_signature")
    tool.close()
    print(f"ok: {rounds} rounds of handshakes and records agree with the independent initiator")


if __name__ == "__main__":
    main()
