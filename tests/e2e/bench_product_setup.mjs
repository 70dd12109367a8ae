#!/usr/bin/env node
// The product's session set-up through the service, from the operator's
// approval to the first decoded frame, by phase, beside Chromium's own
// screen share set-up measured in the same run (the viewer's offer to its
// first decoded frame, the share already capturing as a user would have
// picked the screen first). The goal: ours under Chromium's.
//
//   node tests/e2e/bench_product_setup.mjs --host <qv_e2e_signaling_host> --certs <folder>
//        [--runs 7] [--warmup 1]
//
// Ours: the signaling driver (the product's headless host, its own key store
// and download folder) registered with the devservice over TLS and waiting
// for a session, as the echo page waits in the reference's room; the viewer
// page (pages/pq_viewer.html) joins by the session's code through the
// service's operator side, and the consent request is approved on the
// driver's stdin with the rights it shows. Per run, on one time line (the
// page's performance.now() from its start(); the approval line and the
// driver's log lines stamped with the wall clock as they arrive here, the
// product's own stamp having whole seconds only):
//   signaling  approval -> the viewer's signed offer sent (the service's
//              "approved", the page's peer and offer) -> the offer received
//              at the host -> the answer applied at the viewer
//   ICE        the answer -> ICE connected (page)
//   DTLS       ICE connected -> DTLS connected (page)
//   keyframe   DTLS connected -> the first frame's last packet at the viewer
//              (the host's capture start, its first keyframe encoded)
//   decode     that packet -> the frame handed to the compositor
// and beside them, not on the way to the first frame: every channel open and
// the post-quantum handshake (pq_init sent -> pq_resp received in the page:
// the host's responder and one round trip; the viewer's own work, done in
// Node here, apart), to the host's "[PQ] session layer established".
//
// The reference: a windowed Chromium sharing the same Xvfb screen
// (pages/screen_share.html) in a relay room, the same viewer page offering
// the same channels and a video section.
//
// Prints one human line and one JSON line per run and a median summary with
// ratios to the reference and the machine's load average. Warm-up runs are
// measured and left out of the medians. Not a test: nothing is asserted.

import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { launchScreenSharer } from './lib/chromium.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { firstFrame, firstLines, joinApproved, startProductHost, watchFirstFrame } from './lib/product_host.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { prepareCertificates, signalingSetup } from './lib/signaling_host.mjs';
import { startPainter, startXvfb } from './lib/xscreen.mjs';

await ensureLoopbackOnlyNetwork({ privateLink: true });

const { values } = parseArgs({
  options: {
    host: { type: 'string' },
    certs: { type: 'string' },
    runs: { type: 'string', default: '7' },
    warmup: { type: 'string', default: '1' },
  },
});
const setup = signalingSetup({
  QV_E2E_SIGNALING_HOST: values.host || process.env.QV_E2E_SIGNALING_HOST,
  QV_E2E_SIGNALING_CERTS: values.certs || process.env.QV_E2E_SIGNALING_CERTS,
});
if (setup.skip) {
  console.error(`bench_product_setup: ${setup.skip}, or pass --host and --certs`);
  process.exit(2);
}
const RUNS = Number(values.runs);
const WARMUP = Number(values.warmup);
const W = 1920;
const H = 1080;
const FPS = 30;

const median = (xs) => {
  const s = xs.filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
};
const round = (x) => (x === null || x === undefined || !Number.isFinite(x) ? null : Number(x.toFixed(1)));
const ms = (x) => (x === null || x === undefined ? '-' : x.toFixed(1));
const ratio = (a, b) => (a == null || b == null || b === 0 ? '-' : `${(a / b).toFixed(2)}x`);
const load = () => os.loadavg().map((l) => l.toFixed(2)).join(' ');
const diff = (a, b) => (a == null || b == null ? null : round(a - b));

// The driver's log lines that mark a point: [name, pattern, which].
const HOST_EVENTS = [
  ['approved', /Host-approved session active/],
  ['offer_in', /Received WebRTC offer for attempt/],
  ['capture', /capture initialized/],
  ['ice_selected', /\[ICE\] selected pair/],
  ['ice_connected', /\[ICE\] agent: connection state connected/],
  ['dtls', /\[DTLS\] client connected/],
  ['sctp', /\[SCTP\] association up/],
  ['keyframe', /\[KEYFRAME\] Detected keyframe/],
  ['channels', /opened by the remote/, 'last'],
  ['pq', /\[PQ\] session layer established/],
];

const trafficAt = (timeline, label, dir) => timeline.traffic.find((t) => t.label === label && t.dir === dir)?.at ?? null;

