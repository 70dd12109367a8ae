// The operator's "files" client inside the session viewer page, for the
// file-transfer tests and the benchmark: once the Node side has run the
// handshake it hands this module the channel's record keys, and uploads,
// downloads and browsing run here, where a real viewer runs them, so each
// acknowledgement goes straight back without a trip through the test
// driver. Records: the same format as lib/pq_viewer.mjs, with WebCrypto.

import { RecordOpener } from './sealed_records.js';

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
// The bytes that padded base64 text stands for, or null when its length
// cannot be base64.
function decodedLength(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  const pad = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return (text.length / 4) * 3 - pad;
}
// Decodes base64 text into the front of target; the bytes written. Text
// that is not base64, or holds more than target has room for, throws.
function decodeInto(text, target) {
  if (typeof target.setFromBase64 === 'function') {
    const { read, written } = target.setFromBase64(text);
    if (read !== text.length) throw new Error('files: chunk past the offered size');
    return written;
  }
  const d = unb64(text);
  target.set(d);
  return d.length;
}
// A chunk message is almost all its "data", base64 text that JSON carries
// as it stands. When that value closes the message (the host writes it
// last), only the members before it go through JSON.parse and the text is
// taken from the bytes once, rather than decoded, scanned and copied again
// by the parser. Anything else (an escape in the value, a "data" member
// twice, a value that is not last) takes the general way, so both ways read
// every message alike.
const DATA_MEMBER = enc.encode(',"data":');
const PLAIN_DATA_MIN = 4096;
function parseMessage(body) {
  const n = body.length;
  if (n >= PLAIN_DATA_MIN && body[n - 1] === 0x7d && body[n - 2] === 0x22) {
    const open = body.lastIndexOf(0x22, n - 3);
    const key = open - DATA_MEMBER.length;
    if (key > 0 && DATA_MEMBER.every((b, i) => body[key + i] === b) && body.indexOf(0x5c, open) < 0) {
      let msg;
      try {
        msg = JSON.parse(`${dec.decode(body.subarray(0, key))}}`);
      } catch {
        msg = null;
      }
      // An empty object means the bytes began "{," (not JSON).
      if (msg && typeof msg === 'object' && !Array.isArray(msg) && Object.keys(msg).length > 0 &&
        !Object.hasOwn(msg, 'data')) {
        msg.data = dec.decode(body.subarray(open + 1, n - 2));
        return msg;
      }
    }
  }
  return JSON.parse(dec.decode(body));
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
// Record bytes each way too, so the channel's own rate can be set beside
// the raw one apart from what base64 adds to every chunk.
class Profile {
  constructor() { this.ms = {}; this.n = {}; this.wire = { out: 0, in: 0 }; }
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
    out.wire_bytes = this.wire;
    this.ms = {};
    this.n = {};
    this.wire = { out: 0, in: 0 };
    return out;
  }
}

// Per-chunk moments of one transfer, summarised for the benchmark: where
// the window's round trip goes (the page's share and the rest), how long the
// sender had nothing it was allowed to send, and what waited in the
// channel's send buffer.
function stats(list) {
  const v = list.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const at = (q) => Number(v[Math.min(v.length - 1, Math.floor(q * v.length))].toFixed(2));
  return { n: v.length, p50: at(0.5), p90: at(0.9), max: at(1), sum: Number(v.reduce((a, b) => a + b, 0).toFixed(1)) };
}

class Timeline {
  constructor() { this.byOffset = new Map(); this.stallMs = 0; this.starved = 0; this.buffered = []; }
  at(offset) {
    let e = this.byOffset.get(offset);
    if (!e) { e = {}; this.byOffset.set(offset, e); }
    return e;
  }
  mark(offset, what, t = performance.now()) { this.at(offset)[what] = t; }
  wall(t) { return t === undefined ? null : Number((performance.timeOrigin + t).toFixed(3)); }

