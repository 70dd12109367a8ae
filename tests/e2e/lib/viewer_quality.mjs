// Viewer-side helpers for the quality tests: send a "quality_request" on the
// sealed control channel and take its "quality_result", and read the
// inbound video's rate, frame rate and size over a window.

import { sendSealed, takeSealed } from './session_viewer.mjs';

let nextId = 0;

// Sends one request (members merged over the ids) and returns its answer;
// other control messages on the way are skipped.
export async function requestQuality(page, keys, members, { epoch = 'e2e-epoch', timeoutMs = 10000 } = {}) {
  const id = `q${++nextId}`;
  const msg = { type: 'quality_request', request_id: id, connection_epoch: epoch, ...members };
  await sendSealed(page, keys, 'control_reliable', [{ type: 2, payload: new TextEncoder().encode(JSON.stringify(msg)) }]);
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error(`no quality_result for ${id}`);
    const [got] = await takeSealed(page, keys, 'control_reliable', 1, { timeoutMs: left });
    let m;
    try {
      m = JSON.parse(new TextDecoder().decode(got.payload));
    } catch {
      continue;
    }
    if (m.type === 'quality_result' && m.request_id === id) return m;
  }
}

// The next "quality_status" on the control channel (other messages skipped).
export async function nextQualityStatus(page, keys, { timeoutMs = 10000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const left = deadline - Date.now();
    if (left <= 0) throw new Error('no quality_status');
    const [got] = await takeSealed(page, keys, 'control_reliable', 1, { timeoutMs: left });
    try {
      const m = JSON.parse(new TextDecoder().decode(got.payload));
      if (m.type === 'quality_status') return m;
    } catch { /* not JSON */ }
  }
}

async function inbound(page) {
  return page.evaluate(async () => {
    const report = await window.__qvPc.getStats();
    for (const s of report.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        return {
          at: s.timestamp,
          bytes: s.bytesReceived ?? 0,
          frames: s.framesDecoded ?? 0,
          fps: s.framesPerSecond ?? 0,
          width: s.frameWidth ?? 0,
          height: s.frameHeight ?? 0,
        };
      }
    }
    return null;
  });
}

// Decoded frames per second and received bits per second over `ms`, with
// the frame size at its end.
export async function videoWindow(page, ms) {
  const a = await inbound(page);
  await new Promise((r) => setTimeout(r, ms));
  const b = await inbound(page);
  const s = (b.at - a.at) / 1000;
  return { fps: (b.frames - a.frames) / s, bps: ((b.bytes - a.bytes) * 8) / s, width: b.width, height: b.height, chromeFps: b.fps };
}
