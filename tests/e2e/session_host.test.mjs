// Our session peer against Chromium: the post-quantum handshake run by the
// test viewer (written on the noble libraries), sealed records on every
// protected channel both ways, the "control_reliable" announcements, the
// gate's failures with their codes and time limits, renegotiation and ICE
// restart under sealed traffic, and a bounded close from either side.
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host; without it the test is
// skipped and says so.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator, SEALED_LABELS } from './lib/pq_viewer.mjs';
import { handshake, sendSealed, takeSealed } from './lib/session_viewer.mjs';
import { waitFor } from './lib/wait.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;
const EXIT_BOUND_MS = 2000;

function payloads(label) {
  const bin = new Uint8Array(70000);
  for (let i = 0; i < bin.length; i++) bin[i] = (i * 7 + label.length) & 0xff;
  return [
    { type: 1, payload: `first on ${label}` },
    { type: 2, payload: bin },
    { type: 1, payload: `third on ${label} ✓` },
    { type: 2, payload: new Uint8Array([0, 255, 1]) },
  ];
}

async function assertEchoes(page, init, labels) {
  for (const label of labels) {
    const keys = init.channelKeys.get(label);
    const msgs = payloads(label);
    await sendSealed(page, keys, label, msgs);
    const got = await takeSealed(page, keys, label, msgs.length, { ordered: label !== 'control_fast' });
    for (let i = 0; i < msgs.length; i++) {
      assert.equal(got[i].type, msgs[i].type, `${label} #${i} type`);
      const want = typeof msgs[i].payload === 'string' ? new TextEncoder().encode(msgs[i].payload) : msgs[i].payload;
      assert.deepEqual(got[i].payload, want, `${label} #${i} payload`);
    }
  }
}

function withKeys(init, labels) {
  init.channelKeys = new Map(labels.map((l) => [l, init.channel(l)]));
  return init;
}


