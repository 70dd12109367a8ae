// Glass to glass: a marker changes on an Xvfb screen at a known instant (the
// painter's XSync); the receiving Chromium reads it back from each decoded
// frame (requestVideoFrameCallback). For our host at 1920x1080 with H.264
// and VP8, and in the same run for Chromium's own screen share of the same
// screen (getDisplayMedia, automatic selection) to the same receiver:
// p50/p95/p99 latency from change to decoded frame, frames per second while
// changing, and our host's CPU share. Changes are typing-sized (a 48x48
// square) every 90-130 ms. A change the page never read (replaced before
// its next callback) is "missed" and left out of those figures; a second
// pair counts it at the first callback that read a later change.
//
//   node tests/e2e/bench_stream.mjs --host <qv_e2e_signaling_host> --certs <folder>
//        [--changes 300] [--codecs H264,VP8] [--no-reference] [--only-reference]
//        [--host-log <file>] [--dump <file>] [--machine-cpus]
//   node tests/e2e/bench_stream.mjs --path relay --host <qv_e2e_session_host>
//        [--fps 30] [--breakdown] [the options above but --certs]
//
// Our host is, by default (--path product), the product's whole session
// through the service: the signaling driver (the product's headless host on
// the screen, with a key store of its own) registered with the devservice
// over TLS, the viewer joined by the session's code with an operator key
// and approved on the driver's stdin (lib/product_host.mjs); the peers meet
// on the test namespace's private link, as the product takes no loopback
// candidate. The product streams at its own frame rate (--fps sets the
// reference's). --certs: the folder of the CA the driver's build trusts
// (QV_E2E_SIGNALING_CERTS; the host falls back to QV_E2E_SIGNALING_HOST).
// --path relay: the test session host (qv_e2e_session_host, or
// QV_E2E_SESSION_HOST) on the devservice's relay, as before the product
// could run a session.
//
// --only-reference: Chromium's share alone (the host program's folder still
// gives the painter). Each share also reports what its encoder did
// (implementation, frame rate, encode time, what limited it).
//
// --breakdown (--path relay only): the host logs wall-clock stamps of every
// frame of new content ("[G2G]": grab began, stored, read by the producer,
// encoded, written to the track) and the viewer notes when each frame's last packet arrived;
// each change's latency is split into those stages (p50 / p95 per stage).

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchScreenSharer, pinnedCpus } from './lib/chromium.mjs';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { joinApproved, startProductHost } from './lib/product_host.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { prepareCertificates } from './lib/signaling_host.mjs';
import { frameCount, framesSince, restrictVideo, videoStats, watchFrames } from './lib/viewer_stream.mjs';
import { startPainter, startXvfb } from './lib/xscreen.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : def;
};
const usage = (why) => {
  console.error(`bench_stream: ${why}\nusage: node tests/e2e/bench_stream.mjs --host <qv_e2e_signaling_host> --certs <folder> [...]\n` +
    '       node tests/e2e/bench_stream.mjs --path relay --host <qv_e2e_session_host> [...]');
  process.exit(2);
};
const PATH = arg('--path', 'product');
if (!['product', 'relay'].includes(PATH)) usage(`--path ${PATH}: product or relay`);
const PRODUCT = PATH === 'product';
const HOST = arg('--host', PRODUCT ? process.env.QV_E2E_SIGNALING_HOST : process.env.QV_E2E_SESSION_HOST);
const CERTS = PRODUCT ? arg('--certs', process.env.QV_E2E_SIGNALING_CERTS) : null;
if (!HOST) usage('--host is required');
// The session host on the service would fail late and obscurely: the old
// command line asks for the relay.
if (PRODUCT && path.basename(HOST) === 'qv_e2e_session_host') usage('qv_e2e_session_host runs on the relay: add --path relay');
if (PRODUCT && !CERTS) usage('--certs (the CA folder the driver\'s build trusts) is required with --path product');
const CHANGES = Number(arg('--changes', '300'));
const CODECS = arg('--codecs', 'H264,VP8').split(',');
const FPS = Number(arg('--fps', '30'));
const REFERENCE = !process.argv.includes('--no-reference');
const OURS = !process.argv.includes('--only-reference');
// Under taskset both Chromiums (the receiver and the share) see the cores
// they may use, as the host's encoder does; --machine-cpus leaves them
// counting the whole machine.
const CPUS = process.argv.includes('--machine-cpus') ? null : pinnedCpus();
const BREAKDOWN = process.argv.includes('--breakdown');
// The product's driver logs no per-frame stage stamps.
if (PRODUCT && BREAKDOWN) usage('--breakdown needs the stage stamps of the session host: add --path relay');
const HOST_LOG = arg('--host-log', null); // <file>.<codec>: the host's output
const DUMP = arg('--dump', null); // <file>.<n>.json: each measurement's changes, viewer frames, host stamps
let dumps = 0;
const W = 1920;
const H = 1080;
const MARK = { x: 40, y: 40, w: 48, h: 48 };
const COLORS = [0xff0000, 0x00ff00, 0x0000ff];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const near = (got, rgb, tol = 60) => {
  const want = [(rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255];
  return got.every((v, i) => Math.abs(v - want[i]) <= tol);
};
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
const ticks = 100; // USER_HZ on Linux
// The test runs in PID and network namespaces of its own while /proc is the
// machine's: the host is found there by the unique room in its command line.
function outerPid(marker) {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').includes(marker)) return d;
    } catch { /* gone */ }
  }
  return null;
}
function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

