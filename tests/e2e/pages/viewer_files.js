// The operator's "files" client inside the session viewer page, for the
// file-transfer tests and the benchmark: once the Node side has run the
// handshake it hands this module the channel's record keys, and uploads,
// downloads and browsing run here, where a real viewer runs them, so each
// acknowledgement goes straight back without a trip through the test
// driver. Records: the same format as lib/pq_viewer.mjs, with WebCrypto.

const enc = new TextEncoder();
const dec = new TextDecoder();
const CHUNK = 32768;
// Chunks the upload keeps unacknowledged. A real viewer chooses this; 64
// chunks (2 MiB) cover the bandwidth-delay product of a fast local link
// with room for the host's acknowledgement latency, and bound what waits in
// the data channel's send buffer.
const UPLOAD_WINDOW = 64;

// The browser's own base64 where it has it (Chromium 140 and later), else
// the portable forms.
const nativeB64 = typeof Uint8Array.prototype.toBase64 === 'function' && typeof Uint8Array.fromBase64 === 'function';
function b64(bytes) {
  if (nativeB64) return bytes.toBase64();
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
function unb64(text) {
  if (nativeB64) return Uint8Array.fromBase64(text);
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}
function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
}
function header(counter) {
  const h = new Uint8Array(10);
  h[0] = 1;
  new DataView(h.buffer).setBigUint64(2, BigInt(counter));
  return h;
}
function nonce(counter) {
  const n = new Uint8Array(12);
  new DataView(n.buffer).setBigUint64(4, BigInt(counter));
  return n;
}
function aad(label, dir, h) {
  const l = enc.encode(label);
  const len = new Uint8Array(4);
  new DataView(len.buffer).setUint32(0, l.length);
  return concat(enc.encode('quorvane-pq-rec-v1'), len, l, new Uint8Array([dir]), h);
}
async function sha256hex(bytes) {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(d, (b) => b.toString(16).padStart(2, '0')).join('');
}
function randomBytes(n) {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i += 65536) crypto.getRandomValues(out.subarray(i, Math.min(n, i + 65536)));
  return out;
}

// Milliseconds of page work by kind, and counts, for the benchmark.
class Profile {
  constructor() { this.ms = {}; this.n = {}; }
  time(kind, fn) {
    const t0 = performance.now();
    try { return fn(); } finally { this.add(kind, performance.now() - t0); }
  }
  add(kind, ms) {
    this.ms[kind] = (this.ms[kind] || 0) + ms;
    this.n[kind] = (this.n[kind] || 0) + 1;
  }
  take() {
    const out = {};
    for (const k of Object.keys(this.ms)) out[k] = { ms: Number(this.ms[k].toFixed(1)), n: this.n[k] };
    this.ms = {};
    this.n = {};
    return out;
  }
}

class Files {
  async init({ sessionId, generation, sendKey, recvKey, sendCounter, recvNext }) {
    this.sessionId = sessionId;
    this.generation = generation;
    this.sendKey = await crypto.subtle.importKey('raw', unb64(sendKey), 'AES-GCM', false, ['encrypt']);
    this.recvKey = await crypto.subtle.importKey('raw', unb64(recvKey), 'AES-GCM', false, ['decrypt']);
    this.sendCounter = Number(sendCounter);
    this.recvNext = Number(recvNext);
    this.pending = [];
    this.waiters = [];
    this.failure = null;
    this.rx = Promise.resolve();
    this.tx = Promise.resolve();
    this.profile = new Profile();
    // Records come straight from the channel as they arrive; each is opened
    // at once, and the openings are handed on in arrival order.
    window.qv.peer.measuring.set('files', (e) => this.onRecord(e.data));
  }

  fail(err) {
    if (!this.failure) this.failure = err instanceof Error ? err : new Error(String(err));
    this.wakeAll();
  }

  wakeAll() {
    const w = this.waiters;
    this.waiters = [];
    for (const resolve of w) resolve();
  }

