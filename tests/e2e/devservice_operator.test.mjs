// The devservice's operator side on its own: a WebSocket client plays the
// operator's viewer on /operator and another plays the host on the TLS
// signaling side. Checks the join by code with the operator key, approval,
// denial and revocation told to the viewer, offers and candidates wrapped
// for the session and its generation and the host's unwrapped, the TURN
// servers of the control interface on both sides, a new generation and a
// resume that make the viewer offer again, the end from either side, and
// the refusals.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { makeCertificates, startDevService } from './lib/devservice.mjs';
import { signalingHost } from './lib/signaling_stand_in.mjs';
import { withTimeout } from './lib/wait.mjs';

const QUIET_MS = 300;
const REGISTER = {
  machine_id: 'testhost-1', hostname: 'testhost', os: 'linux', os_version: '6.1', instance_id: 'inst-1', pq_sessions: 1,
};
const CLIENT_KEY = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey
  .export({ format: 'der', type: 'spki' }).toString('base64url');
const TURN = { urls: ['turn:127.0.0.1:3478?transport=udp'], username: 'qv', credential: 'relay-secret' };
const OFFER_SDP = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n';

// The operator's viewer: messages in the relay's vocabulary, as JSON.
function viewer(url, headers = {}) {
  const ws = new WebSocket(url, { headers });
  const messages = [];
  const waiters = [];
  ws.on('message', (data) => {
    messages.push(JSON.parse(data.toString('utf8')));
    for (const w of waiters.splice(0)) w();
  });
  const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (_req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
  opened.catch(() => {});
  let taken = 0;
  return {
    ws,
    messages,
    closed,
    opened: withTimeout(opened, 5000, `open ${url}`),
    send: (msg) => ws.send(JSON.stringify(msg)),
    // The next message, which must be of `type`.
    async next(type, ms = 5000) {
      await withTimeout(new Promise((resolve) => {
        const check = () => (messages.length > taken ? resolve() : waiters.push(check));
        check();
      }), ms, `a ${type} message for the viewer (have ${messages.map((m) => m.type)})`);
      const msg = messages[taken++];
      assert.equal(msg.type, type, `viewer got ${JSON.stringify(msg)}`);
      return msg;
    },
    // Nothing more arrives for a while.
    async quiet() {
      await new Promise((r) => setTimeout(r, QUIET_MS));
      assert.deepEqual(messages.slice(taken), [], 'nothing more for the viewer');
    },
  };
}

describe('devservice operator side', { timeout: 60000 }, () => {
  let dir;
  let svc;
  let ca;
  const ok = async (method, name, body) => {
    const r = await svc.control(method, name, body);
    assert.equal(r.status, 200, `control ${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const operatorUrl = () => `ws://127.0.0.1:${svc.port}/operator`;

  // A registered stand-in host; resolves to { h, conn, created }.
  const registered = async () => {
    const conn = (await ok('GET', 'state')).connections.length + 1;
    const h = signalingHost(svc.wssUrl(), { ca });
    await h.opened;
    h.send('agent_register', REGISTER);
    const created = await h.next('session_created');
    return { h, conn, created };
  };
  // A viewer joined to the host's code, the host asked; resolves with both.
  const joined = async (extra = {}) => {
    const host = await registered();
    const v = viewer(operatorUrl());
    await v.opened;
    v.send({ type: 'join', code: host.created.code, client_key: CLIENT_KEY, ...extra });
    const requested = await v.next('requested');
    const request = await host.h.next('connection_request');
    return { ...host, v, requested, request };
  };
  // ... and approved by the host.
  const approved = async () => {
    const s = await joined();
    s.h.send('connection_approve', { request_id: s.request.request_id, session_id: s.request.session_id, permissions: null });
    s.connected = await s.h.next('session_connected');
    s.approved = await s.v.next('approved');
    return s;
  };

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-devservice-operator-'));
    makeCertificates(dir);
    ca = fs.readFileSync(path.join(dir, 'ca.pem'));
    svc = await startDevService({ tlsDir: dir });
  });
  after(async () => {
    await svc?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('join with the operator key, approval with the TURN servers, media both ways, bye ends the session', async () => {
    await ok('POST', 'config', { turn: TURN });
    try {
      const s = await joined();
      assert.equal(s.request.client_key, CLIENT_KEY, 'the request carries the operator key');
      assert.equal(s.request.session_id, s.created.session_id);
      assert.deepEqual(s.requested, { type: 'requested', session_id: s.created.session_id, request_id: s.request.request_id });

      s.h.send('connection_approve', { request_id: s.request.request_id, session_id: s.request.session_id, permissions: null });
      const connected = await s.h.next('session_connected');
      assert.deepEqual(connected.turn_credentials, TURN);
      const ok1 = await s.v.next('approved');
      assert.deepEqual(ok1, {
        type: 'approved', session_id: s.created.session_id, request_id: s.request.request_id, generation: 1,
        ice_servers: [{ urls: TURN.urls, username: TURN.username, credential: TURN.credential }],
      });

      // The viewer's offer and candidate, wrapped for the session and its generation.
      s.v.send({ type: 'offer', sdp: OFFER_SDP, key_sig: 'c2ln', generation: 1 });
      assert.deepEqual(await s.h.next('offer'), {
        session_id: s.created.session_id, sdp: JSON.stringify({ type: 'offer', sdp: OFFER_SDP }), generation: 1, key_sig: 'c2ln',
      });
      const cand = { candidate: 'candidate:1 1 udp 2122260223 198.18.0.2 40000 typ host', sdpMid: '0', sdpMLineIndex: 0, usernameFragment: 'uf' };
      s.v.send({ type: 'candidate', candidate: cand });
      const wrapped = await s.h.next('ice_candidate');
      assert.equal(wrapped.session_id, s.created.session_id);
      assert.equal(wrapped.generation, 1);
      assert.deepEqual(Object.keys(JSON.parse(wrapped.candidate)), ['candidate', 'sdpMid', 'sdpMLineIndex', 'usernameFragment']);
      assert.deepEqual(JSON.parse(wrapped.candidate), cand);
      s.v.send({ type: 'end-of-candidates' });
      s.v.send({ type: 'restart-ice' });
      assert.deepEqual(await s.h.next('ice_restart_request'), { session_id: s.created.session_id, reason: 'viewer', generation: 1 });

      // The host's answer, offer and candidate, unwrapped; one of another generation is dropped.
      const sid = s.created.session_id;
      s.h.send('answer', { session_id: sid, sdp: JSON.stringify({ type: 'answer', sdp: 'v=0 answer' }), generation: 1 });
      assert.deepEqual(await s.v.next('answer'), { type: 'answer', sdp: 'v=0 answer', generation: 1 });
      s.h.send('ice_candidate', { session_id: sid, candidate: JSON.stringify(cand), generation: 1 });
      assert.deepEqual(await s.v.next('candidate'), { type: 'candidate', candidate: cand, generation: 1 });
      s.h.send('offer', { session_id: sid, sdp: JSON.stringify({ type: 'offer', sdp: 'v=0 host offer' }), generation: 2 });
      s.h.send('offer', { session_id: sid, sdp: JSON.stringify({ type: 'offer', sdp: 'v=0 host offer' }), generation: 1 });
      assert.deepEqual(await s.v.next('offer'), { type: 'offer', sdp: 'v=0 host offer', generation: 1 });
      s.v.send({ type: 'answer', sdp: 'v=0 viewer answer' });
      assert.deepEqual(await s.h.next('answer'), {
        session_id: sid, sdp: JSON.stringify({ type: 'answer', sdp: 'v=0 viewer answer' }), generation: 1,
      });

      s.v.send({ type: 'bye' });
      assert.deepEqual(await s.h.next('session_ended'), { session_id: sid, reason: 'operator_ended' });
      assert.equal(await withTimeout(s.v.closed, 5000, 'the viewer closed after bye'), 1000);
      const state = await ok('GET', 'state');
      const op = state.operators.find((o) => o.sessionId === sid);
      assert.equal(op.state, 'ended');
      assert.deepEqual(op.errors, ['offer from the host for generation 2 dropped']);
      assert.deepEqual(state.errors.filter((e) => e.conn === s.conn), []);
      s.h.ws.close();
    } finally {
      await ok('POST', 'config', { turn: null });
    }
  });

  test('a denial, a revocation and the service ending the session are told to the viewer', async () => {
    const denied = await joined();
    denied.h.send('connection_deny', { request_id: denied.request.request_id, session_id: denied.request.session_id, reason: 'denied_by_host' });
    assert.deepEqual(await denied.v.next('denied'), { type: 'denied', reason: 'denied_by_host' });
    assert.equal(await withTimeout(denied.v.closed, 5000, 'closed after the denial'), 1000);
    denied.h.ws.close();

    const revoked = await approved();
    assert.equal(revoked.connected.turn_credentials, undefined, 'no TURN servers configured');
    assert.deepEqual(revoked.approved.ice_servers, []);
    revoked.h.send('session_revoke', { session_id: revoked.created.session_id, reason: 'revoked_by_host' });
    assert.deepEqual(await revoked.v.next('revoked'), { type: 'revoked', reason: 'revoked_by_host' });
    revoked.h.ws.close();

    const ended = await approved();
    await ok('POST', 'send', { conn: ended.conn, scripted: 'session_ended' });
    assert.deepEqual(await ended.v.next('ended'), { type: 'ended', reason: 'operator_ended' });
    ended.h.ws.close();
  });

  test('a new media generation and a resume after a drop make the viewer offer again at the new generation', async () => {
    const s = await approved();
    const sid = s.created.session_id;
    const { payload: gen } = await ok('POST', 'send', { conn: s.conn, scripted: 'media_generation' });
    assert.equal((await s.h.next('media_generation')).generation, 2);
    // Until the host takes the generation up, the viewer hears nothing.
    await s.v.quiet();
    s.h.send('media_generation_ack', { session_id: sid, attempt_id: gen.attempt_id, instance_id: REGISTER.instance_id, generation: 2 });
    assert.equal((await s.h.next('session_resumed')).generation, 2);
    assert.deepEqual(await s.v.next('generation'), { type: 'generation', session_id: sid, generation: 2 });
    // An offer still signed for the old generation is refused.
    s.v.send({ type: 'offer', sdp: OFFER_SDP, key_sig: 'c2ln', generation: 1 });
    assert.deepEqual(await s.v.next('error'), { type: 'error', error: 'offer for generation 1, the session is at 2' });
    s.v.send({ type: 'offer', sdp: OFFER_SDP, key_sig: 'c2ln', generation: 2 });
    assert.equal((await s.h.next('offer')).generation, 2);

    // A drop of the host's connection: the resume at generation 2 brings the viewer back too.
    s.h.ws.terminate();
    const again = signalingHost(svc.wssUrl(), { ca });
    await again.opened;
    again.send('agent_resume', { session_id: sid, attempt_id: 'a1', instance_id: REGISTER.instance_id, generation: 2, proof: gen.resume_proof });
    await again.next('session_resumed');
    assert.deepEqual(await s.v.next('generation'), { type: 'generation', session_id: sid, generation: 2 });
    s.v.send({ type: 'offer', sdp: OFFER_SDP, key_sig: 'c2ln', generation: 2 });
    assert.equal((await again.next('offer')).session_id, sid, 'the offer goes to the resumed connection');

    // A viewer that leaves without a word ends the session at the host.
    s.v.ws.close();
    assert.deepEqual(await again.next('session_ended'), { session_id: sid, reason: 'operator_ended' });
    again.ws.close();
  });

  test('refusals: bad joins, a busy host, media before approval, a foreign page', async () => {
    const { h, created } = await registered();
    const v = viewer(operatorUrl());
    await v.opened;
    const cases = [
      { msg: { type: 'join', client_key: CLIENT_KEY }, error: 'join needs the session code' },
      { msg: { type: 'join', code: created.code }, error: 'join needs client_key: the unpadded base64url of the operator key' },
      { msg: { type: 'join', code: created.code, client_key: `${CLIENT_KEY}==` }, error: 'join needs client_key: the unpadded base64url of the operator key' },
      { msg: { type: 'join', code: created.code, client_key: 'A'.repeat(161) }, error: 'join needs client_key: the unpadded base64url of the operator key' },
      { msg: { type: 'join', code: 'no-such-code', client_key: CLIENT_KEY }, error: 'no host with that code' },
      { msg: { type: 'offer', sdp: OFFER_SDP }, error: 'offer before the host approved' },
      { msg: { type: 'candidate', candidate: { candidate: 'candidate:1' } }, error: 'candidate before the host approved' },
      { msg: { type: 'bye' }, error: 'bye without a session' },
      { msg: { type: 'hello' }, error: 'unknown message type hello' },
    ];
    for (const c of cases) {
      v.send(c.msg);
      assert.deepEqual(await v.next('error'), { type: 'error', error: c.error }, JSON.stringify(c.msg));
    }
    v.ws.send('not json');
    assert.equal((await v.next('error')).error, 'message is not JSON');

    // The first viewer holds the host; a second one is refused.
    v.send({ type: 'join', code: created.code, client_key: CLIENT_KEY });
    await v.next('requested');
    v.send({ type: 'join', code: created.code, client_key: CLIENT_KEY });
    assert.equal((await v.next('error')).error, 'already joined');
    const second = viewer(operatorUrl());
    await second.opened;
    second.send({ type: 'join', code: created.code, client_key: CLIENT_KEY });
    assert.equal((await second.next('error')).error, 'the host is busy with another operator');
    second.ws.close();
    // Leaving before the decision withdraws the request.
    const request = await h.next('connection_request');
    v.ws.close();
    const cancelled = await h.next('connection_request_cancelled');
    assert.equal(cancelled.request_id, request.request_id);
    h.ws.close();

    // Pages of another origin cannot reach the operator side; this service's own can.
    const foreign = viewer(operatorUrl(), { Origin: 'http://evil.example' });
    await assert.rejects(foreign.opened, (e) => e.status === 403);
    const own = viewer(operatorUrl(), { Origin: `http://127.0.0.1:${svc.port}` });
    await own.opened;
    own.ws.close();
  });
});
