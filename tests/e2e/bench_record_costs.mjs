#!/usr/bin/env node
// What one file chunk costs the browser whatever the viewer's code does:
// the processor time of the work no viewer can skip, per chunk, measured in
// the test viewer's page, for setting beside bench_files.mjs's per-MB
// figures (the ceiling those costs leave for the file ratio is worked out in
// docs/decisions.md).
//
//   node tests/e2e/bench_record_costs.mjs [--chunks 2000] [--reps 5]
//
// Each kind runs --chunks times, as a download would (four in flight). Two
// figures per kind, each the median of --reps runs: the processor time of
// the page's process (all its threads, WebCrypto's work included) read from
// /proc around the run, and the page's own wall-clock time for it. On busy
// cores the first also collects the page's other threads' work for as long
// as the run lasts and the second every wait for a core, so the smaller of
// the two is the bound to use. Per chunk in microseconds, and in seconds
// per MB of records (a chunk's record is about 43.9 KB). Kinds:
//   open_record       WebCrypto AES-GCM decrypt of a 43.9 KB record
//   seal_ack          WebCrypto AES-GCM encrypt of an acknowledgement
//   decode_in_place   the chunk's base64 decoded from the record's bytes
//   alloc_44k         a 44 KB buffer allocated and touched (what every
//                     record the page is handed costs, for comparison)
//   fill_fresh_32k    32 KiB of a fresh 64 MiB buffer written (a file held
//                     in one buffer)
// Not a test: nothing is asserted.

import os from 'node:os';
import { threadMeter } from './lib/cpu_usage.mjs';
import { startKit } from './lib/kit.mjs';

const opts = { chunks: 2000, reps: 5 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const key = argv[i].replace(/^--/, '');
  if (!(key in opts) || !Number.isFinite(Number(argv[i + 1]))) {
    console.error('usage: bench_record_costs.mjs [--chunks N] [--reps N]');
    process.exit(2);
  }
  opts[key] = Number(argv[i + 1]);
}

const RECORD_BYTES = 43900;
const kit = await startKit();
try {
  const page = await kit.openPage('pq_viewer.html');
  await page.evaluate(async () => {
    const { decodeOver } = await import('./base64_bytes.js');
    const data = new Uint8Array(32768);
    crypto.getRandomValues(data);
    const enc = new TextEncoder();
    const head = '{"type":"download_chunk","session_id":"e2e","generation":1,' +
      '"transfer_id":"0123456789abcdef0123456789abcdef","offset":123456,"data":"';
    const plain = enc.encode(`\u0002${head}${data.toBase64()}"}`);
    const key = await crypto.subtle.importKey('raw', new Uint8Array(32), 'AES-GCM', false, ['encrypt', 'decrypt']);
    const iv = new Uint8Array(12);
    const record = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, plain));
    const ack = enc.encode('\u0002{"type":"download_chunk_ack","session_id":"e2e","generation":1,' +
      '"transfer_id":"0123456789abcdef0123456789abcdef","next":123456}');
    const text = plain.subarray(1 + head.length, plain.length - 2);
    const scratch = new Uint8Array(text.length);
    // Four in flight, as the download's window keeps them.
    const pipelined = async (n, start) => {
      let tail = Promise.resolve();
      for (let i = 0; i < n; i++) {
        const op = start();
        tail = tail.then(() => op);
        if (i % 4 === 3) await tail;
      }
      await tail;
    };
    const every4 = async (n, fn) => {
      for (let i = 0; i < n; i++) {
        fn(i);
        if (i % 4 === 3) await null;
      }
    };
    window.recordCosts = {
      empty: (n) => every4(n, () => {}),
      open_record: (n) => pipelined(n, () => crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, record)),
      seal_ack: (n) => pipelined(n, () => crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, ack)),
      decode_in_place: (n) => every4(n, () => {
        scratch.set(text);
        decodeOver(scratch);
      }),
      alloc_44k: (n) => every4(n, () => {
        new Uint8Array(44000)[7] = 1;
      }),
      fill_fresh_32k: (n) => {
        const file = new Uint8Array(n * 32768);
        return every4(n, (i) => file.fill(1, i * 32768, (i + 1) * 32768));
      },
    };
  });
  const group = { browser: kit.browser.child.pid };
  const kinds = ['empty', 'open_record', 'seal_ack', 'decode_in_place', 'alloc_44k', 'fill_fresh_32k'];
  const runs = Object.fromEntries(kinds.map((k) => [k, []]));
  for (let rep = 0; rep < opts.reps; rep++) {
    for (const kind of kinds) {
      const meter = threadMeter(group, { floor: 0 });
      const ms = await page.evaluate(async ([k, n]) => {
        const t0 = performance.now();
        await window.recordCosts[k](n);
        return performance.now() - t0;
      }, [kind, opts.chunks]);
      const renderer = Object.entries(meter.stop().browser).filter(([t]) => t.startsWith('renderer/'))
        .reduce((a, [, s]) => a + s, 0);
      runs[kind].push([(renderer / opts.chunks) * 1e6, (ms / opts.chunks) * 1e3]);
    }
  }
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  const load = `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} CPUs`;
  const cpuBase = median(runs.empty.map((r) => r[0]));
  const wallBase = median(runs.empty.map((r) => r[1]));
  const perMb = (us) => (us / 1e6) * (1e6 / RECORD_BYTES);
  for (const kind of kinds.slice(1)) {
    const cpu = Math.max(0, median(runs[kind].map((r) => r[0])) - cpuBase);
    const wall = Math.max(0, median(runs[kind].map((r) => r[1])) - wallBase);
    console.log(`${kind}: page processor ${cpu.toFixed(0)} us, wall ${wall.toFixed(0)} us per chunk; ` +
      `at most ${perMb(Math.min(cpu, wall)).toFixed(4)} s per MB of records (the empty loop's taken off; ${load})`);
    console.log(JSON.stringify({ bench: `record_cost_${kind}`, cpu_us: Number(cpu.toFixed(1)), wall_us: Number(wall.toFixed(1)),
      s_per_record_mb: Number(perMb(Math.min(cpu, wall)).toFixed(5)), runs: runs[kind], loadavg: os.loadavg()[0] }));
  }
} finally {
  await kit.close();
}
