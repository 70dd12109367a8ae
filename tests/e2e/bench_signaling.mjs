// The signaling client's timings and idle cost against the devservice over
// TLS (figures in docs/measurements/signaling-bench.md):
//   - Connect to the registration the service receives, over --runs fresh
//     drivers: the service's TCP accept to the registration frame (TLS,
//     upgrade, the frame) and the bench's spawn of the driver to the
//     service's answer to its wait (process start included);
//   - a drop to the next registration: a reset of a link that spoke (the
//     client redials at once) and of a link dropped right after its upgrade
//     (the back-off's first step, 1 s with 20 % jitter), each beside the
//     back-off's minimum. No session is approved here, so a drop always
//     ends in a new registration;
//   - consent, over --runs requests to a driver with a host key and a
//     consent handler answered on stdin: the service's "connection_request"
//     (sent through the control API) to the consent handler's line, beside
//     an "error" the service sends the same way to the client's log line of
//     it (the same path without consent); the approval written to the
//     driver's stdin to its line saying "connection_approve" was written, and
//     to the service's record of that frame (a wait already pending on the
//     control API), beside a stdin line the driver only answers (the pipes'
//     round trip) and a control API round trip (GET /control/state);
//   - an idle connected client over --idle seconds: processor time and
//     context switches (voluntary + involuntary, summed over its threads)
//     scaled to an hour, against the goal (under 0.1 % of a core; no more
//     wake-ups than the heartbeat's 360/h and the service's pings).
//
//   node tests/e2e/bench_signaling.mjs --host <qv_e2e_signaling_host> --certs <folder> [--runs 20] [--idle 60]

import { execSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { parseArgs } from 'node:util';
import { procPid } from './lib/cpu_usage.mjs';
import { startDevService } from './lib/devservice.mjs';
import { ensureLoopbackOnlyNetwork } from './lib/netns.mjs';
import { prepareCertificates, procFigures, signalingSetup, startSignalingHost } from './lib/signaling_host.mjs';

await ensureLoopbackOnlyNetwork();

const { values } = parseArgs({
  options: {
    host: { type: 'string' },
    certs: { type: 'string' },
    runs: { type: 'string', default: '20' },
    idle: { type: 'string', default: '60' },
  },
});
const setup = signalingSetup({
  QV_E2E_SIGNALING_HOST: values.host || process.env.QV_E2E_SIGNALING_HOST,
  QV_E2E_SIGNALING_CERTS: values.certs || process.env.QV_E2E_SIGNALING_CERTS,
});
if (setup.skip) {
  console.error(`bench_signaling: ${setup.skip}, or pass --host and --certs`);
  process.exit(2);
}
const runs = Number(values.runs);
const idleSeconds = Number(values.idle);
const BACKOFF_MIN_MS = 1000; // the first base; 800 ms at the jitter's low end
const PING_INTERVAL_MS = 10000; // the devservice's default
const HEARTBEATS_PER_HOUR = 360;

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const p90 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * 0.9))]; };
const round = (x, d = 1) => Math.round(x * 10 ** d) / 10 ** d;

