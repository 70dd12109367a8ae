// The path policy and the TURN relay against Chromium: coturn relays on the
// namespace's loopback. The host holds a policy with a direct and a relayed
// ceiling. In a first session the viewer knows the relay but the path is
// direct (host candidates win); a new policy sent while it runs re-caps the
// stream at its new direct ceiling; then the viewer gathers relayed candidates only and
// asks the host to restart ICE, which moves the path, and the ceiling, onto
// the relay. A second session is relayed from the start. For each path video
// keeps flowing and the viewer's received rate, under incompressible content,
// stays under that path's ceiling (how close it comes is load's and the
// bench's business; the test only reports it), and each ceiling is
// acknowledged. When the relayed host closes, its relay usage report must
// match the bytes coturn relayed from it.
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host, QV_E2E_XPAINT
// qv_e2e_xpaint (default: beside the host); coturn's turnserver must be
// installed (scripts/deps). Without the host the test is skipped and says so.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { startTurnServer, turnServerAvailable } from './lib/turnserver.mjs';
import { videoWindow } from './lib/viewer_quality.mjs';
import { relayOnly, selectedPair, useIceServers } from './lib/viewer_relay.mjs';
import { frameCount, restrictVideo, watchFrames } from './lib/viewer_stream.mjs';
import { startPainter, startXvfb } from './lib/xscreen.mjs';
import { waitFor } from './lib/wait.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;
const PAINT = process.env.QV_E2E_XPAINT || (HOST && path.join(path.dirname(HOST), 'qv_e2e_xpaint'));
const W = 640;
const H = 360;
const DIRECT_KBPS = 1000;
const RELAY_KBPS = 500;
const NEW_DIRECT_KBPS = 700;

// Fresh random pixels over the whole screen, as fast as the painter answers.
function keepNoisy(painter) {
  let on = true;
  const done = (async () => {
    for (let seed = 1; on; seed += 1) {
      await painter.noise(0, 0, W, H, seed).catch(() => {});
      await new Promise((r) => setTimeout(r, 10));
    }
  })();
  return async () => { on = false; await done; };
}

// The received rate once the encoder has settled: video flows and the rate
// stays under the ceiling (10 % over is the measuring window's slack). How
// near the ceiling it comes depends on the machine's load; it is returned
// for the report, not asserted.
async function rateUnderCeiling(viewer, host, kbps, what) {
  await new Promise((r) => setTimeout(r, 2500)); // the encoder settles on the new rate
  const w = await videoWindow(viewer, 4000);
  const got = w.bps / 1000;
  const ice = host.output().split('\n').filter((l) => /\[(ICE|PATHPOLICY|VIDEO|RENEGOTIATION|E2E)\]|Connection state/.test(l));
  const detail = `${what}: received ${got.toFixed(0)} kb/s at ${w.fps.toFixed(1)} fps; the ceiling is ${kbps} kb/s\n` +
    `host:\n${ice.slice(-40).join('\n')}`;
  assert.ok(w.fps > 0 && got > 0, `no video: ${detail}`);
  assert.ok(got <= kbps * 1.1, `over the ceiling: ${detail}`);
  return got;
}

