#!/usr/bin/env node
// Time from the viewer's offer to the first sealed message both ways on our
// session peer, by phase (offer -> answer, ICE, DTLS, SCTP channels open, the
// post-quantum handshake, the first sealed record echoed), beside the
// reference measured in the same run: Chromium -> Chromium with the same
// viewer page and the same seven channels, offer to all channels open. The
// goal: our phases add at most 20 ms to what Chromium needs.
//
//   node tests/e2e/bench_session.mjs --host build/release/tests/e2e/host/qv_e2e_session_host \
//        [--runs 7] [--warmup 1]
//
// Every time is taken in the page (performance.now(), from the viewer's
// start()), so the harness's own round trips into the page stay out of them;
// the host's events come from its log (--trace stamps each line with the wall
// clock) and are placed on the page's time line. The handshake's viewer side
// (ML-KEM, X25519, the signatures, the record sealing: the operator browser's
// work, which the test viewer does in Node) is reported apart from what
// passes through our host (the answer, ICE, DTLS, SCTP, the responder and the
// first echo). Warm-up runs are measured and left out of the medians.
//
// Prints one human line and one JSON line per run and a median summary. Not a
// test: nothing is asserted.

import path from 'node:path';
import { launchChromium } from './lib/chromium.mjs';
import { newRoomId, startDevService } from './lib/devservice.mjs';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, waitFor } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake, sendSealed, takeSealed } from './lib/session_viewer.mjs';

const opts = { runs: 7, warmup: 1, host: process.env.QV_E2E_SESSION_HOST || '' };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const key = argv[i].replace(/^--/, '');
  if (!(key in opts) || argv[i + 1] === undefined) {
    console.error('usage: bench_session.mjs --host PATH [--runs N] [--warmup N]');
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
  const s = xs.filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null;
};
const ms = (x) => (x === null || x === undefined ? '-' : x.toFixed(1));
const signed = (x) => (x === null || x === undefined ? '-' : `${x >= 0 ? '+' : ''}${x.toFixed(1)}`);
const round = (x) => (x === null || x === undefined ? null : Number(x.toFixed(1)));

// Host log lines that mark a phase: [name, pattern, which occurrence].
const HOST_EVENTS = [
  ['offer_in', /\[E2E\] offer received/, 'first'],
  ['answer_out', /\[E2E\] offer handled/, 'first'],
  ['ice_checking', /\[ICE\] agent: connection state checking/, 'first'],
  ['ice_selected', /\[ICE\] agent: selected pair/, 'first'],
  ['dtls_connected', /\[DTLS\] client connected/, 'first'],
  ['sctp_up', /\[SCTP\] association up/, 'first'],
  ['channels_open', /opened by the remote/, 'last'],
  ['pq_established', /\[PQ\] session layer established/, 'first'],
];

// The host's events in page milliseconds (origin: the page's start() on the
// wall clock).
function hostTimeline(output, origin) {
  const out = {};
  for (const line of output.split('\n')) {
    const m = /^@(\d+\.\d+) (.*)$/.exec(line);
    if (!m) continue;
    const at = Number(m[1]) - origin;
    for (const [name, re, which] of HOST_EVENTS) {
      if (re.test(m[2]) && (which === 'last' || out[name] === undefined)) out[name] = round(at);
    }
  }
  return out;
}

// The n-th (1-based) message on label in direction dir, page milliseconds.
function trafficAt(timeline, label, dir, n = 1) {
  const hits = timeline.traffic.filter((t) => t.label === label && t.dir === dir);
  return hits.length >= n ? hits[n - 1].at : null;
}

async function referenceRun(viewerBrowser, peerBrowser) {
  const room = newRoomId('bench-ref');
  const peer = await peerBrowser.newPage(service.httpUrl('/peer_echo.html'));
  const viewer = await viewerBrowser.newPage(service.httpUrl('/pq_viewer.html'));
  try {
    for (const p of [peer, viewer]) await p.waitForFunction(() => typeof window.qv === 'object', null, { timeout: 10000 });
    await call(peer, 'start', [{ room }]);
    await call(viewer, 'start', [{ room }]);
    await call(viewer, 'waitChannelsOpen', [15000]);
    const t = await call(viewer, 'timeline');
    await call(viewer, 'close');
    return { offer: t.offer, answer: t.answer, ice: t.ice, dtls: t.dtls, open: t.sctp };
  } finally {
    await peer.close();
    await viewer.close();
  }
}

