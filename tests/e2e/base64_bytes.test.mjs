// The viewer's base64 decoding over a chunk's own bytes
// (pages/base64_bytes.js), against Node's decoder: every length and
// alignment of padding, data of every byte value, and the refusals, which
// must leave no text accepted that the host would not have written.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { test } from 'node:test';
import { decodedLength, decodeOver } from './pages/base64_bytes.js';

const ascii = (s) => new Uint8Array(Buffer.from(s, 'latin1'));

test('decodes over its own bytes what Node decodes', () => {
  const all = new Uint8Array(256).map((_, i) => i);
  const cases = [];
  for (let len = 0; len <= 20; len++) cases.push(all.subarray(100, 100 + len));
  cases.push(all, crypto.randomBytes(32768), crypto.randomBytes(32767), crypto.randomBytes(1696));
  for (const data of cases) {
    const text = Buffer.from(data).toString('base64');
    const bytes = ascii(`prefix"${text}"}`).subarray(7, 7 + text.length);
    assert.equal(decodedLength(text), data.length, text);
    assert.equal(decodedLength(bytes), data.length, text);
    const got = decodeOver(bytes);
    assert.equal(got.buffer, bytes.buffer, 'decoded where the text was');
    assert.equal(got.byteOffset, bytes.byteOffset);
    assert.deepEqual(Buffer.from(got), Buffer.from(data), text.slice(0, 40));
  }
});

test('refuses what is not the canonical text of some data', () => {
  const cases = [
    ['Zg', 'no whole quanta'],
    ['Zm9vY', 'no whole quanta'],
    ['Zg=x', 'padding before a letter'],
    ['Z=g=', 'not a letter'],
    ['Zh==', 'spare bits'],
    ['Zm9=', 'spare bits'],
    ['Z===', 'not a letter'],
    ['====', 'not a letter'],
    ['Zg==Zm9v', 'not a letter'],
    ['Zm9v\nZm9v', 'no whole quanta'],
    ['Zm 9', 'not a letter'],
    ['Zm9vYmFy-_8=', 'not a letter'],
    ['Zm9v\u00ffm9v', 'not a letter'],
  ];
  for (const [text, why] of cases) {
    assert.throws(() => decodeOver(ascii(text)), new RegExp(why), text);
  }
  assert.equal(decodedLength('abc'), null);
  assert.equal(decodedLength(42), null);
});
