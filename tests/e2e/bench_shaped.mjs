// The primary stream over an emulated link (lib/link.mjs, a relay every UDP
// packet of the connection goes through): 5 Mb/s each way with a 100 ms
// buffer, 50 ms round trip, 1 % random loss towards the viewer by default, for our session host at 1920x1080 and, in the same
// run, Chromium's own screen share of the same Xvfb screen to the same
// receiver. The screen changes like a busy desktop: a typing-sized marker
// every 90-130 ms (glass-to-glass latency, as bench_stream.mjs) and an area
// of random pixels repainted with it (enough to fill the link).
//
// Per sender: latency p50/p95, freezes (gaps between presented frames over
// 500 ms, and Chromium's own freeze count), decoded frame rate, NACKs asked
// and repaired, the estimate (ours sampled every 100 ms: settling time and
// share of the link; Chromium's from its availableOutgoingBitrate) and our
// pacer's queue age. With --step: the link drops from 10 to 2 Mb/s and the
// time until each estimate is under the new rate. Per run the link's own
// counters (what it passed towards the viewer, at what rate, what its queue
// and its loss dropped) and the round trip both ends measured on the pair
// (the viewer's getStats, the host's "[E2E] rtt" lines): they show the link
// was what was asked for.
//
//   node tests/e2e/bench_shaped.mjs --host <qv_e2e_session_host> [--seconds 120]
//        [--codecs H264,VP8] [--rate 5000] [--delay 50] [--loss 1] [--noise 640x360]
//        [--bitrate bps] [--step] [--no-reference] [--host-args "<more host arguments>"]
//        [--host-log <file prefix>] [--auto] [--machine-cpus] [--timeline <file>]
//
// --auto: the host serves quality control and the viewer asks for
// "full_auto" once the session is up, so the encoder follows the estimate
// (the ladder's rung changes are counted from its "[AUTO2]" lines). The
// host pads up to the estimate only while the automatic quality is in
// force, so our estimate's settling and share of the link are figures of
// --auto runs; without it the estimate grows only with what the screen sends.
//
// --ladder (implies --auto): after the run, the link steps from 10 Mb/s
// (--ladder-high seconds) down to 1 Mb/s (--ladder-low seconds) and back to
// 10 Mb/s (--ladder-back seconds). Per phase: the rung changes (with the
// second of the phase each was seen in), the estimate's
// median, the decoded frame rate and the longest gap between frames; the
// verdict asks for a step down while the link is low with video still
// flowing, and a climb once it has recovered. --timeline <file> appends the
// viewer's inbound video counters every half second of the phases, one JSON
// line each, to follow a step beside the host's log and QV_LINK_TRACE.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchScreenSharer, pinnedCpus } from './lib/chromium.mjs';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { requestQuality } from './lib/viewer_quality.mjs';
import { pathOnLink, routeThroughLink, startLink } from './lib/link.mjs';
import { inboundVideo, outboundVideo, recordSenderPc } from './lib/viewer_shaped.mjs';
import { framesSince, frameCount, restrictVideo, watchFrames } from './lib/viewer_stream.mjs';
import { startPainter, startXvfb } from './lib/xscreen.mjs';

