// The browser's side of the post-quantum handshake, written from the
// protocol description alone, against our responder driven through
// pqsession_tool (JSON lines).
//
// Everything cryptographic here is code we did not write: @noble/post-quantum
// (ML-KEM-768), @noble/curves (X25519, Ed25519), @noble/hashes (HKDF) and
// node's own crypto (ECDSA P-256, SHA-256, SHA3-256, HMAC, AES-GCM). Per
// round and per mode ("webrtc" with fingerprints, "relay" without):
//
//   * pq_init -> pq_resp: the host statement signature verifies under the
//     host key (Ed25519), the host confirmation code matches ours, our own
//     transcript hash equals the session's;
//   * pq_fin with the operator's ECDSA P-256 signature and our code; a bad
//     signature and a bad code are refused with their codes;
//   * records both ways: ordered and unordered delivery, a replay refused
//     (rejected when ordered, dropped when unordered), a reordered batch
//     accepted once by the unordered opener, epoch changes both ways, the
//     relay header bound as extra bytes, tampering refused.
//
// Usage: node pq_initiator.mjs <path to pqsession_tool> [rounds]
import {
  createCipheriv,
  createDecipheriv,
  createHash,
  createHmac,
  generateKeyPairSync,
  randomBytes,
  sign,
  timingSafeEqual,
} from 'node:crypto';
import { LineTool, check, concat, equal, fail } from './tool.mjs';

const { ml_kem768 } = await import('@noble/post-quantum/ml-kem').catch((e) =>
  fail(`the oracle needs @noble/post-quantum (tools/oracle/run installs it): ${e.message}`),
);
const { ed25519, x25519 } = await import('@noble/curves/ed25519');
const { expand } = await import('@noble/hashes/hkdf');
const { sha256: nobleSha256 } = await import('@noble/hashes/sha2');

const ROUNDS_DEFAULT = 4;
const SUITE = 'xwing-hkdf256-aes256gcm';
const XWING_LABEL = Buffer.from('5c2e2f2f5e5c', 'hex'); // "\.//^\"

const b64 = (data) => Buffer.from(data).toString('base64url');
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
const bytes = (s) => new Uint8Array(Buffer.from(s, 'utf8'));
const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
};
const u64 = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
};
const digest = (alg, ...parts) => {
  const h = createHash(alg);
  for (const p of parts) h.update(p);
  return new Uint8Array(h.digest());
};
const hmac = (key, data) => new Uint8Array(createHmac('sha256', key).update(data).digest());

class Tool extends LineTool {
  async call(req) {
    const line = await this.ask(JSON.stringify(req));
    if (line === null) fail(`pqsession_tool exited while answering '${req.cmd}'`);
    return JSON.parse(line);
  }
  async ok(req) {
    const reply = await this.call(req);
    check(reply.ok, `${req.cmd} failed: ${JSON.stringify(reply)}`);
    return reply;
  }
}

const lp = (item) => concat(u32(item.length), item);

function transcriptHash(mode, sessionId, generation, spki, hostKey, fpB, fpH, channels, nonceB, pk, nonceH, ct) {
  const sortedChannels = [...channels].sort().join(',');
  const items = [
    bytes(SUITE), bytes(mode), bytes(sessionId), bytes(String(generation)), spki, bytes('Ed25519'),
    hostKey, fpB, fpH, bytes(sortedChannels), nonceB, pk, nonceH, ct,
  ];
  return digest('sha256', bytes('quorvane-pq-session-v1\n'), ...items.map(lp));
}

const hkdfExtract = (salt, ikm) => hmac(salt, ikm);
const hkdfExpand = (prk, info) => expand(nobleSha256, prk, bytes(info), 32);

// Traffic keys of one direction and channel, by epoch.
class RecordKeys {
  constructor(prk, direction, channel) {
    Object.assign(this, { prk, direction, channel });
  }
  key(epoch) {
    const label = { 1: 'b2h', 2: 'h2b' }[this.direction];
    return hkdfExpand(this.prk, `quorvane pq v1 traffic ${label} ${this.channel} ${epoch}`);
  }
  aad(header, extra) {
    const ch = bytes(this.channel);
    return concat(bytes('quorvane-pq-rec-v1'), u32(ch.length), ch, [this.direction], header, extra);
  }
}

