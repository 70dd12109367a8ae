// The host's video against real Chromium: a send-only VP8 transceiver fed by
// a moving test pattern (tests/e2e/host/e2e_video_host.cpp) answers a viewer
// that offers recvonly video; Chromium must decode frames of the pattern's
// size, and keep decoding.
//
// QV_E2E_VIDEO_HOST names the program; it is started as
//   $QV_E2E_VIDEO_HOST --signal ws://127.0.0.1:<port>/signal?room=<id>&role=host
// Without it the test is skipped and says so; with it, a missing or broken
// program fails.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { ensureLoopbackOnlyNetwork, newRoomId, startKit, waitFor, withTimeout } from './lib/kit.mjs';
import { assertLoopbackOnly, startViewer } from './lib/scenarios.mjs';

const HOST = process.env.QV_E2E_VIDEO_HOST;
const WIDTH = 640;
const HEIGHT = 360;

// The viewer's inbound video as Chromium's getStats reports it.
async function inboundVideo(viewer) {
  return withTimeout(viewer.evaluate(async () => {
    const report = await window.qv.peer.pc.getStats();
    for (const s of report.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        return {
          framesDecoded: s.framesDecoded ?? 0,
          frameWidth: s.frameWidth,
          frameHeight: s.frameHeight,
          packetsReceived: s.packetsReceived,
          packetsLost: s.packetsLost,
          nackCount: s.nackCount,
          pliCount: s.pliCount,
          decoderImplementation: s.decoderImplementation,
        };
      }
    }
    return null;
  }), 5000, 'inbound-rtp stats');
}

if (!HOST) {
  test('host program video against Chromium', {
    skip: 'video host program not built: QV_E2E_VIDEO_HOST is unset (set it to the path of qv_e2e_video_host)',
  }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`video host program ${program}`, { timeout: 120000 }, () => {
    let kit;
    let host;
    let viewer;
    before(async () => {
      kit = await startKit();
      const room = newRoomId('video');
      host = startHost(program, kit.service.signalUrl(room, 'host'));
      try {
        viewer = await kit.openPage('viewer.html');
        await startViewer(viewer, room, { video: true });
      } catch (e) {
        e.message += `\nhost exit: ${JSON.stringify(host.exitStatus())}\nhost output tail:\n${host.output().slice(-4000)}`;
        throw e;
      }
    });
    after(async () => {
      if (host) await host.stop();
      if (kit) await kit.close();
    });

    test('every candidate is 127.0.0.1', async () => {
      await assertLoopbackOnly(viewer);
    });

    test('Chromium decodes the pattern at its size, and keeps decoding', async () => {
      const first = await waitFor(async () => {
        const s = await inboundVideo(viewer);
        return s && s.framesDecoded >= 10 ? s : null;
      }, { timeoutMs: 15000, intervalMs: 100, what: `10 decoded frames (host output:\n${host.output().slice(-3000)})` });
      assert.equal(first.frameWidth, WIDTH, JSON.stringify(first));
      assert.equal(first.frameHeight, HEIGHT, JSON.stringify(first));
      // A second later, more frames: the stream flows rather than stalls.
      const later = await waitFor(async () => {
        const s = await inboundVideo(viewer);
        return s && s.framesDecoded >= first.framesDecoded + 15 ? s : null;
      }, { timeoutMs: 5000, intervalMs: 100, what: 'decoding to go on' });
      assert.equal(later.frameWidth, WIDTH);
      assert.equal(later.frameHeight, HEIGHT);
      assert.equal(host.exitStatus(), null, `host exited: ${host.output().slice(-3000)}`);
    });
  });
}
