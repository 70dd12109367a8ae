// A session's whole life through the product's signaling client
// (qv_e2e_signaling_host over signaling::ServiceConnection, with the host key
// in a key-store folder of its own and a consent handler answered on stdin)
// against the devservice's signaling side over TLS: registration, host proof
// verified by the service with the host's public key, connection request,
// consent, confirmation, suspension by a drop, resume, end and the new
// registration; then a denial, a consent that times out, cancellations before
// and after the decision, a resume the service rejects and a suspension that
// outlives its recovery window. The states the driver prints are compared, in
// order and numbered without gaps, with the expected sequences.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startDevService } from './lib/devservice.mjs';
import { ensureLoopbackOnlyNetwork } from './lib/netns.mjs';
import { prepareCertificates, signalingSetup, startSignalingHost } from './lib/signaling_host.mjs';

await ensureLoopbackOnlyNetwork();

const setup = signalingSetup();
const EXIT_BOUND_MS = 2000;
// The operator's pinned P-256 key, as the service hands it with a request
// (unpadded base64url of the SPKI); a request without one is refused.
const CLIENT_KEY = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey
  .export({ format: 'der', type: 'spki' }).toString('base64url');
// The Ed25519 PKCS #8 prefix of a bare 32-byte seed.
const PKCS8_ED25519 = Buffer.from('302e020100300506032b657004220420', 'hex');

// The public key of the host-key record the product's key store wrote in
// `dir`: the only item there, whose seed the test turns into a key itself.
function storedPublicKey(dir) {
  const items = fs.readdirSync(dir).filter((f) => f.startsWith('item-'));
  assert.equal(items.length, 1, `key-store items: ${items}`);
  const record = JSON.parse(fs.readFileSync(path.join(dir, items[0]), 'utf8'));
  assert.equal(record.alg, 'Ed25519');
  const seed = Buffer.from(record.seed, 'base64');
  const key = crypto.createPublicKey(crypto.createPrivateKey({
    key: Buffer.concat([PKCS8_ED25519, seed]), format: 'der', type: 'pkcs8',
  }));
  return key.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
}