// The host's "[G2G]" lines as records of wall-clock milliseconds.
function collectStamps(child) {
  const stamps = [];
  let tail = '';
  const read = (chunk) => {
    const lines = (tail + chunk).split('\n');
    tail = lines.pop();
    for (const line of lines) {
      const m = /\[G2G\] gen=\d+ rev=(\d+) grabbed_us=(\d+) stored_us=(\d+) read_us=(\d+) encoded_us=(\d+) written_us=(\d+) bytes=(\d+) key=(\d)(?: rtp=(\d+))?/.exec(line);
      if (!m) continue;
      const ms = (v) => Number(v) / 1000;
      stamps.push({ grabbed: ms(m[2]), stored: ms(m[3]), read: ms(m[4]), encoded: ms(m[5]), written: ms(m[6]), bytes: Number(m[7]), key: m[8] === '1', rtp: m[9] == null ? null : Number(m[9]) });
    }
  };
  // The logger writes to stderr; either stream is read.
  child.stdout.on('data', read);
  child.stderr.on('data', read);
  return stamps;
}

const STAGES = [
  ['change -> grab', (c, h) => h.grabbed - c.t],
  ['grab -> stored', (c, h) => h.stored - h.grabbed],
  ['stored -> read', (c, h) => h.read - h.stored],
  ['read -> encoded', (c, h) => h.encoded - h.read],
  ['encoded -> written', (c, h) => h.written - h.encoded],
  ['written -> received', (c, h, f) => f.received - h.written],
  ['received -> shown', (c, h, f) => f.at - f.received],
];

// Each change's matched frame split at the host's stamps. The host frame is
// the one the viewer showed, named by its RTP timestamp: when the receiver
// skipped the first frame with the change, the one it showed was grabbed,
// written and received later, and stamps of the skipped one would charge
// the skip to the network. Without timestamps, the first frame stored at or
// after the change. `skipped` counts changes whose first frame was not shown;
// of those, `sampledOther` had a callback of their own that read another
// colour (the frame's content, or the element's picture behind the callback's),
// `noCallback` had none (the viewer presented a later frame first, or the
// callbacks came less often than the frames).
function breakdown(matches, stamps, frames) {
  const per = STAGES.map(() => []);
  const sizes = [];
  let skipped = 0;
  let sampledOther = 0;
  let noCallback = 0;
  let named = 0;
  for (const { change, frame } of matches) {
    const first = stamps.find((s) => s.stored >= change.t && s.grabbed <= frame.at);
    const shown = frame.rtp == null ? null : stamps.find((s) => s.rtp === frame.rtp && s.stored >= change.t);
    const h = shown ?? first;
    if (shown) named += 1;
    if (shown && first && shown !== first) {
      skipped += 1;
      if (frames.some((f) => f.rtp === first.rtp)) sampledOther += 1;
      else noCallback += 1;
    }
    if (!h || frame.received == null) continue;
    STAGES.forEach(([, f], i) => per[i].push(f(change, h, frame)));
    sizes.push(h.bytes);
  }
  const stat = (v) => {
    const sorted = [...v].sort((a, b) => a - b);
    return sorted.length ? { p50: pct(sorted, 0.5), p95: pct(sorted, 0.95) } : { p50: null, p95: null };
  };
  return { n: sizes.length, named, skipped, sampledOther, noCallback, stages: STAGES.map(([name], i) => ({ name, ...stat(per[i]) })), bytes: stat(sizes) };
}