async function sessionRun(viewerBrowser) {
  const operator = newOperator();
  const room = newRoomId('bench-session');
  host = startHost(hostProgram, service.signalUrl(room, 'host'),
    { args: ['--client-key', operator.clientKey, '--echo', '--trace'] });
  const v = await viewerBrowser.newPage(service.httpUrl('/pq_viewer.html'));
  try {
    await v.waitForFunction(() => typeof window.qv === 'object', null, { timeout: 10000 });
    // The host is in the room before the offer, as the echo page is in the
    // reference: its start-up is not part of the session's set-up.
    await waitFor(() => host.output().includes('[E2E] signaling connected'),
      { timeoutMs: 10000, what: 'the host in the room' });
    await call(v, 'start', [{ room }]);
    await call(v, 'waitChannelsOpen', [15000]);
    const init = await handshake(v, { operator });
    const keys = init.channel('control_reliable');
    await sendSealed(v, keys, 'control_reliable', [{ type: 1, payload: 'first' }]);
    const [echo] = await takeSealed(v, keys, 'control_reliable', 1);
    if (echo.text !== 'first') throw new Error(`echo ${JSON.stringify(echo.text)}, want "first"`);
    const t = await call(v, 'timeline');
    const h = hostTimeline(host.output(), t.origin);
    const initOut = trafficAt(t, 'pq', 'out', 1);
    const respIn = trafficAt(t, 'pq', 'in', 1);
    const recOut = trafficAt(t, 'control_reliable', 'out', 1);
    const echoIn = trafficAt(t, 'control_reliable', 'in', 1);
    await call(v, 'close');
    await host.waitExit(5000).catch(() => null);
    return {
      offer: t.offer, answer: t.answer, ice: t.ice, dtls: t.dtls, open: t.sctp, total: echoIn,
      // pq_init sent to pq_resp in the page: the host's responder and one
      // round trip over the channel.
      host_pq: round(respIn - initOut),
      // The sealed record sent to its echo in the page: pq_fin checked, the
      // gate's admission, the echo, one round trip.
      host_echo: round(echoIn - recOut),
      // The viewer's own handshake and sealing work (and the harness's hops
      // into the page) between channels open and the first record.
      viewer: round((initOut - t.sctp) + (recOut - respIn)),
      host: h,
    };
  } catch (e) {
    throw new Error(`${e.message}\nhost output tail:\n${host.output().slice(-3000)}`);
  } finally {
    await host.stop();
    host = null;
    await v.close();
  }
}

const service = await startDevService();
const browsers = [];
let host = null;
try {
  browsers.push(await launchChromium(), await launchChromium());
  const [viewerBrowser, peerBrowser] = browsers;
  const rows = [];
  for (let run = 1 - opts.warmup; run <= opts.runs; run++) {
    const ref = await referenceRun(viewerBrowser, peerBrowser);
    const ours = await sessionRun(viewerBrowser);
    // What our host adds: its channels open later than Chromium's, plus the
    // two exchanges that pass through it after that.
    const added = round(ours.open - ref.open + ours.host_pq + ours.host_echo);
    const row = { run, ref, ours, added };
    const tag = run < 1 ? `warm-up ${run + opts.warmup}` : `run ${run}`;
    const h = ours.host;
    console.log(`${tag}: reference open ${ms(ref.open)} ms (answer ${ms(ref.answer)}, ICE ${ms(ref.ice)}, DTLS ${ms(ref.dtls)}); ` +
      `ours open ${ms(ours.open)} ms (answer ${ms(ours.answer)}, ICE ${ms(ours.ice)}, DTLS ${ms(ours.dtls)}; host: offer in ${ms(h.offer_in)}, ` +
      `answer out ${ms(h.answer_out)}, checking ${ms(h.ice_checking)}, selected ${ms(h.ice_selected)}, DTLS ${ms(h.dtls_connected)}, ` +
      `SCTP ${ms(h.sctp_up)}, channels ${ms(h.channels_open)}, PQ ${ms(h.pq_established)}); ` +
      `pq_init->pq_resp ${ms(ours.host_pq)}, record->echo ${ms(ours.host_echo)}, viewer's own ${ms(ours.viewer)}; ` +
      `total ${ms(ours.total)} ms; ours added ${signed(added)} ms`);
    console.log(JSON.stringify({ bench: 'session_offer_to_sealed', ...row }));
    if (run >= 1) rows.push(row);
  }
  const med = (f) => median(rows.map(f));
  const refOpen = med((r) => r.ref.open);
  const summary = {
    bench: 'session_offer_to_sealed_median',
    runs: rows.length,
    reference: { offer: med((r) => r.ref.offer), answer: med((r) => r.ref.answer), ice: med((r) => r.ref.ice),
      dtls: med((r) => r.ref.dtls), open: refOpen },
    ours: { offer: med((r) => r.ours.offer), answer: med((r) => r.ours.answer), ice: med((r) => r.ours.ice),
      dtls: med((r) => r.ours.dtls), open: med((r) => r.ours.open), host_pq: med((r) => r.ours.host_pq),
      host_echo: med((r) => r.ours.host_echo), viewer: med((r) => r.ours.viewer), total: med((r) => r.ours.total) },
    host: Object.fromEntries(HOST_EVENTS.map(([name]) => [name, med((r) => r.ours.host[name])])),
    open_added: med((r) => r.ours.open - r.ref.open),
    added: med((r) => r.added),
    total_added: med((r) => r.ours.total - r.ref.open),
  };
  const s = summary;
  console.log(`median of ${rows.length}: reference open ${ms(refOpen)} ms; ours open ${ms(s.ours.open)} ms (${signed(s.open_added)}); ` +
    `pq_init->pq_resp ${ms(s.ours.host_pq)} ms, record->echo ${ms(s.ours.host_echo)} ms: ` +
    `our host adds ${signed(s.added)} ms (goal +20); the viewer's own handshake work ${ms(s.ours.viewer)} ms; ` +
    `offer to the first sealed message both ways ${ms(s.ours.total)} ms (${signed(s.total_added)} over the reference)`);
  console.log(JSON.stringify(summary));
} catch (e) {
  console.error(e.stack || String(e));
  process.exitCode = 1;
} finally {
  if (host) await host.stop();
  for (const b of browsers) await b.close();
  await service.close();
}