  onRecord(data) {
    if (this.failure) return;
    if (typeof data === 'string') return this.fail(new Error('files: text message on a sealed channel'));
    const rec = new Uint8Array(data);
    const counter = rec.length >= 10 ? Number(new DataView(rec.buffer).getBigUint64(2)) : -1;
    if (rec[0] !== 1 || rec[1] !== 0 || counter !== this.recvNext) {
      return this.fail(new Error(`files: record ${counter}, want ${this.recvNext}`));
    }
    this.recvNext += 1;
    const opened = crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: nonce(counter), additionalData: aad('files', 2, rec.subarray(0, 10)) }, this.recvKey,
      rec.subarray(10));
    this.rx = this.rx.then(() => opened).then((plain) => {
      const msg = this.profile.time('parse', () => JSON.parse(dec.decode(new Uint8Array(plain, 1))));
      this.pending.push(msg);
      this.wakeAll();
    }, (err) => this.fail(err));
  }

  // Seals with the next counter; the encryption itself runs alongside
  // others.
  seal(obj) {
    const body = this.profile.time('serialise', () => enc.encode(JSON.stringify({
      type: obj.type, session_id: this.sessionId, generation: this.generation, transfer_id: '', ...obj,
    })));
    const counter = this.sendCounter;
    this.sendCounter += 1;
    const h = header(counter);
    const plain = new Uint8Array(body.length + 1);
    plain[0] = 2;
    plain.set(body, 1);
    return crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: nonce(counter), additionalData: aad('files', 1, h) }, this.sendKey, plain)
      .then((ct) => concat(h, new Uint8Array(ct)));
  }

  // Queues the messages; they leave in order, each as soon as it and those
  // before it are sealed. The promise settles once they are handed to the
  // channel; callers that stream need not wait for it.
  send(list) {
    const sealed = list.map((m) => this.seal(m));
    this.tx = this.tx.then(async () => {
      const records = await Promise.all(sealed);
      if (!this.failure) window.qv.sendBytesMany('files', records);
    }).catch((err) => this.fail(err));
    return this.tx;
  }

  // The first pending message that pred accepts, taken, or undefined.
  take(pred) {
    const i = this.pending.findIndex(pred);
    return i < 0 ? undefined : this.pending.splice(i, 1)[0];
  }

  async next(pred, timeoutMs = 30000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const m = this.take(pred);
      if (m) return m;
      if (this.failure) throw this.failure;
      const left = end - Date.now();
      if (left <= 0) throw new Error(`files: timed out; pending ${JSON.stringify(this.pending.map((x) => x.type))}`);
      let timer;
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        timer = setTimeout(resolve, left);
      });
      clearTimeout(timer);
    }
  }

  // Uploads `bytes` (base64) or `size` random bytes; stops after `stopAfter`
  // acknowledged bytes when given (the caller then kills the channel).
  async upload({ name, b64: data, size, transferId = crypto.randomUUID(), window = UPLOAD_WINDOW, stopAfter, extra = {} }) {
    const bytes = data !== undefined ? unb64(data) : randomBytes(size);
    const sha256 = await sha256hex(bytes);
    this.profile.take();
    const t0 = performance.now();
    this.send([{ type: 'upload_request', transfer_id: transferId, name, size: bytes.length, sha256, ...extra }]);
    const ready = await this.next((m) => m.transfer_id === transferId && (m.type === 'upload_ready' || m.type === 'transfer_result'));
    if (ready.type === 'transfer_result') return { result: ready, sha256 };
    const mine = (x) => x.transfer_id === transferId && (x.type === 'upload_chunk_ack' || x.type === 'transfer_result');
    let sent = ready.offset || 0;
    let acked = sent;
    while (acked < bytes.length) {
      const batch = [];
      while (sent < bytes.length && sent - acked < window * CHUNK) {
        const end = Math.min(sent + CHUNK, bytes.length);
        const chunk = this.profile.time('base64', () => b64(bytes.subarray(sent, end)));
        batch.push({ type: 'upload_chunk', transfer_id: transferId, offset: sent, data: chunk });
        sent = end;
      }
      if (batch.length) this.send(batch);
      // Every acknowledgement already here moves the window at once, so the
      // next batch refills all the room they made.
      for (let m = await this.next(mine); m; m = this.take(mine)) {
        if (m.type === 'transfer_result') return { result: m, sha256 };
        acked = m.next;
      }
      if (stopAfter !== undefined && acked >= stopAfter) return { stopped: acked, sha256, transferId };
    }
    this.send([{ type: 'upload_complete', transfer_id: transferId }]);
    const result = await this.next((m) => m.transfer_id === transferId && m.type === 'transfer_result', 120000);
    return { result, sha256, ms: performance.now() - t0, profile: { nativeB64, ...this.profile.take() } };
  }

  fsRequest({ type, fields }) {
    return this.request(type, fields);
  }

  async request(type, fields) {
    const requestId = crypto.randomUUID();
    this.send([{ type, request_id: requestId, ...fields }]);
    return this.next((m) => m.type === 'fs_result' && m.request_id === requestId, 300000);
  }

  // A browsed download: {fsResult, offer, result, sha256, ms, size, b64
  // (the bytes, when at most keepBytes)}.
  async download({ path, keepBytes = 0 }) {
    const fsResult = await this.request('fs_download', { path });
    if (!fsResult.ok) return { fsResult };
    const id = fsResult.transfer_id;
    const offer = await this.next((m) => m.type === 'download_offer' && m.transfer_id === id);
    this.profile.take();
    const t0 = performance.now();
    const buf = new Uint8Array(offer.size || 0);
    let held = 0;
    this.send([{ type: 'download_accept', transfer_id: id }]);
    const mine = (x) => x.transfer_id === id;
    for (;;) {
      const m = await this.next(mine, 60000);
      if (m.type === 'download_chunk') {
        const off = m.offset || 0;
        if (off < held) continue;
        if (off > held) {
          this.send([{ type: 'download_accept', transfer_id: id, offset: held }]);
          continue;
        }
        // Each chunk is acknowledged as soon as it is held; the ones already
        // here go together.
        const acks = [];
        let c = m;
        for (;;) {
          const d = this.profile.time('base64', () => unb64(c.data));
          buf.set(d, held);
          held += d.length;
          acks.push({ type: 'download_chunk_ack', transfer_id: id, next: held });
          c = this.take((x) => x.transfer_id === id && x.type === 'download_chunk' && (x.offset || 0) === held);
          if (!c) break;
        }
        this.send(acks);
      } else if (m.type === 'transfer_result') {
        const ms = performance.now() - t0;
        const bytes = buf.subarray(0, held);
        return {
          fsResult, offer, result: m, ms, size: held, sha256: await sha256hex(bytes),
          b64: held <= keepBytes ? b64(bytes) : undefined, profile: this.profile.take(),
        };
      }
    }
  }
}

window.qvFiles = new Files();
