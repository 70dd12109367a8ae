// The viewer's side of the clipboard protocol on the sealed "clipboard"
// channel: JSON messages sealed as text records, taken one at a time,
// chunked sets and chunked fetches.

import { sendSealed, takeSealed } from './session_viewer.mjs';

export const CHUNK_BYTES = 32768;

export class ClipboardViewer {
  constructor(page, keys, { sessionId = 'e2e', generation = 1 } = {}) {
    this.page = page;
    this.keys = keys;
    this.sessionId = sessionId;
    this.generation = generation;
    this.seen = [];
  }

  async send(msg) {
    const full = { session_id: this.sessionId, generation: this.generation, ...msg };
    await sendSealed(this.page, this.keys, 'clipboard', [{ type: 1, payload: JSON.stringify(full) }]);
  }

  async take(timeoutMs = 15000) {
    const [rec] = await takeSealed(this.page, this.keys, 'clipboard', 1, { timeoutMs });
    if (rec.type !== 1) throw new Error('clipboard message arrived as a binary record');
    const msg = JSON.parse(rec.text);
    this.seen.push(msg);
    return msg;
  }

  // Takes messages until one satisfies pred; returns it.
  async until(pred, { timeoutMs = 15000, what = 'a clipboard message' } = {}) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const left = end - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}; seen: ${JSON.stringify(this.seen.map((m) => m.type))}`);
      const msg = await this.take(left).catch((e) => {
        throw new Error(`${e.message} (waiting for ${what})`);
      });
      if (pred(msg)) return msg;
    }
  }

  // The whole text of history entry seq through "clip_get".
  async fetch(seq, requestId = `get-${seq}`) {
    await this.send({ type: 'clip_get', request_id: requestId, seq });
    const parts = [];
    let count = null;
    while (count === null || parts.length < count) {
      const m = await this.until((x) => x.type === 'clip_data' && x.request_id === requestId, { what: `clip_data ${requestId}` });
      if (m.error) throw new Error(`clip_data error ${m.error}`);
      count = m.chunk_count;
      if (count === 0) return '';
      parts[m.chunk_index] = Buffer.from(m.data, 'base64');
      if (parts.filter(Boolean).length === count) break;
    }
    return Buffer.concat(parts).toString('utf8');
  }

  // Sets the host clipboard in chunks (sent in `order`, indexes), then
  // waits for the result.
  async setChunked(text, { requestId, chunkBytes = 24000, order, thenPaste } = {}) {
    const bytes = Buffer.from(text, 'utf8');
    const count = Math.max(1, Math.ceil(bytes.length / chunkBytes));
    const indexes = order || [...Array(count).keys()];
    for (const i of indexes) {
      await this.send({
        type: 'clip_set', request_id: requestId, chunk_index: i, chunk_count: count,
        data: bytes.subarray(i * chunkBytes, (i + 1) * chunkBytes).toString('base64'),
        ...(thenPaste ? { then_paste: thenPaste, desktop_incarnation: '1' } : {}),
      });
    }
    return this.until((m) => m.type === 'clip_set_result' && m.request_id === requestId, { what: `clip_set_result ${requestId}` });
  }

  async setInline(text, { requestId, thenPaste } = {}) {
    await this.send({
      type: 'clip_set', request_id: requestId, kind: 'text', text,
      ...(thenPaste ? { then_paste: thenPaste, desktop_incarnation: '1' } : {}),
    });
    return this.until((m) => m.type === 'clip_set_result' && m.request_id === requestId, { what: `clip_set_result ${requestId}` });
  }
}