const arg = (name, def) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : def;
};
const HOST = arg('--host', process.env.QV_E2E_SESSION_HOST);
if (!HOST) {
  console.error('usage: node tests/e2e/bench_shaped.mjs --host <qv_e2e_session_host>');
  process.exit(2);
}
const SECONDS = Number(arg('--seconds', '120'));
const CODECS = arg('--codecs', 'H264').split(',');
const RATE = Number(arg('--rate', '5000'));
const DELAY = Number(arg('--delay', '50'));
const LOSS = Number(arg('--loss', '1'));
const [NW, NH] = arg('--noise', '640x360').split('x').map(Number);
const BITRATE = arg('--bitrate', null);
const STEP = process.argv.includes('--step');
// More arguments for the session host (e.g. its quality control), one string.
const HOST_ARGS = arg('--host-args', '').split(' ').filter(Boolean);
// Where each host run's output is kept (<prefix>-<codec>.log); none: not kept.
const HOST_LOG = arg('--host-log', null);
const REFERENCE = !process.argv.includes('--no-reference');
// With --ladder: the viewer's inbound video counters every half second of
// the phases, one JSON line each (frames received and decoded, keyframes,
// PLIs, NACKs, packets lost), to line up with the host's log and the link's
// trace when following a step second by second.
const TIMELINE = arg('--timeline', null);
const LADDER = process.argv.includes('--ladder');
const AUTO = LADDER || process.argv.includes('--auto');
const LADDER_PHASES = [
  { name: '10 Mb/s', rateKbit: 10000, seconds: Number(arg('--ladder-high', '40')) },
  { name: '1 Mb/s', rateKbit: 1000, seconds: Number(arg('--ladder-low', '30')) },
  { name: 'back to 10 Mb/s', rateKbit: 10000, seconds: Number(arg('--ladder-back', '60')) },
];
// Under taskset both Chromiums (the receiver and the share) see the cores
// they may use, as the host's encoder does; --machine-cpus leaves them
// counting the whole machine.
const CPUS = process.argv.includes('--machine-cpus') ? null : pinnedCpus();
const W = 1920;
const H = 1080;
const FPS = 30;
const MARK = { x: 40, y: 40, w: 48, h: 48 };
const NOISE = { x: 400, y: 300 };
const COLORS = [0xff0000, 0x00ff00, 0x0000ff];
const FREEZE_MS = 500;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const near = (got, rgb, tol = 60) => {
  const want = [(rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255];
  return got.every((v, i) => Math.abs(v - want[i]) <= tol);
};
const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)] : null);

// Our host's 100 ms samples: "[E2E] pacing t_ms=... estimate_kbps=... queue_age_ms=...".
function pacingSamples(output, from, to) {
  const out = [];
  for (const m of output.matchAll(/\[E2E\] pacing t_ms=(\d+) estimate_kbps=(\d+) queue_age_ms=(\d+)/g)) {
    const t = Number(m[1]);
    if (t >= from && t <= to) out.push({ t, kbps: Number(m[2]), age: Number(m[3]) });
  }
  return out;
}
// The pacer's resends over the window: its "[PACER]" lines (every 2 s) carry
// the running total, so the last one in the window less the last before it.
function pacerResends(output, fromLen) {
  const totals = (text) => [...text.matchAll(/\[PACER\] gcc_target_kbps=\S+ .*? rtx_sent=(\d+)/g)].map((m) => Number(m[1]));
  const before = totals(output.slice(0, fromLen)).at(-1) ?? 0;
  const upTo = totals(output.slice(fromLen)).at(-1);
  return upTo === undefined ? 0 : upTo - before;
}
// The host's own round trips on the selected pair over the window (ms).
function hostRtts(output, from, to) {
  const out = [];
  for (const m of output.matchAll(/\[E2E\] rtt t_ms=(\d+) rtt_ms=([\d.]+)/g)) {
    if (Number(m[1]) >= from && Number(m[1]) <= to) out.push(Number(m[2]));
  }
  return out.sort((a, b) => a - b);
}
function hostNacks(output) {
  const all = [...output.matchAll(/\[REPAIR\] stream=primary .*? nack=(\d+)/g)];
  return all.length ? Number(all.at(-1)[1]) : 0;
}

// When the estimate entered the band [85 %, 100 %] of the link for good
// (ms after `start`), and the share of samples after 10 s inside it.
function settling(samples, start, linkKbit) {
  const inBand = (s) => s.kbps >= 0.85 * linkKbit && s.kbps <= 1.0 * linkKbit;
  let entered = null;
  for (const s of samples) {
    if (inBand(s)) { if (entered == null) entered = s.t; } else entered = null;
  }
  const late = samples.filter((s) => s.t >= start + 10000);
  const share = late.length ? late.filter(inBand).length / late.length : null;
  const kbps = late.map((s) => s.kbps).sort((a, b) => a - b);
  return { settledMs: entered == null ? null : entered - start, bandShare: share, medianKbps: pct(kbps, 0.5) };
}

