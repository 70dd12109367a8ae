// The operator's "files" client inside the session viewer page, for the
// file-transfer tests and the benchmark: once the Node side has run the
// handshake it hands this module the channel's record keys, and uploads,
// downloads and browsing run here, where a real viewer runs them, so each
// acknowledgement goes straight back without a trip through the test
// driver. Records: the same format as lib/pq_viewer.mjs, with WebCrypto.

const enc = new TextEncoder();
const dec = new TextDecoder();
const CHUNK = 32768;

function b64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
function unb64(text) {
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

class Files {
  async init({ sessionId, generation, sendKey, recvKey, sendCounter, recvNext }) {
    this.sessionId = sessionId;
    this.generation = generation;
    this.sendKey = await crypto.subtle.importKey('raw', unb64(sendKey), 'AES-GCM', false, ['encrypt']);
    this.recvKey = await crypto.subtle.importKey('raw', unb64(recvKey), 'AES-GCM', false, ['decrypt']);
    this.sendCounter = Number(sendCounter);
    this.recvNext = Number(recvNext);
    this.pending = [];
  }

  // Seals with the next counter; the encryption itself may run alongside
  // others (send seals a batch at once).
  seal(obj) {
    const body = enc.encode(JSON.stringify({
      type: obj.type, session_id: this.sessionId, generation: this.generation, transfer_id: '', ...obj,
    }));
    const counter = this.sendCounter;
    this.sendCounter += 1;
    const h = header(counter);
    return crypto.subtle.encrypt(
      { name: 'AES-GCM', iv: nonce(counter), additionalData: aad('files', 1, h) }, this.sendKey,
      concat(new Uint8Array([2]), body)).then((ct) => concat(h, new Uint8Array(ct)));
  }

  async send(list) {
    const sealed = await Promise.all(list.map((m) => this.seal(m)));
    window.qv.sendBytesMany('files', sealed);
  }

  async receive(timeoutMs) {
    const raw = await window.qv.takeAvailable('files', 1024, timeoutMs);
    for (const r of raw) {
      const rec = unb64(r.data);
      const counter = Number(new DataView(rec.buffer).getBigUint64(2));
      if (rec[0] !== 1 || rec[1] !== 0 || counter !== this.recvNext) throw new Error(`files: record ${counter}, want ${this.recvNext}`);
      const plain = new Uint8Array(await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: nonce(counter), additionalData: aad('files', 2, rec.subarray(0, 10)) }, this.recvKey,
        rec.subarray(10)));
      this.recvNext += 1;
      this.pending.push(JSON.parse(dec.decode(plain.subarray(1))));
    }
  }

  async next(pred, timeoutMs = 30000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const i = this.pending.findIndex(pred);
      if (i >= 0) return this.pending.splice(i, 1)[0];
      const left = end - Date.now();
      if (left <= 0) throw new Error(`files: timed out; pending ${JSON.stringify(this.pending.map((m) => m.type))}`);
      await this.receive(left);
    }
  }

  // Uploads `bytes` (base64) or `size` random bytes; stops after `stopAfter`
  // acknowledged bytes when given (the caller then kills the channel).
  async upload({ name, b64: data, size, transferId = crypto.randomUUID(), window = 128, stopAfter, extra = {} }) {
    const bytes = data !== undefined ? unb64(data) : randomBytes(size);
    const sha256 = await sha256hex(bytes);
    const t0 = performance.now();
    await this.send([{ type: 'upload_request', transfer_id: transferId, name, size: bytes.length, sha256, ...extra }]);
    const ready = await this.next((m) => m.transfer_id === transferId && (m.type === 'upload_ready' || m.type === 'transfer_result'));
    if (ready.type === 'transfer_result') return { result: ready, sha256 };
    let sent = ready.offset || 0;
    let acked = sent;
    while (acked < bytes.length) {
      const batch = [];
      while (sent < bytes.length && sent - acked < window * CHUNK) {
        const end = Math.min(sent + CHUNK, bytes.length);
        batch.push({ type: 'upload_chunk', transfer_id: transferId, offset: sent, data: b64(bytes.subarray(sent, end)) });
        sent = end;
      }
      if (batch.length) await this.send(batch);
      const m = await this.next((x) => x.transfer_id === transferId && (x.type === 'upload_chunk_ack' || x.type === 'transfer_result'));
      if (m.type === 'transfer_result') return { result: m, sha256 };
      acked = m.next;
      if (stopAfter !== undefined && acked >= stopAfter) return { stopped: acked, sha256, transferId };
    }
    await this.send([{ type: 'upload_complete', transfer_id: transferId }]);
    const result = await this.next((m) => m.transfer_id === transferId && m.type === 'transfer_result', 120000);
    return { result, sha256, ms: performance.now() - t0 };
  }

  fsRequest({ type, fields }) {
    return this.request(type, fields);
  }

  async request(type, fields) {
    const requestId = crypto.randomUUID();
    await this.send([{ type, request_id: requestId, ...fields }]);
    return this.next((m) => m.type === 'fs_result' && m.request_id === requestId, 300000);
  }

  // A browsed download: {fsResult, offer, result, sha256, ms, size, b64
  // (the bytes, when at most keepBytes)}.
  async download({ path, keepBytes = 0 }) {
    const fsResult = await this.request('fs_download', { path });
    if (!fsResult.ok) return { fsResult };
    const id = fsResult.transfer_id;
    const offer = await this.next((m) => m.type === 'download_offer' && m.transfer_id === id);
    const t0 = performance.now();
    const buf = new Uint8Array(offer.size || 0);
    let held = 0;
    await this.send([{ type: 'download_accept', transfer_id: id }]);
    for (;;) {
      const m = await this.next((x) => x.transfer_id === id, 60000);
      if (m.type === 'download_chunk') {
        const off = m.offset || 0;
        if (off < held) continue;
        if (off > held) {
          await this.send([{ type: 'download_accept', transfer_id: id, offset: held }]);
          continue;
        }
        const acks = [];
        let c = m;
        for (;;) {
          const d = unb64(c.data);
          buf.set(d, held);
          held += d.length;
          acks.push({ type: 'download_chunk_ack', transfer_id: id, next: held });
          const j = this.pending.findIndex((x) => x.transfer_id === id && x.type === 'download_chunk' && (x.offset || 0) === held);
          if (j < 0) break;
          c = this.pending.splice(j, 1)[0];
        }
        await this.send(acks);
      } else if (m.type === 'transfer_result') {
        const ms = performance.now() - t0;
        const bytes = buf.subarray(0, held);
        return {
          fsResult, offer, result: m, ms, size: held, sha256: await sha256hex(bytes),
          b64: held <= keepBytes ? b64(bytes) : undefined,
        };
      }
    }
  }
}

window.qvFiles = new Files();
