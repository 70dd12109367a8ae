// Quality control against Chromium: the viewer's "quality_request" on the
// sealed control channel changes the primary stream the browser decodes.
// A moving screen keeps the encoder busy; manual requests then change the
// bitrate live (no new generation), the frame rate and the scale (a new
// encoder), each answered once with what is in force, and the decoded frame
// rate, size and received rate follow. In automatic mode the host's loop
// puts the ladder's first rung in force by itself.
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host, QV_E2E_XPAINT
// qv_e2e_xpaint (default: beside the host); without them the test is
// skipped and says so.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { nextQualityStatus, requestQuality, videoWindow } from './lib/viewer_quality.mjs';
import { frameCount, restrictVideo, watchFrames } from './lib/viewer_stream.mjs';
import { startPainter, startXvfb } from './lib/xscreen.mjs';
import { waitFor } from './lib/wait.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;
const PAINT = process.env.QV_E2E_XPAINT || (HOST && path.join(path.dirname(HOST), 'qv_e2e_xpaint'));
const W = 1280;
const H = 720;

const generations = (out) => [...out.matchAll(/Starting \S+ video stream .* gen=(\d+)/g)].length;

// Random rectangles all over the screen, as fast as the painter answers.
function keepMoving(painter) {
  let on = true;
  const done = (async () => {
    while (on) {
      for (let i = 0; i < 24 && on; i += 1) {
        const w = 16 + Math.floor(Math.random() * 200);
        const h = 16 + Math.floor(Math.random() * 120);
        await painter.fill(Math.floor(Math.random() * (W - w)), Math.floor(Math.random() * (H - h)), w, h,
          Math.floor(Math.random() * 0xffffff)).catch(() => {});
      }
      await new Promise((r) => setTimeout(r, 5));
    }
  })();
  return async () => { on = false; await done; };
}