// Every line the host writes, kept here (its own buffer keeps only a tail).
function collect(host) {
  const lines = [];
  let last = null;
  const take = () => {
    const all = host.output().split('\n');
    all.pop(); // a line still being written
    let from = 0;
    if (last != null) {
      const i = all.lastIndexOf(last);
      from = i >= 0 ? i + 1 : 0;
    }
    for (const l of all.slice(from)) lines.push(l);
    if (all.length) last = all.at(-1);
  };
  const timer = setInterval(take, 500);
  return {
    text: () => { take(); return lines.join('\n'); },
    stop: () => { take(); clearInterval(timer); },
  };
}

async function run({ viewer, painter, host, sender, markPoint }) {
  await painter.fill(MARK.x, MARK.y, MARK.w, MARK.h, 0x000000);
  await watchFrames(viewer, [markPoint]);
  await sleep(1500);
  const from = await frameCount(viewer);
  const s0 = await inboundVideo(viewer);
  const l0 = await link.stats();
  const viewerRtts = [];
  // The link's rate towards the viewer per second of the run: its busiest
  // second shows the bottleneck's rate when the sender filled it.
  const perSecond = [];
  let lPrev = l0;
  let tPrev = Date.now();
  const o0 = sender ? await outboundVideo(sender) : null;
  const outLen0 = host ? host.text().length : 0;
  const t0 = Date.now();
  const changes = [];
  const senderSamples = [];
  let nextSample = t0 + 1000;
  for (let i = 0; Date.now() - t0 < SECONDS * 1000; i++) {
    await sleep(90 + Math.random() * 40);
    const color = COLORS[i % COLORS.length];
    changes.push({ t: await painter.fill(MARK.x, MARK.y, MARK.w, MARK.h, color), color });
    if (NW > 0 && NH > 0) await painter.noise(NOISE.x, NOISE.y, NW, NH, i + 1);
    if (Date.now() >= nextSample) {
      nextSample += 1000;
      const p = await pathOnLink(viewer, link);
      if (p.rttMs != null) viewerRtts.push(p.rttMs);
      const l = await link.stats();
      perSecond.push(((l.down.passedBytes - lPrev.down.passedBytes) * 8) / (Date.now() - tPrev));
      lPrev = l;
      tPrev = Date.now();
      const o = sender ? await outboundVideo(sender) : null;
      if (o) senderSamples.push({ t: o.at, kbps: Math.round(o.availableOutgoingBitrate / 1000) });
    }
  }
  await sleep(1500);
  const t1 = Date.now();
  const s1 = await inboundVideo(viewer);
  const l1 = await link.stats();
  const o1 = sender ? await outboundVideo(sender) : null;
  const frames = await framesSince(viewer, from);
  const lat = [];
  let missed = 0;
  for (let i = 0; i < changes.length; i++) {
    const { t, color } = changes[i];
    const until = changes[i + COLORS.length]?.t ?? Infinity;
    const f = frames.find((fr) => fr.at >= t && fr.at < until && near(fr.samples[0], color));
    if (f) lat.push(f.at - t);
    else missed += 1;
  }
  lat.sort((a, b) => a - b);
  let maxGap = 0;
  let freezes = 0;
  // Each freeze with the wall time it began and the RTP timestamps of the
  // frames on either side, to be found in the link's trace.
  const gaps = [];
  for (let i = 1; i < frames.length; i++) {
    const gap = frames[i].at - frames[i - 1].at;
    maxGap = Math.max(maxGap, gap);
    if (gap > FREEZE_MS) {
      freezes += 1;
      gaps.push({ at: Math.round(frames[i - 1].at), ms: Math.round(gap), rtpBefore: frames[i - 1].rtp, rtpAfter: frames[i].rtp });
    }
  }
  const wall = (t1 - t0) / 1000;
  const out = {
    changes: changes.length,
    missed,
    p50: pct(lat, 0.5),
    p95: pct(lat, 0.95),
    fps: (s1.framesDecoded - s0.framesDecoded) / wall,
    kbps: ((s1.bytesReceived - s0.bytesReceived) * 8) / wall / 1000,
    freezes,
    maxGapMs: maxGap,
    gaps,
    chromeFreezes: s1.freezeCount - s0.freezeCount,
    chromeFreezeS: s1.totalFreezesDuration - s0.totalFreezesDuration,
    lost: s1.packetsLost - s0.packetsLost,
    received: s1.packetsReceived - s0.packetsReceived,
    link: { ...linkDelta(l0, l1, wall), peakKbps: Math.max(0, ...perSecond) },
    viewerRtt: spread(viewerRtts.sort((a, b) => a - b)),
    nackAsked: s1.nackCount - s0.nackCount,
    pli: s1.pliCount - s0.pliCount + s1.firCount - s0.firCount,
  };
  if (host) {
    const output = host.text();
    const samples = pacingSamples(output, t0, t1);
    const ages = samples.map((s) => s.age).sort((a, b) => a - b);
    Object.assign(out, settling(samples, t0, RATE), {
      queueAgeP95: pct(ages, 0.95),
      queueAgeMax: ages.at(-1) ?? null,
      repaired: pacerResends(output, outLen0),
      hostRtt: spread(hostRtts(output, t0, t1)),
      nackSeen: hostNacks(output),
    });
  } else if (sender) {
    const st = settling(senderSamples, t0, RATE);
    Object.assign(out, st, {
      repaired: o1.retransmittedPacketsSent - o0.retransmittedPacketsSent,
      nackSeen: o1.nackCount - o0.nackCount,
    });
  }
  return out;
}

