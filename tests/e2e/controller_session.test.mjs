// The product's host as its window drives it: the host controller in the
// product's composition (qv_e2e_signaling_host, buttons on stdin, the cards
// it shows on stdout) against the devservice's signaling side over TLS. The
// code card and its copy, a connection request on the pending card whose
// approval is refused before the 3 s approve delay and taken after it, the
// active card, the end from the window with its revocation, the ended card
// and a new registration with a new code; then fraud reports of the ended
// session and of a request, each reaching the service, and the reported
// operators' next requests refused without a card.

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
// The operator of the service's scripted requests, and a second one.
const OPERATOR = { id: 'op-1', email: 'operator@example.test' };
const OTHER = { admin_id: 'op-2', admin_email: 'other@example.test' };
const APPROVE_DELAY_MS = 3000;
// Margins around the delay for a loaded machine: the early approval goes in
// well before it ends, the late one just after.
const EARLY_MS = 2500;
const LATE_MS = APPROVE_DELAY_MS + 150;

const sleepUntil = (t) => new Promise((resolve) => setTimeout(resolve, Math.max(0, t - Date.now())));

describe('the host controller in the product against the devservice', { skip: setup.skip, timeout: 30000 }, () => {
  let svc;
  let keystore;
  let h;
  const ok = async (method, name, body) => {
    const r = await svc.control(method, name, body);
    assert.equal(r.status, 200, `control ${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const state = () => ok('GET', 'state');
  const wait = (list, match, count = 1, timeoutMs = 5000) =>
    ok('POST', 'wait', { list, match, count, timeoutMs }).then((b) => b.items);
  const request = (conn, payload = {}) =>
    ok('POST', 'send', { conn, scripted: 'connection_request', payload: { client_key: CLIENT_KEY, ...payload } })
      .then((b) => b.payload);
  // The first view from event index `from` on that `pred` accepts.
  const view = (what, pred, from = 0, ms = 5000) =>
    h.until(what, () => h.events.slice(from).find((e) => e.event === 'view' && pred(e)), ms);
  // The result of the next stdin line, from event index `from` on.
  const decision = (action, from, requestId = '') => h.waitEvent({ event: 'decision', action, request_id: requestId }, 5000, from);
  // The code card's session at the service.
  const sessionOfCode = async (v) => {
    const session = (await state()).sessions.find((s) => s.code === v.code.replaceAll(' ', ''));
    assert.ok(session, `the service knows the code ${v.code}`);
    return session;
  };

  before(async () => {
    prepareCertificates(setup.certs);
    keystore = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-ctl-keystore-'));
    svc = await startDevService({ tlsDir: setup.certs, log: process.env.QV_E2E_VERBOSE === '1' });
    await ok('POST', 'config', { hostChallenge: true });
  });
  after(async () => {
    if (h) await h.stop();
    if (svc) await svc.close();
    if (keystore) fs.rmSync(keystore, { recursive: true, force: true });
  });

  test('consent after the approve delay, the session ended from the window, fraud reports', async () => {
    h = startSignalingHost(setup.program, svc.wssUrl(), { args: ['--keystore', keystore] });

    // The code card shows the code in groups; the copy puts it on the
    // clipboard as the service sent it, and marks it copied.
    const codeCard = await view('the code card', (v) => v.card === 'code', 0, 10000);
    const first = await sessionOfCode(codeCard);
    assert.notEqual(codeCard.code, first.code, 'the card groups the code');
    let from = h.events.length;
    h.send('copy');
    assert.equal((await h.waitEvent({ event: 'clipboard' }, 5000, from)).text, first.code);
    await view('the copied mark', (v) => v.copied, from);

    // The request waits on the pending card; the approve button counts down.
    from = h.events.length;
    const asked = await request(first.conn);
    const pending = await view('the pending card', (v) => v.pending === asked.request_id, from);
    const shownAt = Date.now();
    assert.equal(pending.card, 'pending');
    assert.equal(pending.consent_operator, OPERATOR.email);
    assert.equal(pending.approve_enabled, false);
    assert.ok(pending.approve_wait_ms > EARLY_MS && pending.approve_wait_ms <= APPROVE_DELAY_MS,
      `approve wait ${pending.approve_wait_ms} ms`);
    assert.match(pending.approve_label, /3/);

    // Too early: refused, nothing reaches the service, the card says why.
    await sleepUntil(shownAt + EARLY_MS);
    from = h.events.length;
    h.send(`approve ${asked.request_id}`);
    const early = await decision('approve', from, asked.request_id);
    assert.ok(Date.now() - shownAt < APPROVE_DELAY_MS, 'the early approval went in before the delay ended');
    assert.equal(early.ok, false);
    assert.equal(early.error, 'consent approval before the approve delay ended');
    await view('the failure on the card', (v) => v.consent_failure === early.error, from);
    assert.equal((await state()).frames.filter((f) => f.type === 'connection_approve').length, 0);

    // After the delay: taken, the session becomes active.
    await sleepUntil(shownAt + LATE_MS);
    from = h.events.length;
    h.send(`approve ${asked.request_id}`);
    assert.equal((await decision('approve', from, asked.request_id)).ok, true);
    const [approved] = await wait('frames', { type: 'connection_approve', conn: first.conn });
    assert.equal(approved.payload.request_id, asked.request_id);
    const active = await view('the active card', (v) => v.card === 'active', from);
    assert.match(active.operator_line, new RegExp(OPERATOR.email));
    assert.equal(active.pending, null);

    // End from the window: the session is revoked, the ended card shows,
    // and the host registers again with a new code.
    from = h.events.length;
    h.send('end');
    assert.equal((await decision('end', from)).ok, true);
    const [revoke] = await wait('frames', { type: 'session_revoke', conn: first.conn });
    assert.equal(revoke.payload.reason, 'revoked_by_host');
    const ended = await view('the ended card', (v) => v.card === 'ended', from);
    const again = await view('a new code card', (v) => v.card === 'code' && v.code !== codeCard.code,
      h.events.indexOf(ended), 10000);
    const second = await sessionOfCode(again);
    assert.notEqual(second.sessionId, first.sessionId);
    // The ended session can still be reported.
    assert.ok(again.show_fraud_report, 'the code card offers the report of the ended session');
    assert.match(again.fraud_report_text, new RegExp(OPERATOR.email));

    // The report of the ended session, confirmed, reaches the service.
    from = h.events.length;
    h.send('report');
    const confirm = await h.waitEvent({ event: 'confirm' }, 5000, from);
    assert.match(confirm.text, new RegExp(OPERATOR.email));
    assert.equal((await decision('report', from)).ok, true);
    const [report] = await wait('frames', { type: 'abuse_report', conn: second.conn });
    assert.deepEqual(report.payload,
      { session_id: first.sessionId, request_id: asked.request_id, category: 'scam', stage: 'session' });
    await wait('sent', { type: 'abuse_report_ack' });

    // A request of another operator, reported from its card: denied, and
    // the report names the request.
    from = h.events.length;
    const other = await request(second.conn, OTHER);
    await view('the second pending card', (v) => v.pending === other.request_id, from);
    h.send(`report_consent ${other.request_id}`);
    assert.equal((await decision('report_consent', from, other.request_id)).ok, true);
    const [denied] = await wait('frames', { type: 'connection_deny', conn: second.conn });
    assert.equal(denied.payload.request_id, other.request_id);
    assert.equal(denied.payload.reason, 'denied_by_host');
    const reports = await wait('frames', { type: 'abuse_report', conn: second.conn }, 2);
    assert.deepEqual(reports[1].payload,
      { session_id: second.sessionId, request_id: other.request_id, category: 'scam', stage: 'consent' });

    // Both reported operators are refused from now on, without a card.
    for (const payload of [{}, OTHER]) {
      from = h.events.length;
      const before = (await state()).frames.filter((f) => f.type === 'connection_deny' && f.conn === second.conn);
      const next = await request(second.conn, payload);
      const denials = await wait('frames', { type: 'connection_deny', conn: second.conn }, before.length + 1);
      assert.equal(denials.at(-1).payload.request_id, next.request_id);
      assert.equal(denials.at(-1).payload.reason, 'denied_by_host');
      assert.ok(!h.events.slice(from).some((e) => e.event === 'view' && e.pending === next.request_id),
        'a reported operator\'s request never shows');
    }

    const status = await h.terminate(2000);
    assert.equal(status.code, 0);
    assert.deepEqual((await state()).errors, [], 'the service saw no broken rule');
  });
});