function seal(keys, epoch, counter, rtype, payload, extra = new Uint8Array()) {
  const header = concat([1, epoch], u64(counter));
  const nonce = concat(new Uint8Array(4), u64(counter));
  const c = createCipheriv('aes-256-gcm', keys.key(epoch), nonce);
  c.setAAD(keys.aad(header, extra));
  const body = concat(c.update(concat([rtype], payload)), c.final(), c.getAuthTag());
  return concat(header, body);
}

function unseal(keys, record, extra = new Uint8Array()) {
  check(record.length >= 27 && record[0] === 1, 'host record has a bad header');
  const epoch = record[1];
  const counter = Number(Buffer.from(record.subarray(2, 10)).readBigUInt64BE());
  const nonce = concat(new Uint8Array(4), record.subarray(2, 10));
  const d = createDecipheriv('aes-256-gcm', keys.key(epoch), nonce);
  d.setAAD(keys.aad(record.subarray(0, 10), extra));
  d.setAuthTag(record.subarray(record.length - 16));
  let plain;
  try {
    plain = concat(d.update(record.subarray(10, record.length - 16)), d.final());
  } catch (e) {
    fail(`host record does not open: ${e.message}`);
  }
  return { epoch, counter, rtype: plain[0], payload: plain.subarray(1) };
}

async function handshake(tool, mode, channels, generation) {
  const operator = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const spki = new Uint8Array(operator.publicKey.export({ type: 'spki', format: 'der' }));
  const fpB = mode === 'webrtc' ? randomBytes(32) : new Uint8Array();
  const fpH = mode === 'webrtc' ? randomBytes(32) : new Uint8Array();
  const sessionId = 'sess-' + randomBytes(6).toString('hex');
  const created = await tool.ok({
    cmd: 'new', mode, session_id: sessionId, generation, client_key: b64(spki),
    fp_browser: b64(fpB), fp_host: b64(fpH), channels,
  });
  const hostKey = unb64(created.host_key);

  const kem = ml_kem768.keygen();
  const xk = randomBytes(32);
  const pkX = x25519.getPublicKey(xk);
  const pk = concat(kem.publicKey, pkX);
  check(pk.length === 1216, 'X-Wing public key size');
  const nonceB = randomBytes(32);
  const init = JSON.stringify({ type: 'pq_init', v: 1, suite: SUITE, nonce: b64(nonceB), pk: b64(pk) });
  const resp = JSON.parse((await tool.ok({ cmd: 'init', msg: init })).resp);
  const members = Object.keys(resp).join(',');
  check(members === 'type,nonce,ct,host_key,host_sig,mac', `pq_resp members ${members}`);
  check(resp.type === 'pq_resp', 'pq_resp type');
  const nonceH = unb64(resp.nonce);
  const ct = unb64(resp.ct);
  check(nonceH.length === 32 && ct.length === 1120, 'pq_resp sizes');
  check(equal(unb64(resp.host_key), hostKey), "pq_resp host key is not the signer's");

  const ctM = ct.subarray(0, 1088);
  const ctX = ct.subarray(1088);
  const ssM = ml_kem768.decapsulate(ctM, kem.secretKey);
  const ssX = x25519.getSharedSecret(xk, ctX);
  const ss = digest('sha3-256', ssM, ssX, ctX, pkX, XWING_LABEL);

  const th = transcriptHash(mode, sessionId, generation, spki, hostKey, fpB, fpH, channels, nonceB, pk, nonceH, ct);
  check(
    ed25519.verify(unb64(resp.host_sig), concat(bytes('quorvane-host-pqsession-v1\n'), th), hostKey),
    'host statement signature does not verify',
  );

  const prk = hkdfExtract(th, ss);
  const hostMac = hmac(hkdfExpand(prk, 'quorvane pq v1 confirm host'), concat(bytes('host'), th));
  const theirMac = unb64(resp.mac);
  check(theirMac.length === hostMac.length && timingSafeEqual(hostMac, theirMac), 'host confirmation code differs');

  const sig = new Uint8Array(
    sign('sha256', concat(bytes('quorvane-operator-pq-v1\n'), th), {
      key: operator.privateKey,
      dsaEncoding: 'ieee-p1363',
    }),
  );
  const browserMac = hmac(hkdfExpand(prk, 'quorvane pq v1 confirm browser'), concat(bytes('browser'), th));
  return { th, prk, sig, mac: browserMac };
}