// What the sharing Chromium's encoder did: its implementation, what limited
// it (cpu, bandwidth) and for how long, its frame rate and encode time.
async function senderStats(page) {
  return page.evaluate(async () => {
    const report = await window.qv.peer.pc.getStats();
    for (const s of report.values()) {
      if (s.type !== 'outbound-rtp' || s.kind !== 'video') continue;
      return {
        encoder: s.encoderImplementation,
        limitation: s.qualityLimitationReason,
        durations: s.qualityLimitationDurations,
        fps: s.framesPerSecond,
        size: `${s.frameWidth}x${s.frameHeight}`,
        encodeMs: s.framesEncoded ? (s.totalEncodeTime / s.framesEncoded) * 1000 : null,
        framesEncoded: s.framesEncoded,
        targetKbps: s.targetBitrate ? s.targetBitrate / 1000 : null,
        keyframes: s.keyFramesEncoded,
      };
    }
    return null;
  });
}

// What the receiving Chromium did with the stream over the measurement:
// decode time and jitter-buffer hold per frame, losses and repairs.
function receiverFigures(s0, s1) {
  const d = (k) => s1[k] - s0[k];
  const decoded = d('framesDecoded');
  const emitted = d('jitterBufferEmittedCount');
  return {
    decodeMs: decoded > 0 ? (d('totalDecodeTime') / decoded) * 1000 : null,
    jitterMs: emitted > 0 ? (d('jitterBufferDelay') / emitted) * 1000 : null,
    targetMs: emitted > 0 ? (d('jitterBufferTargetDelay') / emitted) * 1000 : null,
    lost: d('packetsLost'),
    nacks: d('nackCount'),
    plis: d('pliCount'),
    dropped: d('framesDropped'),
    freezes: d('freezeCount'),
  };
}

async function measure(viewer, painter, pid, stamps = null) {
  await painter.fill(MARK.x, MARK.y, MARK.w, MARK.h, 0x000000);
  await sleep(1500);
  const from = await frameCount(viewer);
  const s0 = await videoStats(viewer);
  const cpu0 = pid ? cpuSeconds(pid) : 0;
  const t0 = Date.now();
  const changes = [];
  for (let i = 0; i < CHANGES; i++) {
    await sleep(90 + Math.random() * 40);
    const color = COLORS[i % COLORS.length];
    changes.push({ t: await painter.fill(MARK.x, MARK.y, MARK.w, MARK.h, color), color });
  }
  await sleep(1500);
  const wall = (Date.now() - t0) / 1000;
  const cpu = pid ? (cpuSeconds(pid) - cpu0) / wall : null;
  const s1 = await videoStats(viewer);
  const frames = await framesSince(viewer, from);
  if (DUMP) fs.writeFileSync(`${DUMP}.${dumps++}.json`, JSON.stringify({ changes, frames, stamps }));
  // A callback's time is the nominal start of the rendering step that ran
  // it, which can come before the frame it reads arrived: the frame cannot
  // have been shown before it was received.
  for (const fr of frames) {
    if (fr.received != null && fr.received > fr.at) fr.at = fr.received;
  }
  const lat = [];
  // Missed changes too, each at the first callback that read a later
  // change: the viewer's screen had caught up with it by then at the latest
  // (a page short of processor time reads few frames, and a change replaced
  // before its next read is never read itself).
  const caught = [];
  const matches = [];
  let missed = 0;
  for (let i = 0; i < changes.length; i++) {
    const { t, color } = changes[i];
    const until = changes[i + COLORS.length]?.t ?? Infinity;
    const f = frames.find((fr) => fr.at >= t && fr.at < until && near(fr.samples[0], color));
    if (f) {
      lat.push(f.at - t);
      caught.push(f.at - t);
      matches.push({ change: changes[i], frame: f });
    } else {
      missed += 1;
      const later = frames.find((fr) => fr.at >= t && [1, 2].some((k) => {
        const c = changes[i + k];
        return c && fr.at >= c.t && near(fr.samples[0], c.color);
      }));
      caught.push(later ? later.at - t : Infinity);
    }
  }
  lat.sort((a, b) => a - b);
  caught.sort((a, b) => a - b);
  return {
    changes: changes.length,
    missed,
    p50: pct(lat, 0.5),
    p95: pct(lat, 0.95),
    p99: pct(lat, 0.99),
    caught50: pct(caught, 0.5),
    caught95: pct(caught, 0.95),
    fps: (s1.framesDecoded - s0.framesDecoded) / wall,
    cpu,
    codec: s1.codec,
    receiver: receiverFigures(s0, s1),
    breakdown: stamps ? breakdown(matches, stamps, frames) : null,
  };
}

