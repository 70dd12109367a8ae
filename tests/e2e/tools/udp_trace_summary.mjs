#!/usr/bin/env node
// Reads the datagram traces a host leaves with QV_UDP_TRACE (see
// lib/hostproc.mjs) and prints, per file, what went out and came in by kind
// and how the large datagrams left: the gaps between them and the bursts
// they formed (datagrams less than --burst-us apart). The span looked at is
// that of the large datagrams sent (the central 98 % of them), so a trace
// of a whole bench phase shows its bulk transfer.
//
//   node tests/e2e/tools/udp_trace_summary.mjs [--burst-us 200] FILE...

import fs from 'node:fs';

const args = process.argv.slice(2);
let burstUs = 200;
if (args[0] === '--burst-us') {
  burstUs = Number(args[1]);
  args.splice(0, 2);
}
if (!args.length || !(burstUs > 0)) {
  console.error('usage: udp_trace_summary.mjs [--burst-us N] FILE...');
  process.exit(2);
}

// By the first byte (RFC 7983): STUN, DTLS, RTP/RTCP; DTLS split at 1000
// bytes into data-bearing records and the small ones (SACKs, control).
function kind(first, bytes) {
  if (first < 4) return 'stun';
  if (first >= 20 && first <= 63) return bytes > 1000 ? 'dtls large' : 'dtls small';
  if (first >= 128 && first <= 191) return 'rtp/rtcp';
  return `other (${first})`;
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

for (const file of args) {
  const notes = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => {
    const [ns, out, bytes, first] = l.split(' ').map(Number);
    return { ns, out: out === 1, bytes, first };
  });
  const large = notes.filter((n) => n.out && n.bytes > 1000);
  if (large.length < 2) {
    console.log(`${file}: fewer than two large datagrams sent`);
    continue;
  }
  const lo = large[Math.floor(large.length * 0.01)].ns;
  const hi = large[Math.max(0, Math.ceil(large.length * 0.99) - 1)].ns;
  const span = notes.filter((n) => n.ns >= lo && n.ns <= hi);
  const seconds = (hi - lo) / 1e9;
  const counts = new Map();
  for (const n of span) {
    const k = `${n.out ? 'out' : 'in'} ${kind(n.first, n.bytes)}`;
    counts.set(k, (counts.get(k) || 0) + 1);
  }
  console.log(`${file}: ${seconds.toFixed(2)} s`);
  for (const [k, c] of [...counts].sort()) console.log(`  ${k}: ${c} (${(c / seconds).toFixed(0)}/s)`);
  const sent = span.filter((n) => n.out && n.bytes > 1000);
  const gaps = sent.slice(1).map((n, i) => (n.ns - sent[i].ns) / 1e3).sort((a, b) => a - b);
  console.log(`  gaps between large datagrams sent, us: p10 ${quantile(gaps, 0.1).toFixed(1)}, ` +
    `p50 ${quantile(gaps, 0.5).toFixed(1)}, p90 ${quantile(gaps, 0.9).toFixed(1)}, p99 ${quantile(gaps, 0.99).toFixed(1)}`);
  const bursts = [];
  let run = 1;
  for (let i = 1; i < sent.length; i++) {
    if (sent[i].ns - sent[i - 1].ns < burstUs * 1e3) {
      run += 1;
    } else {
      bursts.push(run);
      run = 1;
    }
  }
  bursts.push(run);
  const total = bursts.reduce((a, b) => a + b, 0);
  const sorted = [...bursts].sort((a, b) => a - b);
  const share = (k) => (bursts.filter((b) => b >= k).reduce((a, b) => a + b, 0) / total).toFixed(2);
  console.log(`  bursts (< ${burstUs} us apart): ${bursts.length}, mean ${(total / bursts.length).toFixed(1)}, ` +
    `p50 ${quantile(sorted, 0.5)}, p90 ${quantile(sorted, 0.9)}; share of datagrams in bursts of 8 or more ` +
    `${share(8)}, of 32 or more ${share(32)}`);
}
