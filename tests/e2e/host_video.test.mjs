// The host's video against real Chromium, once per codec (VP8, H.264): a
// send-only transceiver fed by a synthetic pattern (tests/e2e/host/
// e2e_video_host.cpp) answers a viewer (pages/video_probe.html) that offers
// recvonly video with only that codec. Checked:
// - the page reads the frame counter back from each displayed frame and,
//   with the capture times the host sends on control_reliable, no frame is
//   shown more than 200 ms after it was captured (loopback, same clock);
// - getStats: frames decoded, no faster than sent (the rates, which load
//   moves, are reported), the pattern's size, the negotiated codec, at least
//   one key frame;
// - NACK: the host drops 1 in 50 new video packets; Chromium NACKs, the host
//   counts the NACKs and repairs them, and the picture does not freeze;
// - transport-wide congestion control: feedback reaches the host's estimator;
// - PLI: a burst of loss the host will not repair makes Chromium ask for a
//   key frame; the host sees the PLI and Chromium decodes a new key frame.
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
const FPS = 30;
const MAX_AGE_MS = 200;
// The measurement window, in frames the host sends.
const WINDOW_FRAMES = 4 * FPS;

function probe(page, name, args = [], ms = 5000) {
  return withTimeout(page.evaluate(([n, a]) => window.probe[n](...a), [name, args]), ms, `probe.${name}`);
}

