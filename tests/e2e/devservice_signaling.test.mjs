// The devservice's signaling side on its own: a small WebSocket client plays
// the host over TLS (trusting the generated CA) against the real program, and
// checks the envelope rules both ways, the scripted happy path with a resume
// across reconnects, keepalive, every fault control, and the control
// interface itself.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { controlRequest, makeCertificates, newRoomId, startDevService } from './lib/devservice.mjs';
import { envelope, signalingHost as host } from './lib/signaling_stand_in.mjs';
import { withTimeout } from './lib/wait.mjs';

const READ_LIMIT = 25165824;
// How long a test watches for something that must not happen.
const QUIET_MS = 400;

const REGISTER = {
  machine_id: 'testhost-1',
  hostname: 'testhost',
  os: 'linux',
  os_version: '6.1',
  instance_id: 'inst-1',
  pq_sessions: 1,
};

// The host key of RFC 8032's first test vector, and its fingerprint as the
// host computes it (the first 26 base32 characters of its SHA-256).
const HOST_SEED = Buffer.from('9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60', 'hex');
const HOST_PUBLIC = Buffer.from('d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a', 'hex');
const HOST_KFP = 'EH7DDX5BKSRGCYTL7BKAI36SE4';
const hostKey = crypto.createPrivateKey({
  key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), HOST_SEED]),
  format: 'der',
  type: 'pkcs8',
});

// A "host_proof" payload as the host signs it.
function hostProof({ origin, sessionId, instanceId, challenge, key = hostKey, publicKey = HOST_PUBLIC, kfp = HOST_KFP }) {
  const statement = ['quorvane-host-proof-v1', origin, sessionId, instanceId, challenge, kfp].join('\n');
  return {
    alg: 'Ed25519',
    public_key: publicKey.toString('base64'),
    signature: crypto.sign(null, Buffer.from(statement), key).toString('base64'),
  };
}