if (!HOST || !fs.existsSync(PAINT ?? '')) {
  test('path policy and TURN relay against Chromium', { skip: 'QV_E2E_SESSION_HOST (and qv_e2e_xpaint beside it) are needed' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`path policy and relay with ${program}`, { timeout: 180000 }, () => {
    let kit;
    before(async () => {
      assert.ok(turnServerAvailable(), 'coturn (/usr/bin/turnserver) is needed: scripts/deps installs it');
      kit = await startKit();
    });
    after(async () => { if (kit) await kit.close(); });

    // One host and viewer page on the shared screen, coturn and kit; the
    // viewer gathers relay candidates only when `relayOnlyFromStart`.
    async function openSession(turn, screen, { relayOnlyFromStart = false } = {}) {
      const operator = newOperator();
      const room = newRoomId('relay');
      process.env.DISPLAY = screen.display;
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1',
          '--stream', '--fps', '30', '--bitrate', '4000000', '--quality',
          '--path-policy', `1,${RELAY_KBPS},${DIRECT_KBPS}`],
      });
      const viewer = await kit.openPage('pq_viewer.html');
      await restrictVideo(viewer, 'H264');
      await useIceServers(viewer, [{ urls: turn.url, username: turn.user, credential: turn.password }],
        relayOnlyFromStart ? 'relay' : 'all');
      await call(viewer, 'start', [{ room, video: true }]);
      await call(viewer, 'waitConnected', [15000]);
      await call(viewer, 'waitChannelsOpen', [10000]);
      await handshake(viewer, { operator });
      await watchFrames(viewer, [[0.5, 0.5]]);
      await waitFor(async () => (await frameCount(viewer)) > 0, 15000, 'a decoded frame');
      return { host, viewer };
    }

    test('direct, then relayed: each path capped and acknowledged, the switch at an ICE restart, relay bytes counted', async (t) => {
      const t0 = Date.now();
      const turn = await startTurnServer();
      const screen = await startXvfb(W, H);
      const painter = startPainter(PAINT, screen.display);
      const stop = keepNoisy(painter);
      const hosts = [];
      try {
        // Direct: both ends' host candidates.
        const a = await openSession(turn, screen);
        hosts.push(a.host);
        await waitFor(() => a.host.output().includes(`[PATHPOLICY] path=direct ceiling_kbps=${DIRECT_KBPS}`), 10000,
          'the host to note the direct path');
        await waitFor(() => a.host.output().includes(`[PATHPOLICY] applied version=1 path=direct ceiling_kbps=${DIRECT_KBPS} generation=1`),
          5000, 'the direct ceiling acknowledged');
        // Loopback is no private LAN: the hint says so once.
        await waitFor(() => a.host.output().includes('[E2E] network hint lan_path_possible=false'), 5000, 'the network hint');
        assert.match(a.host.output(), /\[ICE\] pairs reason=connected total=\d+ checked=\d+ succeeded=[1-9]\d* .*selected=local:host\/udp remote:host\/udp/);
        const direct = await selectedPair(a.viewer);
        assert.deepEqual([direct.local, direct.remote], ['host', 'host'], JSON.stringify(direct));
        const directKbps = await rateUnderCeiling(a.viewer, a.host, DIRECT_KBPS, 'direct path');

        // A new policy while the session runs (as the service sends one):
        // the ceiling of the path in use moves, is acknowledged with the new
        // version and caps the stream again.
        await call(a.viewer, 'signal', [{ type: 'path-policy', version: 2, relay_kbps: RELAY_KBPS, direct_kbps: NEW_DIRECT_KBPS }]);
        await waitFor(() => a.host.output().includes(`[PATHPOLICY] applied version=2 path=direct ceiling_kbps=${NEW_DIRECT_KBPS} generation=1`),
          5000, 'the new direct ceiling acknowledged');
        const reapplied = new RegExp(`\\[PATHPOLICY\\] reapplied \\(policy\\) primary \\d+->${NEW_DIRECT_KBPS} kbps`);
        await waitFor(() => reapplied.test(a.host.output()), 5000, 'the primary stream re-capped');
        const newDirectKbps = await rateUnderCeiling(a.viewer, a.host, NEW_DIRECT_KBPS, 'direct path under the new policy');

        // The switch: the viewer gathers only through coturn and the host
        // restarts ICE; the new pair is relayed and the ceiling follows it.
        // (A restart the host offers rebuilds its ICE stream in the
        // controlling role, so the path has a short gap; the relayed rate is
        // measured in a session of its own below.)
        await relayOnly(a.viewer);
        await call(a.viewer, 'requestIceRestart', [{ timeoutMs: 15000 }], { timeoutMs: 20000 });
        await waitFor(() => a.host.output().includes(`[PATHPOLICY] path=relay ceiling_kbps=${RELAY_KBPS}`), 15000,
          'the host to note the relayed path');
        await waitFor(() => a.host.output().includes(`[PATHPOLICY] applied version=2 path=relay ceiling_kbps=${RELAY_KBPS} generation=1`),
          5000, 'the relayed ceiling acknowledged');
        // The re-cap is logged by the ceiling's own thread, the acknowledgement
        // by another: either may come first.
        const recapped = /\[PATHPOLICY\] reapplied \(path\) primary \d+->500 kbps \(requested 4000, ceiling 500\)/;
        await waitFor(() => recapped.test(a.host.output()), 5000, 'the primary stream re-capped for the relayed path');
        await call(a.viewer, 'close', []);
        a.host.signal('SIGTERM');
        const aExit = await a.host.waitExit(15000);
        assert.equal(aExit.code, 0, `the host's exit ${JSON.stringify(aExit)}:\n${a.host.output().slice(-4000)}`);

        // Relayed from the start.
        const b = await openSession(turn, screen, { relayOnlyFromStart: true });
        hosts.push(b.host);
        await waitFor(() => b.host.output().includes(`[PATHPOLICY] applied version=1 path=relay ceiling_kbps=${RELAY_KBPS} generation=1`),
          10000, 'the relayed ceiling acknowledged');
        let relayed = null;
        await waitFor(async () => (relayed = await selectedPair(b.viewer))?.local === 'relay', 10000,
          'the viewer to select its relayed candidate').catch((e) => {
          e.message += ` (selected: ${JSON.stringify(relayed)})`;
          throw e;
        });
        const relayKbps = await rateUnderCeiling(b.viewer, b.host, RELAY_KBPS, 'relayed path');

        // The host closes first, so that everything it sent reached coturn
        // while the allocation stood; then the viewer lets its allocations go.
        const before = turn.peerUsage().length;
        b.host.signal('SIGTERM');
        assert.equal((await b.host.waitExit(15000)).code, 0);
        const out = b.host.output();
        const m = out.match(/\[E2E\] relay usage generation=1 sent=(\d+) received=(\d+) protocol="([^"]*)"/);
        assert.ok(m, `no relay usage report at close:\n${out.slice(-3000)}`);
        const [sent, received, protocol] = [Number(m[1]), Number(m[2]), m[3]];
        assert.equal(protocol, '', 'only the viewer side is relayed');
        assert.equal(out.match(/\[ICE\] pairs reason=closed .*selected=local:host\/udp remote:relay\/udp/g)?.length, 1,
          'one closing pair summary naming the relayed pair');
        assert.equal(out.match(/\[E2E\] network hint/g).length, 1, 'one network hint');
        await call(b.viewer, 'close', []);
        // Chromium gives its allocations back on close; coturn reports each
        // as it ends.
        await waitFor(() => turn.peerUsage().slice(before).some((u) => u.rb >= sent / 2), 15000,
          'coturn to report the allocation that carried the session').catch((e) => {
          e.message += ` (coturn so far: ${JSON.stringify(turn.peerUsage())})`;
          throw e;
        });
        const usage = turn.peerUsage().slice(before);
        const carried = usage.reduce((x, y) => (y.rb > x.rb ? y : x));
        t.diagnostic(`direct ${directKbps.toFixed(0)} kb/s (ceiling ${DIRECT_KBPS}), then ${newDirectKbps.toFixed(0)} kb/s (new policy, ceiling ${NEW_DIRECT_KBPS}), relayed ${relayKbps.toFixed(0)} kb/s ` +
          `(ceiling ${RELAY_KBPS}); host sent ${sent} B, received ${received} B through the relay; ` +
          `coturn: ${JSON.stringify(usage)}; ${((Date.now() - t0) / 1000).toFixed(1)} s`);
        assert.ok(Math.abs(carried.rb - sent) <= sent * 0.02,
          `the host reports ${sent} bytes sent through the relay, coturn received ${carried.rb} from it`);
        assert.ok(Math.abs(carried.sb - received) <= Math.max(received * 0.05, 20000),
          `the host reports ${received} bytes received through the relay, coturn sent ${carried.sb} to it`);
      } finally {
        await stop();
        for (const h of hosts) await h.stop();
        painter.close();
        await screen.close();
        await turn.close();
      }
    });
  });
}
