// The operator browser's side of the post-quantum session, for the test
// viewer: the initiator of the three-message handshake ("pq_init",
// "pq_resp", "pq_fin") and the sealed records of every protected channel.
// Built on @noble/post-quantum (ML-KEM-768), @noble/curves (X25519, Ed25519,
// ECDSA P-256) and @noble/hashes (SHA-256, SHA3-256, HKDF, HMAC); records use
// Node's AES-256-GCM.

import crypto from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { x25519, ed25519 } from '@noble/curves/ed25519';
import { p256 } from '@noble/curves/nist';
import { sha256 } from '@noble/hashes/sha2';
import { sha3_256 } from '@noble/hashes/sha3';
import { hkdf, extract as hkdfExtract, expand as hkdfExpand } from '@noble/hashes/hkdf';
import { hmac } from '@noble/hashes/hmac';

export const SUITE = 'xwing-hkdf256-aes256gcm';
export const SEALED_LABELS = ['clipboard', 'commands', 'control_fast', 'control_reliable', 'files', 'hostauth'];
const XWING_LABEL = new Uint8Array([0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c]); // \.//^\
const enc = new TextEncoder();

export function b64u(bytes) {
  return Buffer.from(bytes).toString('base64url');
}
export function unb64u(text, size) {
  const b = new Uint8Array(Buffer.from(text, 'base64url'));
  if (size !== undefined && b.length !== size) throw new Error(`pq: field of ${b.length} bytes, want ${size}`);
  if (b64u(b) !== text) throw new Error('pq: field not strict base64url');
  return b;
}
function concat(...parts) {
  const n = parts.reduce((a, p) => a + p.length, 0);
  const out = new Uint8Array(n);
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
}
function u32be(n) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, n);
  return b;
}
function lp(bytes) {
  const b = typeof bytes === 'string' ? enc.encode(bytes) : bytes;
  return concat(u32be(b.length), b);
}
function equalBytes(a, b) {
  return a.length === b.length && crypto.timingSafeEqual(Buffer.from(a), Buffer.from(b));
}

// The 32-byte SHA-256 fingerprint from an SDP's a=fingerprint line.
export function sdpFingerprint(sdp) {
  const m = /^a=fingerprint:sha-256 ([0-9A-Fa-f:]+)\r?$/im.exec(sdp);
  if (!m) throw new Error('pq: no sha-256 fingerprint in the SDP');
  return new Uint8Array(Buffer.from(m[1].replace(/:/g, ''), 'hex'));
}

// An operator key pair (ECDSA P-256); spki is what the host pins.
export function newOperator() {
  const priv = p256.utils.randomPrivateKey();
  const pub = p256.getPublicKey(priv, false); // 65 bytes, uncompressed
  // SubjectPublicKeyInfo: id-ecPublicKey with prime256v1.
  const prefix = Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex');
  const spki = concat(prefix, pub);
  return {
    spki,
    clientKey: b64u(spki),
    // r || s over SHA-256 of the message.
    sign: (msg) => p256.sign(sha256(msg), priv, { prehash: false, lowS: true }).toCompactRawBytes(),
    privateKeyPem: null,
  };
}

// The initiator of one handshake. cfg: {mode, sessionId, generation,
// operator, fpBrowser, fpHost, channels}.
export class Initiator {
  constructor(cfg) {
    this.cfg = { channels: SEALED_LABELS, mode: 'webrtc', ...cfg };
    const seed = crypto.randomBytes(64);
    const kem = ml_kem768.keygen(new Uint8Array(seed));
    this.kemSecret = kem.secretKey;
    this.xPriv = x25519.utils.randomPrivateKey();
    this.pk = concat(kem.publicKey, x25519.getPublicKey(this.xPriv));
    this.nonce = new Uint8Array(crypto.randomBytes(32));
    this.state = 'new';
  }

  initMessage() {
    this.state = 'init-sent';
    return JSON.stringify({ type: 'pq_init', v: 1, suite: SUITE, nonce: b64u(this.nonce), pk: b64u(this.pk) });
  }

