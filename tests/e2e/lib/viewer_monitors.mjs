// Viewer-side helpers for the monitor tests, on the session viewer page
// (pages/pq_viewer.html): every video receiver sampled at its frame's
// centre and named by the stream id its track arrived with, a reader of
// the host's replies on control_reliable, and the monitor requests.

import { sendSealed, takeSealed } from './session_viewer.mjs';
import { waitFor } from './wait.mjs';

// Call after restrictVideo (which keeps the page's peer connection) and
// before the host adds its monitor tracks.
export async function watchReceivers(page) {
  await page.evaluate(() => {
    const pc = window.__qvPc;
    window.__qvMon = { streams: {}, frames: {}, errors: [] };
    // Renegotiation failures, for the test's messages.
    for (const name of ['setRemoteDescription', 'setLocalDescription']) {
      const orig = pc[name].bind(pc);
      pc[name] = async (...args) => {
        try {
          return await orig(...args);
        } catch (e) {
          const msids = (args[0]?.sdp ?? '').match(/a=(msid|mid):.*/g) ?? [];
          window.__qvMon.errors.push(`${name}: ${e.message} (${msids.join(', ')})`);
          throw e;
        }
      };
    }
    pc.addEventListener('track', (e) => {
      window.__qvMon.streams[e.track.id] = e.streams.map((s) => s.id);
    });
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const watched = new Set();
    const watch = (track) => {
      watched.add(track.id);
      const v = document.createElement('video');
      v.muted = true;
      v.playsInline = true;
      v.srcObject = new MediaStream([track]);
      document.body.appendChild(v);
      const onFrame = (_now, meta) => {
        const w = v.videoWidth;
        const h = v.videoHeight;
        // When the frame went to the compositor; `at` below comes after the
        // centre pixel was read back, which can take a while for a frame of
        // a new size.
        const presented = meta?.presentationTime ? performance.timeOrigin + meta.presentationTime : null;
        ctx.drawImage(v, Math.floor(w / 2), Math.floor(h / 2), 1, 1, 0, 0, 1, 1);
        const rgb = Array.from(ctx.getImageData(0, 0, 1, 1).data.slice(0, 3));
        const f = window.__qvMon.frames[track.id] ?? { n: 0, hist: [] };
        const hist = f.hist;
        // When the frame's last packet arrived, where the browser tells.
        const recv = meta?.receiveTime ? performance.timeOrigin + meta.receiveTime : null;
        hist.push({ at: performance.timeOrigin + performance.now(), recv, presented, rgb, w, h });
        if (hist.length > 600) hist.splice(0, 300);
        window.__qvMon.frames[track.id] = { n: f.n + 1, w, h, rgb, hist };
        v.requestVideoFrameCallback(onFrame);
      };
      v.requestVideoFrameCallback(onFrame);
      v.play().catch(() => {});
    };
    const scan = () => {
      for (const r of pc.getReceivers()) {
        if (r.track?.kind === 'video' && !watched.has(r.track.id)) watch(r.track);
      }
    };
    scan();
    window.__qvMonTimer = setInterval(scan, 100);
  });
}

// [{ track, mid, streams, n, w, h, rgb, direction }] for every video transceiver.
export async function negotiationErrors(page) {
  return page.evaluate(() => window.__qvMon.errors);
}

export async function receivers(page) {
  return page.evaluate(() => window.__qvPc.getTransceivers()
    .filter((t) => t.receiver.track?.kind === 'video')
    .map((t) => ({
      track: t.receiver.track.id,
      mid: t.mid,
      direction: t.currentDirection,
      streams: window.__qvMon.streams[t.receiver.track.id] ?? [],
      ...(window.__qvMon.frames[t.receiver.track.id] ?? { n: 0 }),
      hist: undefined,
    })));
}

// The first frame at or after `since` (wall-clock ms) on the first video
// receiver (the primary) whose centre shows `rgb`, or null: { at (shown and
// read back), recv (its last packet's arrival, where the browser tells; else
// null), presented (handed to the compositor, where told; else null), w, h }.
export async function primaryFrameSince(page, since, rgb, tol = 60) {
  return page.evaluate(({ since, rgb, tol }) => {
    const t = window.__qvPc.getTransceivers().find((x) => x.receiver.track?.kind === 'video');
    const hist = window.__qvMon.frames[t.receiver.track.id]?.hist ?? [];
    const want = [(rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255];
    const hit = hist.find((f) => f.at >= since && f.rgb.every((v, i) => Math.abs(v - want[i]) <= tol));
    return hit ? { at: hit.at, recv: hit.recv, presented: hit.presented, w: hit.w, h: hit.h } : null;
  }, { since, rgb, tol });
}

// The host's JSON replies on control_reliable, kept in arrival order.
export function controlReader(page, keys) {
  const msgs = [];
  const pull = async (ms) => {
    for (;;) {
      let got;
      try {
        got = await takeSealed(page, keys, 'control_reliable', 1, { timeoutMs: ms });
      } catch {
        return;
      }
      try {
        msgs.push(JSON.parse(new TextDecoder().decode(got[0].payload)));
      } catch { /* not JSON */ }
    }
  };
  return {
    msgs,
    // The first message after index `from` that `pred` accepts.
    async waitFor(pred, ms, what, from = 0) {
      return waitFor(async () => {
        await pull(200);
        return msgs.slice(from).find(pred);
      }, ms, what);
    },
  };
}

export async function sendControl(page, keys, msg) {
  await sendSealed(page, keys, 'control_reliable', [{ type: 1, payload: new TextEncoder().encode(JSON.stringify(msg)) }]);
}

// The primary receiver's inbound-rtp counters that tell where a frame waited
// in the browser: jitter buffer, decode and processing totals, keyframes, PLIs.
export async function primaryInbound(page) {
  return page.evaluate(async () => {
    const t = window.__qvPc.getTransceivers().find((x) => x.receiver.track?.kind === 'video');
    const keys = ['framesReceived', 'framesDecoded', 'keyFramesDecoded', 'framesDropped', 'pliCount', 'firCount', 'nackCount',
      'jitterBufferDelay', 'jitterBufferTargetDelay', 'jitterBufferEmittedCount', 'totalDecodeTime', 'totalProcessingDelay',
      'totalAssemblyTime', 'freezeCount', 'totalFreezesDuration', 'frameWidth', 'frameHeight', 'decoderImplementation'];
    for (const s of (await t.receiver.getStats()).values()) {
      if (s.type === 'inbound-rtp') return Object.fromEntries(keys.map((k) => [k, s[k]]));
    }
    return null;
  });
}
