// The host-authentication peer against Chromium (qv_e2e_hostauth_host): the
// viewer's first offer carries only the data section and opens only "pq"
// and "hostauth"; after the post-quantum handshake the host sends a
// challenge on the sealed "hostauth" channel, the viewer answers with the
// proof, the host marks it verified and attaches the media session, and the
// viewer's re-offer with a video section brings the X screen. A first offer
// that carries video is refused and ends the grant.
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host; qv_e2e_hostauth_host is
// taken from beside it (or QV_E2E_HOSTAUTH_HOST). Without it the test is
// skipped and says so.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake, sendSealed, takeSealed } from './lib/session_viewer.mjs';
import { frameCount, restrictVideo, watchFrames } from './lib/viewer_stream.mjs';
import { startXvfb } from './lib/xscreen.mjs';
import { waitFor } from './lib/wait.mjs';

const SESSION_HOST = process.env.QV_E2E_SESSION_HOST;
const HOST = process.env.QV_E2E_HOSTAUTH_HOST ||
  (SESSION_HOST && path.join(path.dirname(SESSION_HOST), 'qv_e2e_hostauth_host'));

if (!HOST || !fs.existsSync(HOST)) {
  test('host-authentication peer against Chromium', { skip: 'qv_e2e_hostauth_host (beside QV_E2E_SESSION_HOST) is needed' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`host-authentication peer ${program}`, { timeout: 120000 }, () => {
    let kit;
    let screen;
    before(async () => {
      kit = await startKit();
      screen = await startXvfb(320, 240);
      process.env.DISPLAY = screen.display;
    });
    after(async () => {
      if (kit) await kit.close();
      if (screen) await screen.close();
    });

    function open() {
      const operator = newOperator();
      const room = newRoomId('hostauth');
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        args: ['--client-key', operator.clientKey, '--stream', '--fps', '15'],
      });
      return { operator, room, host };
    }

    test('one application-only offer, the challenge and proof, then the re-offer brings video', async () => {
      const { operator, room, host } = open();
      const viewer = await kit.openPage('pq_viewer.html');
      await restrictVideo(viewer, 'H264'); // also keeps the page's connection for the frame reader
      await call(viewer, 'start', [{ room, video: false, channels: ['pq', 'hostauth'] }]);
      await call(viewer, 'waitConnected', [15000]);
      await call(viewer, 'waitChannelsOpen', [10000]);
      const init = await handshake(viewer, { operator });
      const keys = init.channel('hostauth');
      await waitFor(() => host.output().includes('[E2E] hostauth ready'), 10000, 'the certificate cross-check');
      const [challenge] = await takeSealed(viewer, keys, 'hostauth', 1);
      assert.equal(challenge.type, 1);
      assert.match(challenge.text, /^challenge:[0-9a-f]{32}$/);

      // A wrong proof changes nothing; the right one attaches the session.
      await sendSealed(viewer, keys, 'hostauth', [{ type: 1, payload: 'proof:wrong' }]);
      await waitFor(() => host.output().includes('[E2E] hostauth proof mismatch'), 5000, 'the wrong proof noted');
      await sendSealed(viewer, keys, 'hostauth', [{ type: 1, payload: `proof:${challenge.text.slice(10)}` }]);
      await waitFor(() => host.output().includes('[E2E] hostauth attached'), 5000, 'the session attached');
      assert.match(host.output(), /\[HOSTAUTH\] session attached; waiting for the re-offer/);

      await call(viewer, 'renegotiate', [{ kind: 'video' }], { timeoutMs: 15000 });
      await watchFrames(viewer, [[0.5, 0.5]]);
      await waitFor(async () => (await frameCount(viewer)) > 2, 15000, 'decoded frames after the re-offer');
      assert.doesNotMatch(host.output(), /hostauth ended/);
      await call(viewer, 'close', []);
      host.signal('SIGTERM');
      assert.equal((await host.waitExit(15000)).code, 0);
    });

    test('a first offer with media is refused and ends the grant', async () => {
      const { room, host } = open();
      const viewer = await kit.openPage('pq_viewer.html');
      await call(viewer, 'start', [{ room, video: true, channels: ['pq', 'hostauth'], timeoutMs: 3000 }])
        .catch(() => {}); // no answer comes
      await waitFor(() => host.output().includes('[E2E] hostauth ended reason=auth_offer'), 10000, 'the grant to end');
      assert.match(host.output(),
        /\[HOSTAUTH\] offer refused: auth_offer \(media m-line in offer 1\)/);
      assert.match(host.output(), /\[E2E\] offer refused: webrtc: hostauth gate: auth_offer \(media m-line in offer 1\)/);
      await call(viewer, 'close', []).catch(() => {});
      host.signal('SIGTERM');
      assert.equal((await host.waitExit(15000)).code, 0);
    });
  });
}