// The phases both set-ups have, from their points on the page's time line
// (`from`: the approval for ours, the offer for the reference).
function phases(p) {
  return {
    signaling: diff(p.answer, p.from),
    ice: diff(p.ice, p.answer),
    dtls: diff(p.dtls, p.ice),
    keyframe: diff(p.received, p.dtls),
    decode: diff(p.presented, p.received),
    total: diff(p.presented, p.from),
  };
}

async function referenceRun(kit, sharer) {
  const room = newRoomId('setup-ref');
  const share = await sharer.newPage(kit.service.httpUrl('/screen_share.html'));
  const viewer = await kit.openPage('pq_viewer.html');
  try {
    await share.waitForFunction(() => typeof window.qv === 'object', null, { timeout: 10000 });
    await call(share, 'share', [FPS]);
    await call(share, 'start', [{ room }]);
    await watchFirstFrame(viewer);
    await call(viewer, 'start', [{ room, video: true }]);
    await call(viewer, 'waitChannelsOpen', [15000]);
    const t = await call(viewer, 'timeline');
    const f = await firstFrame(viewer, t.origin);
    const p = { from: t.offer, offer: t.offer, answer: t.answer, ice: t.ice, dtls: t.dtls, open: t.sctp,
      received: round(f.received), presented: round(f.presented) };
    return { points: p, decodeMs: round(f.decodeMs), size: `${f.w}x${f.h}`, ...phases(p) };
  } finally {
    await call(viewer, 'close').catch(() => {});
    await viewer.close().catch(() => {});
    await share.close().catch(() => {});
  }
}

async function productRun(kit, host) {
  const viewer = await kit.openPage('pq_viewer.html');
  const fromLine = host.stamped.length;
  try {
    await watchFirstFrame(viewer);
    const join = await joinApproved(host, viewer);
    await call(viewer, 'waitChannelsOpen', [15000]);
    await handshake(viewer, { operator: join.key.operator, sessionId: join.sessionId, generation: join.generation });
    const t = await call(viewer, 'timeline');
    const f = await firstFrame(viewer, t.origin);
    await host.h.waitLog('[PQ] session layer established', 1, 10000).catch(() => {});
    const wall = firstLines(host.stamped, HOST_EVENTS, fromLine);
    // The host's points in ms after the approval.
    const h = Object.fromEntries(Object.entries(wall).map(([k, v]) => [k, v == null ? null : round(v - join.approvedAt)]));
    const approve = round(join.approvedAt - t.origin);
    const offerIn = h.offer_in == null ? null : round(approve + h.offer_in);
    const p = { from: approve, offer: t.offer, offer_in: offerIn, answer: t.answer, ice: t.ice, dtls: t.dtls,
      open: t.sctp, received: round(f.received), presented: round(f.presented) };
    const initOut = trafficAt(t, 'pq', 'out');
    const respIn = trafficAt(t, 'pq', 'in');
    return {
      points: p,
      host: h,
      decodeMs: round(f.decodeMs),
      size: `${f.w}x${f.h}`,
      ...phases(p),
      // The signaling span's three parts.
      to_offer: diff(t.offer, approve),
      offer_to_host: diff(offerIn, t.offer),
      host_to_answer: diff(t.answer, offerIn),
      offer_total: diff(p.presented, t.offer),
      // Beside the way to the first frame.
      open: diff(t.sctp, t.dtls),
      host_pq: diff(respIn, initOut),
      viewer_pq: diff(initOut, t.sctp),
      pq_done: h.pq,
    };
  } catch (e) {
    e.message += `\ndriver log tail:\n${host.h.stderr().slice(-4000)}`;
    throw e;
  } finally {
    await host.endSession(viewer).catch(() => {});
    await viewer.close().catch(() => {});
  }
}

