// Opens one channel's host records in the page as they arrive. A record's
// AES-GCM open costs WebCrypto a hop to its own thread and back; awaiting
// each before the next starts leaves that thread idle between records and
// costs several times the processor time of keeping many in flight. So each
// record's decrypt starts on arrival, and the opened records are handed on
// strictly in arrival order.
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
    this.tail = Promise.resolve();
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

  // A fault found on arrival, reported after the records before it.
  refuse(message) {
    this.stopped = true;
    this.tail = this.tail.then(() => this.fail(new Error(`${this.label}: ${message}`)));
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
    const opened = this.decrypt(
      { name: 'AES-GCM', iv: this.nonce, additionalData: this.aad }, this.key, r.subarray(HEADER));
    // Handled here too, so a failure that comes before its turn is not
    // reported as an unhandled rejection.
    opened.catch(() => {});
    this.tail = this.tail.then(() => opened).then((plain) => {
      if (this.failure) return;
      const p = new Uint8Array(plain);
      if (p[0] !== 1 && p[0] !== 2) return this.fail(new Error(`${this.label}: record of type ${p[0]}`));
      try {
        this.onOpen(p[0], p.subarray(1), note);
      } catch (err) {
        this.fail(err);
      }
    }, () => this.fail(new Error(`${this.label}: record ${counter} does not open`)));
  }
}
