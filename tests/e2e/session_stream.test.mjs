// The primary stream against Chromium: our session host captures an Xvfb
// screen and streams it; the test viewer decodes it. For H.264 and VP8 at
// 1280x720 and 1920x1080: the negotiated codec decodes frames of the
// screen's size; a pattern painted on the X screen is read back from the
// decoded video; an idle screen sends (almost) nothing and the next change
// shows; a re-offer and a scripted terminal encoder failure each bring a new
// generation with a keyframe and the "keyframe" notice. The X server killed
// and a new one started, a viewer that stops reading for a while, and a path
// cut until the connection failed and then restarted: the host goes on and
// the viewer sees the screen again.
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
import { pathOnLink, routeThroughLink, startLink } from './lib/link.mjs';
import { handshake, sendSealed, takeSealed } from './lib/session_viewer.mjs';
import { framesSince, frameCount, restrictVideo, videoStats, watchFrames } from './lib/viewer_stream.mjs';
import { startPainter, startXvfb } from './lib/xscreen.mjs';
import { waitFor } from './lib/wait.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;
const PAINT = process.env.QV_E2E_XPAINT || (HOST && path.join(path.dirname(HOST), 'qv_e2e_xpaint'));

// Four blocks whose colours are read back at their centres, on black.
const PATTERN = [
  { x: 0.1, y: 0.1, rgb: 0xff0000 },
  { x: 0.6, y: 0.1, rgb: 0x00ff00 },
  { x: 0.1, y: 0.6, rgb: 0x0000ff },
  { x: 0.6, y: 0.6, rgb: 0xffffff },
];
const BLOCK = 0.25; // of each side
const CHANGE = { x: 0.4, y: 0.85, w: 0.1, h: 0.1 }; // the spot that changes later