const PHASES = ['signaling', 'ice', 'dtls', 'keyframe', 'decode', 'total'];
const loadBefore = load();
const screen = await startXvfb(W, H);
const painter = startPainter(path.join(path.dirname(setup.program), 'qv_e2e_xpaint'), screen.display);
let kit = null;
let host = null;
let sharer = null;
try {
  // Some content to encode: a dark screen with three coloured blocks.
  await painter.fill(0, 0, W, H, 0x202020);
  for (const [x, y, rgb] of [[0.1, 0.1, 0xff0000], [0.6, 0.1, 0x00ff00], [0.35, 0.6, 0x0000ff]]) {
    await painter.fill(Math.round(x * W), Math.round(y * H), W / 5, H / 5, rgb);
  }
  prepareCertificates(setup.certs);
  kit = await startKit({ tlsDir: setup.certs });
  const r = await kit.service.control('POST', 'config', { hostChallenge: true });
  if (r.status !== 200) throw new Error(`control config: ${JSON.stringify(r.body)}`);
  host = await startProductHost(kit, setup.program, { display: screen.display });
  sharer = await launchScreenSharer(screen.display);
  const rows = [];
  for (let run = 1 - WARMUP; run <= RUNS; run++) {
    const ref = await referenceRun(kit, sharer);
    const ours = await productRun(kit, host);
    const tag = run < 1 ? `warm-up ${run + WARMUP}` : `run ${run}`;
    const hh = ours.host;
    console.log(`${tag} (load ${load()}): ours approval -> first frame ${ms(ours.total)} ms ` +
      `(signaling ${ms(ours.signaling)} [to offer ${ms(ours.to_offer)}, to host ${ms(ours.offer_to_host)}, host to answer ${ms(ours.host_to_answer)}], ` +
      `ICE ${ms(ours.ice)}, DTLS ${ms(ours.dtls)}, keyframe ${ms(ours.keyframe)}, decode ${ms(ours.decode)}; ` +
      `offer -> first frame ${ms(ours.offer_total)}; channels open +${ms(ours.open)} after DTLS, PQ host ${ms(ours.host_pq)} viewer ${ms(ours.viewer_pq)}, ` +
      `PQ established ${ms(ours.pq_done)} after approval; host after approval: capture ${ms(hh.capture)}, selected ${ms(hh.ice_selected)}, ` +
      `DTLS ${ms(hh.dtls)}, keyframe ${ms(hh.keyframe)}, PQ ${ms(hh.pq)}; ${ours.size}); ` +
      `reference offer -> first frame ${ms(ref.total)} ms (answer ${ms(ref.signaling)}, ICE ${ms(ref.ice)}, DTLS ${ms(ref.dtls)}, ` +
      `keyframe ${ms(ref.keyframe)}, decode ${ms(ref.decode)}; ${ref.size}): ${ratio(ours.total, ref.total)}`);
    console.log(JSON.stringify({ bench: 'product_setup', run, load: os.loadavg(), ours, ref }));
    if (run >= 1) rows.push({ ours, ref });
  }
  const med = (side, k) => median(rows.map((r) => r[side][k]));
  const summary = {
    bench: 'product_setup_median',
    runs: rows.length,
    load_before: loadBefore,
    load_after: load(),
    ours: Object.fromEntries([...PHASES, 'to_offer', 'offer_to_host', 'host_to_answer', 'offer_total', 'open', 'host_pq', 'viewer_pq', 'pq_done']
      .map((k) => [k, med('ours', k)])),
    reference: Object.fromEntries(PHASES.map((k) => [k, med('ref', k)])),
    ratio: Object.fromEntries(PHASES.map((k) => {
      const m = median(rows.map((r) => (r.ours[k] == null || r.ref[k] == null ? null : r.ours[k] / r.ref[k])));
      return [k, m == null ? null : Number(m.toFixed(2))];
    })),
    host: Object.fromEntries(HOST_EVENTS.map(([k]) => [k, median(rows.map((r) => r.ours.host[k]))])),
  };
  const s = summary;
  console.log(`\nmedian of ${rows.length} runs (load before ${loadBefore}, after ${s.load_after}; ${os.cpus().length} processors):`);
  console.log('phase        ours ms  reference ms  ratio of medians  median of per-run ratios');
  for (const k of PHASES) {
    console.log(`${k.padEnd(12)} ${ms(s.ours[k]).padStart(7)}  ${ms(s.reference[k]).padStart(12)}  ` +
      `${ratio(s.ours[k], s.reference[k]).padStart(16)}  ${(s.ratio[k] == null ? '-' : `${s.ratio[k].toFixed(2)}x`).padStart(24)}`);
  }
  console.log(`ours: signaling = to offer ${ms(s.ours.to_offer)} + to host ${ms(s.ours.offer_to_host)} + host to answer ${ms(s.ours.host_to_answer)}; ` +
    `offer -> first frame ${ms(s.ours.offer_total)} ms (${ratio(s.ours.offer_total, s.reference.total)} of the reference); ` +
    `beside it: channels open ${ms(s.ours.open)} ms after DTLS, pq_init -> pq_resp ${ms(s.ours.host_pq)} ms, the viewer's own ${ms(s.ours.viewer_pq)} ms, ` +
    `"[PQ] session layer established" ${ms(s.ours.pq_done)} ms after the approval`);
  console.log(`ours, the driver's log lines in ms after the approval: ${HOST_EVENTS.map(([k]) => `${k} ${ms(s.host[k])}`).join(', ')}`);
  console.log(`goal: ours under Chromium's: approval -> first frame ${ratio(s.ours.total, s.reference.total)} of the reference's offer -> first frame ` +
    `(median of per-run ratios ${s.ratio.total == null ? '-' : `${s.ratio.total.toFixed(2)}x`})`);
  console.log(JSON.stringify(summary));
} catch (e) {
  console.error(e.stack || String(e));
  process.exitCode = 1;
} finally {
  if (sharer) await sharer.close();
  if (host) await host.stop();
  if (kit) await kit.close();
  painter.close();
  await screen.close();
}
