#!/usr/bin/env node
// Time from the viewer's offer to the first sealed message both ways on our
// session peer, by phase (offer -> answer, ICE, DTLS, SCTP channels open, the
// post-quantum handshake, the first sealed record echoed), beside the
// reference measured in the same run: Chromium -> Chromium, offer to all data
// channels open. The goal: our phases add at most 20 ms to what Chromium
// needs.
//
//   node tests/e2e/bench_session.mjs --host build/release/tests/e2e/host/qv_e2e_session_host [--runs 5]
//
// Prints one human line and one JSON line per run and a median summary. Not a
// test: nothing is asserted.

import path from 'node:path';
import { launchChromium } from './lib/chromium.mjs';
import { newRoomId, startDevService } from './lib/devservice.mjs';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork } from './lib/kit.mjs';
import { newOperator, SEALED_LABELS } from './lib/pq_viewer.mjs';
import { handshake, sendSealed, takeSealed } from './lib/session_viewer.mjs';

const opts = { runs: 5, host: process.env.QV_E2E_SESSION_HOST || '' };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const key = argv[i].replace(/^--/, '');
  if (!(key in opts) || argv[i + 1] === undefined) {
    console.error('usage: bench_session.mjs --host PATH [--runs N]');
    process.exit(2);
  }
  opts[key] = key === 'host' ? argv[i + 1] : Number(argv[i + 1]);
}
if (!opts.host) {
  console.error('bench_session.mjs: --host (qv_e2e_session_host) is required');
  process.exit(2);
}
const hostProgram = resolveHostProgram(path.resolve(opts.host));
await ensureLoopbackOnlyNetwork();

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
};

const service = await startDevService();
const browsers = [];
let host = null;
try {
  browsers.push(await launchChromium(), await launchChromium());
  const [viewerBrowser, peerBrowser] = browsers;
  const refs = [];
  const ours = [];
  for (let run = 1; run <= opts.runs; run++) {
    // Reference: Chromium -> Chromium, offer to every channel open.
    const room = newRoomId('bench-ref');
    const peer = await peerBrowser.newPage(service.httpUrl('/peer_echo.html'));
    const viewer = await viewerBrowser.newPage(service.httpUrl('/viewer.html'));
    for (const p of [peer, viewer]) await p.waitForFunction(() => typeof window.qv === 'object', null, { timeout: 10000 });
    await call(peer, 'start', [{ room }]);
    const r0 = performance.now();
    await call(viewer, 'start', [{ room }]);
    await call(viewer, 'waitChannelsOpen', [15000]);
    const ref = performance.now() - r0;
    refs.push(ref);
    await call(viewer, 'close');
    await peer.close();
    await viewer.close();

    // Ours: the session host in echo mode.
    const operator = newOperator();
    const hostRoom = newRoomId('bench-session');
    host = startHost(hostProgram, service.signalUrl(hostRoom, 'host'),
      { args: ['--client-key', operator.clientKey, '--echo'] });
    const v = await viewerBrowser.newPage(service.httpUrl('/pq_viewer.html'));
    await v.waitForFunction(() => typeof window.qv === 'object', null, { timeout: 10000 });
    const t0 = performance.now();
    await call(v, 'start', [{ room: hostRoom }]);
    await call(v, 'waitChannelsOpen', [15000]);
    const open = performance.now() - t0;
    const init = await handshake(v, { operator });
    const keys = init.channel('control_reliable');
    const e0 = performance.now();
    await sendSealed(v, keys, 'control_reliable', [{ type: 1, payload: 'first' }]);
    await takeSealed(v, keys, 'control_reliable', 1);
    const echo = performance.now() - e0;
    const total = performance.now() - t0;
    const phases = await call(v, 'timeline');
    const row = { run, reference_ms: ref, open_ms: open, pq_ms: init.handshakeMs, first_echo_ms: echo, total_ms: total, ...phases };
    ours.push(row);
    console.log(`run ${run}: Chromium -> Chromium offer to open ${ref.toFixed(1)} ms; ours offer to open ${open.toFixed(1)} ms ` +
      `(answer ${phases.answer}, ICE ${phases.ice}, DTLS ${phases.dtls}, SCTP ${phases.sctp} ms in the page), ` +
      `PQ handshake ${init.handshakeMs.toFixed(1)} ms, first sealed echo ${echo.toFixed(1)} ms, total ${total.toFixed(1)} ms`);
    console.log(JSON.stringify({ bench: 'session_offer_to_sealed', ...row }));
    await call(v, 'close');
    await host.waitExit(5000).catch(() => null);
    await host.stop();
    host = null;
    await v.close();
  }
  const ref = median(refs);
  const open = median(ours.map((o) => o.open_ms));
  const total = median(ours.map((o) => o.total_ms));
  console.log(`median: reference ${ref.toFixed(1)} ms; ours to open ${open.toFixed(1)} ms (+${(open - ref).toFixed(1)}), ` +
    `to the first sealed message both ways ${total.toFixed(1)} ms (+${(total - ref).toFixed(1)} ms over the reference; goal +20)`);
  console.log(JSON.stringify({ bench: 'session_offer_to_sealed_median', reference_ms: ref, open_ms: open, total_ms: total,
    added_ms: Number((total - ref).toFixed(1)), pq_ms: median(ours.map((o) => o.pq_ms)) }));
} catch (e) {
  console.error(e.stack || String(e));
  if (host) console.error(`host output tail:\n${host.output().slice(-3000)}`);
  process.exitCode = 1;
} finally {
  if (host) await host.stop();
  for (const b of browsers) await b.close();
  await service.close();
}