const near = (got, rgb, tol = 48) => {
  const want = [(rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255];
  return got.every((v, i) => Math.abs(v - want[i]) <= tol);
};

// Opens the viewer's records on control_reliable as they come, counting the
// "keyframe" notices.
function noticeReader(page, keys) {
  const seen = { keyframes: 0, types: [], texts: [] };
  return {
    seen,
    async drain(ms = 300) {
      for (;;) {
        let got;
        try {
          got = await takeSealed(page, keys, 'control_reliable', 1, { timeoutMs: ms });
        } catch {
          return seen;
        }
        let type = '?';
        const text = new TextDecoder().decode(got[0].payload);
        try {
          type = JSON.parse(text).type;
        } catch { /* not JSON */ }
        seen.texts.push(text);
        seen.types.push(type);
        if (type === 'keyframe') seen.keyframes += 1;
      }
    },
  };
}

const generations = (out) => [...out.matchAll(/Starting \S+ video stream .* gen=(\d+)/g)].map((m) => Number(m[1]));

if (!HOST || !fs.existsSync(PAINT ?? '')) {
  test('primary stream against Chromium', { skip: 'QV_E2E_SESSION_HOST (and qv_e2e_xpaint beside it) are needed' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`primary stream of ${program}`, { timeout: 600000 }, () => {
    let kit;
    before(async () => { kit = await startKit(); });
    after(async () => { if (kit) await kit.close(); });

    // `link`: the viewer's connection runs through an emulated link
    // (lib/link.mjs) that the test can cut.
    async function session({ width, height, codec, args = [], link = null }) {
      const screen = await startXvfb(width, height);
      const painter = startPainter(PAINT, screen.display);
      await painter.fill(0, 0, width, height, 0x000000);
      for (const b of PATTERN) {
        await painter.fill(Math.round(b.x * width), Math.round(b.y * height), Math.round(BLOCK * width), Math.round(BLOCK * height), b.rgb);
      }
      const operator = newOperator();
      const room = newRoomId('stream');
      process.env.DISPLAY = screen.display;
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--stream', ...args],
      });
      const viewer = await kit.openPage('pq_viewer.html');
      const close = async () => {
        await call(viewer, 'close').catch(() => {});
        await host.stop();
        painter.close();
        await screen.close();
        await link?.close();
      };
      try {
        await restrictVideo(viewer, codec);
        if (link) await routeThroughLink(viewer, link);
        await call(viewer, 'start', [{ room, video: true }]);
        await call(viewer, 'waitConnected', [15000]);
        await call(viewer, 'waitChannelsOpen', [10000]);
        const init = await handshake(viewer, { operator });
        const notices = noticeReader(viewer, init.channel('control_reliable'));
        const points = [...PATTERN.map((b) => [b.x + BLOCK / 2, b.y + BLOCK / 2]), [CHANGE.x + CHANGE.w / 2, CHANGE.y + CHANGE.h / 2]];
        await watchFrames(viewer, points);
        return { screen, painter, host, viewer, notices, close, control: init.channel('control_reliable') };
      } catch (e) {
        e.message += `\nhost output:\n${host.output().slice(-4000)}`;
        await close();
        throw e;
      }
    }

    for (const codec of ['H264', 'VP8']) {
      for (const [width, height] of [[1280, 720], [1920, 1080]]) {
        test(`${codec} ${width}x${height}: pattern, idle, change, re-offer`, async () => {
          const s = await session({ width, height, codec });
          try {
            // The pattern, decoded at the screen's size.
            const frame = await waitFor(async () => {
              const f = await framesSince(s.viewer, Math.max(0, (await frameCount(s.viewer)) - 1));
              const last = f.at(-1);
              return last && last.w === width && last.h === height && PATTERN.every((b, i) => near(last.samples[i], b.rgb)) && last;
            }, 15000, `the pattern in a decoded ${width}x${height} frame\n${s.host.output().slice(-3000)}`);
            assert.ok(frame);
            const st = await videoStats(s.viewer);
            assert.equal(st.codec?.toLowerCase(), `video/${codec}`.toLowerCase());
            assert.equal(st.frameWidth, width);
            assert.equal(st.frameHeight, height);
            // The first keyframe may go out before the sealed control channel
            // is open (video starts with the connection): its notice is not owed.
            await s.notices.drain();

            // Idle: after the refinement window only heartbeats go out.
            await new Promise((r) => setTimeout(r, 2500));
            const a = await videoStats(s.viewer);
            await new Promise((r) => setTimeout(r, 3000));
            const b = await videoStats(s.viewer);
            const idleFps = (b.framesDecoded - a.framesDecoded) / 3;
            const idleBps = ((b.bytesReceived - a.bytesReceived) * 8) / 3;
            assert.ok(idleFps <= 3, `idle screen decoded ${idleFps} frames/s`);
            assert.ok(idleBps < 100000, `idle screen took ${idleBps} bit/s`);

            // The next change shows.
            const before = await frameCount(s.viewer);
            const changedAt = await s.painter.fill(Math.round(CHANGE.x * width), Math.round(CHANGE.y * height), Math.round(CHANGE.w * width), Math.round(CHANGE.h * height), 0xffff00);
            const shown = await waitFor(async () => (await framesSince(s.viewer, before)).find((f) => near(f.samples[4], 0xffff00)), 10000, 'the change');
            assert.ok(shown.at - changedAt < 2000, `change shown after ${shown.at - changedAt} ms`);

            // A re-offer: a new generation starts with a keyframe and its notice.
            const gens = generations(s.host.output()).length;
            const keys = s.notices.seen.keyframes;
            await call(s.viewer, 'renegotiate', [{ kind: 'audio', direction: 'recvonly' }]);
            await waitFor(() => generations(s.host.output()).length > gens, 10000, 'a new generation after the re-offer');
            await waitFor(async () => (await s.notices.drain()).keyframes > keys, 10000, 'a keyframe notice after the re-offer');
            const k0 = (await videoStats(s.viewer)).keyFramesDecoded;
            const before2 = await frameCount(s.viewer);
            await s.painter.fill(Math.round(CHANGE.x * width), Math.round(CHANGE.y * height), Math.round(CHANGE.w * width), Math.round(CHANGE.h * height), 0x00ffff);
            await waitFor(async () => (await framesSince(s.viewer, before2)).find((f) => near(f.samples[4], 0x00ffff)), 10000, `video after the re-offer\n${s.host.output().slice(-3000)}`);
            assert.ok((await videoStats(s.viewer)).keyFramesDecoded >= k0);

            // The viewer's "request_keyframe" goes through the keyframe
            // limiter: the first is served at once, the next ones within its
            // window come out as one more keyframe.
            const k1 = (await videoStats(s.viewer)).keyFramesDecoded;
            const ask = { type: 1, payload: new TextEncoder().encode(JSON.stringify({ type: 'request_keyframe' })) };
            await sendSealed(s.viewer, s.control, 'control_reliable', [ask, ask, ask]);
            await waitFor(() => /\[KEYFRAME\] summary requested=\d+ immediate=1 /.test(s.host.output()), 10000,
              `the limiter's summary\n${s.host.output().slice(-3000)}`);
            await waitFor(async () => (await videoStats(s.viewer)).keyFramesDecoded > k1, 10000, 'a keyframe after request_keyframe');
            // Chromium's own PLIs (if it sent any) are read and logged.
            if ((await videoStats(s.viewer)).pliCount > 0) {
              await waitFor(() => /\[REPAIR\] stream=primary .*event=(pli|fir)/.test(s.host.output()), 5000, 'a [REPAIR] line for the PLI');
            }
          } finally {
            await s.close();
          }
        });
      }
    }

    test('the X server killed mid-stream: the operator hears it once, the host carries on and streams the next server', async () => {
      const s = await session({ width: 1280, height: 720, codec: 'VP8' });
      let next;
      let painter;
      try {
        await waitFor(async () => (await frameCount(s.viewer)) > 0, 15000, 'a decoded frame');
        await s.notices.drain();
        s.painter.close();
        await s.screen.close();
        await waitFor(async () => (await s.notices.drain()).types.includes('quality_error'), 10000,
          `the capture failure notice\n${s.host.output().slice(-3000)}`);
        await new Promise((r) => setTimeout(r, 1500));
        await s.notices.drain();
        const told = s.notices.seen.texts.filter((t) => t.includes('hostmsg.capture.videoInterrupted'));
        assert.equal(told.length, 1, JSON.stringify(s.notices.seen.texts));
        assert.equal(s.host.exitStatus(), null, 'the host is still running');
        assert.equal(await call(s.viewer, 'connectionState'), 'connected');

        // A new X server on the same display: the capture is opened again and
        // its screen reaches the viewer.
        next = await startXvfb(1280, 720, { display: s.screen.display });
        painter = startPainter(PAINT, next.display);
        await painter.fill(0, 0, 1280, 720, 0x00ff00);
        await waitFor(() => /\[CAPTURE\] capture reopened/.test(s.host.output()), 15000,
          `the capture reopened\n${s.host.output().slice(-3000)}`);
        const before = await frameCount(s.viewer);
        await waitFor(async () => (await framesSince(s.viewer, before)).find((f) => near(f.samples[0], 0x00ff00)), 10000,
          `the new server's screen\n${s.host.output().slice(-3000)}`);
        await s.notices.drain();
        assert.equal(s.notices.seen.texts.filter((t) => t.includes('hostmsg.capture.videoInterrupted')).length, 1,
          `${JSON.stringify(s.notices.seen.texts)}\n${s.host.output().slice(-3000)}`);
      } finally {
        painter?.close();
        await next?.close();
        await s.close();
      }
    });

    test('a viewer that stops reading for 5 s: the host goes on, and the next change shows once it reads again', async () => {
      const width = 1280;
      const height = 720;
      const s = await session({ width, height, codec: 'VP8' });
      const spot = [Math.round(CHANGE.x * width), Math.round(CHANGE.y * height), Math.round(CHANGE.w * width), Math.round(CHANGE.h * height)];
      try {
        await waitFor(async () => (await frameCount(s.viewer)) > 0, 15000, 'a decoded frame');
        await s.notices.drain();
        const outputFrom = s.host.output().length;
        // The whole receiving browser stops: no RTCP, no SCTP acks, no reads,
        // while the screen keeps changing.
        const group = kit.browser.child.pid;
        process.kill(-group, 'SIGSTOP');
        try {
          for (let i = 0; i < 25; i++) {
            await s.painter.fill(...spot, i % 2 ? 0xffffff : 0x808080);
            await new Promise((r) => setTimeout(r, 200));
          }
        } finally {
          process.kill(-group, 'SIGCONT');
        }
        assert.equal(s.host.exitStatus(), null, 'the host is still running');
        const before = await frameCount(s.viewer);
        await s.painter.fill(...spot, 0xff00ff);
        await waitFor(async () => (await framesSince(s.viewer, before)).find((f) => near(f.samples[4], 0xff00ff)), 10000,
          `the next change after the viewer read again\n${s.host.output().slice(-3000)}`);
        // The control path answers again: a keyframe request brings its notice.
        const k0 = (await s.notices.drain()).keyframes;
        const ask = { type: 1, payload: new TextEncoder().encode(JSON.stringify({ type: 'request_keyframe' })) };
        await sendSealed(s.viewer, s.control, 'control_reliable', [ask]);
        await waitFor(async () => (await s.notices.drain()).keyframes > k0, 10000, 'a keyframe notice after the stop');
        assert.equal(await call(s.viewer, 'connectionState'), 'connected');
        // Nothing piled up: the pacer never held a packet for long.
        const waits = [...s.host.output().slice(outputFrom).matchAll(/\[PACER\] .*? wait_ms_max=(\d+)/g)].map((m) => Number(m[1]));
        assert.ok(waits.length > 0 && Math.max(...waits) < 2000, `pacer waits ${waits}`);
      } finally {
        await s.close();
      }
    });

    // The path goes away until the host's peer fails (the failure stops the
    // stream; the host's own ICE restarts run into the cut), the viewer
    // restarts ICE while it still is, and the path comes back: the restarted
    // connection reconnects the same peer, and the screen comes back with it.
    test('a path cut until the connection failed: after an ICE restart the stream starts again', async () => {
      const width = 1280;
      const height = 720;
      const link = await startLink({ rateKbit: 0, delayMs: 0 });
      const s = await session({ width, height, codec: 'VP8', link });
      const spot = [Math.round(CHANGE.x * width), Math.round(CHANGE.y * height), Math.round(CHANGE.w * width), Math.round(CHANGE.h * height)];
      const hostLog = (from) => s.host.output().slice(from);
      const viewerState = () => call(s.viewer, 'state');
      const offersIn = (st) => st.signalsReceived.filter((t) => t === 'offer').length;
      try {
        await waitFor(async () => (await frameCount(s.viewer)) > 0, 15000, 'a decoded frame');
        await pathOnLink(s.viewer, link);
        await s.notices.drain();

        const cutAt = s.host.output().length;
        const atCut = await viewerState();
        await link.setCut(true);
        await waitFor(() => hostLog(cutAt).includes('Connection state changed: failed'), 60000,
          `the host's peer failed\n${hostLog(cutAt).slice(-3000)}`);
        await waitFor(() => /\[VIDEO\] Stream stopped gen=/.test(hostLog(cutAt)), 5000, 'the failure stopped the stream');
        assert.equal(s.host.exitStatus(), null, 'the host is still running');

        // The host's restart offers so far are answered; its next one comes
        // only once the restart it offered at the failure has failed too.
        const hostOffers = [...hostLog(cutAt).matchAll(/\[ICE\] Sending ICE restart offer to client/g)].length;
        assert.ok(hostOffers >= 1, 'the host restarted ICE itself');
        await waitFor(async () => {
          const st = await viewerState();
          return offersIn(st) >= offersIn(atCut) + hostOffers && st.signalingState === 'stable';
        }, 10000, "the host's restart offers answered");

        // The viewer's restart is negotiated while the path is still cut...
        const negotiated = (await viewerState()).negotiations;
        const restarting = call(s.viewer, 'restartIce', [{ timeoutMs: 20000 }]);
        await waitFor(async () => (await viewerState()).negotiations > negotiated, 10000, "the answer to the viewer's restart");
        // ...and its checks succeed once the path is back.
        const restoredAt = s.host.output().length;
        await link.setCut(false);
        const restart = await restarting;
        assert.notEqual(restart.after.local, restart.before.local, 'new ICE credentials');
        await waitFor(() => hostLog(restoredAt).includes('[ICE] Reconnected after ICE failure, restarting video'), 15000,
          `the host's reconnection\n${hostLog(restoredAt).slice(-3000)}`);
        await pathOnLink(s.viewer, link);
        assert.equal(await call(s.viewer, 'connectionState'), 'connected');

        // New frames: a change painted now is decoded by the viewer.
        const before = await frameCount(s.viewer);
        await s.painter.fill(...spot, 0xff00ff);
        await waitFor(async () => (await framesSince(s.viewer, before)).find((f) => near(f.samples[4], 0xff00ff)), 10000,
          `a change after the reconnection\n${hostLog(restoredAt).slice(-3000)}`);
        await waitFor(() => /Starting VP8 video stream .* gen=/.test(hostLog(restoredAt)), 5000, 'a new generation after the reconnection');
        // The sealed control channel goes on over the same association.
        const k0 = (await s.notices.drain()).keyframes;
        const ask = { type: 1, payload: new TextEncoder().encode(JSON.stringify({ type: 'request_keyframe' })) };
        await sendSealed(s.viewer, s.control, 'control_reliable', [ask]);
        await waitFor(async () => (await s.notices.drain()).keyframes > k0, 10000, 'a keyframe notice after the reconnection');
        const l = await link.stats();
        assert.ok(l.down.droppedLoss > 0 && l.up.droppedLoss > 0, `the cut lost packets both ways: ${JSON.stringify(l)}`);
      } catch (e) {
        e.message += `\nviewer: ${JSON.stringify(await viewerState().catch(() => null))}\nhost output:\n${s.host.output().slice(-5000)}`;
        throw e;
      } finally {
        await s.close();
      }
    });

    test('a scripted terminal H.264 failure brings a new generation with a keyframe, and video resumes', async () => {
      const width = 1280;
      const height = 720;
      // The failure comes after the handshake, so its notices can be read.
      const s = await session({ width, height, codec: 'H264', args: ['--fail-encoder-after', '90'] });
      try {
        const k0 = (await s.notices.drain()).keyframes;
        // Changes keep the encoder busy until it fails.
        let n = 0;
        await waitFor(async () => {
          await s.painter.fill(Math.round(CHANGE.x * width), Math.round(CHANGE.y * height), 40, 40, (n++ % 2) ? 0xffffff : 0x808080);
          return /software producer published on the same track/.test(s.host.output());
        }, 30000, `the recovery\n${s.host.output().slice(-3000)}`);
        assert.match(s.host.output(), /terminal encoder failure observed/);
        assert.match(s.host.output(), /Producer swap path=terminal-recovery/);
        // The recovery logs its publish before the new producer's thread logs
        // its start.
        await waitFor(() => generations(s.host.output()).length >= 2, 10000, 'the second generation\'s start');
        await waitFor(async () => (await s.notices.drain()).keyframes > k0, 10000, 'the recovered generation\'s keyframe notice');
        const before = await frameCount(s.viewer);
        await s.painter.fill(Math.round(CHANGE.x * width), Math.round(CHANGE.y * height), Math.round(CHANGE.w * width), Math.round(CHANGE.h * height), 0xff00ff);
        await waitFor(async () => (await framesSince(s.viewer, before)).find((f) => near(f.samples[4], 0xff00ff)), 10000, `video after the recovery\n${s.host.output().slice(-3000)}`);
      } finally {
        await s.close();
      }
    });
  });
}
