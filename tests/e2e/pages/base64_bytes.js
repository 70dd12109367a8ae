// Base64 read from the bytes of a message, for the viewer's file chunks: a
// chunk's data is 44 KB of base64 text inside the record it came in, and
// decoding it there, over its own text, spares the page a 44 KB string and
// a buffer for the data (fresh memory costs this browser a page fault for
// every 4 KiB it first touches, more than the decoding itself).

const LETTERS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const PAD = 0x3d; // '='
// Each byte's value as a base64 letter; 255 for every other byte.
const VALUE = new Uint8Array(256).fill(255);
for (let i = 0; i < LETTERS.length; i++) VALUE[LETTERS.charCodeAt(i)] = i;

// The bytes that padded base64 text (a string, or its bytes) stands for, or
// null when its length cannot be base64.
export function decodedLength(text) {
  const isString = typeof text === 'string';
  if (!isString && !(text instanceof Uint8Array)) return null;
  const n = text.length;
  if (n % 4 !== 0) return null;
  const at = (i) => (isString ? text.charCodeAt(i) : text[i]);
  const pad = n === 0 || at(n - 1) !== PAD ? 0 : at(n - 2) === PAD ? 2 : 1;
  return (n / 4) * 3 - pad;
}

// Decodes the padded base64 text held in `bytes` over the front of the same
// bytes and returns the data (a view of them). A quantum's three bytes land
// before the next quantum's letters, so nothing is overwritten before it is
// read. Only the canonical text of some data is accepted (the one the host
// writes): any other byte, misplaced padding or spare bits that are not
// zero throw, naming the offset.
export function decodeOver(bytes) {
  const n = bytes.length;
  if (n % 4 !== 0) throw new Error(`base64: ${n} bytes are no whole quanta`);
  const last = n - 4;
  let o = 0;
  for (let i = 0; i < last; i += 4) {
    const a = VALUE[bytes[i]];
    const b = VALUE[bytes[i + 1]];
    const c = VALUE[bytes[i + 2]];
    const d = VALUE[bytes[i + 3]];
    if ((a | b | c | d) > 63) throw new Error(`base64: not a letter in bytes ${i}-${i + 3}`);
    const v = (a << 18) | (b << 12) | (c << 6) | d;
    bytes[o] = v >> 16;
    bytes[o + 1] = v >> 8;
    bytes[o + 2] = v;
    o += 3;
  }
  if (n === 0) return bytes.subarray(0, 0);
  const pad3 = bytes[last + 3] === PAD;
  const pad2 = bytes[last + 2] === PAD;
  if (pad2 && !pad3) throw new Error(`base64: padding before a letter at byte ${last + 2}`);
  const a = VALUE[bytes[last]];
  const b = VALUE[bytes[last + 1]];
  const c = pad2 ? 0 : VALUE[bytes[last + 2]];
  const d = pad3 ? 0 : VALUE[bytes[last + 3]];
  if ((a | b | c | d) > 63) throw new Error(`base64: not a letter in bytes ${last}-${last + 3}`);
  const v = (a << 18) | (b << 12) | (c << 6) | d;
  if ((pad2 && (v & 0xffff) !== 0) || (pad3 && (v & 0xff) !== 0)) {
    throw new Error(`base64: spare bits set at byte ${last + (pad2 ? 1 : 2)}`);
  }
  bytes[o++] = v >> 16;
  if (!pad2) bytes[o++] = v >> 8;
  if (!pad3) bytes[o++] = v;
  return bytes.subarray(0, o);
}
