// The viewer page's service mode (pages/rtc_lib.js, start({service})) against
// the devservice's operator side, with a stand-in host: a WebSocket client on
// the signaling side whose media peer is Chromium's echo page, reached
// through a relay room. Checks the operator key the request carries, each
// offer's key_sig verified with Node's own ECDSA over the transcript built
// here, the candidates wrapped for the host, data channels through the
// session, a new generation answered by a new peer connection and an offer
// signed for it, and the viewer's bye ending the session at the host.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { makeCertificates } from './lib/devservice.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { signalingHost } from './lib/signaling_stand_in.mjs';
import { withTimeout } from './lib/wait.mjs';

await ensureLoopbackOnlyNetwork();

const REGISTER = {
  machine_id: 'testhost-1', hostname: 'testhost', os: 'linux', os_version: '6.1', instance_id: 'inst-1', pq_sessions: 1,
};

// The transcript the host verifies, built here independently of the page.
function transcript(sessionId, generation, fingerprint) {
  const field = (b) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(b.length);
    return [len, b];
  };
  return Buffer.concat([Buffer.from('quorvane-operator-offer-v1\n'), ...field(Buffer.from(sessionId)),
    ...field(Buffer.from(String(generation))), ...field(fingerprint)]);
}
function fingerprintOf(sdp) {
  const m = /^a=fingerprint:sha-256 ([0-9A-F:]+)\r?$/im.exec(sdp);
  assert.ok(m, 'the offer has a sha-256 fingerprint');
  return Buffer.from(m[1].replace(/:/g, ''), 'hex');
}

// Moves one attempt's media between the stand-in host and an echo page in a
// relay room: the service's offer and candidates go to the page, the page's
// answer and candidates come back wrapped as the host writes them.
async function echoPeer(kit, h, sessionId, generation) {
  const room = newRoomId('svc');
  const page = await kit.openPage('peer_echo.html');
  await call(page, 'start', [{ room }]);
  const relay = new WebSocket(kit.service.signalUrl(room, 'viewer'));
  await withTimeout(new Promise((r) => relay.once('open', r)), 5000, 'the relay');
  relay.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.type === 'answer') {
      h.send('answer', { session_id: sessionId, sdp: JSON.stringify({ type: 'answer', sdp: msg.sdp }), generation });
    } else if (msg.type === 'candidate') {
      h.send('ice_candidate', { session_id: sessionId, candidate: JSON.stringify(msg.candidate), generation });
    }
  });
  return {
    page,
    offer: (offer) => relay.send(JSON.stringify({ type: 'offer', sdp: JSON.parse(offer.sdp).sdp })),
    candidate: (c) => relay.send(JSON.stringify({ type: 'candidate', candidate: JSON.parse(c.candidate) })),
    close: () => relay.close(),
  };
}

describe('the viewer page through the operator side', { timeout: 90000 }, () => {
  let dir;
  let kit;
  let ca;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-service-viewer-'));
    makeCertificates(dir);
    ca = fs.readFileSync(path.join(dir, 'ca.pem'));
    kit = await startKit({ tlsDir: dir });
  });
  after(async () => {
    if (kit) await kit.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('join, signed offers, channels through the session, a new generation, bye', async () => {
    const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const clientKey = publicKey.export({ format: 'der', type: 'spki' }).toString('base64url');
    const h = signalingHost(kit.service.wssUrl(), { ca });
    await h.opened;
    h.send('agent_register', REGISTER);
    const created = await h.next('session_created');
    const sid = created.session_id;

    const viewer = await kit.openPage('viewer.html');
    // The page's transcript for a two-byte session id and generation 7.
    const fp = Array.from({ length: 32 }, (_, i) => i);
    const pageTranscript = Buffer.from(await call(viewer, 'offerTranscript', ['s1', 7, fp]));
    assert.equal(pageTranscript.length, 74);
    assert.deepEqual(pageTranscript, transcript('s1', 7, Buffer.from(fp)));

    const started = call(viewer, 'start', [{ service: { code: created.code, operatorJwk: privateKey.export({ format: 'jwk' }) } }]);
    const request = await h.next('connection_request', 10000);
    assert.equal(request.client_key, clientKey, 'the request carries the page\'s operator key');
    h.send('connection_approve', { request_id: request.request_id, session_id: sid, permissions: null });

    // Each attempt: the offer's signature verifies for the session and the
    // generation; its candidates arrive wrapped; the echo page answers.
    const attempt = async (generation) => {
      const offer = await h.next('offer', 10000);
      assert.equal(offer.session_id, sid);
      assert.equal(offer.generation, generation);
      const { type, sdp } = JSON.parse(offer.sdp);
      assert.equal(type, 'offer');
      const signed = transcript(sid, generation, fingerprintOf(sdp));
      assert.ok(crypto.verify('sha256', signed, { key: publicKey, dsaEncoding: 'ieee-p1363' }, Buffer.from(offer.key_sig, 'base64url')),
        `key_sig verifies for generation ${generation}`);
      assert.doesNotMatch(offer.key_sig, /[=+/]/, 'unpadded base64url');
      const peer = await echoPeer(kit, h, sid, generation);
      peer.offer(offer);
      const candidate = await h.next('ice_candidate', 10000);
      const inner = JSON.parse(candidate.candidate);
      assert.deepEqual(Object.keys(inner), ['candidate', 'sdpMid', 'sdpMLineIndex', 'usernameFragment']);
      assert.equal(candidate.generation, generation);
      peer.candidate(candidate);
      h.messages.filter((m) => m.msg?.type === 'ice_candidate' && !m.taken).forEach((m) => { m.taken = true; peer.candidate(m.msg.payload); });
      h.ws.on('message', (data) => {
        const m = JSON.parse(data.toString());
        if (m.type === 'ice_candidate' && m.payload.generation === generation) peer.candidate(m.payload);
      });
      return { peer, fingerprint: fingerprintOf(sdp) };
    };
    const first = await attempt(1);
    await started;
    await call(viewer, 'waitChannelsOpen', [15000]);
    const echoed = await call(viewer, 'echo', ['control_reliable', { count: 3, size: 100 }]);
    assert.equal(echoed.ok, true);

    // A new generation: the host takes it up, the page starts over.
    const { body } = await kit.service.control('POST', 'send', { scripted: 'media_generation' });
    await h.next('media_generation');
    h.send('media_generation_ack', { session_id: sid, attempt_id: body.payload.attempt_id, instance_id: REGISTER.instance_id, generation: 2 });
    const second = await attempt(2);
    assert.notDeepEqual(second.fingerprint, first.fingerprint, 'a new peer connection');
    await call(viewer, 'waitChannelsOpen', [15000]);
    assert.equal((await call(viewer, 'echo', ['files', { count: 2, size: 1000 }])).ok, true);
    const st = await call(viewer, 'state');
    assert.equal(st.service.generation, 2);
    assert.equal(st.service.attempts, 2);

    await call(viewer, 'close');
    assert.deepEqual(await h.next('session_ended'), { session_id: sid, reason: 'operator_ended' });
    first.peer.close();
    second.peer.close();
    h.ws.close();
  });
});
