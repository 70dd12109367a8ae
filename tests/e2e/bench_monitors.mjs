// Monitors: what a warm monitor stream costs and how fast a selection shows.
// An Xvfb screen of three RandR monitors (1280x720, then two of 1920x1080),
// each its own colour; our session host streams the first as the primary.
// Figures:
// - the host's CPU share with the primary alone (no --monitors) and with two
//   idle warm monitor streams beside it: the share per idle monitor stream;
// - the same with one warm monitor changing a 480x270 area 30 times a second
//   (an active 1080p monitor stream);
// - from "select_monitor" leaving the viewer to the first decoded primary
//   frame showing the selected monitor (includes its keyframe), p50/p95;
//   the former primary is enabled again after each selection, so every
//   selection promotes a warm stream. Beside it, as the reference of the
//   same run, a change on the current primary to its first decoded frame.
// - the same selection from the page's send of "select_monitor" to the
//   frame's hand-over to the compositor (rVFC presentationTime): without the
//   driver's round trip before the send and the test's pixel read-back after
//   the frame, both of which the figure above includes.
// --trace: per selection, the page's send, the last packet's arrival, the
//   presentation, the browser's inbound counters over the selection, and the
//   host's stamps (host started with --stage-stamps): "select_monitor"
//   received, then the new primary's first keyframe read, encoded, written
//   and its size.
//
//   taskset -c 0,1 node tests/e2e/bench_monitors.mjs --host <qv_e2e_session_host> [--seconds 10] [--selects 10]
//        [--host-log <file>]   (the host's output of the monitors session)
//        [--trace 1]

import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { killProcessGroup, onExitKill } from './lib/cleanup.mjs';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { controlReader, primaryFrameSince, primaryInbound, receivers, sendControl, watchReceivers } from './lib/viewer_monitors.mjs';
import { restrictVideo } from './lib/viewer_stream.mjs';
import { startPainter, startXvfb } from './lib/xscreen.mjs';
import { waitFor, withTimeout } from './lib/wait.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : def;
};
const HOST = arg('--host', process.env.QV_E2E_SESSION_HOST);
if (!HOST) {
  console.error('usage: node tests/e2e/bench_monitors.mjs --host <qv_e2e_session_host>');
  process.exit(2);
}
const SECONDS = Number(arg('--seconds', '10'));
const SELECTS = Number(arg('--selects', '10'));
const DIR = path.dirname(HOST);
const PAINT = path.join(DIR, 'qv_e2e_xpaint');
const XMON = path.join(DIR, 'qv_e2e_xmonitors');
const LAYOUT = [
  { name: 'QV-A', x: 0, y: 0, w: 1280, h: 720, rgb: 0xff0000, primary: true },
  { name: 'QV-B', x: 1280, y: 0, w: 1920, h: 1080, rgb: 0x00ff00 },
  { name: 'QV-C', x: 3200, y: 0, w: 1920, h: 1080, rgb: 0x0000ff },
];

const ticks = 100;
function outerPid(marker) {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8');
      if (cmd.includes(marker) && cmd.includes('qv_e2e_session_host')) return d;
    } catch { /* gone */ }
  }
  return null;
}
function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];

function startXmonitors(display) {
  const child = spawn(XMON, [], { detached: true, stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  const unregister = onExitKill(() => killProcessGroup(child));
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(l));
  return {
    set: (m) => withTimeout(new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(`set ${m.name} ${m.x} ${m.y} ${m.w} ${m.h} ${m.primary ? 1 : 0}\n`);
    }), 5000, 'xmonitors'),
    close() { unregister(); child.stdin.end(); killProcessGroup(child, 'SIGTERM'); },
  };
}

await ensureLoopbackOnlyNetwork();
const program = resolveHostProgram(HOST);
const kit = await startKit();
const screen = await startXvfb(5120, 1080);
const painter = startPainter(PAINT, screen.display);
const xmon = startXmonitors(screen.display);
for (const m of LAYOUT) {
  await xmon.set(m);
  await painter.fill(m.x, m.y, m.w, m.h, m.rgb);
}
// The frames carry the cursor: keep it off the centres the viewer reads.
await painter.pointer(5119, 1079);
process.env.DISPLAY = screen.display;

async function session(monitors) {
  const operator = newOperator();
  const room = newRoomId('benchmon');
  const host = startHost(program, kit.service.signalUrl(room, 'host'), {
    args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--stream', '--fps', '30', ...(monitors ? ['--monitors'] : []),
      ...(arg('--trace') ? ['--stage-stamps'] : [])],
  });
  const viewer = await kit.openPage('pq_viewer.html');
  await restrictVideo(viewer, 'VP8');
  await call(viewer, 'start', [{ room, video: true }]);
  await watchReceivers(viewer);
  await call(viewer, 'waitConnected', [15000]);
  await call(viewer, 'waitChannelsOpen', [10000]);
  const init = await handshake(viewer, { operator });
  const keys = init.channel('control_reliable');
  const control = controlReader(viewer, keys);
  const pid = outerPid(room);
  return {
    host, viewer, keys, control, pid,
    async close() { await call(viewer, 'close').catch(() => {}); await host.stop(); },
  };
}