const spread = (sorted) => ({ n: sorted.length, min: sorted[0] ?? null, p50: pct(sorted, 0.5), p95: pct(sorted, 0.95) });
// What the link did towards the viewer between two of its counter readings.
function linkDelta(a, b, seconds) {
  const d = (k) => b.down[k] - a.down[k];
  const entered = d('passed') + d('droppedQueue') + d('droppedLoss');
  return {
    kbps: (d('passedBytes') * 8) / seconds / 1000,
    passed: d('passed'),
    droppedQueue: d('droppedQueue'),
    droppedLoss: d('droppedLoss'),
    lossPct: entered ? (100 * d('droppedLoss')) / entered : null,
    upPassed: b.up.passed - a.up.passed,
    upDropped: b.up.droppedQueue - a.up.droppedQueue + b.up.droppedLoss - a.up.droppedLoss,
  };
}

// The link drops from 10 to 2 Mb/s; how long until the estimate is under 2 Mb/s.
async function step({ painter, read }) {
  await link.setRate(10000);
  const t0 = Date.now();
  for (let i = 0; Date.now() - t0 < 20000; i++) {
    await sleep(100);
    await painter.noise(NOISE.x, NOISE.y, NW, NH, 7000 + i);
  }
  const before = await read(Date.now() - 2000, Date.now());
  await link.setRate(2000);
  const tStep = Date.now();
  const l0 = await link.stats();
  for (let i = 0; Date.now() - tStep < 8000; i++) {
    await sleep(100);
    await painter.noise(NOISE.x, NOISE.y, NW, NH, 9000 + i);
  }
  const after = await read(tStep, Date.now());
  const lowLink = linkDelta(l0, await link.stats(), (Date.now() - tStep) / 1000);
  const under = after.find((s) => s.kbps <= 2000);
  await link.setRate(RATE);
  return {
    beforeKbps: before.at(-1)?.kbps ?? null,
    backoffMs: under ? under.t - tStep : null,
    at1s: after.filter((s) => s.t <= tStep + 1000).at(-1)?.kbps ?? null,
    at2s: after.filter((s) => s.t <= tStep + 2000).at(-1)?.kbps ?? null,
    lowLink,
  };
}