const finMsg = (sig, mac) => JSON.stringify({ type: 'pq_fin', sig: b64(sig), mac: b64(mac) });

async function refusedFin(tool, mode, channels, tamper, wantCode) {
  const { sig, mac } = await handshake(tool, mode, channels, 1);
  const [s, m] = tamper(sig, mac);
  const reply = await tool.call({ cmd: 'fin', msg: finMsg(s, m) });
  check(!reply.ok && reply.code === wantCode, `tampered pq_fin answered ${JSON.stringify(reply)}, want ${wantCode}`);
}

const flip = (b, i = 0) => {
  const out = Uint8Array.from(b);
  out[i] ^= 1;
  return out;
};

async function records(tool, prk, channel, ordered) {
  const extra = channel === 'relay' ? new Uint8Array([0x14, 0x00]) : new Uint8Array();
  await tool.ok({ cmd: 'sealer', channel });
  await tool.ok({ cmd: 'opener', channel, ordered });
  const b2h = new RecordKeys(prk, 1, channel);
  const h2b = new RecordKeys(prk, 2, channel);
  const hostOpen = (record) => tool.call({ cmd: 'open', channel, record: b64(record), extra: b64(extra) });
  const show = (r) => JSON.stringify(r);

  // Browser to host, epoch 0: in order.
  const sent = [];
  for (let counter = 0; counter < 5; counter++) {
    const payload = randomBytes(counter * 37);
    const rtype = 1 + (counter % 2);
    const rec = seal(b2h, 0, counter, rtype, payload, extra);
    sent.push(rec);
    const reply = await hostOpen(rec);
    check(reply.ok && reply.type === rtype && equal(unb64(reply.payload), payload),
      `host did not open browser record ${counter}: ${show(reply)}`);
  }
  // A replay: rejected in order, dropped (and counted) unordered.
  let reply = await hostOpen(sent[2]);
  const want = ordered ? 'pqsession: record rejected' : 'pqsession: record dropped (replay or too old)';
  check(!reply.ok && reply.error === want, `replay answered ${show(reply)}`);
  let nextCounter;
  if (!ordered) {
    check(reply.dropped === 1, `replay not counted: ${show(reply)}`);
    // Out of order: counters 9, 7, 8, 6, 5 all accepted once.
    const batch = {};
    for (const c of [5, 6, 7, 8, 9]) batch[c] = seal(b2h, 0, c, 2, bytes(`u${c}`), extra);
    for (const c of [9, 7, 8, 6, 5]) {
      reply = await hostOpen(batch[c]);
      check(reply.ok && equal(unb64(reply.payload), bytes(`u${c}`)), `unordered record ${c}: ${show(reply)}`);
    }
    reply = await hostOpen(batch[7]);
    check(!reply.ok && reply.error === want, `unordered replay: ${show(reply)}`);
    nextCounter = 10;
  } else {
    // A gap is refused in order.
    reply = await hostOpen(seal(b2h, 0, 7, 1, bytes('gap'), extra));
    check(!reply.ok && reply.error === 'pqsession: record rejected', `gap: ${show(reply)}`);
    nextCounter = 5;
  }
  // Tampered bytes anywhere are refused.
  const good = seal(b2h, 0, nextCounter, 1, bytes('tamper'), extra);
  for (const i of [1, 9, 10, good.length - 1]) {
    reply = await hostOpen(flip(good, i));
    check(!reply.ok, `tampered byte ${i} accepted`);
  }
  if (channel === 'relay') {
    reply = await tool.call({ cmd: 'open', channel, record: b64(good), extra: b64(new Uint8Array([0x14, 0x01])) });
    check(!reply.ok, 'record accepted under another relay header');
  }
  reply = await hostOpen(good);
  check(reply.ok, `untampered record after tampering: ${show(reply)}`);

  // Browser epoch change: epoch 1 from counter 0; unordered keeps epoch 0
  // alive for a grace period, ordered does not.
  reply = await hostOpen(seal(b2h, 1, 0, 2, bytes('epoch one'), extra));
  check(reply.ok && equal(unb64(reply.payload), bytes('epoch one')), `epoch 1: ${show(reply)}`);
  reply = await hostOpen(seal(b2h, 0, nextCounter + 1, 1, bytes('late'), extra));
  if (ordered) {
    check(!reply.ok, 'ordered opener accepted the old epoch');
  } else {
    check(reply.ok && equal(unb64(reply.payload), bytes('late')), `grace record: ${show(reply)}`);
  }
  reply = await hostOpen(seal(b2h, 3, 0, 1, bytes('skip'), extra));
  check(!reply.ok, 'a skipped epoch was accepted');

  // Host to browser: records open here, counters run 0, 1, 2 ...
  for (let i = 0; i < 4; i++) {
    const payload = randomBytes(i * 101);
    const rec = unb64((await tool.ok({ cmd: 'seal', channel, type: 1 + (i % 2), payload: b64(payload), extra: b64(extra) })).record);
    check(rec.length === payload.length + 27, 'host record size');
    const got = unseal(h2b, rec, extra);
    check(got.epoch === 0 && got.counter === i && got.rtype === 1 + (i % 2) && equal(got.payload, payload),
      `host record ${i}: epoch ${got.epoch} counter ${got.counter} type ${got.rtype}`);
  }
  // The host's epoch change, as after 2^24 records.
  await tool.ok({ cmd: 'next_epoch', channel });
  const rec = unb64((await tool.ok({ cmd: 'seal', channel, type: 2, payload: b64(bytes('rekeyed')), extra: b64(extra) })).record);
  const got = unseal(h2b, rec, extra);
  check(got.epoch === 1 && got.counter === 0 && got.rtype === 2 && equal(got.payload, bytes('rekeyed')), 'host epoch change');
}

