#!/usr/bin/env node
// Remote input through the real session: latency from the viewer's message
// (the moment the page hands the sealed "mm" record to its data channel) to
// the pointer event's arrival at an X client of our own on the host's Xvfb,
// p50/p95 over 1000 moves sent one at a time, split at the moment the host's
// controller is called (viewer -> controller: Chromium, the network, our
// stack, unsealing and the gate; controller -> X client: XTest and the X
// server); then moves per second sustained without loss, in steps of rate.
// The goal: p95 under 5 ms beyond the network.
//
//   taskset -c 0,1 node tests/e2e/bench_input.mjs --host build/release/tests/e2e/host/qv_e2e_session_host [--moves 1000]
//
// Times are wall-clock on one machine (the page's performance.timeOrigin +
// now(), CLOCK_REALTIME in the host and the recorder). Prints one human line
// per measurement and a JSON summary. Not a test: nothing is asserted.

import os from 'node:os';
import path from 'node:path';
import { startHost, resolveHostProgram } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake, takeSealed } from './lib/session_viewer.mjs';
import { takeUntilType } from './lib/viewer_diagnostics.mjs';
import { installInput, sealAll, sendSealedRecords, startRecorder, startXvfb } from './lib/viewer_input.mjs';

const opts = { moves: 1000, host: process.env.QV_E2E_SESSION_HOST || '', rates: '1000,2000,5000,10000,20000' };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const key = argv[i].replace(/^--/, '');
  if (!(key in opts) || argv[i + 1] === undefined) {
    console.error('usage: bench_input.mjs --host PATH [--moves N] [--rates R1,R2,...]');
    process.exit(2);
  }
  opts[key] = key === 'moves' ? Number(argv[i + 1]) : argv[i + 1];
}
if (!opts.host) {
  console.error('bench_input.mjs: --host (qv_e2e_session_host) is required');
  process.exit(2);
}
const hostProgram = resolveHostProgram(path.resolve(opts.host));
const recorderProgram = path.join(path.dirname(hostProgram), 'qv_e2e_input_recorder');
await ensureLoopbackOnlyNetwork();

const pct = (xs, p) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const stats = (xs) => ({ p50: pct(xs, 0.5), p95: pct(xs, 0.95), max: pct(xs, 1), n: xs.length });
const fmt = (s) => `p50 ${s.p50.toFixed(2)} ms, p95 ${s.p95.toFixed(2)} ms, max ${s.max.toFixed(2)} ms (n=${s.n})`;
const dec = new TextDecoder();

