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
      let e;
      try {
        e = await this.next(left);
      } catch (err) {
        // What came and did not match tells more than the time-out alone.
        err.message += `; events so far: ${JSON.stringify(got.slice(-5))}`;
        throw err;
      }
      got.push(e);
      if (pred(e)) return got;
    }
  }

  // A job's events up to the last event of its first terminal snapshot, or
  // up to its refusal: a refused submission has no job to wait for.
  untilFinished(jobId, timeoutMs = 30000) {
    return this.until((e) => e.job_id === jobId && (e.state === 'rejected' || (e.snapshot_end === true &&
      ['completed', 'failed', 'cancelled', 'timed_out'].includes(e.state))), timeoutMs);
  }
}

// Counts one job's live stdout in the page itself (records opened there by
// pages/sealed_records.js, with every check of the record format), so that
// a large output is measured without carrying it to Node. Resolves with
// { bytes, chunks, firstMs, lastMs, endMs, state, gaps, error } once the
// job's terminal snapshot begins, or at the first fault (a record out of
// order or not opening also closes the channel); times are from the install.
export async function installOutputCounter(page, keys, jobId) {
  if (keys.recvNext === null) throw new Error('the channel\'s records are already taken by a counter');
  await page.evaluate(async ({ key, label, next, job }) => {
    const { RecordOpener } = await import('./sealed_records.js');
    const { OutputCounter } = await import('./command_output.js');
    const t0 = performance.now();
    let finish;
    window.qvCommandCount = new Promise((resolve) => { finish = resolve; });
    const counter = new OutputCounter(job, finish);
    const opener = await RecordOpener.create({ key, label, next }, (type, payload, arrived) => {
      counter.take(type, payload, arrived);
    }, (err) => {
      counter.st.error = String(err);
      window.qv.peer.channels.get(label)?.close();
      finish(counter.st);
    });
    window.qv.peer.measuring.set(label, (e) => {
      opener.push(e.data, performance.now() - t0);
    });
  }, { key: [...keys.recvKey], label: 'commands', next: Number(keys.recvNext), job: jobId });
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