  // Checks "pq_resp" and returns "pq_fin"; afterwards this.keys holds the
  // session's key source (the HKDF pseudo-random key).
  handleResp(text) {
    if (this.state !== 'init-sent') throw new Error('pq: pq_resp out of order');
    const m = JSON.parse(text);
    if (m.type !== 'pq_resp') throw new Error(`pq: expected pq_resp, got ${m.type}`);
    const hostNonce = unb64u(m.nonce, 32);
    const ct = unb64u(m.ct, 1120);
    const hostKey = unb64u(m.host_key, 32);
    const hostSig = unb64u(m.host_sig, 64);
    const mac = unb64u(m.mac, 32);
    if (this.cfg.pinnedHostKey && !equalBytes(this.cfg.pinnedHostKey, hostKey)) throw new Error('pq: host key differs from the pin');
    // X-Wing decapsulation.
    const ctM = ct.subarray(0, 1088);
    const ctX = ct.subarray(1088);
    const ssM = ml_kem768.decapsulate(ctM, this.kemSecret);
    const ssX = x25519.getSharedSecret(this.xPriv, ctX);
    const pkX = this.pk.subarray(1184);
    const ss = sha3_256(concat(ssM, ssX, ctX, pkX, XWING_LABEL));
    // Transcript.
    const c = this.cfg;
    const channels = [...c.channels].sort((a, b) => (Buffer.compare(Buffer.from(a), Buffer.from(b)))).join(',');
    const transcript = concat(
      enc.encode('quorvane-pq-session-v1\n'),
      lp(SUITE), lp(c.mode), lp(c.sessionId), lp(String(c.generation)), lp(c.operator.spki), lp('Ed25519'),
      lp(hostKey), lp(c.fpBrowser ?? new Uint8Array(0)), lp(c.fpHost ?? new Uint8Array(0)), lp(channels),
      lp(this.nonce), lp(this.pk), lp(hostNonce), lp(ct));
    const th = sha256(transcript);
    const hostStatement = concat(enc.encode('quorvane-host-pqsession-v1\n'), th);
    if (!ed25519.verify(hostSig, hostStatement, hostKey)) throw new Error('pq: host signature does not verify');
    this.prk = hkdfExtract(sha256, ss, th);
    const hostMac = hmac(sha256, hkdfExpand(sha256, this.prk, enc.encode('quorvane pq v1 confirm host'), 32), concat(enc.encode('host'), th));
    if (!equalBytes(hostMac, mac)) throw new Error('pq: host MAC does not verify');
    const browserMac = hmac(sha256, hkdfExpand(sha256, this.prk, enc.encode('quorvane pq v1 confirm browser'), 32), concat(enc.encode('browser'), th));
    const sig = c.operator.sign(concat(enc.encode('quorvane-operator-pq-v1\n'), th));
    this.th = th;
    this.hostKey = hostKey;
    this.state = 'done';
    return JSON.stringify({ type: 'pq_fin', sig: b64u(sig), mac: b64u(browserMac) });
  }

  trafficKey(dir, channel, epoch) {
    return hkdfExpand(sha256, this.prk, enc.encode(`quorvane pq v1 traffic ${dir} ${channel} ${epoch}`), 32);
  }

  // The browser's sealer (b2h) and opener (h2b) of one channel.
  channel(label) {
    if (this.state !== 'done') throw new Error('pq: no session yet');
    return new SealedChannelKeys(this, label);
  }
}

function aad(label, dirByte, header) {
  const l = enc.encode(label);
  return concat(enc.encode('quorvane-pq-rec-v1'), u32be(l.length), l, new Uint8Array([dirByte]), header);
}

function header(epoch, counter) {
  const h = new Uint8Array(10);
  h[0] = 1;
  h[1] = epoch;
  new DataView(h.buffer).setBigUint64(2, BigInt(counter));
  return h;
}

function nonce(counter) {
  const n = new Uint8Array(12);
  new DataView(n.buffer).setBigUint64(4, BigInt(counter));
  return n;
}

// One channel's records in both directions (epoch 0; the tests never reach
// 2^24 records). The opener is ordered unless told otherwise.
export class SealedChannelKeys {
  constructor(init, label) {
    this.label = label;
    this.sendKey = init.trafficKey('b2h', label, 0);
    this.recvKey = init.trafficKey('h2b', label, 0);
    this.sendCounter = 0n;
    this.recvNext = 0n;
  }

  // type 1 text, 2 binary; payload a Uint8Array or string.
  seal(type, payload) {
    const body = typeof payload === 'string' ? enc.encode(payload) : payload;
    const h = header(0, this.sendCounter);
    const cipher = crypto.createCipheriv('aes-256-gcm', this.sendKey, nonce(this.sendCounter));
    cipher.setAAD(aad(this.label, 1, h));
    const ctext = Buffer.concat([cipher.update(new Uint8Array([type])), cipher.update(body), cipher.final()]);
    this.sendCounter += 1n;
    return concat(h, ctext, cipher.getAuthTag());
  }

  // {type, payload} of a host record, in order.
  open(record, { ordered = true } = {}) {
    const r = record instanceof Uint8Array ? record : new Uint8Array(record);
    if (r.length < 27 || r[0] !== 1) throw new Error('pq: record rejected');
    const epoch = r[1];
    const counter = new DataView(r.buffer, r.byteOffset).getBigUint64(2);
    if (epoch !== 0) throw new Error(`pq: epoch ${epoch} not expected`);
    if (ordered && counter !== this.recvNext) throw new Error(`pq: counter ${counter}, want ${this.recvNext}`);
    const decipher = crypto.createDecipheriv('aes-256-gcm', this.recvKey, nonce(counter));
    decipher.setAAD(aad(this.label, 2, r.subarray(0, 10)));
    decipher.setAuthTag(r.subarray(r.length - 16));
    const plain = Buffer.concat([decipher.update(r.subarray(10, r.length - 16)), decipher.final()]);
    if (plain.length < 1 || (plain[0] !== 1 && plain[0] !== 2)) throw new Error('pq: record rejected');
    this.recvNext = counter + 1n;
    return { type: plain[0], payload: new Uint8Array(plain.subarray(1)) };
  }
}
