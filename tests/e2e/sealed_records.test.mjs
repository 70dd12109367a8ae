// The page's opener of host records (pages/sealed_records.js), fed records
// sealed on the Node side with node:crypto: in-order
// records come out whole and in order however their decrypts overlap, and
// every fault of the record format stops the channel at the faulty record.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { ensureLoopbackOnlyNetwork, startKit } from './lib/kit.mjs';

await ensureLoopbackOnlyNetwork();

// The host's side of one channel's records, written here again on
// node:crypto from the record format: a 10-byte header (version 1, epoch 0,
// 64-bit counter), AES-256-GCM under the 96-bit nonce of the counter, the
// additional data of the format's name, the label and the direction (2 from
// the host, 1 towards it), and the header.
const KEY = new Uint8Array(32).map((_, i) => i * 7 + 1);

function sealRecord(label, counter, type, text, { dir = 2, key = KEY } = {}) {
  const header = Buffer.alloc(10);
  header[0] = 1;
  header.writeBigUInt64BE(BigInt(counter), 2);
  const nonce = Buffer.alloc(12);
  nonce.writeBigUInt64BE(BigInt(counter), 4);
  const l = Buffer.from(label);
  const len = Buffer.alloc(4);
  len.writeUInt32BE(l.length);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(Buffer.concat([Buffer.from('quorvane-pq-rec-v1'), len, l, Buffer.from([dir]), header]));
  const body = Buffer.concat([cipher.update(Buffer.from([type])), cipher.update(Buffer.from(text)), cipher.final()]);
  return new Uint8Array(Buffer.concat([header, body, cipher.getAuthTag()]));
}

describe('sealed records opened in the page', { timeout: 120000 }, () => {
  let kit;
  let page;
  before(async () => {
    kit = await startKit();
    page = await kit.openPage('pq_viewer.html');
  });
  after(async () => {
    await kit?.close();
  });

  // Pushes records (each {b64} or {text}) into a fresh opener and returns
  // what came out before the opener went quiet. With shuffle, every third
  // opening is held back a little, so openings finish out of order.
  async function openAll(key, label, next, records, { shuffle = false } = {}) {
    return page.evaluate(async ({ key, label, next, records, shuffle }) => {
      const { RecordOpener } = await import('./sealed_records.js');
      const out = { opened: [], error: null, failures: 0 };
      let calls = 0;
      const decrypt = (...a) => {
        const opened = crypto.subtle.decrypt(...a);
        if (!shuffle || calls++ % 3 !== 0) return opened;
        return opened.then((v) => new Promise((resolve) => setTimeout(() => resolve(v), 5)),
          (e) => new Promise((_, reject) => setTimeout(() => reject(e), 5)));
      };
      const opener = await RecordOpener.create({ key, label, next, decrypt }, (type, payload, note) => {
        out.opened.push({ type, text: new TextDecoder().decode(payload), note });
      }, (err) => { out.error = String(err.message); out.failures += 1; });
      const raw = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)).buffer;
      records.forEach((r, i) => opener.push(r.text !== undefined ? r.text : raw(r.b64), i));
      await opener.idle();
      return out;
    }, { key: [...key], label, next, records, shuffle });
  }

  const LABEL = 'commands';
  const b64 = (u8) => ({ b64: Buffer.from(u8).toString('base64') });

  for (const [how, shuffle] of [['as WebCrypto finishes them', false], ['finishing out of order', true]]) {
    test(`records in order come out whole and in order, openings ${how}`, async () => {
      // Large and small records mixed, so the decrypts finish at different
      // times (WebCrypto tends to keep the order anyway, hence the second case); binary payloads too.
      const want = [];
      const records = [];
      for (let i = 0; i < 300; i++) {
        const text = i % 7 === 0 ? 'x'.repeat(60000) + i : `event ${i}`;
        const type = i % 5 === 0 ? 2 : 1;
        want.push({ type, text, note: i });
        records.push(b64(sealRecord(LABEL, i + 3, type, text)));
      }
      const got = await openAll(KEY, LABEL, 3, records, { shuffle });
      assert.equal(got.error, null);
      assert.equal(got.opened.length, want.length);
      got.opened.forEach((g, i) => assert.deepEqual(g, want[i], `record ${i}`));
    });
  }

  // Each case: the records, how many open before the fault, and the
  // fault's message.
  const faults = [
    ['a record skipped', () => [rec(0), rec(2), rec(3)], 1, /record 2, want 1/],
    ['a record replayed', () => [rec(0), rec(1), rec(1)], 2, /record 1, want 2/],
    ['records swapped', () => [rec(1), rec(0)], 0, /record 1, want 0/],
    ['a flipped tag bit', () => [rec(0), flip(rec(1), -1), rec(2)], 1, /record 1 does not open/],
    ['a flipped ciphertext bit', () => [rec(0), flip(rec(1), 12)], 1, /record 1 does not open/],
    ['a header counter rewritten', () => [rec(0), withCounter(rec(2), 1)], 1, /record 1 does not open/],
    ['a wrong epoch', () => [rec(0), withByte(rec(1), 1, 1)], 1, /epoch 1 not expected/],
    ['a wrong version', () => [withByte(rec(0), 0, 2)], 0, /record rejected/],
    ['a record too short', () => [rec(0), rec(1).subarray(0, 26)], 1, /record rejected/],
    ['a text message', () => [{ text: 'hello' }], 0, /text message on a sealed channel/],
    ['another key', () => [rec(0), sealRecord(LABEL, 1, 1, 'event 1', { key: new Uint8Array(32) })], 1, /record 1 does not open/],
    ['another channel\'s record', () => [rec(0), sealRecord('files', 1, 1, 'event 1')], 1, /record 1 does not open/],
    ['a plaintext of unknown type', () => [rec(0), rec(1, 3)], 1, /record of type 3/],
    ['the viewer\'s own direction', () => [rec(0), sealRecord(LABEL, 1, 1, 'event 1', { dir: 1 })], 1, /record 1 does not open/],
  ];
  function rec(counter, type = 1) { return sealRecord(LABEL, counter, type, `event ${counter}`); }
  function flip(r, at) { const c = Uint8Array.from(r); c[(at + c.length) % c.length] ^= 1; return c; }
  function withByte(r, at, v) { const c = Uint8Array.from(r); c[at] = v; return c; }
  function withCounter(r, n) {
    const c = Uint8Array.from(r);
    new DataView(c.buffer).setBigUint64(2, BigInt(n));
    return c;
  }

  for (const [name, build, good, message] of faults) {
    test(`stops at ${name}`, async () => {
      const records = build().map((r) => (r.text !== undefined ? r : b64(r)));
      const got = await openAll(KEY, LABEL, 0, records, { shuffle: true });
      assert.match(got.error ?? '', message);
      assert.equal(got.failures, 1, 'one failure reported');
      assert.deepEqual(got.opened.map((o) => o.text), Array.from({ length: good }, (_, i) => `event ${i}`));
    });
  }
});