// The ladder's answer to a link that falls and recovers (--ladder).
const rungChanges = (text) =>
  [...text.matchAll(/\[AUTO2\] rung R(\d)->R(\d) reason=(\w+)/g)].map((m) => ({ from: Number(m[1]), to: Number(m[2]), reason: m[3] }));
async function ladder({ viewer, painter, log }) {
  const phases = [];
  for (const ph of LADDER_PHASES) {
    await link.setRate(ph.rateKbit);
    const t0 = Date.now();
    const len0 = log.text().length;
    const from = await frameCount(viewer);
    const s0 = await inboundVideo(viewer);
    const l0 = await link.stats();
    // When each rung change showed in the log, in seconds into the phase
    // (looked for once a second, so up to 1.5 s late).
    const seenAt = [];
    let nextLook = t0 + 1000;
    let nextSample = t0;
    for (let i = 0; Date.now() - t0 < ph.seconds * 1000; i++) {
      if (TIMELINE && Date.now() >= nextSample) {
        nextSample += 500;
        const s = await inboundVideo(viewer);
        fs.appendFileSync(TIMELINE, `${JSON.stringify({ phase: ph.name, ...s })}\n`);
      }
      await sleep(90 + Math.random() * 40);
      await painter.fill(MARK.x, MARK.y, MARK.w, MARK.h, COLORS[i % COLORS.length]);
      if (NW > 0 && NH > 0) await painter.noise(NOISE.x, NOISE.y, NW, NH, 20000 + i);
      if (Date.now() >= nextLook) {
        nextLook += 1000;
        const n = rungChanges(log.text().slice(len0)).length;
        while (seenAt.length < n) seenAt.push((Date.now() - t0) / 1000);
      }
    }
    const t1 = Date.now();
    const s1 = await inboundVideo(viewer);
    const l1 = await link.stats();
    const frames = await framesSince(viewer, from);
    let maxGap = frames.length ? frames[0].at - t0 : t1 - t0;
    for (let i = 1; i < frames.length; i++) maxGap = Math.max(maxGap, frames[i].at - frames[i - 1].at);
    const text = log.text();
    const kbps = pacingSamples(text, t0, t1).map((x) => x.kbps).sort((a, b) => a - b);
    phases.push({
      name: ph.name,
      rungs: rungChanges(text.slice(len0)).map((r, i) => ({ ...r, atS: seenAt[i] ?? null })),
      medianKbps: pct(kbps, 0.5),
      fps: (s1.framesDecoded - s0.framesDecoded) / ((t1 - t0) / 1000),
      maxGapMs: maxGap,
      link: linkDelta(l0, l1, (t1 - t0) / 1000),
    });
  }
  await link.setRate(RATE);
  const [, low, back] = phases;
  const verdict = {
    steppedDown: low.rungs.some((r) => r.to < r.from),
    flowedLow: low.fps >= 1 && low.maxGapMs < 5000,
    climbedBack: back.rungs.some((r) => r.to > r.from),
  };
  return { phases, verdict };
}

