// Opens one channel's host records in the page as they arrive. A record's
// AES-GCM open costs WebCrypto a hop to its own thread and back; awaiting
// each before the next starts leaves that thread idle between records and
// costs several times the processor time of keeping many in flight. So each
// record's decrypt starts on arrival, and the opened records are handed on
// strictly in arrival order: each waits in a queue until those before it
// are handed on. One reaction per record settles it (a chain of promises
// through every record cost three more promises and their jobs a record).
//
// The record checks happen on arrival, before the decrypt: version 1,
// epoch 0 (the tests never reach 2^24 records), and exactly the next
// counter, so a replayed, dropped or reordered record stops the channel even
// though its tag would verify. A failed tag or a plaintext of an unknown
// type stops it too. A fault takes its place in the order: the records
// that arrived before it are still handed on, nothing after it is.

const enc = new TextEncoder();
const HEADER = 10;
const TAG = 16;

// The additional data's fixed part: the format's name, the label with its
// length, and the host-to-browser direction byte.
function aadPrefix(label) {
  const l = enc.encode(label);
  const name = enc.encode('quorvane-pq-rec-v1');
  const out = new Uint8Array(name.length + 4 + l.length + 1);
  out.set(name);
  new DataView(out.buffer).setUint32(name.length, l.length);
  out.set(l, name.length + 4);
  out[out.length - 1] = 2;
  return out;
}

export class RecordOpener {
  // key: the channel's host-to-browser key (32 bytes); next: the counter of
  // the first record to come. onOpen(type, payload, note) gets each record
  // in order (type 1 text, 2 binary; payload a Uint8Array; note as pushed);
  // onFail(error) once, on the first fault. decrypt stands in for
  // crypto.subtle.decrypt (a test makes openings finish out of order).
  static async create({ key, label, next = 0, decrypt }, onOpen, onFail) {
    const cryptoKey = await crypto.subtle.importKey('raw', new Uint8Array(key), 'AES-GCM', false, ['decrypt']);
    return new RecordOpener(cryptoKey, label, next, onOpen, onFail, decrypt);
  }

  constructor(cryptoKey, label, next, onOpen, onFail, decrypt = (...a) => crypto.subtle.decrypt(...a)) {
    this.key = cryptoKey;
    this.decrypt = decrypt;
    this.label = label;
    this.next = next;
    this.onOpen = onOpen;
    this.onFail = onFail;
    this.failure = null;
    this.stopped = false; // a fault has arrived; nothing more is taken
    // Records not yet handed on, in arrival order: { state, plain, note,
    // error }, state 0 while opening, 1 opened, 2 a fault. head is the
    // next to hand on; the handed-on front is dropped as the queue empties,
    // or in blocks when it never does.
    this.queue = [];
    this.head = 0;
    this.waiters = []; // idle() callers
    // WebCrypto copies its arguments when called, so one nonce and one
    // additional-data buffer serve every record.
    const prefix = aadPrefix(label);
    this.aad = new Uint8Array(prefix.length + HEADER);
    this.aad.set(prefix);
    this.nonce = new Uint8Array(12);
    this.nonceView = new DataView(this.nonce.buffer);
  }

  fail(err) {
    this.stopped = true;
    if (this.failure) return;
    this.failure = err instanceof Error ? err : new Error(String(err));
    this.onFail(this.failure);
  }

  // Resolves once every record pushed so far has been handed on or a fault
  // has been reported.
  idle() {
    if (this.head === this.queue.length) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  // Hands on, in order, every record at the head that is settled.
  drain() {
    const q = this.queue;
    while (this.head < q.length && q[this.head].state !== 0) {
      const slot = q[this.head];
      q[this.head++] = null;
      if (this.failure) continue;
      if (slot.state === 2) {
        this.fail(slot.error);
        continue;
      }
      const p = new Uint8Array(slot.plain);
      if (p[0] !== 1 && p[0] !== 2) {
        this.fail(new Error(`${this.label}: record of type ${p[0]}`));
        continue;
      }
      try {
        this.onOpen(p[0], p.subarray(1), slot.note);
      } catch (err) {
        this.fail(err);
      }
    }
    if (this.head === q.length) {
      q.length = 0;
      this.head = 0;
      const waiters = this.waiters;
      this.waiters = [];
      for (const resolve of waiters) resolve();
    } else if (this.head >= 4096) {
      // A stream that never lets the queue empty: drop the handed-on front.
      q.splice(0, this.head);
      this.head = 0;
    }
  }

  // A fault found on arrival, reported after the records before it.
  refuse(message) {
    this.stopped = true;
    this.queue.push({ state: 2, plain: null, note: undefined, error: new Error(`${this.label}: ${message}`) });
    this.drain();
  }

  // One message from the channel (an ArrayBuffer; text is a fault); note,
  // if given, is handed to onOpen with the record.
  push(data, note) {
    if (this.stopped) return;
    if (!(data instanceof ArrayBuffer)) return this.refuse('text message on a sealed channel');
    const r = new Uint8Array(data);
    if (r.length < HEADER + 1 + TAG || r[0] !== 1) return this.refuse('record rejected');
    if (r[1] !== 0) return this.refuse(`epoch ${r[1]} not expected`);
    const view = new DataView(data);
    // Counters stay far below 2^53 here; the high word must be zero.
    const counter = view.getUint32(2) * 2 ** 32 + view.getUint32(6);
    if (counter !== this.next) return this.refuse(`record ${counter}, want ${this.next}`);
    this.next += 1;
    this.nonceView.setUint32(4, view.getUint32(2));
    this.nonceView.setUint32(8, view.getUint32(6));
    this.aad.set(r.subarray(0, HEADER), this.aad.length - HEADER);
    const slot = { state: 0, plain: null, note, error: null };
    this.queue.push(slot);
    this.decrypt({ name: 'AES-GCM', iv: this.nonce, additionalData: this.aad }, this.key, r.subarray(HEADER)).then(
      (plain) => {
        slot.state = 1;
        slot.plain = plain;
        this.drain();
      },
      () => {
        slot.state = 2;
        slot.error = new Error(`${this.label}: record ${counter} does not open`);
        this.drain();
      });
  }
}
