#!/usr/bin/env node
// Reads a link trace (QV_LINK_TRACE, lib/link.mjs) and tells, for the video
// stream (the SSRC with the most packets), what the link dropped and how
// each drop was repaired: the first drop of a sequence number by the loss
// ("L") or by the full queue ("Q"), each later sending of it, and how far
// the stream's newest number lay past it when a repair passed. A receiver
// that joins frames by sequence numbers lets go of the padding past a hole
// about a hundred numbers on, so a repair passing that far behind is where
// to look when frames stopped.
//
//   node tests/e2e/tools/link_trace_repairs.mjs <trace> [--behind 100] [--from ms --to ms]
//
// Prints the counts, the repairs that passed `--behind` or more numbers
// behind the newest, and the drops never repaired; with --from/--to (the
// trace's own clock, its first column) every drop in that window.

import fs from 'node:fs';
import zlib from 'node:zlib';

const argv = process.argv.slice(2);
const file = argv.find((a, i) => !a.startsWith('--') && (i === 0 || !argv[i - 1].startsWith('--')));
const opt = (name, def) => {
  const i = argv.indexOf(name);
  return i >= 0 ? Number(argv[i + 1]) : def;
};
if (!file) {
  console.error('usage: link_trace_repairs.mjs <trace[.gz]> [--behind N] [--from ms --to ms]');
  process.exit(2);
}
const behindAt = opt('--behind', 100);
const from = opt('--from', -Infinity);
const to = opt('--to', Infinity);

let text = fs.readFileSync(file);
if (file.endsWith('.gz')) text = zlib.gunzipSync(text);
const packets = [];
const perSsrc = new Map();
for (const line of text.toString().split('\n')) {
  const f = line.split(' ');
  if (f.length < 7 || f[1].startsWith('R')) continue;
  const p = { t: Number(f[0]), fate: f[1], ssrc: f[2], seq: Number(f[3]), ts: Number(f[5]), len: Number(f[6]) };
  packets.push(p);
  perSsrc.set(p.ssrc, (perSsrc.get(p.ssrc) || 0) + 1);
}
const video = [...perSsrc.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
if (!video) {
  console.log('no RTP packets in the trace');
  process.exit(0);
}

// Sequence numbers unwrapped against the newest so far (repairs go back).
const sendings = new Map(); // unwrapped number -> [{ t, fate, newest, ts, len }]
let newest = null;
for (const p of packets) {
  if (p.ssrc !== video) continue;
  let n = p.seq;
  if (newest !== null) {
    let d = (p.seq - (newest & 0xffff)) & 0xffff;
    if (d >= 0x8000) d -= 0x10000;
    n = newest + d;
  }
  newest = newest === null ? n : Math.max(newest, n);
  if (!sendings.has(n)) sendings.set(n, []);
  sendings.get(n).push({ t: p.t, fate: p.fate, newest, ts: p.ts, len: p.len });
}

const counts = { L: 0, Q: 0, repaired: 0, never: 0, lostAgain: 0 };
const far = [];
const never = [];
const inWindow = [];
const describe = (n, list) =>
  `${n & 0xffff} ts ${list[0].ts} len ${list[0].len} at ${list[0].t.toFixed(1)}: ` +
  list.map((s, i) => (i === 0 ? s.fate : `${s.fate}+${(s.t - list[0].t).toFixed(0)}ms/${s.newest - n}`)).join(' ');
for (const [n, list] of [...sendings.entries()].sort((a, b) => a[0] - b[0])) {
  if (list[0].fate === 'P') continue;
  counts[list[0].fate] = (counts[list[0].fate] || 0) + 1;
  const passed = list.slice(1).find((s) => s.fate === 'P');
  if (list.slice(1).some((s) => s.fate !== 'P')) counts.lostAgain++;
  if (!passed) {
    counts.never++;
    never.push(describe(n, list));
  } else {
    counts.repaired++;
    if (passed.newest - n >= behindAt) far.push(describe(n, list));
  }
  if (list[0].t >= from && list[0].t <= to) inWindow.push(describe(n, list));
}

console.log(`video ssrc ${video}: ${sendings.size} numbers; first drops by loss ${counts.L}, by the queue ${counts.Q}; ` +
  `repaired ${counts.repaired}, lost again at least once ${counts.lostAgain}, never repaired ${counts.never}`);
console.log(`repairs passing ${behindAt} or more numbers behind the newest (number ts len at: fates, +ms after the drop/behind): ${far.length}`);
for (const line of far) console.log(`  ${line}`);
console.log(`never repaired: ${never.length}`);
for (const line of never) console.log(`  ${line}`);
if (Number.isFinite(from) || Number.isFinite(to)) {
  console.log(`drops between ${from} and ${to}: ${inWindow.length}`);
  for (const line of inWindow) console.log(`  ${line}`);
}
