// The viewer's side of the command console: requests sealed onto the
// "commands" channel, the console's "command_event" messages opened and
// parsed in order, and an in-page counter of a job's live output for the
// throughput bench.

import { sendSealed, takeSealed } from './session_viewer.mjs';

export class CommandViewer {
  constructor(page, keys, { sessionId = 'e2e', generation = 1 } = {}) {
    this.page = page;
    this.keys = keys;
    this.sessionId = sessionId;
    this.generation = generation;
    this.events = [];
  }

  async send(fields) {
    const msg = { session_id: this.sessionId, generation: this.generation, ...fields };
    await sendSealed(this.page, this.keys, 'commands', [{ type: 1, payload: JSON.stringify(msg) }]);
  }

  submit(jobId, command) { return this.send({ type: 'command_submit', job_id: jobId, command }); }
  cancel(jobId) { return this.send({ type: 'command_cancel', job_id: jobId }); }
  query(jobId) { return this.send({ type: 'command_query', job_id: jobId }); }

  // The next event; records must be text and in order.
  async next(timeoutMs = 15000) {
    const [rec] = await takeSealed(this.page, this.keys, 'commands', 1, { timeoutMs });
    if (rec.type !== 1) throw new Error('a command event arrived as a binary record');
    const e = JSON.parse(rec.text);
    this.events.push(e);
    return e;
  }

  // Events up to and including the first for which pred holds.
  async until(pred, timeoutMs = 30000) {
    const end = Date.now() + timeoutMs;
    const got = [];
    for (;;) {
      const left = end - Date.now();
      if (left <= 0) throw new Error(`timed out; events so far: ${JSON.stringify(got.slice(-5))}`);
      const e = await this.next(left);
      got.push(e);
      if (pred(e)) return got;
    }
  }

  // A job's events up to the last event of its first terminal snapshot.
  untilFinished(jobId, timeoutMs = 30000) {
    return this.until((e) => e.job_id === jobId && e.snapshot_end === true &&
      ['completed', 'failed', 'cancelled', 'timed_out'].includes(e.state), timeoutMs);
  }
}

// Counts one job's live stdout in the page itself (records opened with
// WebCrypto), so that a large output is measured without carrying it to
// Node. Resolves with { bytes, chunks, firstMs, lastMs, endMs, state, gaps }
// once the job's terminal snapshot begins; times are from the install.
export async function installOutputCounter(page, keys, jobId) {
  await page.evaluate(async ({ key, label, job }) => {
    const enc = new TextEncoder();
    const dec = new TextDecoder();
    const l = enc.encode(label);
    const prefix = new Uint8Array([...enc.encode('quorvane-pq-rec-v1'), 0, 0, 0, l.length, ...l, 2]);
    const cryptoKey = await crypto.subtle.importKey('raw', new Uint8Array(key), 'AES-GCM', false, ['decrypt']);
    const t0 = performance.now();
    const st = { bytes: 0, chunks: 0, firstMs: null, lastMs: null, endMs: null, state: null, gaps: 0, nextSeq: 1, error: null };
    // WebCrypto copies its arguments when called, so one IV, one AAD and one
    // scratch buffer serve every record; nothing per record but the decrypt.
    const iv = new Uint8Array(12);
    const aad = new Uint8Array(prefix.length + 10);
    aad.set(prefix);
    const scratch = new Uint8Array(3 * 4096 + 16);
    let chain = Promise.resolve();
    let finish;
    window.qvCommandCount = new Promise((resolve) => { finish = resolve; });
    window.qv.peer.measuring.set(label, (e) => {
      const r = new Uint8Array(e.data);
      const arrived = performance.now() - t0;
      if (st.endMs !== null) return;
      // Each record's decrypt starts as it arrives; only the results are
      // taken in order, so the decrypts overlap instead of queueing.
      iv.set(r.subarray(2, 10), 4);
      aad.set(r.subarray(0, 10), prefix.length);
      const opened = crypto.subtle.decrypt({ name: 'AES-GCM', iv, additionalData: aad }, cryptoKey, r.subarray(10));
      chain = chain.then(async () => {
        if (st.endMs !== null) return;
        const plain = new Uint8Array(await opened);
        const ev = JSON.parse(dec.decode(plain.subarray(1)));
        if (ev.job_id !== job) return;
        if (ev.seq !== undefined) {
          if (ev.seq !== st.nextSeq) st.gaps += 1;
          st.nextSeq = ev.seq + 1;
          if (ev.stream === 'stdout') st.bytes += enc.encodeInto(ev.data, scratch).written;
          st.chunks += 1;
          if (st.firstMs === null) st.firstMs = arrived;
          st.lastMs = arrived;
        }
        if (ev.snapshot_begin) {
          st.endMs = arrived;
          st.state = ev.state;
          finish(st);
        }
      }).catch((err) => { st.error = String(err); finish(st); });
    });
  }, { key: [...keys.recvKey], label: 'commands', job: jobId });
  // The counter owns the channel's records from here on: the Node side
  // must not open any more of them.
  keys.recvNext = null;
}

export function outputCount(page, timeoutMs) {
  return page.evaluate(([ms]) => Promise.race([
    window.qvCommandCount,
    new Promise((_, reject) => setTimeout(() => reject(new Error(`no end of the job after ${ms} ms`)), ms)),
  ]), [timeoutMs]);
}