const xvfb = await startXvfb({ width: 1600, height: 900 });
const recorder = await startRecorder(recorderProgram, xvfb.display);
const kit = await startKit();
let host = null;
const summary = { load_before: os.loadavg() };
try {
  const operator = newOperator();
  const room = newRoomId('bench-input');
  host = startHost(hostProgram, kit.service.signalUrl(room, 'host'), {
    args: ['--client-key', operator.clientKey, '--input-display', xvfb.display, '--input-timing'],
  });
  const viewer = await kit.openPage('pq_viewer.html');
  await call(viewer, 'start', [{ room }]);
  await call(viewer, 'waitConnected', [15000]);
  await call(viewer, 'waitChannelsOpen', [10000]);
  const init = await handshake(viewer, { operator });
  const keys = new Map(['control_reliable', 'control_fast'].map((l) => [l, init.channel(l)]));
  const { msg: state } = await takeUntilType(viewer, keys.get('control_reliable'), 'control_reliable', 'desktop_state');
  await installInput(viewer, state.desktop_incarnation);

  const move = (x, y) => ({ label: 'control_fast', text: JSON.stringify({ t: 'mm', x, y, desktop_incarnation: state.desktop_incarnation }) });
  const arrivals = () => {
    const at = new Map();
    for (const e of recorder.events) if (e.e === 'motion' && !at.has(`${e.x},${e.y}`)) at.set(`${e.x},${e.y}`, e.t_us / 1000);
    return at;
  };
  // Waits until no new motion has arrived for quietMs.
  const settle = async (quietMs = 500, boundMs = 20000) => {
    const end = Date.now() + boundMs;
    let n = -1;
    while (Date.now() < end && n !== recorder.events.length) {
      n = recorder.events.length;
      await new Promise((r) => setTimeout(r, quietMs));
    }
  };

  // Warm-up, then latency: one move every 5 ms, each to a position of its own.
  await sendSealedRecords(viewer, sealAll(keys, [move(1, 1), move(2, 2)]));
  await settle(300);
  recorder.clear();
  const latencyMoves = [];
  for (let i = 0; i < opts.moves; i++) latencyMoves.push([100 + (i % 1400), 100 + Math.floor(i / 1400)]);
  const sendTimes = await sendSealedRecords(viewer, sealAll(keys, latencyMoves.map(([x, y]) => move(x, y))), { perTick: 1, tickMs: 5 });
  await settle();
  const arrived = arrivals();
  const called = new Map();
  for (const m of host.output().matchAll(/\[E2E\] input move x=(\d+) y=(\d+) t_us=(\d+)/g)) {
    const k = `${m[1]},${m[2]}`;
    if (!called.has(k)) called.set(k, Number(m[3]) / 1000);
  }
  const total = [];
  const toController = [];
  const toClient = [];
  latencyMoves.forEach(([x, y], i) => {
    const k = `${x},${y}`;
    if (!arrived.has(k)) return;
    total.push(arrived.get(k) - sendTimes[i]);
    if (called.has(k)) {
      toController.push(called.get(k) - sendTimes[i]);
      toClient.push(arrived.get(k) - called.get(k));
    }
  });
  summary.latency = { viewer_to_x: stats(total), viewer_to_controller: stats(toController), controller_to_x: stats(toClient), lost: opts.moves - total.length };
  console.log(`moves ${opts.moves}, lost ${summary.latency.lost}`);
  console.log(`  viewer message -> X client:   ${fmt(summary.latency.viewer_to_x)}`);
  console.log(`  viewer message -> controller: ${fmt(summary.latency.viewer_to_controller)}`);
  console.log(`  controller -> X client:       ${fmt(summary.latency.controller_to_x)}`);

  // Sustained: two seconds at each rate (in 10 ms ticks), each move to a
  // position of its own; lost = sent and never arrived.
  summary.sustained = [];
  let row = 0;
  for (const rate of opts.rates.split(',').map(Number)) {
    recorder.clear();
    const perTick = Math.max(1, Math.round(rate / 100));
    const count = rate * 2;
    const moves = [];
    for (let i = 0; i < count; i++) {
      const n = row * 40000 + i;
      moves.push([20 + (n % 1500), 20 + (Math.floor(n / 1500) % 860)]);
    }
    row++;
    const times = await sendSealedRecords(viewer, sealAll(keys, moves.map(([x, y]) => move(x, y))), { perTick, tickMs: 10 });
    await settle();
    const got = arrivals();
    let n = 0;
    let last = 0;
    for (const [x, y] of moves) {
      const t = got.get(`${x},${y}`);
      if (t !== undefined) { n++; last = Math.max(last, t); }
    }
    const sentRate = count / ((times.at(-1) - times[0]) / 1000);
    const doneRate = n / ((last - times[0]) / 1000);
    const r = { asked: rate, sent_per_s: Math.round(sentRate), arrived_per_s: Math.round(doneRate), sent: count, lost: count - n };
    summary.sustained.push(r);
    console.log(`  asked ${rate}/s: sent ${r.sent_per_s}/s, arrived ${r.arrived_per_s}/s, lost ${r.lost} of ${count}`);
  }
  const clean = summary.sustained.filter((r) => r.lost === 0);
  summary.sustained_without_loss_per_s = clean.length ? Math.max(...clean.map((r) => r.arrived_per_s)) : 0;
  console.log(`highest rate without loss: ${summary.sustained_without_loss_per_s} moves/s`);
} finally {
  summary.load_after = os.loadavg();
  console.log(JSON.stringify(summary));
  if (host) await host.stop();
  await kit.close();
  await recorder.stop();
  await xvfb.stop();
}
