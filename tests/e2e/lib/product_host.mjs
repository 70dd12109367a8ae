// The product's host in a whole session through the devservice's signaling
// service, for the benches: the signaling driver (lib/signaling_host.mjs)
// registered with a key store and a download folder of its own on an X
// screen, the viewer page joined by the session's code with an operator key,
// and the consent answered on the driver's stdin with the rights it was
// shown. Every line of the driver's log is stamped with the wall clock as it
// arrives here (the product's own stamp has whole seconds only), so the
// host's events can be placed on the page's time line.

import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { call } from './kit.mjs';
import { startSignalingHost } from './signaling_host.mjs';

// Wall-clock milliseconds with a fraction, on the same footing as a page's
// performance.timeOrigin + performance.now().
export const wallNow = () => performance.timeOrigin + performance.now();

// The operator's P-256 key: its JWK (with "d") for the page, which signs the
// offers, and the same key for the Node side of the handshake.
export function newOperatorKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const spki = new Uint8Array(publicKey.export({ format: 'der', type: 'spki' }));
  return {
    jwk: privateKey.export({ format: 'jwk' }),
    operator: {
      spki,
      clientKey: Buffer.from(spki).toString('base64url'),
      sign: (msg) => new Uint8Array(crypto.sign('sha256', msg, { key: privateKey, dsaEncoding: 'ieee-p1363' })),
    },
  };
}

// [{ at, line }] of every whole line `stream` gives from now on, `at` in
// wall-clock ms at its arrival.
export function stampLines(stream) {
  const lines = [];
  let tail = '';
  stream.on('data', (chunk) => {
    const at = wallNow();
    const parts = (tail + chunk).split('\n');
    tail = parts.pop();
    for (const line of parts) lines.push({ at, line });
  });
  return lines;
}

// The first (or with which 'last', the last) stamped line from index `from`
// that matches each pattern: { name: wall ms or null }.
export function firstLines(stamped, patterns, from = 0) {
  const out = {};
  for (const [name, re, which = 'first'] of patterns) {
    const hits = stamped.slice(from).filter((l) => re.test(l.line));
    const hit = which === 'last' ? hits.at(-1) : hits[0];
    out[name] = hit ? hit.at : null;
  }
  return out;
}

// Starts the driver against kit's service and waits until it is registered
// and waiting for a session. display: the X screen it captures.
export async function startProductHost(kit, program, { display }) {
  const control = async (method, name, body) => {
    const r = await kit.service.control(method, name, body);
    if (r.status !== 200) throw new Error(`control ${name}: ${r.status} ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const state = () => control('GET', 'state');
  const keystore = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bench-keystore-'));
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bench-downloads-'));
  const conn = (await state()).connections.length + 1;
  const h = startSignalingHost(program, kit.service.wssUrl(), {
    args: ['--keystore', keystore, '--download-dir', downloads],
    env: { DISPLAY: display },
    approveDelayMs: 0,
  });
  const stamped = stampLines(h.child.stderr);
  const waitingStates = () => h.events.filter((e) => e.event === 'state' && e.state === 'waiting').length;
  try {
    await control('POST', 'wait', { list: 'frames', match: { type: 'agent_register', conn }, count: 1, timeoutMs: 15000 });
    await h.waitEvent({ event: 'state', state: 'waiting' }, 15000);
  } catch (e) {
    await h.stop();
    throw e;
  }
  return {
    h,
    conn,
    stamped,
    // A string only the driver's command line holds, to find it in /proc.
    marker: keystore,
    // The code of the session waiting now: the service's newest one (the
    // driver is its only host; it reconnects after a session ends).
    async code() {
      const open = (await state()).sessions.filter((s) => !s.ended).at(-1);
      if (!open) throw new Error('no session waits on the service');
      return open.code;
    },
    // Ends the viewer's session and resolves once the driver waits for the
    // next one (with a new code).
    async endSession(viewer) {
      const waits = waitingStates();
      await call(viewer, 'close').catch(() => {});
      await h.until('the driver waiting for a new session', () => waitingStates() > waits, 15000);
    },
    async stop() {
      await h.stop();
      for (const dir of [keystore, downloads]) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Joins the page (pages/pq_viewer.html, set up by the caller) to the
// driver's waiting session by its code and approves the consent request with
// the rights it shows. Resolves once the page's start() did (the answer
// applied) to { key, approvedAt (wall ms of the approval line written),
// sessionId, generation }.
export async function joinApproved(host, viewer, { video = true, timeoutMs = 20000 } = {}) {
  const key = newOperatorKey();
  const code = await host.code();
  const asked = host.h.events.filter((e) => e.event === 'consent_request').length;
  const started = call(viewer, 'start', [{ service: { code, operatorJwk: key.jwk }, video, timeoutMs }],
    { timeoutMs: timeoutMs * 3 });
  started.catch(() => {}); // awaited below; a consent that never comes must not leave it unhandled
  const request = await host.h.until('the consent request',
    () => host.h.events.filter((e) => e.event === 'consent_request')[asked], 15000);
  const approvedAt = wallNow();
  host.h.send(`approve ${request.request_id} ${request.permissions.join(',')}`);
  await started;
  const { service } = await call(viewer, 'state');
  return { key, approvedAt, sessionId: service.sessionId, generation: service.generation };
}

// Records the first decoded frame of the page's video receiver, in the
// page's performance.now() milliseconds: call before the page's start().
// The first requestVideoFrameCallback gives when the frame's last packet
// arrived (receiveTime), how long its decode took (processingDuration) and
// when it was handed to the compositor (presentationTime).
export async function watchFirstFrame(page) {
  await page.evaluate(() => {
    window.__qvFirstFrame = null;
    const add = RTCPeerConnection.prototype.addTransceiver;
    RTCPeerConnection.prototype.addTransceiver = function patched(kind, init) {
      const t = add.call(this, kind, init);
      if (kind === 'video' && !window.__qvFirstFrameWatched) {
        window.__qvFirstFrameWatched = true;
        const v = document.createElement('video');
        v.muted = true;
        v.playsInline = true;
        v.srcObject = new MediaStream([t.receiver.track]);
        document.body.appendChild(v);
        v.requestVideoFrameCallback((now, meta) => {
          window.__qvFirstFrame = {
            callback: now,
            received: meta.receiveTime ?? null,
            presented: meta.presentationTime,
            decodeMs: meta.processingDuration != null ? meta.processingDuration * 1000 : null,
            w: meta.width,
            h: meta.height,
          };
        });
        v.play().catch(() => {});
      }
      return t;
    };
  });
}

// The first frame's figures (see watchFirstFrame) once there is one, times
// in ms after `origin` (wall-clock ms, as the page's timeline() gives it).
export async function firstFrame(page, origin, timeoutMs = 20000) {
  await page.waitForFunction(() => window.__qvFirstFrame !== null, null, { timeout: timeoutMs, polling: 10 });
  const { f, timeOrigin } = await page.evaluate(() => ({ f: window.__qvFirstFrame, timeOrigin: performance.timeOrigin }));
  const rel = (t) => (t == null ? null : timeOrigin + t - origin);
  // The callback can run for a rendering step that began before the frame
  // arrived: it cannot have been shown before it was received.
  const presented = Math.max(f.presented, f.received ?? -Infinity);
  return { received: rel(f.received), presented: rel(presented), decodeMs: f.decodeMs, w: f.w, h: f.h };
}
