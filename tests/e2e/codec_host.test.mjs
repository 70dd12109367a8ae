// Codec negotiation against Chromium: each offer the test viewer sends gets
// one video codec row in the host's answer, the viewer's own payload type and
// format parameters, chosen by the host's preference order, the offer's
// codecs and the viewer's decode hint; a re-offer that changes the codec
// switches the host's encoder on the same peer. Frames are the primary
// stream's job, so this checks the answers and what Chromium makes of them.
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host (run with --codec); without
// it the test is skipped and says so. With --stream the host also streams an
// Xvfb screen, and the viewer's getStats shows the negotiated codec decoding
// frames, before and after a re-offer that changes it.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { restrictVideo, videoStats } from './lib/viewer_stream.mjs';
import { startPainter, startXvfb } from './lib/xscreen.mjs';
import path from 'node:path';
import { waitFor } from './lib/wait.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;

// The video section's codec rows of a description: [{pt, name, fmtp}].
function videoRows(sdp) {
  const section = sdp.split(/\r\n(?=m=)/).find((s) => s.startsWith('m=video '));
  assert.ok(section, 'a video section');
  const pts = section.split('\r\n')[0].split(' ').slice(3);
  const line = (prefix, pt) => section.split('\r\n').find((l) => l.startsWith(`${prefix}${pt} `));
  return pts.map((pt) => ({
    pt: Number(pt),
    name: (line('a=rtpmap:', pt) || '').split(' ')[1]?.split('/')[0],
    fmtp: (line('a=fmtp:', pt) || '').split(' ').slice(1).join(' '),
  }));
}