if (!HOST) {
  test('host program video against Chromium', {
    skip: 'video host program not built: QV_E2E_VIDEO_HOST is unset (set it to the path of qv_e2e_video_host)',
  }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  // H.264 is offered with its rows renumbered into 35..63: the host answers
  // with the viewer's own payload type and format parameters.
  for (const [codec, lowPayloadTypes] of [['VP8', false], ['H264', true]]) {
    describe(`video host program ${program}, ${codec}${lowPayloadTypes ? ', payload types 35..63' : ''}`, { timeout: 60000 }, () => {
      let kit;
      let host;
      let viewer;
      const tail = () => `host output:\n${host.output().slice(-3000)}`;
      before(async () => {
        kit = await startKit();
        const room = newRoomId('video');
        host = startHost(program, kit.service.signalUrl(room, 'host'));
        try {
          viewer = await kit.openPage('video_probe.html');
          const codecs = await probe(viewer, 'receivableCodecs');
          assert.ok(codecs.includes(`video/${codec}`), `Chromium cannot receive ${codec}: ${codecs}`);
          await probe(viewer, 'setCodec', [codec, { lowPayloadTypes }]);
          await startViewer(viewer, room, { video: true });
        } catch (e) {
          e.message += `\nhost exit: ${JSON.stringify(host.exitStatus())}\n${tail()}`;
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

      test('the answer keeps the offered payload type; ontrack reads the host\'s track and stream ids', async () => {
        const s = await waitFor(async () => {
          const x = await probe(viewer, 'inbound');
          return x && x.framesDecoded > 0 ? x : null;
        }, { timeoutMs: 15000, intervalMs: 100, what: `a decoded frame (${tail()})` });
        assert.equal(s.mimeType, `video/${codec}`);
        if (lowPayloadTypes) {
          assert.ok(s.payloadType >= 35 && s.payloadType <= 63, `payload type ${s.payloadType}`);
        }
        const tracks = (await probe(viewer, 'remoteTracks')).filter((t) => t.kind === 'video');
        assert.equal(tracks.length, 1, JSON.stringify(tracks));
        assert.deepEqual(tracks[0].streams, ['quorvane-screen-1']);
        assert.deepEqual(await probe(viewer, 'remoteMsids'), ['quorvane-screen-1 video-1']);
      });

      test('the pattern arrives fresh and whole, lost packets are repaired, feedback flows', async () => {
        // Start-up (left out of the measurements): a second of frames
        // decodes, the host reports.
        await waitFor(async () => {
          const s = await probe(viewer, 'inbound');
          const h = await probe(viewer, 'host');
          return s && s.framesDecoded >= FPS && h.last ? s : null;
        }, { timeoutMs: 15000, intervalMs: 100, what: `${FPS} decoded frames and a host report (${tail()})` });

        const s0 = await probe(viewer, 'inbound');
        const h0 = (await probe(viewer, 'host')).last;
        const since = await probe(viewer, 'now');
        const h1 = await waitFor(async () => {
          const h = (await probe(viewer, 'host')).last;
          return h.frames >= h0.frames + WINDOW_FRAMES ? h : null;
        }, { timeoutMs: 10000, intervalMs: 100, what: `the host to send ${WINDOW_FRAMES} more frames` });
        const s1 = await probe(viewer, 'inbound');
        const lat = await probe(viewer, 'latency', [since]);
        const detail = JSON.stringify({ s0, s1, h0, h1, lat });
        console.log(`${codec}: ${detail}`);

        // getStats: the negotiated codec at the pattern's size; frames flow,
        // no faster than the pattern's rate. How near that rate the host and
        // the decoder come depends on the machine's load: reported, not
        // asserted.
        assert.equal(s1.mimeType, `video/${codec}`, detail);
        assert.equal(h1.codec, `video/${codec}`, detail);
        assert.equal(s1.frameWidth, WIDTH, detail);
        assert.equal(s1.frameHeight, HEIGHT, detail);
        assert.ok(s1.keyFramesDecoded >= 1, detail);
        const sentRate = (h1.frames - h0.frames) / ((h1.at - h0.at) / 1000);
        const decodedRate = (s1.framesDecoded - s0.framesDecoded) / ((s1.at - s0.at) / 1000);
        console.log(`${codec}: sent ${sentRate.toFixed(1)} fps (pattern ${FPS}), decoded ${decodedRate.toFixed(1)} fps`);
        assert.ok(sentRate > 0 && sentRate < FPS * 1.15, `sent ${sentRate} fps: ${detail}`);
        assert.ok(decodedRate > 0 && decodedRate < sentRate * 1.15,
          `decoded ${decodedRate} fps against ${sentRate} sent: ${detail}`);

        // The counters shown: every displayed frame reads, matches a capture
        // time, runs forwards and is younger than MAX_AGE_MS. (Headless
        // Chromium presents about 24 frames a second however many it decodes.)
        assert.ok(lat.displayed >= WINDOW_FRAMES * 0.5, `displayed ${lat.displayed}: ${detail}`);
        assert.ok(lat.matched >= lat.displayed * 0.95, `counters without a capture time: ${detail}`);
        assert.equal(lat.backwards, 0, detail);
        assert.ok(lat.maxMs < MAX_AGE_MS, `oldest displayed frame ${lat.maxMs} ms: ${detail}`);
        assert.ok(lat.minMs >= -1, `a frame shown before it was captured: ${detail}`);

        // NACK: the host dropped packets, Chromium asked for them, the host
        // counted the requests, and the picture never froze.
        assert.ok(h1.dropped > h0.dropped, detail);
        assert.ok(s1.nackCount > 0, detail);
        assert.ok(h1.nacks > 0 && h1.outbound.nackCount > 0, detail);
        assert.ok(h1.retransmissions > 0, detail);
        // A busy machine may stall the page once for a moment; a repair
        // that comes too late would freeze for longer and more often.
        assert.ok(s1.freezeCount - s0.freezeCount <= 1, `froze: ${detail}`);
        assert.ok(s1.totalFreezesDuration - s0.totalFreezesDuration < 0.5, `froze: ${detail}`);
        assert.ok(s1.framesDropped - s0.framesDropped <= 3, `dropped frames: ${detail}`);

        // Transport-wide feedback reached the estimator: it measured an
        // acknowledged rate.
        assert.ok(h1.estimator, detail);
        assert.ok(h1.estimator.ackedBitrate > 0, detail);
      });

      test('a loss the host does not repair brings a PLI and a new key frame', async () => {
        const s0 = await probe(viewer, 'inbound');
        const h0 = (await probe(viewer, 'host')).last;
        // Chromium does not always ask after such a gap: with one packet per
        // H.264 frame it sometimes decodes on past whole lost frames and waits
        // for the next periodic key frame (15 s away), sending no PLI at all.
        // So a burst that brought no PLI within 6 s is followed by another,
        // three at most; what is checked stays the same.
        let seen = null;
        const asked = async () => {
          const s = await probe(viewer, 'inbound');
          const h = (await probe(viewer, 'host')).last;
          seen = { s, h };
          return h.plis + h.firs > h0.plis + h0.firs && h.keyframes > h0.keyframes &&
            s.keyFramesDecoded > s0.keyFramesDecoded && s.framesDecoded >= s0.framesDecoded + 10 ? s : null;
        };
        let s1 = null;
        for (let burst = 0; burst < 3 && !s1; burst++) {
          await probe(viewer, 'burst', [400]);
          s1 = await waitFor(asked, { timeoutMs: 6000, intervalMs: 100, what: 'a PLI' }).catch(() => null);
        }
        assert.ok(s1, `a PLI, a key frame and decoding again after three bursts (${JSON.stringify({ s0, h0, last: seen })}; ${tail()})`);
        const h1 = (await probe(viewer, 'host')).last;
        console.log(`${codec} burst: ${JSON.stringify({ s0, s1, h0, h1 })}`);
        assert.ok(h1.burstDrops > h0.burstDrops);
        assert.ok(s1.pliCount + s1.firCount > s0.pliCount + s0.firCount, JSON.stringify({ s0, s1 }));
        assert.equal(host.exitStatus(), null, `host exited: ${tail()}`);
      });
    });
  }
}