// The session host in a relay room, the viewer's channels open and the
// handshake done: { viewer, pid, stamps, exitStatus, output, stop }.
async function relaySession(codec) {
  const operator = newOperator();
  const room = newRoomId('bench');
  process.env.DISPLAY = screen.display;
  const host = startHost(program, kit.service.signalUrl(room, 'host'), {
    args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--stream', '--fps', String(FPS),
      ...(BREAKDOWN ? ['--stage-stamps'] : [])],
  });
  const s = { viewer: null, pid: null, stamps: BREAKDOWN ? collectStamps(host.child) : null,
    exitStatus: () => host.exitStatus(), output: () => host.output(), stop: () => host.stop() };
  try {
    s.viewer = await kit.openPage('pq_viewer.html');
    await restrictVideo(s.viewer, codec);
    await call(s.viewer, 'start', [{ room, video: true }]);
    await call(s.viewer, 'waitConnected', [15000]);
    await call(s.viewer, 'waitChannelsOpen', [10000]);
    await handshake(s.viewer, { operator });
    s.pid = outerPid(room);
    return s;
  } catch (e) {
    await s.viewer?.close().catch(() => {});
    await host.stop();
    throw e;
  }
}

// The product's driver through the service, the viewer joined, approved,
// its channels open and the handshake done; the same shape.
async function productSession(codec) {
  const host = await startProductHost(kit, program, { display: screen.display });
  const s = { viewer: null, pid: null, stamps: null,
    exitStatus: () => host.h.exitStatus(), output: () => host.h.stderr(), stop: () => host.stop() };
  try {
    s.viewer = await kit.openPage('pq_viewer.html');
    await restrictVideo(s.viewer, codec);
    const join = await joinApproved(host, s.viewer);
    await call(s.viewer, 'waitConnected', [15000]);
    await call(s.viewer, 'waitChannelsOpen', [10000]);
    await handshake(s.viewer, { operator: join.key.operator, sessionId: join.sessionId, generation: join.generation });
    s.pid = outerPid(host.marker);
    return s;
  } catch (e) {
    e.message += `\ndriver log tail:\n${host.h.stderr().slice(-4000)}`;
    await s.viewer?.close().catch(() => {});
    await host.stop();
    throw e;
  }
}

await ensureLoopbackOnlyNetwork({ privateLink: PRODUCT });
const program = resolveHostProgram(HOST);
const paint = path.join(path.dirname(program), 'qv_e2e_xpaint');
const screen = await startXvfb(W, H);
const painter = startPainter(paint, screen.display);
await painter.fill(0, 0, W, H, 0x202020);
if (PRODUCT) prepareCertificates(CERTS);
const kit = await startKit({ cpus: CPUS, tlsDir: PRODUCT ? CERTS : null });
if (PRODUCT) {
  const r = await kit.service.control('POST', 'config', { hostChallenge: true });
  if (r.status !== 200) throw new Error(`control config: ${JSON.stringify(r.body)}`);
}
const results = [];
try {
  for (const codec of OURS ? CODECS : []) {
    const s = await (PRODUCT ? productSession(codec) : relaySession(codec));
    try {
      await watchFrames(s.viewer, [[(MARK.x + MARK.w / 2) / W, (MARK.y + MARK.h / 2) / H]]);
      results.push({ who: `ours ${codec}`, ...(await measure(s.viewer, painter, s.pid, s.stamps)) });
    } catch (e) {
      // A host that died mid-run shows as a missing /proc entry or a stalled
      // page: say so, with the end of its log.
      const exit = s.exitStatus();
      if (exit) {
        throw new Error(`the host exited during the ${codec} run: ${JSON.stringify(exit)}\n${s.output().slice(-4000)}`,
          { cause: e });
      }
      throw e;
    } finally {
      await call(s.viewer, 'close').catch(() => {});
      await s.viewer.close().catch(() => {});
      await s.stop();
      if (HOST_LOG) fs.writeFileSync(`${HOST_LOG}.${codec}`, s.output());
    }
  }
  if (REFERENCE) {
    const sharer = await launchScreenSharer(screen.display, { cpus: CPUS });
    try {
      for (const codec of CODECS) {
        const room = newRoomId('ref');
        const share = await sharer.newPage(kit.service.httpUrl('/screen_share.html'));
        await share.waitForFunction(() => typeof window.qv === 'object');
        const settings = await call(share, 'share', [FPS]);
        await call(share, 'start', [{ room }]);
        const viewer = await kit.openPage('pq_viewer.html');
        try {
          await restrictVideo(viewer, codec);
          await call(viewer, 'start', [{ room, video: true }]);
          await call(viewer, 'waitConnected', [15000]);
          await watchFrames(viewer, [[(MARK.x + MARK.w / 2) / settings.width, (MARK.y + MARK.h / 2) / settings.height]]);
          const r = await measure(viewer, painter, null);
          results.push({ who: `chromium share ${codec}`, ...r, sender: await senderStats(share) });
        } finally {
          await call(viewer, 'close').catch(() => {});
          await viewer.close().catch(() => {});
          await share.close().catch(() => {});
        }
      }
    } finally {
      await sharer.close();
    }
  }
} finally {
  await kit.close();
  painter.close();
  await screen.close();
}