  // Download: chunk k's acknowledgement lets chunk k+4 go (the window is
  // four chunks), so the turn from that acknowledgement leaving the page to
  // chunk k+4 arriving is the host's and the network's share of the loop;
  // from chunk k arriving to its acknowledgement leaving is the page's.
  download(windowChunks) {
    const e = [...this.byOffset.entries()].sort((a, b) => a[0] - b[0]).map((x) => x[1]);
    const d = (k, a, b) => e[k][b] - e[k][a];
    return {
      open_wait_ms: stats(e.map((_, k) => d(k, 'arrive', 'opened'))),
      parse_ms: stats(e.map((_, k) => d(k, 'opened', 'parsed'))),
      to_ack_ms: stats(e.map((_, k) => d(k, 'parsed', 'acked'))),
      page_turn_ms: stats(e.map((_, k) => d(k, 'arrive', 'acked'))),
      host_turn_ms: stats(e.slice(0, -windowChunks).map((x, k) => e[k + windowChunks].arrive - x.acked)),
      gap_between_arrivals_ms: stats(e.slice(1).map((x, k) => x.arrive - e[k].arrive)),
      // [offset, arrived, acknowledgement handed over] on the wall clock
      // (ms), to be set beside the host's own times.
      wall: [...this.byOffset.entries()].map(([o, x]) => [o, this.wall(x.arrive), this.wall(x.acked)]),
    };
  }

  // Upload: each chunk from being queued to being handed to the channel
  // (sealing), and from then to its acknowledgement (send buffer, network,
  // host); the time the window was full; how often the send buffer had run
  // dry when a chunk was handed over.
  upload() {
    const e = [...this.byOffset.values()];
    return {
      seal_wait_ms: stats(e.map((x) => x.handed - x.queued)),
      to_ack_ms: stats(e.map((x) => x.acked - x.handed)),
      window_full_ms: Number(this.stallMs.toFixed(1)),
      handed_to_empty_buffer: this.starved,
      buffered_kib: stats(this.buffered.map((b) => b / 1024)),
      // [offset, handed to the channel, acknowledged] on the wall clock (ms).
      wall: [...this.byOffset.entries()].map(([o, x]) => [o, this.wall(x.handed), this.wall(x.acked)]),
    };
  }
}

class Files {
  async init({ sessionId, generation, sendKey, recvKey, sendCounter, recvNext }) {
    this.sessionId = sessionId;
    this.generation = generation;
    this.sendKey = await crypto.subtle.importKey('raw', unb64(sendKey), 'AES-GCM', false, ['encrypt']);
    this.sendCounter = Number(sendCounter);
    this.pending = [];
    this.waiters = [];
    this.failure = null;
    this.tx = Promise.resolve();
    this.profile = new Profile();
    // Records come straight from the channel as they arrive; each is opened
    // at once, and the openings are handed on in arrival order.
    this.opener = await RecordOpener.create({ key: unb64(recvKey), label: 'files', next: Number(recvNext) },
      (type, payload, arrive) => this.onMessage(payload, arrive), (err) => this.fail(err));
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
    if (data instanceof ArrayBuffer) this.profile.wire.in += data.byteLength;
    this.opener.push(data, performance.now());
  }

  onMessage(payload, arrive) {
    const t = performance.now();
    const msg = this.profile.time('parse', () => parseMessage(payload));
    if (this.timeline && msg.type === 'download_chunk') {
      const e = this.timeline.at(msg.offset || 0);
      e.arrive = arrive;
      e.opened = t;
      e.parsed = performance.now();
    }
    this.pending.push(msg);
    this.wakeAll();
  }