prepareCertificates(setup.certs);
const svc = await startDevService({ tlsDir: setup.certs });
const ok = async (method, name, body) => {
  const r = await svc.control(method, name, body);
  if (r.status !== 200) throw new Error(`control ${name}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body;
};
const connections = async () => (await ok('GET', 'state')).connections.length;
const registeredOn = async (conn, timeoutMs = 10000) => (await ok('POST', 'wait',
  { list: 'frames', match: { type: 'agent_register', conn }, count: 1, timeoutMs })).items[0];
const openedAt = async (conn) => (await ok('GET', 'state')).connections[conn - 1].opened;
const closedAt = async (conn) => (await ok('POST', 'wait',
  { list: 'connections', match: { id: conn, closed: true }, count: 1, timeoutMs: 5000 })).items[0].closed;

const result = { load: execSync('uptime').toString().trim() };
let h = null;
try {
  // Connect to registration.
  const serviceSide = [];
  const spawnSide = [];
  for (let i = 0; i < runs; i += 1) {
    const conn = (await connections()) + 1;
    const t0 = performance.now();
    h = startSignalingHost(setup.program, svc.wssUrl());
    const reg = await registeredOn(conn);
    spawnSide.push(performance.now() - t0);
    serviceSide.push(reg.time - (await openedAt(conn)));
    await h.terminate();
    h = null;
  }
  result.connect = {
    runs,
    acceptToRegistrationMs: { median: round(median(serviceSide)), p90: round(p90(serviceSide)) },
    spawnToRegistrationMs: { median: round(median(spawnSide)), p90: round(p90(spawnSide)) },
  };

  // Drop to the next registration.
  let conn = (await connections()) + 1;
  h = startSignalingHost(setup.program, svc.wssUrl());
  await registeredOn(conn);
  await h.waitEvent({ event: 'connected' });
  const spoke = [];
  const silentLink = [];
  for (let i = 0; i < runs; i += 1) {
    await ok('POST', 'faults', { conn, reset: true });
    const dropped = await closedAt(conn);
    spoke.push((await registeredOn(conn + 1)).time - dropped);
    conn += 1;
    await ok('POST', 'faults', { conn: 'next', reset: true });
    await ok('POST', 'faults', { conn, reset: true });
    // conn + 1 is dropped right after its upgrade; conn + 2 registers.
    const droppedAtOnce = await closedAt(conn + 1);
    silentLink.push((await registeredOn(conn + 2)).time - droppedAtOnce);
    conn += 2;
  }
  result.reconnect = {
    runs,
    afterALinkThatSpokeMs: { median: round(median(spoke)), p90: round(p90(spoke)),
      ratioToBackoffMin: round(median(spoke) / BACKOFF_MIN_MS, 3) },
    afterALinkDroppedAtOnceMs: { median: round(median(silentLink)), p90: round(p90(silentLink)),
      ratioToBackoffMin: round(median(silentLink) / BACKOFF_MIN_MS, 3) },
  };

  // Consent: request to handler, approval to frame.
  await h.terminate();
  const keystore = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bench-keystore-'));
  const clientKey = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey
    .export({ format: 'der', type: 'spki' }).toString('base64url');
  conn = (await connections()) + 1;
  h = startSignalingHost(setup.program, svc.wssUrl(), { args: ['--keystore', keystore], approveDelayMs: 0 });
  await registeredOn(conn);
  await h.waitEvent({ event: 'state', state: 'waiting' });
  const figures = { requestToHandler: [], errorToLog: [], approveToWritten: [], approveToReceived: [],
    stdioEcho: [], controlRoundTrip: [] };
  for (let i = 0; i < runs; i += 1) {
    let t0 = performance.now();
    await ok('GET', 'state');
    figures.controlRoundTrip.push(performance.now() - t0);

    const marker = `bench ${i}`;
    t0 = performance.now();
    await ok('POST', 'send', { conn, type: 'error', payload: { code: 'bench', message: marker } });
    await h.waitLog(`Error from server: bench - ${marker}`);
    figures.errorToLog.push(performance.now() - t0);

    t0 = performance.now();
    const { payload } = await ok('POST', 'send', { conn, scripted: 'connection_request', payload: { client_key: clientKey } });
    await h.waitEvent({ event: 'consent_request', request_id: payload.request_id });
    figures.requestToHandler.push(performance.now() - t0);

    t0 = performance.now();
    h.send(`noop ${i}`);
    await h.waitEvent({ event: 'decision', request_id: String(i) });
    figures.stdioEcho.push(performance.now() - t0);

    const received = ok('POST', 'wait', { list: 'frames', match: { type: 'connection_approve', conn }, count: i + 1, timeoutMs: 5000 })
      .then(() => performance.now());
    await sleep(20); // the wait is registered before the approval goes out
    t0 = performance.now();
    h.send(`approve ${payload.request_id}`);
    const decision = await h.waitEvent({ event: 'decision', request_id: payload.request_id });
    if (!decision.ok) throw new Error(`approve: ${decision.error}`);
    figures.approveToWritten.push(performance.now() - t0);
    figures.approveToReceived.push((await received) - t0);
    // Back to waiting without a new registration: the service withdraws the
    // approved request.
    await h.until('active', () => h.events.filter((e) => e.state === 'active').length === i + 1, 5000);
    await ok('POST', 'send', { conn, scripted: 'connection_request_cancelled' });
    await h.until('waiting again', () => h.events.filter((e) => e.event === 'state' && e.state === 'waiting'
      && e.reason === 'operator_cancelled').length === i + 1, 5000);
  }
  const stats = (xs) => ({ median: round(median(xs), 2), p90: round(p90(xs), 2) });
  result.consent = {
    runs,
    requestToConsentHandlerMs: stats(figures.requestToHandler),
    sameWayErrorToLogMs: stats(figures.errorToLog),
    approveToFrameWrittenMs: stats(figures.approveToWritten),
    approveToFrameReceivedMs: stats(figures.approveToReceived),
    stdinToStdoutEchoMs: stats(figures.stdioEcho),
    controlRoundTripMs: stats(figures.controlRoundTrip),
  };
  fs.rmSync(keystore, { recursive: true, force: true });

  // Idle: let the last reconnect settle, then measure.
  await ok('POST', 'wait', { list: 'frames', match: { type: 'agent_heartbeat', conn }, count: 1, timeoutMs: 15000 });
  const procId = procPid(h.pid);
  const before = procFigures(procId);
  const tStart = performance.now();
  await new Promise((resolve) => { setTimeout(resolve, idleSeconds * 1000); });
  const after = procFigures(procId);
  const seconds = (performance.now() - tStart) / 1000;
  const perHour = 3600 / seconds;
  const cpuSeconds = (after.cpuTicks - before.cpuTicks) / 100;
  const switches = (after.voluntary - before.voluntary) + (after.involuntary - before.involuntary);
  const allowedWakeups = HEARTBEATS_PER_HOUR + 3600000 / PING_INTERVAL_MS;
  result.idle = {
    seconds: round(seconds),
    threads: after.threads,
    cpuPercentOfACore: round((cpuSeconds / seconds) * 100, 4),
    cpuRatioToGoal: round((cpuSeconds / seconds) * 100 / 0.1, 3),
    contextSwitchesPerHour: Math.round(switches * perHour),
    voluntaryPerHour: Math.round((after.voluntary - before.voluntary) * perHour),
    involuntaryPerHour: Math.round((after.involuntary - before.involuntary) * perHour),
    allowedWakeupsPerHour: allowedWakeups,
    wakeupRatioToGoal: round((switches * perHour) / allowedWakeups, 3),
    // Which threads wake: context switches per hour of each.
    byThreadPerHour: Object.fromEntries(Object.entries(after.byThread)
      .map(([k, v]) => [k, Math.round((v - (before.byThread[k] ?? 0)) * perHour)])),
  };
  await h.terminate();
  h = null;
  result.loadAfter = execSync('uptime').toString().trim();
  console.log(JSON.stringify(result, null, 1));
} finally {
  if (h) await h.stop();
  await svc.close();
}