// The host's side of the selection sent at `t0` (ms): when its
// "select_monitor" arrived, then the producer's first keyframe after it
// (capture read, encoded, written), as ms after `t0`, and its size.
function hostSelectTrace(output, t0) {
  const lines = output.split('\n');
  let received = null;
  for (const l of lines) {
    const m = /\[G2G\] select_monitor received_us=(\d+)/.exec(l);
    if (m && Number(m[1]) / 1000 >= t0 - 1) received = Number(m[1]) / 1000;
  }
  if (received == null) return 'no select_monitor stamp (host without --stage-stamps?)';
  for (const l of lines) {
    const m = /\[G2G\] gen=\d+ rev=\d+ grabbed_us=\d+ stored_us=\d+ read_us=(\d+) encoded_us=(\d+) written_us=(\d+) bytes=(\d+) key=1/.exec(l);
    if (!m || Number(m[1]) / 1000 < received) continue;
    const at = (v) => (Number(v) / 1000 - t0).toFixed(1);
    return `received +${(received - t0).toFixed(1)} keyframe read +${at(m[1])} encoded +${at(m[2])} written +${at(m[3])} bytes=${m[4]}`;
  }
  return `received +${(received - t0).toFixed(1)}, no keyframe after it yet`;
}

async function cpuShare(s, ms) {
  const c0 = cpuSeconds(s.pid);
  const t0 = Date.now();
  await sleep(ms);
  return (cpuSeconds(s.pid) - c0) / ((Date.now() - t0) / 1000);
}

const results = {};
{
  const s = await session(false);
  await sleep(3000);
  results.primaryOnly = await cpuShare(s, SECONDS * 1000);
  await s.close();
}
const s = await session(true);
await s.control.waitFor((m) => m.type === 'monitor_enabled' && m.monitor_id === 2, 15000, 'warm streams');
await sleep(3000);
results.twoIdle = await cpuShare(s, SECONDS * 1000);
// One warm monitor changing: a 480x270 area, 30 times a second.
let painting = true;
const paint = (async () => {
  let i = 0;
  while (painting) {
    await painter.fill(3200 + 720, 405, 480, 270, i % 2 ? 0xffffff : 0x202020);
    i += 1;
    await sleep(33);
  }
})();
await sleep(1000);
results.oneActive = await cpuShare(s, SECONDS * 1000);
painting = false;
await paint;

