// Counts one job's live stdout from the console's "command_event" records,
// in the page, so a large output is measured without carrying it to Node.
// Fed the opened records in order (RecordOpener's onOpen); done(st) is
// called once, when the job's terminal snapshot begins.

export class OutputCounter {
  constructor(job, done) {
    this.job = job;
    this.done = done;
    this.dec = new TextDecoder();
    this.enc = new TextEncoder();
    this.scratch = new Uint8Array(3 * 4096 + 16);
    this.nextSeq = 1;
    this.st = { bytes: 0, chunks: 0, firstMs: null, lastMs: null, endMs: null, state: null, gaps: 0, error: null };
  }

  take(type, payload, arrived) {
    const st = this.st;
    if (st.endMs !== null) return;
    if (type !== 1) throw new Error('a command event arrived as a binary record');
    const ev = JSON.parse(this.dec.decode(payload));
    if (ev.job_id !== this.job) return;
    if (ev.seq !== undefined) {
      if (ev.seq !== this.nextSeq) st.gaps += 1;
      this.nextSeq = ev.seq + 1;
      if (ev.stream === 'stdout') st.bytes += this.enc.encodeInto(ev.data, this.scratch).written;
      st.chunks += 1;
      if (st.firstMs === null) st.firstMs = arrived;
      st.lastMs = arrived;
    }
    if (ev.snapshot_begin) {
      st.endMs = arrived;
      st.state = ev.state;
      this.done(st);
    }
  }
}