if (!HOST || !fs.existsSync(PAINT ?? '')) {
  test('quality control against Chromium', { skip: 'QV_E2E_SESSION_HOST (and qv_e2e_xpaint beside it) are needed' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`quality requests to ${program}`, { timeout: 300000 }, () => {
    let kit;
    before(async () => { kit = await startKit(); });
    after(async () => { if (kit) await kit.close(); });

    test('H264 1280x720: bitrate live, frame rate and scale by a new encoder, bad requests answered', async (t) => {
      const screen = await startXvfb(W, H);
      const painter = startPainter(PAINT, screen.display);
      const operator = newOperator();
      const room = newRoomId('quality');
      process.env.DISPLAY = screen.display;
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1',
          '--stream', '--fps', '30', '--bitrate', '4000000', '--quality'],
      });
      const viewer = await kit.openPage('pq_viewer.html');
      let stop = async () => {};
      try {
        await restrictVideo(viewer, 'H264');
        await call(viewer, 'start', [{ room, video: true }]);
        await call(viewer, 'waitConnected', [15000]);
        await call(viewer, 'waitChannelsOpen', [10000]);
        const init = await handshake(viewer, { operator });
        const keys = init.channel('control_reliable');
        await watchFrames(viewer, [[0.5, 0.5]]);
        await waitFor(async () => (await frameCount(viewer)) > 0, 15000, 'a decoded frame');
        stop = keepMoving(painter);
        await new Promise((r) => setTimeout(r, 2000));
        const start = await videoWindow(viewer, 3000);
        assert.equal(start.width, W);
        // The frame rates below depend on the machine's load: the test asks
        // that video flows and stays under what was asked, and reports the
        // figures.
        assert.ok(start.fps > 0, `moving screen decoded at ${start.fps} fps`);

        // Bitrate only: live, seamless, no new generation.
        let gens = generations(host.output());
        let a = await requestQuality(viewer, keys, { mode: 'manual', bitrate: 300 });
        assert.equal(a.status, 'applied', JSON.stringify(a));
        assert.equal(a.reason, 'manual quality request applied');
        assert.equal(a.effective.bitrate, 300);
        assert.equal(a.effective.seamless, true);
        assert.equal(a.revision, 1);
        await new Promise((r) => setTimeout(r, 2000));
        const low = await videoWindow(viewer, 3000);
        assert.equal(generations(host.output()), gens, 'a live change keeps the generation');
        assert.ok(low.fps > 0, `video keeps flowing at 300 kb/s (${low.fps} fps)`);
        assert.ok(low.bps < 300000 * 1.5, `received ${Math.round(low.bps)} b/s after asking 300 kb/s (before: ${Math.round(start.bps)})`);

        // Frame rate: a new encoder and generation at 10 fps.
        gens = generations(host.output());
        a = await requestQuality(viewer, keys, { mode: 'manual', bitrate: 3000, fps: 10 });
        assert.equal(a.status, 'applied', JSON.stringify(a));
        assert.equal(a.effective.fps, 10);
        assert.equal(a.effective.seamless, false);
        await waitFor(() => generations(host.output()) > gens, 10000, 'a new generation for the frame rate');
        await new Promise((r) => setTimeout(r, 2000));
        const slow = await videoWindow(viewer, 3000);
        assert.ok(slow.fps <= 12 && slow.fps > 0, `decoded ${slow.fps} fps after asking 10`);
        t.diagnostic(`4 Mb/s: ${Math.round(start.bps / 1000)} kb/s ${start.fps.toFixed(1)} fps; ` +
          `300 kb/s: ${Math.round(low.bps / 1000)} kb/s ${low.fps.toFixed(1)} fps; 10 fps: ${slow.fps.toFixed(1)} fps`);

        // Scale: the decoded size halves.
        a = await requestQuality(viewer, keys, { mode: 'manual', scale: 0.5 });
        assert.equal(a.status, 'applied', JSON.stringify(a));
        assert.equal(a.effective.width, W / 2);
        assert.equal(a.effective.height, H / 2);
        await waitFor(async () => (await videoWindow(viewer, 300)).width === W / 2, 10000, 'frames of half the width');

        // Bad input: exactly one answer each, nothing changed.
        for (const [members, reason] of [
          [{ mode: 'MANUAL' }, 'invalid mode'],
          [{ mode: 'manual', fps: 61 }, 'unsupported fps'],
          [{ mode: 'manual', bitrate: '900' }, 'malformed quality request'],
          [{ mode: 'manual', scale: 0.1 }, 'scale outside supported limits'],
        ]) {
          const r = await requestQuality(viewer, keys, members);
          assert.equal(r.status, 'rejected');
          assert.equal(r.reason, reason);
          assert.equal(r.revision, 3);
        }
        const other = await requestQuality(viewer, keys, { mode: 'manual', bitrate: 1000 }, { epoch: 'another' });
        assert.equal(other.status, 'superseded');
        assert.equal(other.reason, 'connection epoch changed');
        assert.equal((await videoWindow(viewer, 500)).width, W / 2);

        // Automatic mode: the loop starts the ladder on rung 1 (15 fps,
        // 1500 kb/s, the pinned half scale) and applies it by itself.
        a = await requestQuality(viewer, keys, { mode: 'full_auto' });
        assert.equal(a.status, 'applied', JSON.stringify(a));
        assert.equal(a.reason, 'automatic mode enabled');
        await waitFor(() => /\[AUTO2\] auto enter rung=R1 fps=15 kbps=1500/.test(host.output()), 10000, 'the ladder entering rung 1');
        await waitFor(() => /Starting \S+ video stream \(640x360 @ 15fps, scale=0\.50\)/.test(host.output()), 10000,
          'a generation at 15 fps and the pinned half scale');
        await new Promise((r) => setTimeout(r, 2000));
        // The producer's own rate at a scaled 15 fps runs below 15 on a
        // loaded machine (its encode log shows the frames it made); the
        // decoded rate only has to follow it.
        const auto = await videoWindow(viewer, 3000);
        assert.ok(auto.fps > 0 && auto.fps <= 17, `decoded ${auto.fps} fps on rung 1`);
        assert.equal(auto.width, W / 2);
        t.diagnostic(`rung 1 (15 fps asked): ${auto.fps.toFixed(1)} fps decoded`);

        // The periodic report says so: automatic mode, rung 1, the
        // automatic commit after the request's.
        // (Reports sent before the rung was applied may still be queued.)
        let st = await nextQualityStatus(viewer, keys);
        for (let i = 0; i < 10 && st.current.fps !== 15; i += 1) st = await nextQualityStatus(viewer, keys);
        assert.equal(st.mode, 'full_auto');
        assert.equal(st.connection_epoch, 'e2e-epoch');
        assert.equal(st.quality_protocol_version, 2);
        assert.deepEqual(st.current, { bitrate: 1500, fps: 15, scale: 0.5 });
        assert.equal(st.auto?.rung, 'R1');
        assert.equal(st.origin, 'auto_adaptation');
        assert.equal(st.revision, 5);
      } catch (e) {
        if (process.env.QV_E2E_QUALITY_LOG) fs.writeFileSync(process.env.QV_E2E_QUALITY_LOG, host.output());
        e.message += `\nhost output:\n${host.output().slice(-4000)}`;
        throw e;
      } finally {
        await stop();
        await call(viewer, 'close').catch(() => {});
        await host.stop();
        painter.close();
        await screen.close();
      }
    });
  });
}