  // Seals with the next counter; the encryption itself runs alongside
  // others.
  // A Uint8Array "data" is sent as its base64 text, written straight into
  // the record: base64 never needs escaping in JSON, so the text is the
  // same JSON as JSON.stringify makes of the string, without passing the
  // 44 KB value through the serialiser and the encoder twice over.
  seal(obj) {
    const plain = this.profile.time('serialise', () => {
      const { data, ...rest } = obj;
      const fields = { type: obj.type, session_id: this.sessionId, generation: this.generation, transfer_id: '', ...rest };
      if (!(data instanceof Uint8Array)) {
        const body = enc.encode(JSON.stringify(data === undefined ? fields : { ...fields, data }));
        const out = new Uint8Array(body.length + 1);
        out[0] = 2;
        out.set(body, 1);
        return out;
      }
      const text = b64(data);
      const head = enc.encode(`${JSON.stringify(fields).slice(0, -1)},"data":"`);
      const out = new Uint8Array(1 + head.length + text.length + 2);
      out[0] = 2;
      out.set(head, 1);
      const { written } = enc.encodeInto(text, out.subarray(1 + head.length));
      if (written !== text.length) throw new Error('files: base64 text is not ASCII');
      out.set([0x22, 0x7d], 1 + head.length + written);
      return out;
    });
    const counter = this.sendCounter;
    this.sendCounter += 1;
    const h = header(counter);
    return crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: nonce(counter), additionalData: aad('files', 1, h) }, this.sendKey, plain)
      .then((ct) => concat(h, new Uint8Array(ct)));
  }

  // Queues the messages; they leave in order, each as soon as it and those
  // before it are sealed. The promise settles once they are handed to the
  // channel; callers that stream need not wait for it.
  // onSent(bufferedBefore, bufferedAfter) runs once they are handed over.
  send(list, onSent) {
    const sealed = list.map((m) => this.seal(m));
    this.tx = this.tx.then(async () => {
      const records = await Promise.all(sealed);
      if (this.failure) return;
      const before = onSent ? window.qv.peer.channels.get('files')?.bufferedAmount ?? 0 : 0;
      const after = window.qv.sendBytesMany('files', records);
      for (const r of records) this.profile.wire.out += r.length;
      if (onSent) onSent(before, after);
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
      if (Date.now() >= end) throw new Error(`files: timed out; pending ${JSON.stringify(this.pending.map((x) => x.type))}`);
      await this.wait(end);
    }
  }

  // Resolves on the next message or failure, or by the deadline (a Date.now()
  // time). One timer serves every waiter: it is armed for the earliest
  // deadline and wakes them all, and each looks at its own deadline again.
  // A download waits once per chunk; a timer set and cleared per wait took
  // the page's main thread about as long as parsing the chunk's message.
  wait(deadline) {
    return new Promise((resolve) => {
      this.waiters.push(resolve);
      if (this.timerAt !== undefined && this.timerAt <= deadline) return;
      clearTimeout(this.timer);
      this.timerAt = deadline;
      this.timer = setTimeout(() => {
        this.timerAt = undefined;
        this.wakeAll();
      }, Math.max(0, deadline - Date.now()));
    });
  }

  // Uploads `bytes` (base64) or `size` random bytes; stops after `stopAfter`
  // acknowledged bytes when given (the caller then kills the channel).
  async upload({ name, b64: data, size, transferId = crypto.randomUUID(), window = UPLOAD_WINDOW, stopAfter, extra = {},
    timeline = false }) {
    const bytes = data !== undefined ? unb64(data) : randomBytes(size);
    const sha256 = await sha256hex(bytes);
    this.profile.take();
    const t0 = performance.now();
    this.send([{ type: 'upload_request', transfer_id: transferId, name, size: bytes.length, sha256, ...extra }]);
    const ready = await this.next((m) => m.transfer_id === transferId && (m.type === 'upload_ready' || m.type === 'transfer_result'));
    if (ready.type === 'transfer_result') return { result: ready, sha256 };
    const mine = (x) => x.transfer_id === transferId && (x.type === 'upload_chunk_ack' || x.type === 'transfer_result');
    const tl = timeline ? new Timeline() : null;
    let sent = ready.offset || 0;
    let acked = sent;
    while (acked < bytes.length) {
      const batch = [];
      const offsets = [];
      while (sent < bytes.length && sent - acked < window * CHUNK) {
        const end = Math.min(sent + CHUNK, bytes.length);
        batch.push({ type: 'upload_chunk', transfer_id: transferId, offset: sent, data: bytes.subarray(sent, end) });
        if (tl) { tl.mark(sent, 'queued'); offsets.push(sent); }
        sent = end;
      }
      if (batch.length) {
        this.send(batch, tl && ((before, after) => {
          const now = performance.now();
          for (const o of offsets) tl.mark(o, 'handed', now);
          if (before === 0) tl.starved += 1;
          tl.buffered.push(after);
        }));
      }
      // Every acknowledgement already here moves the window at once, so the
      // next batch refills all the room they made.
      const full = sent < bytes.length && sent - acked >= window * CHUNK;
      const w0 = performance.now();
      for (let m = await this.next(mine); m; m = this.take(mine)) {
        if (m.type === 'transfer_result') return { result: m, sha256 };
        if (tl) tl.mark(m.offset || 0, 'acked');
        acked = m.next;
      }
      if (tl && full) tl.stallMs += performance.now() - w0;
      if (stopAfter !== undefined && acked >= stopAfter) return { stopped: acked, sha256, transferId };
    }
    this.send([{ type: 'upload_complete', transfer_id: transferId }]);
    const result = await this.next((m) => m.transfer_id === transferId && m.type === 'transfer_result', 120000);
    return {
      result, sha256, ms: performance.now() - t0, profile: { nativeB64, ...this.profile.take() },
      timeline: tl ? tl.upload() : undefined,
    };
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
  async download({ path, keepBytes = 0, timeline = false }) {
    const fsResult = await this.request('fs_download', { path });
    if (!fsResult.ok) return { fsResult };
    const id = fsResult.transfer_id;
    const offer = await this.next((m) => m.type === 'download_offer' && m.transfer_id === id);
    this.profile.take();
    const t0 = performance.now();
    const buf = new Uint8Array(offer.size || 0);
    let held = 0;
    this.timeline = timeline ? new Timeline() : null;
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
        // here go together. The acknowledgements are sealed (on WebCrypto's
        // thread) while the chunks decode here; they leave only once sealed,
        // after this turn, and a chunk that fails to decode fails the
        // transfer before that, so nothing is acknowledged that was not
        // held.
        const batch = [];
        let end = held;
        for (let c = m; c; c = this.take((x) => x.transfer_id === id && x.type === 'download_chunk' && (x.offset || 0) === end)) {
          const n = decodedLength(c.data);
          if (n === null || end + n > buf.length) {
            this.fail(new Error(`files: chunk at ${end} is not base64 within the offered size`));
            throw this.failure;
          }
          batch.push([c.data, end, n]);
          end += n;
        }
        const tl = this.timeline;
        this.send(batch.map(([, o, n]) => ({ type: 'download_chunk_ack', transfer_id: id, next: o + n })), tl && (() => {
          const now = performance.now();
          for (const [, o] of batch) tl.mark(o, 'acked', now);
        }));
        for (const [data, o, n] of batch) {
          try {
            const written = this.profile.time('base64', () => decodeInto(data, buf.subarray(o, o + n)));
            if (written !== n) throw new Error(`files: chunk at ${o} decoded to ${written} bytes, not ${n}`);
          } catch (err) {
            this.fail(err);
            throw this.failure;
          }
        }
        held = end;
      } else if (m.type === 'transfer_result') {
        const ms = performance.now() - t0;
        const bytes = buf.subarray(0, held);
        const tl = this.timeline;
        this.timeline = null;
        return {
          fsResult, offer, result: m, ms, size: held, sha256: await sha256hex(bytes),
          b64: held <= keepBytes ? b64(bytes) : undefined, profile: this.profile.take(),
          timeline: tl ? tl.download(4) : undefined,
        };
      }
    }
  }
}

window.qvFiles = new Files();