if (!HOST) {
  test('session peer against Chromium', { skip: 'QV_E2E_SESSION_HOST is unset (path of qv_e2e_session_host)' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`session host ${program}`, { timeout: 300000 }, () => {
    let kit;
    before(async () => { kit = await startKit(); });
    after(async () => { if (kit) await kit.close(); });

    async function session({ echo = true, channels = 'all', args = [] } = {}) {
      const operator = newOperator();
      const room = newRoomId('session');
      const hostArgs = ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', ...args];
      if (echo) hostArgs.push('--echo');
      const host = startHost(program, kit.service.signalUrl(room, 'host'), { args: hostArgs });
      const viewer = await kit.openPage('pq_viewer.html');
      try {
        await call(viewer, 'start', [{ room, channels }]);
        await call(viewer, 'waitConnected', [15000]);
      } catch (e) {
        e.message += `\nhost output:\n${host.output().slice(-4000)}`;
        await host.stop();
        throw e;
      }
      return { operator, host, viewer };
    }

    async function assertGateFailed(s, code, reasonPart, boundMs) {
      const t0 = Date.now();
      await waitFor(() => /session layer failed/.test(s.host.output()), boundMs, `the gate failure (${code})\n${s.host.output().slice(-3000)}`);
      const line = s.host.output().split('\n').find((l) => l.includes('session layer failed'));
      assert.match(line, new RegExp(`code=${code} reason=${reasonPart}`));
      const st = await s.host.waitExit(EXIT_BOUND_MS + 2000);
      assert.deepEqual(st, { code: 0, signal: null });
      await call(s.viewer, 'waitChannelsClosed', [10000]).catch(() => {});
      return Date.now() - t0;
    }

    test('handshake, sealed records both ways in order on all six protected channels, renegotiation and ICE restart, close from the viewer', async () => {
      const s = await session();
      try {
        await call(s.viewer, 'waitChannelsOpen', [10000]);
        const init = withKeys(await handshake(s.viewer, { operator: s.operator }), SEALED_LABELS);
        await assertEchoes(s.viewer, init, SEALED_LABELS);
        assert.match(s.host.output(), /\[PQ\] session layer established mode=webrtc generation=1/);
        assert.match(s.host.output(), /\[DTLS\] negotiated \(session\): version=1\.2 group=unknown/);
        // The host closes "pq" once the handshake is over.
        await waitFor(async () => (await call(s.viewer, 'channelStates')).pq.state === 'closed', 5000, 'pq closed');

        await call(s.viewer, 'renegotiate', [{ kind: 'video', direction: 'recvonly' }]);
        await assertEchoes(s.viewer, init, ['control_reliable', 'files']);
        await call(s.viewer, 'restartIce');
        await assertEchoes(s.viewer, init, ['commands', 'control_fast']);
        // And an ICE restart the host starts.
        await call(s.viewer, 'requestIceRestart');
        await assertEchoes(s.viewer, init, ['clipboard', 'hostauth']);
        assert.match(s.host.output(), /\[ICE\] Sending ICE restart offer to client/);

        await call(s.viewer, 'close');
        const st = await s.host.waitExit(EXIT_BOUND_MS);
        assert.deepEqual(st, { code: 0, signal: null }, s.host.output().slice(-3000));
      } finally {
        await s.host.stop();
      }
    });

    // A record is its payload plus 27 bytes. The host advertises what the
    // viewer's largest record (262144 payload bytes) needs; Chromium still
    // sends and takes at most its own 262144-byte messages, so the largest
    // record it carries holds 262117 bytes, and that one crosses both ways.
    test('the largest sealed record both ways', async () => {
      const s = await session();
      try {
        await call(s.viewer, 'waitChannelsOpen', [10000]);
        const init = withKeys(await handshake(s.viewer, { operator: s.operator }), ['files']);
        const keys = init.channelKeys.get('files');
        const { remote } = await call(s.viewer, 'descriptions');
        assert.match(remote, /a=max-message-size:262171\r\n/);
        const largest = Uint8Array.from({ length: 262144 - 27 }, (_, i) => (i * 13 + 5) & 0xff);
        await sendSealed(s.viewer, keys, 'files', [{ type: 2, payload: largest }, { type: 1, payload: 'after' }]);
        const got = await takeSealed(s.viewer, keys, 'files', 2);
        assert.deepEqual(got[0].payload, largest);
        assert.equal(got[1].text, 'after');
        assert.doesNotMatch(s.host.output(), /echo on "files" failed|session layer failed/);
      } finally {
        await s.host.stop();
      }
    });

    test('control_reliable delivers its announcements sealed; hostauth is refused on a media peer', async () => {
      const s = await session({ echo: false });
      try {
        await call(s.viewer, 'waitChannelsOpen', [10000]);
        const init = withKeys(await handshake(s.viewer, { operator: s.operator }), ['control_reliable']);
        const keys = init.channelKeys.get('control_reliable');
        const msgs = await takeSealed(s.viewer, keys, 'control_reliable', 3);
        const types = msgs.map((m) => JSON.parse(new TextDecoder().decode(m.payload)).type);
        assert.deepEqual(types, ['encoder_info', 'capabilities', 'desktop_state']);
        assert.equal(msgs[0].type, 2, 'control messages travel as binary records');
        const caps = JSON.parse(new TextDecoder().decode(msgs[1].payload));
        assert.equal(caps.diagnostics_v1, true);
        assert.equal(caps.installed_broker, false);
        assert.equal(caps.fast_mode_v1, undefined, 'no GPU pipeline child: never advertised');
        assert.equal(caps.dtls_version, '1.2');
        assert.deepEqual(JSON.parse(new TextDecoder().decode(msgs[2].payload)),
          { desktop_incarnation: '1', generation: 1, height: 0, monitor_id: 0, phase: 'ready', type: 'desktop_state', width: 0 });
        // The diagnostics snapshot on request, with the canary echoed (agent_stats may come between).
        await sendSealed(s.viewer, keys, 'control_reliable',
          [{ type: 2, payload: new TextEncoder().encode('{"type":"get_diagnostics","request_id":"diag-canary-0042"}') }]);
        let status = null;
        for (let i = 0; i < 6 && !status; i++) {
          const [m] = await takeSealed(s.viewer, keys, 'control_reliable', 1);
          const v = JSON.parse(new TextDecoder().decode(m.payload));
          if (v.type === 'diagnostics_status') status = v;
          else assert.equal(v.type, 'agent_stats');
        }
        assert.ok(status, 'diagnostics_status arrives');
        assert.equal(status.schema, 'session-diagnostics/1');
        assert.equal(status.request_id, 'diag-canary-0042');
        const d = status.diagnostics;
        assert.deepEqual(Object.keys(d), ['schema', 'available', 'generatedAt', 'generatedAtUnixMs', 'source', 'encoder',
          'counters', 'selectedPair', 'iceOutcome', 'processMedia', 'videoPipeline', 'sessionMedia', 'inputGate']);
        assert.equal(d.available, true);
        assert.equal(d.source, 'host');
        assert.ok(Math.abs(Date.parse(d.generatedAt) - d.generatedAtUnixMs) < 1);
        assert.equal(d.selectedPair.available, true);
        assert.equal(d.selectedPair.local.address, '127.0.0.1');
        assert.equal(d.selectedPair.local.candidateType, 'host');
        assert.equal(d.selectedPair.connectionState, 'connected');
        assert.equal(d.iceOutcome.outcome, 'direct');
        assert.equal(d.iceOutcome.localType, 'host');
        assert.equal(d.iceOutcome.generation, 1);
        assert.match(s.host.output(), /\[DIAGNOSTICS_TRACE\] \{"v":1,"canary":"diag-canary-0042","stage":"send","outcome":"ok"/);
        await waitFor(async () => (await call(s.viewer, 'channelStates')).hostauth.state === 'closed', 5000, 'hostauth closed');
        assert.match(s.host.output(), /\[DATACHANNEL\] refused label="hostauth" \(default deny\)/);
      } finally {
        s.host.signal('SIGTERM');
        const st = await s.host.waitExit(EXIT_BOUND_MS);
        assert.deepEqual(st, { code: 0, signal: null });
        await s.host.stop();
      }
    });

    test('a tampered pq_resp: the viewer refuses it, says pq_error, and the host closes at once', async () => {
      const s = await session();
      try {
        await call(s.viewer, 'waitChannelsOpen', [10000]);
        await assert.rejects(handshake(s.viewer, {
          operator: s.operator,
          tamper: (text) => {
            const m = JSON.parse(text);
            m.mac = m.mac.slice(0, 10) + (m.mac[10] === 'A' ? 'B' : 'A') + m.mac.slice(11);
            return JSON.stringify(m);
          },
        }), /MAC does not verify/);
        await call(s.viewer, 'sendRaw', ['pq', JSON.stringify({ type: 'pq_error', code: 'pq_bad_mac' }), false]);
        const ms = await assertGateFailed(s, '', 'browser pq_error pq_bad_mac', 5000);
        assert.ok(ms < 3000, `closed after ${ms} ms`);
      } finally {
        await s.host.stop();
      }
    });

    // Both wait out the host's own timers (10 s and 20 s) and share nothing
    // but the kit, so they wait side by side.
    describe('pq_timeout', { concurrency: true }, () => {
      test('a silent pq channel ends the connection with pq_timeout 10 s after it opened', async () => {
        const s = await session();
        try {
          const t0 = Date.now();
          await assertGateFailed(s, 'pq_timeout', 'timeout', 15000);
          const elapsed = Date.now() - t0;
          assert.ok(elapsed > 7000 && elapsed < 13000, `failed after ${elapsed} ms`);
        } finally {
          await s.host.stop();
        }
      });

      test('a viewer without pq ends with pq_timeout 20 s after its first channel', async () => {
        const s = await session({ channels: 'no-pq' });
        try {
          const t0 = Date.now();
          await assertGateFailed(s, 'pq_timeout', 'timeout', 25000);
          const elapsed = Date.now() - t0;
          assert.ok(elapsed > 17000 && elapsed < 23000, `failed after ${elapsed} ms`);
        } finally {
          await s.host.stop();
        }
      });
    });

    test('a DTLS fingerprint other than the pinned one: the offer is refused', async () => {
      const operator = newOperator();
      const room = newRoomId('session');
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        args: ['--client-key', operator.clientKey, '--pin', '00'.repeat(32)],
      });
      try {
        const viewer = await kit.openPage('pq_viewer.html');
        await call(viewer, 'start', [{ room, offer: false }]);
        await call(viewer, 'signal', [{ type: 'offer', sdp: (await viewer.evaluate(async () => {
          const o = await window.qv.peer.pc.createOffer();
          await window.qv.peer.pc.setLocalDescription(o);
          return o.sdp;
        })) }]);
        await call(viewer, 'waitSignal', ['offer-refused', 10000]);
        assert.match(host.output(), /remote description fingerprint differs from the signed one/);
        assert.equal(await call(viewer, 'connectionState'), 'new');
      } finally {
        await host.stop();
      }
    });

    test('close from the host (SIGTERM) is bounded', async () => {
      const s = await session();
      try {
        await call(s.viewer, 'waitChannelsOpen', [10000]);
        const init = withKeys(await handshake(s.viewer, { operator: s.operator }), ['files']);
        await assertEchoes(s.viewer, init, ['files']);
        s.host.signal('SIGTERM');
        const st = await s.host.waitExit(EXIT_BOUND_MS);
        assert.deepEqual(st, { code: 0, signal: null });
        await call(s.viewer, 'waitChannelsClosed', [5000]);
      } finally {
        await s.host.stop();
      }
    });
  });
}
