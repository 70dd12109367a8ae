// The host program's data channels against real Chromium.
//
// QV_E2E_HOST names the host program; it is started as
//   $QV_E2E_HOST --signal ws://127.0.0.1:<port>/signal?room=<id>&role=host
// and must keep the contract in tools/devservice/README.md ("Host program
// contract"): answer the viewer's offer, echo every data-channel message on
// its channel, make an ICE-restart offer on {"type":"restart-ice"}, exit 0
// within 2 s after "bye", and on SIGTERM say "bye", close and exit 0.
//
// Without QV_E2E_HOST the test is skipped and says so; with it, a missing or
// broken program fails.

import assert from 'node:assert/strict';
import { after, afterEach, before, describe, test } from 'node:test';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit, waitFor } from './lib/kit.mjs';
import {
  CHANNEL_LABELS, assertDataFlows, assertLoopbackOnly, assertPageClean, echoEverywhere, hostIceRestart,
  renegotiateAddingTransceiver, startViewer, viewerIceRestart,
} from './lib/scenarios.mjs';

const HOST = process.env.QV_E2E_HOST;
const EXIT_BOUND_MS = 2000;

if (!HOST) {
  test('host program data channels against Chromium', {
    skip: 'host program not built: QV_E2E_HOST is unset (set it to the path of the host test program)',
  }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  // One host process and one viewer page in a fresh room.
  async function session(kit, { video = false } = {}) {
    const room = newRoomId('host');
    const host = startHost(program, kit.service.signalUrl(room, 'host'));
    try {
      const viewer = await kit.openPage('viewer.html');
      await startViewer(viewer, room, { video });
      return { room, host, viewer };
    } catch (e) {
      e.message += `\nhost exit: ${JSON.stringify(host.exitStatus())}\nhost output tail:\n${host.output().slice(-4000)}`;
      await host.stop();
      throw e;
    }
  }

  // The host must stay up for the whole session; say so plainly if it died.
  function assertHostRunning(host) {
    const st = host.exitStatus();
    assert.equal(st, null, `host program exited early: ${JSON.stringify(st)}\n${host.output().slice(-4000)}`);
  }

  describe(`host program ${program}`, { timeout: 240000 }, () => {
    let kit;
    let s;
    before(async () => {
      kit = await startKit();
      s = await session(kit);
    });
    // Whatever the host sent must have applied cleanly in the viewer.
    afterEach(async () => {
      if (s) await assertPageClean(s.viewer);
    });
    after(async () => {
      if (s) await s.host.stop();
      if (kit) await kit.close();
    });

    test('all six channels open with the viewer\'s options', async () => {
      // session() waited for them; look again now that any late failure shows.
      const states = await call(s.viewer, 'channelStates');
      for (const label of CHANNEL_LABELS) assert.equal(states[label].state, 'open', label);
      assertHostRunning(s.host);
    });

    test('every candidate is 127.0.0.1', async () => {
      await assertLoopbackOnly(s.viewer);
    });

    test('echo of 1 B, 64 KiB and 256 KiB, text and binary, in order, on every reliable channel (small on control_fast)', async () => {
      await echoEverywhere(s.viewer);
      assertHostRunning(s.host);
    });

    test('ICE restart started by the viewer', async () => {
      await viewerIceRestart(s.viewer);
      assertHostRunning(s.host);
    });

    test('ICE restart started by the host', async () => {
      await hostIceRestart(s.viewer);
      assertHostRunning(s.host);
    });

    test('renegotiation adding a video transceiver', async () => {
      await renegotiateAddingTransceiver(s.viewer);
      assertHostRunning(s.host);
    });

    test('a change the host makes while not stable is offered once stable', async () => {
      const before = await call(s.viewer, 'state');
      await call(s.viewer, 'signal', [{ type: 'add-video-on-next-offer' }]);
      // The viewer's offer; the host adds its transceiver while answering it.
      // The host's own offer can follow the answer at once, so the viewer is
      // not required to be stable in between: only once it has settled.
      const r = await call(s.viewer, 'renegotiate', [{ kind: 'video', direction: 'recvonly' }]);
      assert.ok(r.mid !== null && r.mid !== undefined, `the new transceiver got no mid: ${JSON.stringify(r)}`);
      const after = await waitFor(async () => {
        const st = await call(s.viewer, 'state');
        const videoTracks = st.remoteTracks.filter((t) => t.kind === 'video');
        return st.negotiations >= before.negotiations + 2 && st.signalingState === 'stable' &&
          videoTracks.some((t) => t.streams.includes('late')) ? st : null;
      }, { timeoutMs: 10000, intervalMs: 100, what: 'the host\'s own offer of the video it added' });
      assert.equal(after.connectionState, 'connected');
      await assertDataFlows(s.viewer, 'files');
    });

    test('a channel closed by the viewer leaves the others working', async () => {
      await call(s.viewer, 'closeChannel', ['clipboard']);
      await s.viewer.waitForFunction(() => window.qv.channelStates().clipboard.state === 'closed', null, { timeout: 5000 });
      await assertDataFlows(s.viewer, 'commands');
      assertHostRunning(s.host);
    });

    test('close from the viewer: the host exits 0 within 2 s of "bye"', async () => {
      await call(s.viewer, 'close');
      const st = await s.host.waitExit(EXIT_BOUND_MS);
      assert.deepEqual(st, { code: 0, signal: null }, s.host.output().slice(-4000));
    });

    test('close from the host (SIGTERM): the viewer sees it end and the host exits 0 within 2 s', async () => {
      const t = await session(kit);
      try {
        await assertDataFlows(t.viewer);
        t.host.signal('SIGTERM');
        const st = await t.host.waitExit(EXIT_BOUND_MS);
        assert.deepEqual(st, { code: 0, signal: null }, t.host.output().slice(-4000));
        await call(t.viewer, 'waitChannelsClosed', [5000]);
        // The host said bye, or at least its relay connection ended.
        await t.viewer.waitForFunction(() => {
          const st2 = window.qv.state();
          return st2.byeReceived || st2.peerLeft;
        }, null, { timeout: 5000 });
      } finally {
        await t.host.stop();
      }
    });
  });
}
