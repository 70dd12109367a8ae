// The operator's side of the "files" channel for the end-to-end tests:
// uploads in acknowledged chunks, downloads with acknowledgements, browsing
// and browsed downloads, each message sealed on the Node side and carried
// by the session viewer page (pages/pq_viewer.html).

import crypto from 'node:crypto';
import { call } from './kit.mjs';

const CHUNK = 32768;
const dec = new TextDecoder();

export function sha256hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

export class FilesViewer {
  // init: the handshake's initiator (lib/session_viewer.mjs handshake()).
  constructor(page, init, { sessionId = 'e2e', generation = 1, keys } = {}) {
    this.page = page;
    this.keys = keys || init.channel('files');
    this.sessionId = sessionId;
    this.generation = generation;
    this.pending = [];
  }

  envelope(m) {
    return { type: m.type, session_id: this.sessionId, generation: this.generation, transfer_id: '', ...m };
  }

  async send(messages) {
    const list = messages.map((m) => Buffer.from(this.keys.seal(2, JSON.stringify(this.envelope(m)))).toString('base64'));
    for (let i = 0; i < list.length; i += 64) {
      await call(this.page, 'sendRawMany', ['files', list.slice(i, i + 64)], { timeoutMs: 30000 });
    }
  }

  // Messages that arrived, opened and parsed; waits up to timeoutMs for one.
  async receive(timeoutMs = 15000) {
    const raw = await call(this.page, 'takeAvailable', ['files', 512, timeoutMs], { timeoutMs: timeoutMs + 5000 });
    return raw.map((r) => {
      if (!r.binary) throw new Error('unsealed text on files');
      const { payload } = this.keys.open(new Uint8Array(Buffer.from(r.data, 'base64')));
      return JSON.parse(dec.decode(payload));
    });
  }

  // The next message for which pred holds; others are kept for later.
  async next(pred, timeoutMs = 20000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const i = this.pending.findIndex(pred);
      if (i >= 0) return this.pending.splice(i, 1)[0];
      const left = end - Date.now();
      if (left <= 0) throw new Error(`files: timed out; pending ${JSON.stringify(this.pending.map((m) => m.type))}`);
      this.pending.push(...await this.receive(left));
    }
  }

  // Uploads bytes as name; resolves with the final transfer_result. onChunk
  // (acked bytes) may throw to stop the upload half-way.
  async upload(name, bytes, { transferId = crypto.randomUUID(), window = 16, extra = {}, onProgress } = {}) {
    const sha256 = sha256hex(bytes);
    await this.send([{ type: 'upload_request', transfer_id: transferId, name, size: bytes.length, sha256, ...extra }]);
    const ready = await this.next((m) => m.transfer_id === transferId && (m.type === 'upload_ready' || m.type === 'transfer_result'));
    if (ready.type === 'transfer_result') return ready;
    let sent = ready.offset || 0;
    let acked = sent;
    while (acked < bytes.length) {
      const batch = [];
      while (sent < bytes.length && sent - acked < window * CHUNK) {
        const end = Math.min(sent + CHUNK, bytes.length);
        batch.push({ type: 'upload_chunk', transfer_id: transferId, offset: sent, data: Buffer.from(bytes.subarray(sent, end)).toString('base64') });
        sent = end;
      }
      if (batch.length) await this.send(batch);
      const m = await this.next((x) => x.transfer_id === transferId && (x.type === 'upload_chunk_ack' || x.type === 'transfer_result'));
      if (m.type === 'transfer_result') return m;
      acked = m.next;
      if (onProgress) await onProgress(acked);
    }
    await this.send([{ type: 'upload_complete', transfer_id: transferId }]);
    return this.next((m) => m.transfer_id === transferId && m.type === 'transfer_result', 60000);
  }

  // Accepts an offer and receives it whole; resolves with {bytes, offer, result}.
  async receiveDownload(offer, { onProgress } = {}) {
    const id = offer.transfer_id;
    const parts = [];
    let held = 0;
    await this.send([{ type: 'download_accept', transfer_id: id, offset: 0 }]);
    for (;;) {
      const m = await this.next((x) => x.transfer_id === id, 60000);
      if (m.type === 'download_chunk') {
        const off = m.offset || 0;
        if (off < held) continue; // a chunk sent again after a rewind
        if (off > held) { // a gap: ask again from what is held
          await this.send([{ type: 'download_accept', transfer_id: id, offset: held }]);
          continue;
        }
        const data = Buffer.from(m.data, 'base64');
        parts.push(data);
        held += data.length;
        const acks = [{ type: 'download_chunk_ack', transfer_id: id, next: held }];
        // Take the chunks that are already here in the same round.
        while (this.pending.length && this.pending[0].transfer_id === id && this.pending[0].type === 'download_chunk' && (this.pending[0].offset || 0) === held) {
          const c = this.pending.shift();
          const d = Buffer.from(c.data, 'base64');
          parts.push(d);
          held += d.length;
          acks.push({ type: 'download_chunk_ack', transfer_id: id, next: held });
        }
        await this.send(acks);
        if (onProgress) onProgress(held);
      } else if (m.type === 'download_complete') {
        continue;
      } else if (m.type === 'transfer_result') {
        return { bytes: Buffer.concat(parts), offer, result: m };
      }
    }
  }

  async fs(type, fields) {
    const requestId = crypto.randomUUID();
    await this.send([{ type, request_id: requestId, ...fields }]);
    return this.next((m) => m.type === 'fs_result' && m.request_id === requestId, 120000);
  }

  // A browsed download of path: {result, bytes, offer} or {result} on a refusal.
  async fsDownload(path) {
    const result = await this.fs('fs_download', { path });
    if (!result.ok) return { result };
    const offer = await this.next((m) => m.type === 'download_offer' && m.transfer_id === result.transfer_id);
    const got = await this.receiveDownload(offer);
    return { ...got, fsResult: result };
  }
}
