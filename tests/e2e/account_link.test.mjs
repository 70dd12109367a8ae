// Account linking of the product's host, end to end: the devservice is the
// account service, the driver (qv_e2e_signaling_host) plays the window and
// prints the sign-in link instead of opening a browser, and the kit's
// headless Chromium follows that link through the stand-in sign-in back to
// the host's loopback listener. The owner question refuses a yes before its
// 3 s and takes one after; the row then names the owner. The unlink reaches
// the service at once; a second unlink made while the service refuses
// removals stays queued in the state file, survives a key replacement after
// a key conflict, and is taken by the service at the next connection.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchChromium } from './lib/chromium.mjs';
import { startDevService } from './lib/devservice.mjs';
import { ensureLoopbackOnlyNetwork } from './lib/netns.mjs';
import { prepareCertificates, signalingSetup, startSignalingHost } from './lib/signaling_host.mjs';
import { waitFor } from './lib/wait.mjs';

await ensureLoopbackOnlyNetwork();

const setup = signalingSetup();
const OWNER = 'owner@example.test';
const QUESTION_DELAY_MS = 3000;

describe('account linking of the product against the devservice', { skip: setup.skip, timeout: 30000 }, () => {
  let svc;
  let keystore;
  let h;
  let browser;
  const ok = async (method, name, body) => {
    const r = await svc.control(method, name, body);
    assert.equal(r.status, 200, `control ${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const account = async () => (await ok('GET', 'state')).account;
  // The first view from event index `from` on whose account row `pred`
  // accepts, and that row.
  const viewWith = (what, pred, from = 0, ms = 5000) => h.until(what,
    () => h.events.slice(from).find((e) => e.event === 'view' && e.account && pred(e.account)), ms);
  const row = async (what, pred, from = 0, ms = 5000) => (await viewWith(what, pred, from, ms)).account;
  const act = async (line, ms = 5000) => {
    const from = h.events.length;
    const [action, arg = ''] = line.split(' ');
    h.send(line);
    return h.waitEvent({ event: 'decision', action, request_id: arg }, ms, from);
  };
  const pendingRemovals = () => {
    const file = path.join(keystore, 'computer.v1.json');
    return fs.existsSync(file) ? (JSON.parse(fs.readFileSync(file, 'utf8')).pending ?? []) : [];
  };

  // One linking from the row's sign-in (offered from event index `since` on)
  // to the owner line.
  async function link(since) {
    await row('the sign-in offered', (a) => a.action === 'enroll' && a.actionEnabled, since, 10000);
    let from = h.events.length;
    assert.equal((await act('link')).ok, true);
    const opened = await h.waitEvent({ event: 'open', kind: 'url' }, 5000, from);
    const signIn = new URL(opened.target);
    assert.equal(signIn.origin, `https://127.0.0.1:${svc.wssPort}`, 'the sign-in is on the service origin');
    await row('the row waiting for the browser', (a) => a.waiting, from);

    // The browser signs in and lands on the host's result page.
    const page = await browser.context.newPage();
    try {
      await page.goto(opened.target, { timeout: 5000 });
      assert.match(new URL(page.url()).pathname, /^\/enrolled$/);
      assert.match(await page.textContent('h1'), /Almost done/);
    } finally {
      await page.close();
    }

    // The owner question: a yes before its delay is refused, one after taken
    // (times are the driver's lines' arrival times).
    const asked = await viewWith('the owner question', (a) => a.confirm, from);
    assert.equal(asked.account.confirm.email, OWNER);
    assert.equal(asked.account.confirm.yesEnabled, false);
    const early = await act('owner yes');
    assert.ok(early.at - asked.at < QUESTION_DELAY_MS, 'the early yes went in before the delay');
    assert.equal(early.ok, false);
    from = h.events.length;
    const enabled = await viewWith('the yes enabled', (a) => a.confirm?.yesEnabled, from, QUESTION_DELAY_MS + 2000);
    assert.ok(enabled.at - asked.at >= QUESTION_DELAY_MS - 100, `the yes waits its 3 s (${enabled.at - asked.at} ms)`);
    assert.equal((await act('owner yes')).ok, true);
    // The unlink is offered once the linking has ended.
    return row('the owner line with its unlink',
      (a) => a.line.includes(OWNER) && a.action === 'unenroll' && a.actionEnabled, from);
  }

  before(async () => {
    prepareCertificates(setup.certs);
    keystore = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-account-keystore-'));
    // The browser trusts the service's own key only, not the test CA.
    const spki = new crypto.X509Certificate(fs.readFileSync(path.join(setup.certs, 'server.pem')))
      .publicKey.export({ type: 'spki', format: 'der' });
    const pin = crypto.createHash('sha256').update(spki).digest('base64');
    [svc, browser] = await Promise.all([
      startDevService({ tlsDir: setup.certs, log: process.env.QV_E2E_VERBOSE === '1' }),
      launchChromium({ extraFlags: [`--ignore-certificate-errors-spki-list=${pin}`] }),
    ]);
    await ok('POST', 'config', { hostChallenge: true, enrollModes: ['loopback'] });
  });
  after(async () => {
    if (browser) await browser.close({ quick: true });
    if (h) await h.stop();
    if (svc) await svc.close();
    if (keystore) fs.rmSync(keystore, { recursive: true, force: true });
  });

  test('link, unlink, and a queued removal delivered after a key replacement', async () => {
    h = startSignalingHost(setup.program, svc.wssUrl(), { args: ['--keystore', keystore] });

    const linked = await link(0);
    assert.equal(linked.note, `This computer is linked to ${OWNER}.`);
    let links = (await account()).links;
    assert.deepEqual(links.map((l) => [l.ownerLabel, l.removed]), [[OWNER, false]]);

    // The unlink, confirmed in the window, is queued, the key replaced, and
    // the removal delivered right away.
    let from = h.events.length;
    assert.equal((await act('unlink', 10000)).ok, true);
    assert.match((await h.waitEvent({ event: 'confirm' }, 1000, from)).text, new RegExp(OWNER));
    await h.waitLog(`queued removal of ${links[0].computerId} delivered`, 1, 5000);
    let s = await account();
    assert.deepEqual(s.removals.map((r) => [r.computer_id, r.delivered]), [[links[0].computerId, true]]);
    assert.equal(s.links[0].removed, true);
    await row('the unlinked note', (a) => a.note === `This computer is unlinked from ${OWNER}.`, from);
    await waitFor(() => pendingRemovals().length === 0, { timeoutMs: 2000, what: 'the delivered removal out of the state file' });

    // Linked again; this unlink meets a service that refuses removals: it is
    // queued, and the row says the service will learn of it later.
    await link(from);
    links = (await account()).links;
    await ok('POST', 'account', { unenrollStatus: 503 });
    await ok('POST', 'config', { computerState: { enrolled: false } });
    from = h.events.length;
    const states = h.logLines('[HOSTKEY] computer_state').length;
    assert.equal((await act('unlink', 10000)).ok, true);
    // The new key's connection has had its computer state.
    await h.waitLog('[HOSTKEY] computer_state', states + 1, 5000);
    await row('the queued note', (a) => a.note.startsWith('This computer is unlinked. The server will learn'), from);
    // Refused once or twice (after the unlink and at the new connection).
    s = await account();
    const refused = s.removals.slice(1);
    assert.ok(refused.length >= 1, 'the removal was tried');
    assert.deepEqual([...new Set(refused.map((r) => `${r.computer_id} ${r.delivered}`))], [`${links[1].computerId} false`]);
    assert.equal(s.links[1].removed, false);
    assert.deepEqual(pendingRemovals().map((p) => p.computer_id), [links[1].computerId]);

    // A key conflict: the row offers the key replacement, which reconnects
    // under a new key; by then the service takes removals again and the
    // queued one, signed by the old key, is delivered at that connection.
    from = h.events.length;
    await ok('POST', 'send', { conn: 'current', scripted: 'computer_state', payload: { enrolled: false, reason: 'key_conflict' } });
    await row('the rekey action', (a) => a.action === 'rekey' && a.actionEnabled, from);
    await ok('POST', 'account', { unenrollStatus: 200 });
    const rekeyed = await act('rekey', 20000);
    assert.equal(rekeyed.ok, true, rekeyed.error);
    await h.waitLog(`queued removal of ${links[1].computerId} delivered`, 1, 10000);
    await waitFor(() => pendingRemovals().length === 0, { timeoutMs: 2000, what: 'the delivered removal out of the state file' });
    // The very statement that was refused, signed by the replaced key.
    s = await account();
    const tries = s.removals.slice(1);
    assert.deepEqual(tries.map((r) => r.delivered), [...refused.map(() => false), true]);
    assert.deepEqual(new Set(tries.map((r) => `${r.computer_id} ${r.nonce} ${r.public_key}`)).size, 1);
    assert.equal(s.links[1].removed, true);
    await row('the sign-in offered again', (a) => a.action === 'enroll' && a.actionEnabled, from);
  });
});