describe('a session through the signaling client and the devservice over TLS', { skip: setup.skip, timeout: 60000 }, () => {
  let svc;
  let keystore;
  const hosts = [];
  const ok = async (method, name, body) => {
    const r = await svc.control(method, name, body);
    assert.equal(r.status, 200, `control ${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const state = () => ok('GET', 'state');
  const wait = (list, match, count = 1, timeoutMs = 5000) =>
    ok('POST', 'wait', { list, match, count, timeoutMs }).then((b) => b.items);
  const frameOn = async (type, conn, timeoutMs = 5000) => (await wait('frames', { type, conn }, 1, timeoutMs))[0];
  // The next frame of `type` on `conn` after those already recorded: call
  // before the action that sends it, await the result after.
  const nextFrame = async (type, conn) => {
    const seen = (await state()).frames.filter((f) => f.type === type && f.conn === conn).length;
    return async (timeoutMs = 5000) => (await wait('frames', { type, conn }, seen + 1, timeoutMs))[seen];
  };
  const send = (conn, scripted, payload = {}) => ok('POST', 'send', { conn, scripted, payload });
  const sessionOf = async (conn) => (await state()).sessions.find((s) => s.conn === conn);

  // A driver with the host key, registered and with its session code shown;
  // resolves to { h, conn, sessionId }.
  const registered = async () => {
    const conn = (await state()).connections.length + 1;
    const h = startSignalingHost(setup.program, svc.wssUrl(), { args: ['--keystore', keystore], approveDelayMs: 0 });
    hosts.push(h);
    const reg = await frameOn('agent_register', conn, 10000);
    assert.equal(reg.payload.host_key_alg, 'Ed25519', 'the registration names the host key');
    const waiting = await h.waitEvent({ event: 'state', state: 'waiting' });
    return { h, conn, sessionId: waiting.session_id };
  };
  // The states printed from event index `from` on: [state, reason] pairs,
  // after checking that their numbers follow one another.
  const statesFrom = (h, from = 0) => {
    const all = h.events.filter((e) => e.event === 'state');
    const seqs = all.map((e) => e.seq);
    assert.deepEqual(seqs, seqs.map((_, i) => i + 1), `state numbers ${seqs}`);
    const states = h.events.slice(from).filter((e) => e.event === 'state');
    for (const e of states) {
      const what = `state ${JSON.stringify(e)}`;
      // A held or recovering session shows the end of its window; the
      // others none. Waiting shows the code; a loss with nothing to resume
      // names no session, every other state its own.
      assert.equal(e.has_expiry, ['suspended', 'recovering'].includes(e.state), what);
      assert.equal(e.has_code, e.state === 'waiting', what);
      assert.equal(e.session_id === '', e.state === 'ended' && e.reason === 'transport_lost', what);
    }
    return states.map((e) => [e.state, e.reason]);
  };
  // Sends a connection request and waits for the consent handler to get it.
  const request = async (h, conn, payload = {}) => {
    const { payload: sent } = await send(conn, 'connection_request', { client_key: CLIENT_KEY, ...payload });
    const asked = await h.waitEvent({ event: 'consent_request', request_id: sent.request_id });
    return { requestId: sent.request_id, asked };
  };
  // Approves the request and waits for the confirmed session.
  const approve = async (h, conn, requestId) => {
    const approved = await nextFrame('connection_approve', conn);
    h.send(`approve ${requestId}`);
    const approveFrame = await approved();
    assert.equal(approveFrame.payload.request_id, requestId);
    await h.waitEvent({ event: 'state', state: 'active' });
  };
  const stop = async (h) => {
    const status = await h.terminate(EXIT_BOUND_MS);
    assert.equal(status.code, 0, `exit status ${JSON.stringify(status)}`);
    await ok('POST', 'config', { hold: false });
    await ok('POST', 'faults', { clear: true });
    const s = await state();
    assert.deepEqual(s.errors, [], 'the service saw no broken rule');
  };

  before(async () => {
    prepareCertificates(setup.certs);
    keystore = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-sig-keystore-'));
    svc = await startDevService({ tlsDir: setup.certs, log: process.env.QV_E2E_VERBOSE === '1' });
    await ok('POST', 'config', { hostChallenge: true, computerState: { enrolled: false } });
  });
  after(async () => {
    for (const h of hosts) await h.stop();
    if (svc) await svc.close();
    if (keystore) fs.rmSync(keystore, { recursive: true, force: true });
  });

  test('a full session life: proof, consent, confirmation, drop and resume, end, registered again', async () => {
    const { h, conn, sessionId } = await registered();
    // The host proof, verified by the service's Ed25519 check with the key
    // the host's own key store holds.
    await wait('sent', { type: 'computer_state', conn });
    const proven = await sessionOf(conn);
    assert.equal(proven.proof.verified, true, `proof ${JSON.stringify(proven.proof)}`);
    assert.equal(proven.proof.public_key, storedPublicKey(keystore));

    const { requestId, asked } = await request(h, conn);
    assert.equal(asked.session_id, sessionId);
    assert.deepEqual(asked.permissions, (await sessionOf(conn)).request.permissions);
    await approve(h, conn, requestId);
    const approved = (await sessionOf(conn)).approved;
    assert.equal(approved.requestId, requestId);

    // A drop by reset suspends; the next connection resumes with the
    // confirmation's proof and generation.
    await ok('POST', 'faults', { conn, reset: true });
    const suspended = await h.waitEvent({ event: 'state', state: 'suspended' });
    assert.equal(suspended.reason, 'transport_lost');
    assert.equal(suspended.session_id, sessionId);
    assert.equal(suspended.has_expiry, true);
    const resume = await frameOn('agent_resume', conn + 1, 10000);
    assert.equal(resume.payload.session_id, sessionId);
    assert.equal(resume.payload.generation, approved.generation);
    assert.equal(resume.payload.proof, approved.resumeProof);
    await wait('sent', { type: 'session_resumed', conn: conn + 1 });
    await h.until('active again', () => h.events.filter((e) => e.state === 'active').length === 2, 5000);

    await send(conn + 1, 'session_ended');
    await h.waitEvent({ event: 'state', state: 'ended' });
    await frameOn('agent_register', conn + 2, 10000);
    await h.until('waiting for a new session', () => h.events.filter((e) => e.state === 'waiting').length === 2, 5000);
    assert.deepEqual(statesFrom(h), [
      ['waiting', ''],
      ['requesting', ''],
      ['approving', ''],
      ['active', ''],
      ['suspended', 'transport_lost'],
      ['recovering', ''],
      ['active', ''],
      ['ended', 'session_ended'],
      // The host closes the link itself; the read loop then finds a loss
      // with nothing to resume.
      ['ended', 'transport_lost'],
      ['waiting', ''],
    ]);
    const last = h.events.filter((e) => e.event === 'state').at(-1);
    assert.notEqual(last.session_id, sessionId, 'a new signaling session');
    assert.equal(last.has_code, true);
    await wait('sent', { type: 'computer_state', conn: conn + 2 });
    assert.equal((await sessionOf(conn + 2)).proof.verified, true, 'the new session is proven too');
    await stop(h);
  });

  test('a denial answers the service and the window waits again', async () => {
    const { h, conn } = await registered();
    const from = h.events.length;
    const { requestId } = await request(h, conn);
    h.send(`deny ${requestId}`);
    const deny = await frameOn('connection_deny', conn);
    assert.equal(deny.payload.request_id, requestId);
    assert.equal(deny.payload.reason, 'denied_by_host');
    await h.waitEvent({ event: 'consent_closed', request_id: requestId, reason: 'denied' });
    await h.waitEvent({ event: 'state', state: 'waiting', reason: 'denied' });
    assert.deepEqual(statesFrom(h, from), [['requesting', ''], ['waiting', 'denied']]);
    await stop(h);
  });

  test('a request nobody answers expires at the service\'s expiry and is denied', async () => {
    const { h, conn } = await registered();
    const from = h.events.length;
    const sentAt = Date.now();
    const { requestId } = await request(h, conn, { expires_at: new Date(Date.now() + 1500).toISOString() });
    const deny = await frameOn('connection_deny', conn, 5000);
    assert.equal(deny.payload.request_id, requestId);
    assert.equal(deny.payload.reason, 'expired');
    const elapsed = Date.now() - sentAt;
    assert.ok(elapsed >= 1300, `denied after ${elapsed} ms, before the expiry`);
    await h.waitEvent({ event: 'consent_closed', request_id: requestId, reason: 'expired' });
    await h.waitEvent({ event: 'state', state: 'waiting', reason: 'request_expired' });
    assert.deepEqual(statesFrom(h, from), [['requesting', ''], ['waiting', 'request_expired']]);
    // An answer after the expiry is refused.
    h.send(`approve ${requestId}`);
    const late = await h.waitEvent({ event: 'decision', request_id: requestId });
    assert.equal(late.ok, false);
    await stop(h);
  });

  test('a cancellation before the decision, after the confirmation and between the two', async () => {
    const { h, conn, sessionId } = await registered();
    let from = h.events.length;
    const first = await request(h, conn);
    await send(conn, 'connection_request_cancelled');
    await h.waitEvent({ event: 'consent_closed', request_id: first.requestId, reason: 'operator_cancelled' });
    const waiting = await h.waitEvent({ event: 'state', state: 'waiting', reason: 'operator_cancelled' }, 5000, from);
    assert.equal(waiting.session_id, sessionId);
    assert.equal(waiting.has_code, true);
    h.send(`approve ${first.requestId}`);
    assert.equal((await h.waitEvent({ event: 'decision', request_id: first.requestId })).ok, false);
    assert.deepEqual(statesFrom(h, from), [['requesting', ''], ['waiting', 'operator_cancelled']]);

    from = h.events.length;
    const second = await request(h, conn);
    await approve(h, conn, second.requestId);
    await send(conn, 'connection_request_cancelled');
    const after = await h.waitEvent({ event: 'state', state: 'waiting', reason: 'operator_cancelled' }, 5000, from);
    assert.equal(after.session_id, sessionId);
    assert.equal(after.has_code, true);
    assert.deepEqual(statesFrom(h, from),
      [['requesting', ''], ['approving', ''], ['active', ''], ['waiting', 'operator_cancelled']]);
    // Decided but not yet confirmed: the cancellation wins, and the
    // confirmation that follows it confirms nothing. (The cancelled session
    // left the operator a reattach approval; the service asks for consent
    // again so the question is shown.)
    from = h.events.length;
    await ok('POST', 'config', { hold: true });
    const third = await request(h, conn, { require_consent: true });
    const approved = await nextFrame('connection_approve', conn);
    h.send(`approve ${third.requestId}`);
    assert.equal((await approved()).payload.request_id, third.requestId);
    await h.waitEvent({ event: 'state', state: 'approving' }, 5000, from);
    await send(conn, 'connection_request_cancelled');
    await h.waitEvent({ event: 'state', state: 'waiting', reason: 'operator_cancelled' }, 5000, from);
    await ok('POST', 'config', { hold: false });
    const { advanced } = await ok('POST', 'advance', { count: 1 });
    assert.equal(advanced[0].type, 'session_connected');
    await h.waitLog('Ignoring session_connected without matching local approval');
    assert.deepEqual(statesFrom(h, from),
      [['requesting', ''], ['approving', ''], ['waiting', 'operator_cancelled']]);
    // The approval is gone: a drop now ends the session instead of suspending it.
    await ok('POST', 'faults', { conn, reset: true });
    await frameOn('agent_register', conn + 1, 10000);
    assert.equal((await state()).frames.filter((f) => f.type === 'agent_resume' && f.conn > conn).length, 0);
    await stop(h);
  });

  test('a resume the service rejects ends the session and the host registers anew', async () => {
    const { h, conn, sessionId } = await registered();
    const from = h.events.length;
    const { requestId } = await request(h, conn);
    await approve(h, conn, requestId);
    // The service moves the session to a new proof the host never hears of
    // (the message names another session), so the host's resume is refused.
    await send(conn, 'media_generation', { session_id: 'another-session' });
    await ok('POST', 'faults', { conn, reset: true });
    const resume = await frameOn('agent_resume', conn + 1, 10000);
    assert.equal(resume.payload.session_id, sessionId);
    const [rejected] = await wait('sent', { type: 'resume_rejected', conn: conn + 1 });
    assert.ok(rejected);
    const ended = await h.waitEvent({ event: 'state', state: 'ended' }, 5000, from);
    assert.equal(ended.reason, 'bad_proof');
    await frameOn('agent_register', conn + 2, 10000);
    await h.waitEvent({ event: 'state', state: 'waiting' }, 5000, h.events.indexOf(ended));
    assert.deepEqual(statesFrom(h, from), [
      ['requesting', ''], ['approving', ''], ['active', ''],
      ['suspended', 'transport_lost'], ['recovering', ''],
      ['ended', 'bad_proof'], ['ended', 'transport_lost'], ['waiting', ''],
    ]);
    await stop(h);
  });

  test('a suspension that outlives its recovery window ends the session', async () => {
    const { h, conn } = await registered();
    const from = h.events.length;
    const { requestId } = await request(h, conn);
    await approve(h, conn, requestId);
    // The service's answer to the resume is held, and its expiry is short:
    // the host keeps the shorter window.
    await ok('POST', 'config', { hold: true });
    const expiresAt = Date.now() + 2000;
    await send(conn, 'session_suspended', { expires_at: new Date(expiresAt).toISOString() });
    const suspended = await h.waitEvent({ event: 'state', state: 'suspended' }, 5000, from);
    assert.equal(suspended.reason, 'peer_lost');
    assert.ok(Math.abs(Date.parse(suspended.expires_at) - expiresAt) < 5, `expiry ${suspended.expires_at}`);
    await frameOn('agent_resume', conn);
    const ended = await h.waitEvent({ event: 'state', state: 'ended' }, 6000, from);
    assert.equal(ended.reason, 'recovery_expired');
    assert.ok(Date.now() >= expiresAt - 50, 'ended before the window closed');
    await ok('POST', 'config', { hold: false });
    await frameOn('agent_register', conn + 1, 10000);
    // The host may register again before the hold was lifted; its answer
    // then waits among the held ones.
    const { held } = await state();
    if (held.length > 0) await ok('POST', 'advance', { count: held.length });
    await h.waitEvent({ event: 'state', state: 'waiting' }, 5000, h.events.indexOf(ended));
    assert.deepEqual(statesFrom(h, from), [
      ['requesting', ''], ['approving', ''], ['active', ''],
      ['suspended', 'peer_lost'], ['recovering', 'peer_confirmation'],
      ['ended', 'recovery_expired'], ['ended', 'transport_lost'], ['waiting', ''],
    ]);
    await stop(h);
  });
});