if (!HOST) {
  test('codec negotiation against Chromium', { skip: 'QV_E2E_SESSION_HOST is unset (path of qv_e2e_session_host)' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`codec negotiation ${program}`, { timeout: 300000 }, () => {
    let kit;
    before(async () => { kit = await startKit(); });
    after(async () => { if (kit) await kit.close(); });

    async function session(startOpts, { stream = false } = {}) {
      const operator = newOperator();
      const room = newRoomId('codec');
      const screen = stream ? await startXvfb(1280, 720) : null;
      if (screen) process.env.DISPLAY = screen.display;
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--codec',
          ...(stream ? ['--stream'] : [])],
      });
      let painter = null;
      if (screen) {
        painter = startPainter(path.join(path.dirname(program), 'qv_e2e_xpaint'), screen.display);
        const stop = host.stop.bind(host);
        host.stop = async () => { await stop(); painter.close(); await screen.close(); };
      }
      const viewer = await kit.openPage('pq_viewer.html');
      // Keeps the page's peer connection reachable for videoStats.
      await restrictVideo(viewer, null);
      try {
        await call(viewer, 'start', [{ room, video: true, ...startOpts }]);
        await call(viewer, 'waitConnected', [15000]);
      } catch (e) {
        e.message += `\nhost output:\n${host.output().slice(-4000)}`;
        await host.stop();
        throw e;
      }
      return { host, viewer, painter };
    }

    // The answer names one row: the offered row of `name` the host chose,
    // with its payload type and format parameters.
    async function assertAnswered(s, name, { fmtpPart } = {}) {
      const { local, remote } = await call(s.viewer, 'descriptions');
      const answered = videoRows(remote);
      assert.equal(answered.length, 1, `one video codec row in ${JSON.stringify(answered)}`);
      const [row] = answered;
      assert.equal(row.name, name);
      const offered = videoRows(local).find((r) => r.pt === row.pt);
      assert.ok(offered, `payload type ${row.pt} was offered`);
      assert.equal(offered.name, name);
      assert.equal(row.fmtp, offered.fmtp, 'the viewer\'s own format parameters');
      if (fmtpPart) assert.match(row.fmtp, fmtpPart);
      assert.match(remote, /a=msid:quorvane-screen-0 video-0/);
      assert.match(remote, /a=sendonly/);
      // Chromium took it: the receiver's track exists for that transceiver.
      const tracks = await s.viewer.evaluate(() => window.qv.peer?.remoteTracks ?? null);
      if (tracks) assert.ok(tracks.some((t) => t.kind === 'video'), JSON.stringify(tracks));
      return row;
    }

    test('VP8 for an offer that has only VP8; a re-offer of H.264 switches the encoder on the same peer', async () => {
      const s = await session({ videoCodecs: ['video/VP8'] });
      try {
        const vp8 = await assertAnswered(s, 'VP8');
        await waitFor(() => /\[CODEC\] Selected VP8 encoder/.test(s.host.output()), 5000, 'the VP8 selection line');
        assert.match(s.host.output(), new RegExp(`for offered video/VP8/90000 payload ${vp8.pt} fmtp ""`));

        await call(s.viewer, 'reofferVideo', [{ videoCodecs: ['video/H264'] }]);
        const h264 = await assertAnswered(s, 'H264', { fmtpPart: /packetization-mode=1/ });
        await waitFor(() => /\[CODEC\] Selected H264 encoder/.test(s.host.output()), 5000, 'the H.264 selection line');
        assert.match(s.host.output(), new RegExp(`payload ${h264.pt} fmtp "${h264.fmtp.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}"`));
        assert.equal(await call(s.viewer, 'connectionState'), 'connected', 'the same peer carries on');
        // Exactly one peer: the host never started a second one.
        assert.equal((s.host.output().match(/\[ICE\] applied offer/g) || []).length, 2);
      } finally {
        await s.host.stop();
      }
    });

    test("Chromium's whole offer gets H.264; the decode hint puts it in the tiers", async () => {
      const plain = await session({});
      try {
        await assertAnswered(plain, 'H264', { fmtpPart: /profile-level-id=42e01f/ });
        assert.doesNotMatch(plain.host.output(), /\[CODEC\] tier=/);
      } finally {
        await plain.host.stop();
      }
      const hinted = await session({ decodeHint: 'a=x-quorvane-decode:h264=hw;vp8=sw;size=1920x1080' });
      try {
        await assertAnswered(hinted, 'H264');
        // x264 is a software encoder: held through tiers 1 and 2, ahead of VP8.
        await waitFor(() => /\[CODEC\] tier=3 H264 \(host sw, admin hw\)/.test(hinted.host.output()), 5000, 'the tier line');
      } finally {
        await hinted.host.stop();
      }
    });

    // The codec Chromium decodes, once frames of it arrive. The screen keeps
    // changing meanwhile: an idle screen sends (almost) nothing. The count of
    // decoded frames must grow after the codec first shows (a stream that
    // goes on from an earlier codec carries that codec's count along).
    async function decoding(s, mime, what) {
      let st = null;
      let base = null;
      let n = 0;
      await waitFor(async () => {
        await s.painter.fill(40 + (n % 8) * 60, 40, 48, 48, (n++ % 2) ? 0xffffff : 0x3060c0);
        st = await videoStats(s.viewer);
        if (!st || st.codec?.toLowerCase() !== mime.toLowerCase()) return false;
        if (base === null) base = st.framesDecoded;
        return st.framesDecoded > base + 2;
      }, 15000, `${what}: frames of ${mime} decoded (have ${JSON.stringify(st)}, ${base} when it showed)\n${s.host.output().slice(-3000)}`);
      return st;
    }

    test('frames: VP8 forced by the offer decodes', async () => {
      const s = await session({ videoCodecs: ['video/VP8'] }, { stream: true });
      try {
        await assertAnswered(s, 'VP8');
        const st = await decoding(s, 'video/VP8', 'VP8 offer');
        assert.equal(st.frameWidth, 1280);
        assert.equal(st.frameHeight, 720);
      } finally {
        await s.host.stop();
      }
    });

    // A re-offer that changes the codec: the host switches its encoder and
    // track on the same peer, and Chromium decodes the new codec's frames on
    // the same stream (its RTP timestamps run on from the old codec's).
    for (const [from, to] of [['VP8', 'H264'], ['H264', 'VP8']]) {
      test(`frames: a re-offer of ${to} after ${from} decodes on the same peer`, async () => {
        const s = await session({ videoCodecs: [`video/${from}`] }, { stream: true });
        try {
          await decoding(s, `video/${from}`, `${from} offer`);
          await call(s.viewer, 'reofferVideo', [{ videoCodecs: [`video/${to}`] }]);
          await assertAnswered(s, to);
          await decoding(s, `video/${to}`, `${to} re-offer`);
          assert.equal(await call(s.viewer, 'connectionState'), 'connected', 'the same peer carries on');
          assert.equal((s.host.output().match(/\[ICE\] applied offer/g) || []).length, 2, 'one peer');
        } finally {
          await s.host.stop();
        }
      });
    }

    test('frames: H.264 chosen through the decode hint decodes', async () => {
      const s = await session({ decodeHint: 'a=x-quorvane-decode:h264=hw;vp8=sw;size=1920x1080' }, { stream: true });
      try {
        await assertAnswered(s, 'H264');
        await decoding(s, 'video/H264', 'hinted offer');
        assert.match(s.host.output(), /\[CODEC\] tier=3 H264 \(host sw, admin hw\)/);
      } finally {
        await s.host.stop();
      }
    });

    test('an offer with no codec the host runs is refused and the peer stays usable', async () => {
      const s = await session({ videoCodecs: ['video/VP8'] });
      try {
        await assertAnswered(s, 'VP8');
        const before = (await call(s.viewer, 'descriptions')).remote;
        await assert.rejects(call(s.viewer, 'reofferVideo', [{ videoCodecs: ['video/VP9'], timeoutMs: 3000 }]));
        await waitFor(() => /no mutually supported video codec \(offered video\/VP9\/90000/.test(s.host.output()), 5000, 'the refusal');
        // The viewer rolls its unanswered offer back and tries VP8 again.
        await s.viewer.evaluate(() => window.qv.peer?.pc?.setLocalDescription({ type: 'rollback' }));
        await call(s.viewer, 'reofferVideo', [{ videoCodecs: ['video/VP8'] }]);
        await assertAnswered(s, 'VP8');
        assert.ok(before);
      } finally {
        await s.host.stop();
      }
    });
  });
}