const [toolPath, roundsArg] = process.argv.slice(2);
if (!toolPath) fail('usage: pq_initiator.mjs <pqsession_tool> [rounds]');
const rounds = roundsArg ? Number(roundsArg) : ROUNDS_DEFAULT;
const tool = new Tool(toolPath);
for (let rnd = 0; rnd < rounds; rnd++) {
  for (const [mode, channels] of [['webrtc', ['input', 'control', 'clipboard']], ['relay', ['relay']]]) {
    const { th, prk, sig, mac } = await handshake(tool, mode, channels, rnd + 1);
    let reply = await tool.ok({ cmd: 'fin', msg: finMsg(sig, mac) });
    check(equal(unb64(reply.th), th), 'transcript hashes differ');
    for (let i = 0; i < channels.length; i++) {
      await records(tool, prk, channels[i], mode === 'webrtc' ? i % 2 === 0 : true);
    }
    if (mode === 'relay') continue;
    // A late pq_fin is refused and the session keeps deriving keys.
    reply = await tool.call({ cmd: 'fin', msg: finMsg(sig, mac) });
    check(!reply.ok && reply.code === 'pq_malformed', `late pq_fin: ${JSON.stringify(reply)}`);
    // The live key source still derives: a new channel's keys agree.
    await tool.ok({ cmd: 'sealer', channel: 'after-late-fin' });
    const rec = unb64((await tool.ok({ cmd: 'seal', channel: 'after-late-fin', type: 1, payload: b64(bytes('still keyed')), extra: '' })).record);
    check(equal(unseal(new RecordKeys(prk, 2, 'after-late-fin'), rec).payload, bytes('still keyed')),
      'session keys lost after a late pq_fin');
  }
  await refusedFin(tool, 'webrtc', ['a'], (s, m) => [flip(s, 5), m], 'pq_bad_signature');
  await refusedFin(tool, 'webrtc', ['a'], (s, m) => [s, flip(m, 31)], 'pq_bad_mac');
  await refusedFin(tool, 'relay', ['relay'], (s, m) => [flip(s, 40), flip(m)], 'pq_bad_signature');
}
await tool.close();
console.log(`ok: ${rounds} rounds of handshakes and records agree with the independent initiator`);