const fmt = (v, d = 1) => (v == null ? '-' : Number(v).toFixed(d));
console.log(`\nglass to glass, ${W}x${H}, ${CHANGES} changes; ours ${PRODUCT ? 'the product through the service at its own frame rate' : `the session host on the relay at ${FPS} fps`}, the share at ${FPS} fps; Chromium sees ${CPUS ?? 'all'} processors; load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
console.log('who                    codec        p50 ms  p95 ms  p99 ms  fps   host CPU  missed');
for (const r of results) {
  console.log(`${r.who.padEnd(22)} ${String(r.codec).padEnd(12)} ${fmt(r.p50).padStart(6)}  ${fmt(r.p95).padStart(6)}  ${fmt(r.p99).padStart(6)}  ${fmt(r.fps).padStart(4)}  ${r.cpu == null ? '     -' : `${fmt(r.cpu * 100).padStart(5)}%`}  ${r.missed}`);
}
console.log('missed changes counted when a later one was read, p50 / p95 ms:');
for (const r of results) console.log(`  ${r.who.padEnd(22)} ${fmt(r.caught50).padStart(6)} / ${fmt(r.caught95).padStart(6)}`);
for (const r of results) {
  const v = r.receiver;
  if (!v) continue;
  console.log(`${r.who}: receiver decode ${fmt(v.decodeMs)} ms/frame, jitter buffer ${fmt(v.jitterMs)} ms/frame (target ${fmt(v.targetMs)}), lost ${v.lost}, NACK ${v.nacks}, PLI ${v.plis}, dropped ${v.dropped}, freezes ${v.freezes}`);
}
for (const r of results) {
  if (!r.sender) continue;
  const d = Object.entries(r.sender.durations ?? {}).map(([k, v]) => `${k} ${fmt(v)} s`).join(', ');
  console.log(`${r.who}: sender ${r.sender.encoder} ${r.sender.size} at ${fmt(r.sender.fps)} fps, encode ${fmt(r.sender.encodeMs)} ms/frame, ${r.sender.framesEncoded} frames (${r.sender.keyframes} key), target ${fmt(r.sender.targetKbps, 0)} kb/s, limited by ${r.sender.limitation} (${d})`);
}
for (const r of results) {
  if (!r.breakdown) continue;
  const b = r.breakdown;
  console.log(`\n${r.who}: stages over ${b.n} changes (ms, p50 / p95); frame shown ${fmt(b.bytes.p50, 0)} / ${fmt(b.bytes.p95, 0)} bytes; ${b.named} named by RTP timestamp, whose first frame with the change was not shown for ${b.skipped} (${b.sampledOther} called back reading another colour, ${b.noCallback} without a callback of their own)`);
  for (const st of b.stages) console.log(`  ${st.name.padEnd(20)} ${fmt(st.p50).padStart(6)} / ${fmt(st.p95).padStart(6)}`);
}
for (const codec of CODECS) {
  const ours = results.find((r) => r.who === `ours ${codec}`);
  const ref = results.find((r) => r.who === `chromium share ${codec}`);
  if (ours && ref) {
    console.log(`${codec}: p50 ${fmt(ours.p50 / ref.p50, 2)}x (goal <= 0.70x), p95 ${fmt(ours.p95 / ref.p95, 2)}x (goal <= 0.80x) of Chromium's own share`);
    console.log(`${codec}, missed changes counted when a later one was read: p50 ${fmt(ours.caught50 / ref.caught50, 2)}x, p95 ${fmt(ours.caught95 / ref.caught95, 2)}x`);
  }
}
