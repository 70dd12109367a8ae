// Standing permissions through the product's signaling client
// (qv_e2e_signaling_host) against the devservice's signaling side over TLS:
// a viewer restart comes back on its restart ticket without a consent
// question and is asked again once the ticket's lifetime has passed; an
// operator whose session dropped comes back on the reattach approval without
// a question, until the user clears the approvals; the service's request
// for the host's log ends in an upload to the service. The driver runs with the
// lifetimes shortened (--restart-ticket-ms, --reattach-ms) so that nothing
// waits for minutes.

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
const CLIENT_KEY = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey
  .export({ format: 'der', type: 'spki' }).toString('base64url');
const RIGHTS = 'view,control';

describe('standing permissions of the signaling client', { skip: setup.skip, timeout: 25000 }, () => {
  let svc;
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
  const sessionOf = async (conn) => (await state()).sessions.find((s) => s.conn === conn);
  const scripted = (conn, name, payload = {}) => ok('POST', 'send', { conn, scripted: name, payload });
  const message = (conn, type, payload) => ok('POST', 'send', { conn, type, payload });

  // A driver registered on a new connection; resolves to { h, conn }.
  const registered = async (args) => {
    const conn = (await state()).connections.length + 1;
    const h = startSignalingHost(setup.program, svc.wssUrl(), { args, approveDelayMs: 0 });
    hosts.push(h);
    await frameOn('agent_register', conn, 10000);
    await h.waitEvent({ event: 'state', state: 'waiting' });
    return { h, conn };
  };
  // The operator asks on `conn`; resolves to the request the service sent.
  const ask = async (conn, extra = {}) =>
    (await scripted(conn, 'connection_request', {
      client_key: CLIENT_KEY, permissions: ['view', 'control'], ...extra,
    })).payload;
  // The user approves in the window, the service confirms.
  const approvedByUser = async (h, conn) => {
    const r = await ask(conn);
    await h.waitEvent({ event: 'consent_request', request_id: r.request_id });
    h.send(`approve ${r.request_id} ${RIGHTS}`);
    await frameOn('connection_approve', conn);
    await h.waitEvent({ event: 'state', state: 'active' });
    return r;
  };
  // The service ends the session with `reason`; the host registers anew on
  // the next connection and shows its new code.
  const endedAndRegistered = async (h, conn, reason) => {
    const waiting = h.events.filter((e) => e.state === 'waiting').length;
    await scripted(conn, 'session_ended', { reason });
    await frameOn('agent_register', conn + 1, 10000);
    return h.until('waiting again', () => h.events.filter((e) => e.state === 'waiting')[waiting], 5000);
  };
  // The decision the host sent for `requestId` on `conn`.
  const decisionFor = async (conn, requestId) => {
    const [approve] = await wait('frames', { type: 'connection_approve', conn }, 1, 5000);
    assert.equal(approve.payload.request_id, requestId);
    return approve.payload;
  };
  const asked = (h, requestId) => h.events.some((e) => e.event === 'consent_request' && e.request_id === requestId);

  before(async () => {
    prepareCertificates(setup.certs);
    svc = await startDevService({ tlsDir: setup.certs, log: process.env.QV_E2E_VERBOSE === '1' });
  });
  after(async () => {
    for (const h of hosts) await h.stop();
    if (svc) await svc.close();
  });

  test('a viewer restart comes back on its ticket, and is asked again after the ticket lifetime', async () => {
    // Reattach lasts less than the ticket, so only the ticket can let the
    // viewer back without a question.
    const { h, conn } = await registered(['--restart-ticket-ms', '4000', '--reattach-ms', '300']);
    const r1 = await approvedByUser(h, conn);
    const sessionId = (await sessionOf(conn)).sessionId;
    const ticket = (value) => message(conn, 'restart_ticket', {
      session_id: sessionId, ticket: value, operator_id: r1.admin_id,
      permissions: ['view', 'control'], expires_at: new Date(Date.now() + 3600000).toISOString(),
    });
    await ticket('ticket-one-0123456789');
    const [ack] = await wait('frames', { type: 'restart_ticket_ack', conn });
    assert.deepEqual(ack.payload, { session_id: sessionId, accepted: true });
    await h.waitEvent({ event: 'state', state: 'restart_pending' });
    assert.equal(h.logLines('ticket-one').length, 0, 'the ticket is never logged');

    const waiting = await endedAndRegistered(h, conn, 'technical_restart');
    assert.equal(waiting.restarting, true, 'the window shows the pending restart');
    const r2 = await ask(conn + 1, { restart_ticket: 'ticket-one-0123456789', admin_id: r1.admin_id });
    const approve = await decisionFor(conn + 1, r2.request_id);
    assert.equal(approve.source, 'ticket');
    assert.deepEqual(approve.permissions, ['view', 'control']);
    await h.waitEvent({ event: 'state', state: 'active', session_id: r2.session_id });
    assert.equal(asked(h, r2.request_id), false, 'no consent question');

    // A second restart whose ticket outlives the reconnect but not its
    // lifetime: the viewer is asked again.
    const sessionId2 = r2.session_id;
    const expired = h.logLines('[RESTART] ticket expired').length;
    await message(conn + 1, 'restart_ticket', {
      session_id: sessionId2, ticket: 'ticket-two-0123456789', operator_id: r1.admin_id,
      permissions: ['view', 'control'], expires_at: new Date(Date.now() + 3600000).toISOString(),
    });
    await wait('frames', { type: 'restart_ticket_ack', conn: conn + 1 });
    await endedAndRegistered(h, conn + 1, 'technical_restart');
    await h.waitLog('[RESTART] ticket expired', expired + 1, 6000);
    const r3 = await ask(conn + 2, { restart_ticket: 'ticket-two-0123456789', admin_id: r1.admin_id });
    await h.waitEvent({ event: 'consent_request', request_id: r3.request_id });
    await h.waitLog('[RESTART] ticket rejected: no_ticket');
  });

  test('a dropped operator reattaches without a question until the user clears the approvals', async () => {
    const { h, conn } = await registered([]);
    await approvedByUser(h, conn);
    const waiting = await endedAndRegistered(h, conn, 'technical_restart');
    assert.equal(waiting.reattach_operator, 'operator@example.test', 'the window names who may come back');

    const r2 = await ask(conn + 1);
    const approve = await decisionFor(conn + 1, r2.request_id);
    assert.equal(approve.source, 'reattach');
    await h.waitEvent({ event: 'state', state: 'active', session_id: r2.session_id });
    assert.equal(asked(h, r2.request_id), false, 'no consent question');
    const returned = h.events.filter((e) => e.state === 'active').at(-1);
    assert.equal(returned.returned, 'operator@example.test', 'the window shows who came back');

    await endedAndRegistered(h, conn + 1, 'technical_restart');
    h.send('clear-reattach');
    const cleared = await h.waitEvent({ event: 'decision', action: 'clear-reattach' });
    assert.equal(cleared.ok, true);
    const states = await wait('frames', { type: 'reattach_state', conn: conn + 2 }, 2);
    assert.deepEqual(states.at(-1).payload, { records: [] }, 'the service learns of the clearing');
    const r3 = await ask(conn + 2);
    await h.waitEvent({ event: 'consent_request', request_id: r3.request_id });
    h.send('clear-reattach');
    const again = await h.waitEvent({ event: 'decision', action: 'clear-reattach', ok: false });
    assert.equal(again.error, 'nothing to act on');
  });

  test("the service's request for the host's log ends in an upload", async () => {
    await ok('POST', 'config', { uuidSessionIds: true });
    const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-log-'));
    after(() => fs.rmSync(logDir, { recursive: true, force: true }));
    const { h, conn } = await registered(['--log-dir', logDir]);
    const sessionId = (await sessionOf(conn)).sessionId;
    const reportId = crypto.randomUUID();
    const request = {
      session_id: sessionId, report_id: reportId, upload_token: 'upload-token-0123456789',
      expires_at: new Date(Date.now() + 300000).toISOString(), max_bytes: 1 << 20,
      since_seconds: 300, trigger: 'manual',
    };
    // Another session's request only leaves a log line.
    await message(conn, 'diag_upload_request', { ...request, session_id: 'another-session' });
    await h.waitLog('[DIAG] ignoring host report request: session mismatch');
    await message(conn, 'diag_upload_request', request);
    const [upload] = await wait('uploads', { reportId }, 1, 8000);
    assert.equal(upload.token, 'upload-token-0123456789');
    assert.equal(upload.contentType, 'application/gzip');
    assert.equal(upload.gzip, true);
    await h.waitEvent({ event: 'state', diag_uploaded: true });
    await h.waitLog(`[DIAG] host report upload report=${reportId}`);
    assert.equal(h.logLines('upload-token-0123456789').length, 0, 'the token is never logged');
    assert.equal((await state()).uploads.length, 1, 'one request, one upload');
  });
});
