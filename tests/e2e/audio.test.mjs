// Session audio through our session peer, as Chromium hears it: with audio
// granted and no audio host (this platform's product), the audio section is
// answered inactive and the viewer is told "unsupported"; with an audio host
// whose worker is the test worker program, Chromium receives and decodes its
// Opus, and "audio_control" starts and stops it.
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host; without it the test is
// skipped and says so.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { AudioViewer } from './lib/viewer_audio.mjs';
import { waitFor } from './lib/wait.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;
const UNSUPPORTED = {
  type: 'audio_state', state: 'unsupported', reason: 'unsupported_os', profile: 'standard', profiles: ['standard'],
};

if (!HOST) {
  test('session audio against Chromium', { skip: 'QV_E2E_SESSION_HOST is unset (path of qv_e2e_session_host)' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`session audio in ${program}`, { timeout: 180000 }, () => {
    let kit;
    before(async () => { kit = await startKit(); });
    after(async () => { if (kit) await kit.close(); });

    async function session(flag) {
      const operator = newOperator();
      const room = newRoomId('audio');
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', flag],
      });
      const viewer = await kit.openPage('pq_viewer.html');
      try {
        await call(viewer, 'start', [{ room }]);
        await call(viewer, 'waitConnected', [15000]);
        await call(viewer, 'waitChannelsOpen', [10000]);
        const init = await handshake(viewer, { operator });
        return { host, viewer, audio: new AudioViewer(viewer, init.channel('control_reliable')) };
      } catch (e) {
        e.message += `\nhost output:\n${host.output().slice(-4000)}`;
        await host.stop();
        throw e;
      }
    }

    test('granted without an audio host: the section is declined and the viewer hears "unsupported"', async () => {
      const s = await session('--audio-unsupported');
      try {
        const r = await s.audio.addAudio();
        assert.equal(r.currentDirection, 'inactive');
        // Told once when control_reliable opened, right after the first
        // announcements (the peer's capabilities) and before the desktop state.
        assert.deepEqual(await s.audio.nextState(), UNSUPPORTED);
        assert.deepEqual(s.audio.seen.map((m) => m.type), ['encoder_info', 'capabilities', 'audio_state']);
        assert.match(s.host.output(), /\[AUDIO\] offer has m=audio; answered inactive \(granted=true host=false\)/);
        await s.audio.control({ enabled: true });
        assert.deepEqual(await s.audio.nextState(), UNSUPPORTED);
        await s.audio.control({ enabled: false });
        assert.deepEqual(await s.audio.nextState(), UNSUPPORTED);
      } catch (e) {
        e.message += `\nhost output:\n${s.host.output().split("\n").filter((l) => !/PACER|TWCC|Candidate/.test(l)).join("\n").slice(-6000)}`;
        throw e;
      } finally {
        await s.host.stop();
      }
    });

    test("the test worker's Opus is received and decoded; audio_control starts and stops it", async () => {
      const s = await session('--audio');
      try {
        const r = await s.audio.addAudio();
        assert.equal(r.currentDirection, 'recvonly');
        await waitFor(() => /\[AUDIO\] track negotiated ssrc=\d+ pt=111 stream=quorvane-audio/.test(s.host.output()),
          5000, 'the track bound');
        // Nothing flows before the operator asks.
        assert.equal((await s.audio.inbound())?.packetsReceived ?? 0, 0);

        await s.audio.control({ enabled: true });
        const reply = await s.audio.nextState();
        assert.equal(reply.type, 'audio_state');
        assert.ok(['playing', 'paused'].includes(reply.state), JSON.stringify(reply));
        // 50 packets are one second of 20 ms frames.
        await waitFor(async () => ((await s.audio.inbound())?.packetsReceived ?? 0) >= 50, 15000, '50 audio packets');
        await waitFor(async () => ((await s.audio.inbound())?.totalSamplesReceived ?? 0) >= 48000, 15000,
          'a second of decoded samples');
        const st = await s.audio.inbound();
        console.log(`# inbound-rtp audio: ${JSON.stringify(st)}`);
        assert.equal(st.packetsLost, 0);
        // Silence decoded from every packet: what is concealed stays a small
        // part (the jitter buffer's start).
        assert.ok(st.concealedSamples < st.totalSamplesReceived * 0.2, JSON.stringify(st));

        await s.audio.control({ enabled: false });
        // The broadcast of "playing" may come first.
        let state = await s.audio.nextState();
        if (state.state === 'playing') state = await s.audio.nextState();
        assert.deepEqual(state, {
          type: 'audio_state', state: 'paused', reason: 'operator', profile: 'standard', profiles: ['standard'],
        });
        await waitFor(() => /\[AUDIO\] capture closed/.test(s.host.output()), 5000, 'capture closed');
        // Packets already on their way may still land (and the browser's
        // statistics lag under load); after that, the flow has stopped.
        await new Promise((res) => { setTimeout(res, 500); });
        const stopped = (await s.audio.inbound()).packetsReceived;
        await new Promise((res) => { setTimeout(res, 1000); });
        assert.equal((await s.audio.inbound()).packetsReceived, stopped, 'no packets after the stop');
      } catch (e) {
        e.message += `\nhost output:\n${s.host.output().split("\n").filter((l) => !/PACER|TWCC|Candidate/.test(l)).join("\n").slice(-6000)}`;
        throw e;
      } finally {
        await s.host.stop();
      }
    });
  });
}