await ensureLoopbackOnlyNetwork();
const program = resolveHostProgram(HOST);
const paint = path.join(path.dirname(program), 'qv_e2e_xpaint');
const screen = await startXvfb(W, H);
const painter = startPainter(paint, screen.display);
await painter.fill(0, 0, W, H, 0x202020);
const link = await startLink({ rateKbit: RATE, bufferMs: 100, delayMs: DELAY, lossPct: LOSS });
const kit = await startKit({ cpus: CPUS });
const results = [];
try {
  for (const codec of CODECS) {
    const operator = newOperator();
    const room = newRoomId('shaped');
    process.env.DISPLAY = screen.display;
    const host = startHost(program, kit.service.signalUrl(room, 'host'), {
      args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--stream',
        '--fps', String(FPS), '--sample-pacing-ms', '100', ...(BITRATE ? ['--bitrate', BITRATE] : []),
        ...(AUTO ? ['--quality'] : []), ...HOST_ARGS],
    });
    const viewer = await kit.openPage('pq_viewer.html');
    const log = collect(host);
    try {
      await restrictVideo(viewer, codec);
      await routeThroughLink(viewer, link);
      await call(viewer, 'start', [{ room, video: true }]);
      await call(viewer, 'waitConnected', [15000]);
      await pathOnLink(viewer, link);
      await call(viewer, 'waitChannelsOpen', [10000]);
      const init = await handshake(viewer, { operator });
      if (AUTO) {
        const a = await requestQuality(viewer, init.channel('control_reliable'), { mode: 'full_auto' });
        if (a.status !== 'applied') throw new Error(`full_auto refused: ${JSON.stringify(a)}`);
      }
      const r = await run({ viewer, painter, host: log, markPoint: [(MARK.x + MARK.w / 2) / W, (MARK.y + MARK.h / 2) / H] });
      results.push({ who: `ours ${codec}${AUTO ? ' auto' : ''}`, codec, ...r });
      if (AUTO) results.at(-1).rungs = [...log.text().matchAll(/\[AUTO2\] rung (R\d->R\d) reason=(\w+)/g)].map((m) => `${m[1]}:${m[2]}`);
      if (STEP && codec === CODECS[0]) {
        const s = await step({ painter, read: async (a, b) => pacingSamples(log.text(), a, b) });
        results.at(-1).step = s;
      }
      if (LADDER) results.at(-1).ladder = await ladder({ viewer, painter, log });
    } finally {
      await call(viewer, 'close').catch(() => {});
      await viewer.close().catch(() => {});
      await host.stop();
      log.stop();
      if (HOST_LOG) fs.writeFileSync(`${HOST_LOG}-${codec}.log`, log.text());
    }
  }
  if (REFERENCE) {
    const sharer = await launchScreenSharer(screen.display, { cpus: CPUS });
    try {
      for (const codec of CODECS) {
        const room = newRoomId('shaped-ref');
        const share = await sharer.newPage(kit.service.httpUrl('/screen_share.html'));
        await share.waitForFunction(() => typeof window.qv === 'object');
        await recordSenderPc(share);
        const settings = await call(share, 'share', [FPS]);
        await call(share, 'start', [{ room }]);
        const viewer = await kit.openPage('pq_viewer.html');
        try {
          await restrictVideo(viewer, codec);
          await routeThroughLink(viewer, link);
          await call(viewer, 'start', [{ room, video: true }]);
          await call(viewer, 'waitConnected', [15000]);
          await pathOnLink(viewer, link);
          await pathOnLink(share, link);
          const r = await run({ viewer, painter, sender: share, markPoint: [(MARK.x + MARK.w / 2) / settings.width, (MARK.y + MARK.h / 2) / settings.height] });
          results.push({ who: `chromium share ${codec}`, codec, ...r });
          if (STEP && codec === CODECS[0]) {
            const samples = [];
            const poll = setInterval(async () => {
              const o = await outboundVideo(share).catch(() => null);
              if (o) samples.push({ t: o.at, kbps: Math.round(o.availableOutgoingBitrate / 1000) });
            }, 100);
            try {
              results.at(-1).step = await step({ painter, read: async (a, b) => samples.filter((s) => s.t >= a && s.t <= b) });
            } finally {
              clearInterval(poll);
            }
          }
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
  const ls = await link.stats();
  await link.close();
  await kit.close();
  painter.close();
  await screen.close();
  console.log(`\nlink: ${RATE} kbit/s each way (buffer ${ls.bufferBytes} bytes), ${DELAY} ms round trip, ${LOSS} % loss towards the viewer; all runs ${JSON.stringify(ls)}`);
}

const fmt = (v, d = 0) => (v == null || Number.isNaN(v) ? '-' : Number(v).toFixed(d));
console.log(`shaped link, ${W}x${H}, ${SECONDS} s, noise ${NW}x${NH}; load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
console.log('who                  p50  p95  fps  kbps  freezes>500ms maxGap chromeFreezes(s)  lost nackAsked repaired pli  settled band  median  qAge95 qAgeMax');
for (const r of results) {
  console.log(`${r.who.padEnd(20)} ${fmt(r.p50).padStart(4)} ${fmt(r.p95).padStart(4)} ${fmt(r.fps, 1).padStart(4)} ${fmt(r.kbps).padStart(5)} ${String(r.freezes).padStart(13)} ${fmt(r.maxGapMs).padStart(6)} ${`${r.chromeFreezes}(${fmt(r.chromeFreezeS, 2)})`.padStart(16)} ${String(r.lost).padStart(5)} ${String(r.nackAsked).padStart(9)} ${String(r.repaired).padStart(8)} ${String(r.pli).padStart(3)} ${fmt(r.settledMs).padStart(8)} ${r.bandShare == null ? '   -' : `${fmt(r.bandShare * 100)}%`.padStart(4)} ${fmt(r.medianKbps).padStart(7)} ${fmt(r.queueAgeP95).padStart(7)} ${fmt(r.queueAgeMax).padStart(7)}`);
}
console.log('who                  link: kbps peak1s  passed dropQueue dropLoss loss%  | viewer lost/received loss% | rtt viewer p50/p95  host p50/p95');
for (const r of results) {
  const l = r.link;
  const recvLoss = r.received + r.lost > 0 ? (100 * r.lost) / (r.received + r.lost) : null;
  console.log(`${r.who.padEnd(20)} ${fmt(l.kbps).padStart(10)} ${fmt(l.peakKbps).padStart(6)} ${String(l.passed).padStart(7)} ${String(l.droppedQueue).padStart(9)} ${String(l.droppedLoss).padStart(8)} ${fmt(l.lossPct, 2).padStart(5)}  | ${`${r.lost}/${r.received}`.padStart(19)} ${fmt(recvLoss, 2).padStart(5)} | ${`${fmt(r.viewerRtt.p50)}/${fmt(r.viewerRtt.p95)}`.padStart(18)} ${r.hostRtt ? `${fmt(r.hostRtt.p50)}/${fmt(r.hostRtt.p95)}` : '-'}`);
}
for (const r of results.filter((x) => x.rungs)) {
  console.log(`${r.who}: ladder ${r.rungs.length ? r.rungs.join(' ') : 'stayed on its first rung'}`);
}
for (const r of results.filter((x) => x.step)) {
  console.log(`${r.who}: step 10 -> 2 Mb/s: estimate before ${fmt(r.step.beforeKbps)} kbps, under 2 Mb/s after ${fmt(r.step.backoffMs)} ms (at +1 s ${fmt(r.step.at1s)}, +2 s ${fmt(r.step.at2s)} kbps); link at 2 Mb/s passed ${fmt(r.step.lowLink.kbps)} kbps, queue drops ${r.step.lowLink.droppedQueue}`);
}
for (const r of results.filter((x) => x.ladder)) {
  for (const ph of r.ladder.phases) {
    const rungs = ph.rungs.map((c) => `R${c.from}->R${c.to}:${c.reason}@${fmt(c.atS, 1)}s`).join(' ') || 'none';
    console.log(`${r.who}: ladder at ${ph.name}: rungs ${rungs}; estimate median ${fmt(ph.medianKbps)} kbps, ${fmt(ph.fps, 1)} fps, longest gap ${fmt(ph.maxGapMs)} ms; link passed ${fmt(ph.link.kbps)} kbps, queue drops ${ph.link.droppedQueue}, loss drops ${ph.link.droppedLoss}`);
  }
  const v = r.ladder.verdict;
  console.log(`${r.who}: ladder verdict: stepped down ${v.steppedDown ? 'yes' : 'NO'}, video flowed on the low link ${v.flowedLow ? 'yes' : 'NO'}, climbed back ${v.climbedBack ? 'yes' : 'NO'}`);
}
console.log(JSON.stringify(results));
