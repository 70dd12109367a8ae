// The kit tests itself: the viewer page against a second Chromium page that
// plays the host through the relay (pages/peer_echo.html). If this fails, a
// failure of the host program's test says nothing about the host.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import {
  CHANNEL_LABELS, assertLoopbackOnly, assertPageClean, echoEverywhere, hostIceRestart, openChannels,
  renegotiateAddingTransceiver, startViewer, viewerIceRestart,
} from './lib/scenarios.mjs';

await ensureLoopbackOnlyNetwork();

async function pair(kit, { video = false } = {}) {
  const room = newRoomId('kit');
  const host = await kit.openPage('peer_echo.html');
  const viewer = await kit.openPage('viewer.html');
  await call(host, 'start', [{ room }]);
  await startViewer(viewer, room, { video });
  await openChannels(host);
  return { room, host, viewer };
}

describe('kit: viewer against a Chromium echo peer', { timeout: 240000 }, () => {
  let kit;
  let host;
  let viewer;
  before(async () => {
    kit = await startKit();
    ({ host, viewer } = await pair(kit));
  });
  after(async () => {
    if (kit) await kit.close();
  });

  test('all six channels open on both sides with the viewer\'s options', async () => {
    // pair() already waited for both sides; check what the host side was told
    // over DCEP matches what the viewer asked for.
    const v = await call(viewer, 'channelStates');
    const h = await call(host, 'channelStates');
    for (const label of CHANNEL_LABELS) {
      assert.equal(h[label].id, v[label].id, `${label} stream id`);
      assert.equal(h[label].ordered, v[label].ordered, `${label} ordered`);
      assert.equal(h[label].maxRetransmits, v[label].maxRetransmits, `${label} maxRetransmits`);
    }
  });

  test('every candidate on both sides is 127.0.0.1', async () => {
    await assertLoopbackOnly(viewer);
    await assertLoopbackOnly(host);
  });

  test('viewer to host: 1 B, 64 KiB, 256 KiB, text and binary, echoed in order (small on control_fast)', async () => {
    await echoEverywhere(viewer);
  });

  test('host to viewer: the same, echoed by the viewer', async () => {
    await call(viewer, 'setAutoEcho', [true]);
    try {
      await echoEverywhere(host);
    } finally {
      await call(viewer, 'setAutoEcho', [false]);
    }
  });

  test('a message over the peer\'s max-message-size is refused by the sender', async () => {
    // Guards the 256 KiB cases above: they are at the limit, not under some
    // smaller one the kit would silently use instead.
    const refused = await viewer.evaluate(() => {
      try {
        window.qv.peer.channels.get('files').send(new Uint8Array(256 * 1024 + 1));
        return false;
      } catch (e) {
        return e.name;
      }
    });
    assert.equal(refused, 'TypeError');
  });

  test('ICE restart started by the viewer', async () => {
    await viewerIceRestart(viewer);
  });

  test('ICE restart started by the host on the viewer\'s request', async () => {
    await hostIceRestart(viewer);
    const h = await call(host, 'state');
    assert.ok(h.signalsReceived.includes('restart-ice'));
  });

  test('renegotiation adding a video transceiver', async () => {
    await renegotiateAddingTransceiver(viewer);
  });

  test('close from the viewer ends the session on both sides', async () => {
    await call(viewer, 'close');
    await call(host, 'waitChannelsClosed', [5000]);
    await call(host, 'waitSignal', ['bye', 5000]);
    await call(host, 'waitSignal', ['peer-left', 5000]);
    assert.equal((await call(host, 'state')).connectionState, 'closed');
    await assertPageClean(viewer);
    await assertPageClean(host);
  });

  test('close from the host ends the session on both sides', async () => {
    const p = await pair(kit, { video: true });
    await call(p.host, 'close');
    await call(p.viewer, 'waitChannelsClosed', [5000]);
    await call(p.viewer, 'waitSignal', ['bye', 5000]);
    await call(p.viewer, 'waitSignal', ['peer-left', 5000]);
    assert.equal((await call(p.viewer, 'state')).connectionState, 'closed');
  });

  test('a data channel closed by one side closes on the other', async () => {
    const p = await pair(kit);
    await call(p.viewer, 'closeChannel', ['clipboard']);
    await p.host.waitForFunction(() => window.qv.channelStates().clipboard.state === 'closed', null, { timeout: 5000 });
    // The rest are untouched and still carry data.
    const states = await call(p.host, 'channelStates');
    for (const label of CHANNEL_LABELS.filter((l) => l !== 'clipboard')) assert.equal(states[label].state, 'open', label);
    const r = await call(p.viewer, 'echo', ['commands', { count: 4, size: 100 }]);
    assert.ok(r.ok, JSON.stringify(r));
    await call(p.viewer, 'close');
  });
});