describe('devservice signaling over TLS', { timeout: 60000 }, () => {
  let dir;
  let svc;
  let ca;
  let control;
  const connect = (options = {}) => host(svc.wssUrl(), { ca, ...options });
  // Control calls that must succeed.
  const ok = async (method, name, body) => {
    const r = await control(method, name, body);
    assert.equal(r.status, 200, `control ${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const wait = (list, match, count = 1, timeoutMs = 5000) => ok('POST', 'wait', { list, match, count, timeoutMs });
  const connectionsNow = async () => (await ok('GET', 'state')).connections.length;
  // Registers a new host connection; resolves to { h, conn, created }.
  const registered = async (options) => {
    const before = await connectionsNow();
    const h = connect(options);
    await h.opened;
    h.send('agent_register', REGISTER);
    const created = await h.next('session_created');
    return { h, conn: before + 1, created };
  };

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-devservice-tls-'));
    makeCertificates(dir);
    ca = fs.readFileSync(path.join(dir, 'ca.pem'));
    svc = await startDevService({ tlsDir: dir });
    control = svc.control;
  });
  after(async () => {
    await svc?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('prints both ports, and gen-ca.sh keeps a valid CA', () => {
    assert.ok(svc.wssPort > 0 && svc.wssPort !== svc.port);
    const before = fs.readFileSync(path.join(dir, 'ca.pem'), 'utf8');
    const server = fs.readFileSync(path.join(dir, 'server.pem'), 'utf8');
    makeCertificates(dir);
    assert.equal(fs.readFileSync(path.join(dir, 'ca.pem'), 'utf8'), before);
    assert.equal(fs.readFileSync(path.join(dir, 'server.pem'), 'utf8'), server);
  });

  test('a verifying client accepts the server certificate for 127.0.0.1 and localhost, and refuses the wrong host name', async () => {
    for (const hostname of ['127.0.0.1', 'localhost']) {
      const h = host(svc.wssUrl('/ws', hostname), { ca });
      await h.opened;
      h.ws.close();
    }
    await ok('POST', 'faults', { wrongCert: 1 });
    const wrong = connect();
    await assert.rejects(wrong.opened, (e) => e.code === 'ERR_TLS_CERT_ALTNAME_INVALID');
    // The same certificate without the name check: it is the name, not the chain, that fails.
    await ok('POST', 'faults', { wrongCert: 1 });
    const unchecked = connect({ checkServerIdentity: () => undefined });
    await unchecked.opened;
    assert.deepEqual(unchecked.ws._socket.getPeerCertificate().subjectaltname, 'DNS:wrong-host.invalid');
    unchecked.ws.close();
    // Only the one connection asked for had the wrong certificate.
    const next = connect();
    await next.opened;
    next.ws.close();
  });

  test('the host proof is verified under the host key: only a valid one gets the computer state', async () => {
    await ok('POST', 'config', { hostChallenge: 'challenge-2', computerState: { enrolled: true, computer_id: 'c-9' } });
    const origin = new URL(svc.wssUrl()).host;
    const other = crypto.generateKeyPairSync('ed25519');
    const otherPublic = other.publicKey.export({ format: 'der', type: 'spki' }).subarray(12);
    const flip = (b64) => {
      const b = Buffer.from(b64, 'base64');
      b[10] ^= 1;
      return b.toString('base64');
    };
    // Each case turns the good proof of its session into the one sent.
    const cases = [
      { name: 'valid', proof: (good) => good, fault: null },
      { name: 'signature tampered', proof: (good) => ({ ...good, signature: flip(good.signature) }), fault: 'signature does not verify' },
      { name: 'another challenge signed', proof: (_good, s) => hostProof({ ...s, challenge: 'challenge-x' }), fault: 'signature does not verify' },
      { name: 'another session signed', proof: (_good, s) => hostProof({ ...s, sessionId: 'other-session' }), fault: 'signature does not verify' },
      { name: 'another origin signed', proof: (_good, s) => hostProof({ ...s, origin: 'evil.example:8443' }), fault: 'signature does not verify' },
      { name: 'the signature under another key', proof: (good) => ({ ...good, public_key: otherPublic.toString('base64') }), fault: 'signature does not verify' },
      { name: 'a fingerprint of another key signed', proof: (_good, s) => hostProof({ ...s, kfp: 'AAAAAAAAAAAAAAAAAAAAAAAAAA' }), fault: 'signature does not verify' },
      { name: 'a short key', proof: (good) => ({ ...good, public_key: HOST_PUBLIC.subarray(0, 31).toString('base64') }), fault: 'public key is not 32 bytes' },
      { name: 'another algorithm', proof: (good) => ({ ...good, alg: 'ECDSA-P256' }), fault: 'unknown algorithm "ECDSA-P256"' },
      {
        name: 'valid, but not the key the service knows',
        pin: otherPublic.toString('base64'),
        proof: (good) => good,
        fault: 'not the host key the service knows',
      },
      { name: 'valid under the key the service knows', pin: HOST_PUBLIC.toString('base64'), proof: (good) => good, fault: null },
    ];
    try {
      for (const c of cases) {
        await ok('POST', 'config', { hostPublicKey: c.pin ?? null });
        const { h, conn, created } = await registered();
        const s = { origin, sessionId: created.session_id, instanceId: REGISTER.instance_id, challenge: 'challenge-2' };
        h.send('host_proof', c.proof(hostProof(s), s));
        if (c.fault === null) {
          assert.deepEqual(await h.next('computer_state'), { enrolled: true, computer_id: 'c-9' }, c.name);
        } else {
          const { items } = await wait('errors', { conn, kind: 'proof' });
          assert.equal(items[0].error, `host_proof: ${c.fault}`, c.name);
          await assert.rejects(h.next('computer_state', QUIET_MS), /timed out|computer_state/, c.name);
        }
        const session = (await ok('GET', 'state')).sessions.find((x) => x.sessionId === created.session_id);
        assert.equal(session.proof.verified, c.fault === null, c.name);
        h.ws.close();
      }
    } finally {
      await ok('POST', 'config', { hostChallenge: null, hostPublicKey: null, computerState: { enrolled: false } });
    }
  });

  test('the happy path: register, proof, request, approval, and resume across a reconnect', async () => {
    await ok('POST', 'config', { hostChallenge: 'challenge-1', instanceId: 'svc-inst-1' });
    const { h, conn, created } = await registered();
    await ok('POST', 'config', { hostChallenge: null, instanceId: null });
    assert.match(created.code, /^.{6,16}$/);
    assert.equal(created.host_challenge, 'challenge-1');
    assert.equal(created.instance_id, 'svc-inst-1');
    assert.ok(created.session_id);

    const origin = new URL(svc.wssUrl()).host;
    h.send('host_proof', hostProof({ origin, sessionId: created.session_id, instanceId: 'svc-inst-1', challenge: 'challenge-1' }));
    assert.deepEqual(await h.next('computer_state'), { enrolled: false });

    const { payload: request } = await ok('POST', 'send', { scripted: 'connection_request', payload: { admin_id: 'op-7' } });
    const got = await h.next('connection_request');
    assert.deepEqual(got, request);
    assert.equal(got.admin_id, 'op-7');
    assert.equal(got.session_id, created.session_id);
    for (const key of ['request_id', 'admin_email', 'operator_name', 'expires_at']) assert.ok(got[key], key);
    assert.ok(Array.isArray(got.permissions) && got.permissions.includes('view'));

    h.send('connection_approve', { request_id: got.request_id, session_id: got.session_id, permissions: ['view'] });
    const connected = await h.next('session_connected');
    assert.equal(connected.session_id, created.session_id);
    assert.equal(connected.request_id, got.request_id);
    assert.equal(connected.admin_id, 'op-7');
    assert.equal(connected.generation, 1);
    assert.deepEqual(connected.permissions, ['view']);
    assert.ok(connected.resume_proof);

    const { items } = await wait('frames', { conn }, 3);
    assert.deepEqual(items.map((f) => f.type), ['agent_register', 'host_proof', 'connection_approve']);
    const sentTypes = (await wait('sent', { conn }, 4)).items.map((s) => s.type);
    assert.deepEqual(sentTypes, ['session_created', 'computer_state', 'connection_request', 'session_connected']);
    h.ws.close();

    // A new connection resumes the session with its proof and generation.
    const resume = { session_id: created.session_id, attempt_id: 'a1', instance_id: 'svc-inst-1', generation: 1, proof: connected.resume_proof };
    const cases = [
      { name: 'wrong proof', change: { proof: 'nope' }, reason: 'bad_proof' },
      { name: 'wrong generation', change: { generation: 2 }, reason: 'stale_generation' },
      { name: 'unknown session', change: { session_id: 'unknown' }, reason: 'unknown_session' },
    ];
    const again = connect();
    await again.opened;
    for (const c of cases) {
      again.send('agent_resume', { ...resume, ...c.change });
      const rejected = await again.next('resume_rejected');
      assert.equal(rejected.reason, c.reason, c.name);
      assert.equal(rejected.attempt_id, 'a1', c.name);
    }
    again.send('agent_resume', resume);
    const resumed = await again.next('session_resumed');
    assert.equal(resumed.session_id, created.session_id);
    assert.equal(resumed.generation, 1);
    again.ws.close();

    const { errors } = await ok('GET', 'state');
    assert.deepEqual(errors.filter((e) => e.conn === conn), []);
  });

  test('abuse reports are acknowledged, a repeat as a duplicate; one for an unknown session is a protocol error', async () => {
    const { h, conn, created } = await registered();
    const report = { session_id: created.session_id, request_id: 'r-9', category: 'scam', stage: 'consent' };
    for (const status of ['filed', 'duplicate']) {
      h.send('abuse_report', report);
      assert.deepEqual(await h.next('abuse_report_ack'), { session_id: created.session_id, request_id: 'r-9', status });
    }
    const session = (await ok('GET', 'state')).sessions.find((x) => x.sessionId === created.session_id);
    assert.deepEqual(session.reports.map((r) => [r.request_id, r.stage, r.status]),
      [['r-9', 'consent', 'filed'], ['r-9', 'consent', 'duplicate']]);
    assert.deepEqual((await ok('GET', 'state')).errors.filter((e) => e.conn === conn), []);

    h.send('abuse_report', { ...report, session_id: 'unknown' });
    const [error] = (await wait('errors', { conn, kind: 'payload' })).items;
    assert.match(error.error, /abuse_report: unknown session/);
    await assert.rejects(h.next('abuse_report_ack', QUIET_MS), /timed out|abuse_report_ack/);
    h.ws.close();
  });

  test('a denied or unknown request gets no session, and a held reply waits for advance', async () => {
    const { h, conn } = await registered();
    const { payload: request } = await ok('POST', 'send', { scripted: 'connection_request' });
    await h.next('connection_request');
    h.send('connection_deny', { request_id: request.request_id, session_id: request.session_id, reason: 'denied_by_host', permissions: null });
    // Approving the denied request is a protocol error and is not answered.
    h.send('connection_approve', { request_id: request.request_id, session_id: request.session_id, permissions: null });
    await wait('errors', { conn, type: 'connection_approve' });
    assert.equal(h.messages.filter((m) => m.msg?.type === 'session_connected').length, 0);

    await ok('POST', 'config', { hold: true });
    try {
      h.send('agent_register', REGISTER);
      await wait('held', { conn, type: 'session_created' });
      assert.equal(h.messages.filter((m) => !m.taken && m.msg?.type === 'session_created').length, 0);
      const advanced = await ok('POST', 'advance', {});
      assert.equal(advanced.advanced.length, 1);
      assert.equal(advanced.held, 0);
      await h.next('session_created');
    } finally {
      await ok('POST', 'config', { hold: false });
    }
    h.ws.close();
  });

  test('frames to the host are single JSON objects with "type" first and no empty payload', async () => {
    const { h } = await registered();
    await ok('POST', 'send', { type: 'session_code_probe' });
    await ok('POST', 'send', { scripted: 'session_code' });
    await h.next('session_code_probe');
    await h.next('session_code');
    for (const m of h.messages) {
      assert.equal(m.binary, false);
      assert.equal(Object.keys(m.msg)[0], 'type', m.text);
      if ('payload' in m.msg) assert.equal(typeof m.msg.payload, 'object', m.text);
    }
    const probe = h.messages.find((m) => m.msg.type === 'session_code_probe');
    assert.equal(probe.text, '{"type":"session_code_probe"}');
    h.ws.close();
  });

  test('frames from the host that break the envelope are recorded as protocol errors', async () => {
    const cases = [
      { frame: 'not json', error: 'not JSON' },
      { frame: '[1]', error: 'not a JSON object' },
      { frame: '{"payload":{}}', error: 'no "type"' },
      { frame: '{"type":3}', error: '"type" is not a string' },
      { frame: '{"payload":{"a":1},"type":"agent_heartbeat"}', error: '"type" is not the first key' },
      { frame: '{"type":"agent_heartbeat","payload":null}', error: '"payload" is null (an empty payload is omitted)' },
      { frame: '{"type":"agent_heartbeat","payload":[1]}', error: '"payload" is not a JSON object' },
      { frame: '{"type":"agent_heartbeat","extra":1}', error: 'unexpected keys ["extra"]' },
      { frame: Buffer.from('{"type":"agent_heartbeat"}'), error: 'binary frame' },
      { frame: '{"type":"agent_heartbeat"}', error: null },
      { frame: '{"type":"agent_heartbeat","payload":{}}', error: null },
    ];
    const h = connect();
    await h.opened;
    const conn = await connectionsNow();
    for (const c of cases) h.ws.send(c.frame);
    const { items: frames } = await wait('frames', { conn }, cases.length);
    const { errors } = await ok('GET', 'state');
    cases.forEach((c, i) => {
      assert.equal(frames[i].error ?? null, c.error, String(c.frame));
      if (c.error) assert.ok(errors.some((e) => e.conn === conn && e.frame === frames[i].seq && e.error === c.error), c.error);
    });
    assert.equal(errors.filter((e) => e.conn === conn).length, cases.filter((c) => c.error).length);
    // The connection stays up after bad frames.
    assert.equal(h.ws.readyState, WebSocket.OPEN);
    h.ws.close();
  });

  test('pings: answered, sent on the configured interval, and none of it while silent', async () => {
    await ok('POST', 'config', { pingIntervalMs: 50 });
    try {
      const { h, conn } = await registered();
      h.ws.ping();
      await h.until('a pong', () => h.pongs.length >= 1);
      await h.until('two pings from the service', () => h.pings.length >= 2);

      await ok('POST', 'faults', { conn, silent: true });
      const [pings, pongs] = [h.pings.length, h.pongs.length];
      h.ws.ping();
      h.send('agent_register', REGISTER);
      const { items } = await wait('frames', { conn, type: 'agent_register' }, 2);
      assert.equal(items.length, 2);
      await new Promise((resolve) => setTimeout(resolve, QUIET_MS)); // watching for what must not come
      assert.equal(h.pongs.length, pongs, 'a silent service answered a ping');
      assert.ok(h.pings.length <= pings + 1, 'a silent service kept pinging'); // one may have been under way
      assert.equal(h.messages.filter((m) => m.msg?.type === 'session_created').length, 1);
      assert.equal((await control('POST', 'send', { conn, type: 'x' })).body.reason, 'silent');
      h.ws.close();
    } finally {
      await ok('POST', 'config', { pingIntervalMs: 10000 });
    }
  });

  test('silent for the next connection: it opens and never hears anything', async () => {
    await ok('POST', 'faults', { conn: 'next', silent: true });
    const h = connect();
    await h.opened;
    h.send('agent_register', REGISTER);
    const conn = await connectionsNow();
    await wait('frames', { conn, type: 'agent_register' });
    await new Promise((resolve) => setTimeout(resolve, QUIET_MS)); // watching for what must not come
    assert.equal(h.messages.length, 0);
    h.ws.close();
  });

  test('refuse-N refuses exactly N upgrades with 503', async () => {
    await ok('POST', 'faults', { refuseUpgrades: 2 });
    for (let i = 0; i < 2; i++) {
      const h = connect();
      await assert.rejects(h.opened, (e) => e.status === 503);
    }
    const h = connect();
    await h.opened;
    h.ws.close();
    const { connections } = await ok('GET', 'state');
    assert.deepEqual(connections.slice(-3).map((c) => c.state), ['refused', 'refused', 'open']);
  });

  test('a stalled TLS handshake and a stalled upgrade: TCP accepted, then nothing', async () => {
    const cases = [
      { fault: 'stallTls', state: 'stalled_tls', tlsUp: false },
      { fault: 'stallHttp', state: 'stalled_http', tlsUp: true },
    ];
    for (const c of cases) {
      await ok('POST', 'faults', { [c.fault]: 1 });
      const sock = tls.connect({ host: '127.0.0.1', port: svc.wssPort, ca });
      sock.on('error', () => {});
      const secure = new Promise((resolve) => sock.once('secureConnect', resolve));
      const answered = new Promise((resolve) => sock.once('data', resolve));
      if (c.tlsUp) {
        await withTimeout(secure, 5000, 'the TLS handshake');
        sock.write('GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
          'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
      }
      const conn = (await wait('connections', { state: c.state, closed: false })).items.at(-1).id;
      const outcome = await Promise.race([
        ...(c.tlsUp ? [] : [secure.then(() => 'a TLS handshake')]),
        answered.then(() => 'an answer'),
        new Promise((resolve) => setTimeout(() => resolve('nothing'), QUIET_MS)), // watching for what must not come
      ]);
      assert.equal(outcome, 'nothing', c.fault);
      sock.destroy();
      await wait('connections', { id: conn, closed: true });
    }
    // The stalls were for one connection each.
    const h = connect();
    await h.opened;
    h.ws.close();
  });

  test('stop reading backs up the host\'s writes, and resuming delivers them all', async () => {
    const { h, conn } = await registered();
    await ok('POST', 'faults', { conn, stopReading: true });
    const frame = envelope('agent_heartbeat_pad', { pad: 'x'.repeat(1024 * 1024) });
    // Each frame waits for its write to reach the kernel; once the service
    // stops reading, the socket buffers fill and a write stays pending.
    let sent = 0;
    let backedUp = false;
    while (sent < 128 && !backedUp) {
      const written = new Promise((resolve) => h.ws.send(frame, resolve));
      sent += 1;
      backedUp = await Promise.race([written.then(() => false), new Promise((resolve) => setTimeout(() => resolve(true), 300))]);
    }
    assert.ok(backedUp, `all ${sent} MiB were written although the service stopped reading`);
    assert.ok(h.ws.bufferedAmount > 0);
    await ok('POST', 'faults', { conn, stopReading: false });
    await wait('frames', { conn, type: 'agent_heartbeat_pad' }, sent, 20000);
    h.ws.close();
  });

  test('byte-by-byte delivery: one TCP write per byte, and the host reads one frame', async () => {
    const { h, conn } = await registered();
    let chunks = 0;
    h.ws._socket.on('data', () => { chunks += 1; });
    await ok('POST', 'faults', { conn, byteByByte: 1 });
    const { seq } = await ok('POST', 'send', { scripted: 'error' });
    const payload = await h.next('error');
    assert.equal(payload.code, 'test_error');
    const { sent } = await ok('GET', 'state');
    const record = sent.find((s) => s.seq === seq);
    assert.equal(record.byteByByte, true);
    // Each byte is its own TLS record; the client may read a few together.
    assert.ok(chunks >= record.bytes / 2, `${chunks} reads for ${record.bytes} bytes`);

    chunks = 0;
    await ok('POST', 'send', { scripted: 'error' });
    await h.next('error');
    assert.ok(chunks <= 2, `the next frame took ${chunks} reads`);
    h.ws.close();
  });

  test('reset: the host sees a TCP reset, now or on the next connection', async () => {
    const { h, conn } = await registered();
    await ok('POST', 'faults', { conn, reset: true });
    assert.equal(await withTimeout(h.closed, 5000, 'close after reset'), 1006);
    assert.equal(h.socketError()?.code, 'ECONNRESET');

    await ok('POST', 'faults', { conn: 'next', reset: true });
    const next = connect();
    await next.opened.catch(() => {});
    assert.equal(await withTimeout(next.closed, 5000, 'close after reset'), 1006);
    const { connections } = await ok('GET', 'state');
    assert.equal(connections.at(-1).reset, true);
  });

  test('malformed envelopes and binary frames reach the host as sent', async () => {
    const { h, conn } = await registered();
    const cases = [
      { body: { malformed: 'not_json' }, check: (m) => assert.equal(m.msg, null) },
      { body: { malformed: 'not_object' }, check: (m) => assert.ok(Array.isArray(m.msg)) },
      { body: { malformed: 'empty' }, check: (m) => assert.equal(m.text, '') },
      { body: { malformed: 'missing_type' }, check: (m) => assert.equal('type' in m.msg, false) },
      { body: { malformed: 'type_not_string' }, check: (m) => assert.equal(typeof m.msg.type, 'number') },
      { body: { malformed: 'payload_not_object', type: 'connection_request' },
        check: (m) => assert.deepEqual([m.msg.type, typeof m.msg.payload], ['connection_request', 'string']) },
      { body: { malformed: 'payload_array' }, check: (m) => assert.ok(Array.isArray(m.msg.payload)) },
      { body: { malformed: 'payload_wrong_field_kind' }, check: (m) => assert.equal(typeof m.msg.payload.session_id, 'number') },
      { body: { binary: true }, check: (m) => assert.equal(m.binary, true) },
      { body: { binary: Buffer.from([0, 1, 2]).toString('base64') }, check: (m) => assert.deepEqual([m.binary, m.bytes], [true, 3]) },
      { body: { raw: '{"type":"raw"}' }, check: (m) => assert.equal(m.text, '{"type":"raw"}') },
    ];
    const start = h.messages.length;
    for (const c of cases) assert.equal((await ok('POST', 'send', { conn, ...c.body })).sent, true);
    await h.until(`${cases.length} messages`, () => h.messages.length >= start + cases.length);
    cases.forEach((c, i) => c.check(h.messages[start + i]));
    h.ws.close();
  });

  test('oversized frames have exactly the read limit and one byte more', async () => {
    const { h, conn } = await registered();
    const start = h.messages.length;
    for (const oversized of ['limit', 'over']) await ok('POST', 'send', { conn, oversized });
    await h.until('two large frames', () => h.messages.length >= start + 2, 20000);
    const [limit, over] = h.messages.slice(start);
    assert.deepEqual([limit.bytes, over.bytes], [READ_LIMIT, READ_LIMIT + 1]);
    for (const m of [limit, over]) {
      assert.equal(m.msg.type, 'error');
      assert.equal(Object.keys(m.msg)[0], 'type');
    }
    h.ws.close();
  });

  test('the control interface refuses browsers and bad requests', async () => {
    const cases = [
      { method: 'GET', name: 'state', headers: { Origin: `http://127.0.0.1:${svc.port}` }, status: 403 },
      { method: 'GET', name: 'nothing', status: 404 },
      { method: 'GET', name: 'faults', status: 405 },
      { method: 'POST', name: 'faults', body: { melt: true }, status: 400 },
      { method: 'POST', name: 'faults', body: { refuseUpgrades: -1 }, status: 400 },
      { method: 'POST', name: 'config', body: { pingIntervalMs: 1 }, status: 400 },
      { method: 'POST', name: 'send', body: { conn: 9999, type: 'x' }, status: 409 },
      { method: 'POST', name: 'send', body: { scripted: 'nothing' }, status: 400 },
      { method: 'POST', name: 'wait', body: { list: 'frames', match: { type: 'never' }, timeoutMs: 50 }, status: 408 },
    ];
    for (const c of cases) {
      const r = await controlRequest(svc.port, c.method, c.name, c.body, c.headers);
      assert.equal(r.status, c.status, `${c.method} ${c.name} ${JSON.stringify(c.body)}: ${JSON.stringify(r.body)}`);
      assert.equal(typeof r.body.error, 'string');
    }
  });

  test('the room relay still works beside the signaling side', async () => {
    const room = newRoomId();
    const viewer = new WebSocket(svc.signalUrl(room, 'viewer'));
    const hostPeer = new WebSocket(svc.signalUrl(room, 'host'));
    const got = new Promise((resolve) => hostPeer.once('message', (m) => resolve(m.toString())));
    await withTimeout(new Promise((resolve) => viewer.once('open', resolve)), 5000, 'viewer open');
    viewer.send('{"type":"offer","sdp":"v=0"}');
    assert.equal(await withTimeout(got, 5000, 'the relayed offer'), '{"type":"offer","sdp":"v=0"}');
    viewer.close();
    hostPeer.close();
  });
});