const f = (x) => (x * 100).toFixed(2);
console.log(`host CPU, primary alone:                ${f(results.primaryOnly)} % of a core`);
console.log(`host CPU, + two idle warm monitors:     ${f(results.twoIdle)} % (per idle monitor stream ${f((results.twoIdle - results.primaryOnly) / 2)} %)`);
console.log(`host CPU, one warm monitor changing:    ${f(results.oneActive)} % (active 1080p monitor stream ${f(results.oneActive - results.twoIdle)} %)`);
console.log(`load average: ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);

// Selection to first frame, alternating between monitors 1 and 0.
const latencies = [];
const references = [];
// From the page's send of "select_monitor" to the frame's hand-over to the
// compositor: the product's part, without the driver's round trip before
// the send or the pixel read-back after the frame.
const pageLatencies = [];
const refPresented = [];
// When the selected frame's last packet reached the viewer, where told.
const arrivals = [];
const refArrivals = [];
for (let i = 0; i < SELECTS; i += 1) {
  const id = i % 2 === 0 ? 1 : 0;
  const from = s.control.msgs.length;
  // A colour of this round at the centre of the monitor to select.
  const marker = [0xff00ff, 0x00ffff, 0xffff00, 0xff8000][i % 4];
  const m = LAYOUT[id];
  // The reference of this round: a change on the current primary to its
  // first decoded frame (painter, capture, encode, network, Chromium).
  {
    const p = LAYOUT[1 - id];
    const rgb = [0x8000ff, 0x00ff80, 0x80ff00, 0xff0080][i % 4];
    const r0 = Date.now();
    await painter.fill(p.x + p.w / 2 - 100, p.y + p.h / 2 - 100, 200, 200, rgb);
    const seen = await waitFor(() => primaryFrameSince(s.viewer, r0, rgb), 30000, 'primary change');
    references.push(seen.at - r0);
    if (seen.recv) refArrivals.push(seen.recv - r0);
    if (seen.presented) refPresented.push(seen.presented - r0);
  }
  await painter.fill(m.x + m.w / 2 - 100, m.y + m.h / 2 - 100, 200, 200, marker);
  await sleep(500);
  const before = arg('--trace') ? await primaryInbound(s.viewer) : null;
  const t0 = Date.now();
  await sendControl(s.viewer, s.keys, { type: 'select_monitor', monitor_id: id });
  const pageSent = await call(s.viewer, 'lastSentAt', ['control_reliable']);
  const hit = await waitFor(() => primaryFrameSince(s.viewer, t0, marker), 30000, `primary showing monitor ${id}`)
    .catch(async (e) => {
      e.message += `\nreceivers: ${JSON.stringify(await receivers(s.viewer))}`;
      const log = s.host.output().split('\n').filter((l) => /MONITORS|GEOMETRY|RENEGOTIATION/.test(l));
      e.message += `\nreplies: ${JSON.stringify(s.control.msgs.slice(from))}\nhost: ${log.slice(-20).join('\n')}`;
      if (arg('--host-log')) fs.writeFileSync(arg('--host-log'), s.host.output());
      throw e;
    });
  await s.control.waitFor((m) => m.type === 'monitor_selected' && m.monitor_id === id, 30000, 'monitor_selected', from);
  const at = hit.at;
  latencies.push(at - t0);
  if (hit.recv) arrivals.push(hit.recv - t0);
  if (hit.presented && pageSent) pageLatencies.push(hit.presented - pageSent);
  if (before) {
    // What the browser did with the frames of this selection, as deltas.
    const after = await primaryInbound(s.viewer);
    const d = Object.fromEntries(Object.entries(after).map(([k, v]) => [k, typeof v === 'number' && typeof before[k] === 'number' ? +(v - before[k]).toFixed(3) : v]));
    console.log(`select ${i} monitor ${id}: sent_ms=${t0.toFixed(1)} page_sent +${pageSent ? (pageSent - t0).toFixed(0) : '?'} received +${hit.recv ? (hit.recv - t0).toFixed(0) : '?'} ms presented +${hit.presented ? (hit.presented - t0).toFixed(0) : '?'} ms shown +${(at - t0).toFixed(0)} ms ${hit.w}x${hit.h} browser ${JSON.stringify(d)}`);
    console.log(`  host: ${hostSelectTrace(s.host.output(), t0)}`);
  }
  // As a viewer with a preview of every monitor does, the former primary
  // is enabled again, so each selection promotes a warm stream.
  const again = s.control.msgs.length;
  await sendControl(s.viewer, s.keys, { type: 'enable_monitor', monitor_id: 1 - id });
  await s.control.waitFor((m) => m.type === 'monitor_enabled' && m.monitor_id === 1 - id, 30000, 'former primary warm again', again);
  await sleep(1500);
}
if (arg('--host-log')) fs.writeFileSync(arg('--host-log'), s.host.output());
await s.close();
xmon.close();
painter.close();
await screen.close();
await kit.close();

const load = fs.readFileSync('/proc/loadavg', 'utf8').trim();
const sorted = [...latencies].sort((a, b) => a - b);
const refs = [...references].sort((a, b) => a - b);
console.log(`select called by the driver -> first frame read back (the driver's round trip and the pixel read-back included): p50 ${pct(sorted, 0.5).toFixed(0)} ms, p95 ${pct(sorted, 0.95).toFixed(0)} ms, max ${sorted.at(-1).toFixed(0)} ms (n=${sorted.length})`);
console.log(`reference, change on the primary -> first frame showing it: p50 ${pct(refs, 0.5).toFixed(0)} ms, p95 ${pct(refs, 0.95).toFixed(0)} ms (n=${refs.length}); select p50 minus reference p50: ${(pct(sorted, 0.5) - pct(refs, 0.5)).toFixed(0)} ms`);
if (arrivals.length) {
  const arr = [...arrivals].sort((a, b) => a - b);
  console.log(`select -> that frame's last packet at the viewer: p50 ${pct(arr, 0.5).toFixed(0)} ms, p95 ${pct(arr, 0.95).toFixed(0)} ms (n=${arr.length})`);
}
if (pageLatencies.length) {
  const sel = [...pageLatencies].sort((a, b) => a - b);
  const ref = [...refPresented].sort((a, b) => a - b);
  console.log(`select -> first frame of the new primary (select sent by the page -> that frame presented): p50 ${pct(sel, 0.5).toFixed(0)} ms, p95 ${pct(sel, 0.95).toFixed(0)} ms (n=${sel.length})`
    + (ref.length ? `; reference, change -> presented: p50 ${pct(ref, 0.5).toFixed(0)} ms, p95 ${pct(ref, 0.95).toFixed(0)} ms (n=${ref.length})` : ''));
}
if (refArrivals.length) {
  const arr = [...refArrivals].sort((a, b) => a - b);
  console.log(`reference -> that frame's last packet at the viewer: p50 ${pct(arr, 0.5).toFixed(0)} ms, p95 ${pct(arr, 0.95).toFixed(0)} ms (n=${arr.length})`);
}
console.log(`load average: ${load}`);
process.exit(0);
