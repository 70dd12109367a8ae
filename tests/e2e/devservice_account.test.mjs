// The devservice's account side on its own: a small client plays the host's
// enrollment over TLS (trusting the generated CA) with a loopback listener of
// its own, follows the sign-in page like a browser, and checks that the link
// and a signed removal change the computer state the service reports.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeCertificates, startDevService } from './lib/devservice.mjs';

describe('devservice account side', { timeout: 20000 }, () => {
  let dir;
  let svc;
  let ca;

  // One HTTPS request to the signaling origin; resolves to { status, headers, body }.
  const request = (method, pathname, body) => new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = https.request({
      host: '127.0.0.1', port: svc.wssPort, path: pathname, method, ca,
      headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {},
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed = text;
        try { parsed = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, body: parsed });
      });
    });
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
  const state = async () => (await svc.control('GET', 'state')).body;

  // The host's side of one enrollment up to the finish: answers the finish.
  async function signIn({ verifier = 'v'.repeat(43) } = {}) {
    const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
    const loopback = http.createServer();
    const callback = new Promise((resolve) => loopback.on('request', (req, res) => {
      resolve(new URL(req.url, 'http://127.0.0.1'));
      res.end('done');
    }));
    await new Promise((r) => loopback.listen(0, '127.0.0.1', r));
    try {
      const start = await request('POST', '/api/host/enroll/start', {
        pkce_challenge: challenge, loopback_port: loopback.address().port,
      });
      assert.equal(start.status, 200);
      const browser = new URL(start.body.browser_url);
      assert.equal(browser.origin, `https://127.0.0.1:${svc.wssPort}`);
      // The browser opens the sign-in page with the host's state.
      const page = await request('GET', `${browser.pathname}?s=STATE-1`);
      assert.equal(page.status, 302);
      assert.equal(page.headers['cache-control'], 'no-store');
      await new Promise((resolve, reject) => http.get(page.headers.location, (res) => {
        res.resume();
        res.on('end', resolve);
      }).on('error', reject));
      const back = await callback;
      assert.equal(back.pathname, '/enrolled');
      assert.equal(back.searchParams.get('s'), 'STATE-1');
      const code = back.searchParams.get('code');
      assert.match(code, /^[A-Za-z0-9_-]{43}$/);
      return { id: start.body.enroll_id, code };
    } finally {
      loopback.close();
    }
  }

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-devservice-account-'));
    makeCertificates(dir);
    ca = fs.readFileSync(path.join(dir, 'ca.pem'));
    svc = await startDevService({ tlsDir: dir });
  });
  after(async () => {
    await svc?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('a linking: the finish needs the verifier and the code once; the complete links the computer', async () => {
    const verifier = 'x'.repeat(43);
    const { id, code } = await signIn({ verifier });
    const wrong = await request('POST', '/api/host/enroll/finish', { enroll_id: id, code, verifier: 'y'.repeat(43) });
    assert.equal(wrong.status, 400);
    assert.equal(wrong.body.code, 'enroll.pkce');
    const early = await request('POST', '/api/host/enroll/complete', { enroll_id: id });
    assert.equal(early.status, 400);
    const finish = await request('POST', '/api/host/enroll/finish', { enroll_id: id, code, verifier });
    assert.equal(finish.status, 200);
    assert.equal(finish.body.owner_label, 'owner@example.test');
    const again = await request('POST', '/api/host/enroll/finish', { enroll_id: id, code, verifier });
    assert.equal(again.status, 400, 'a code is good once');
    const complete = await request('POST', '/api/host/enroll/complete', { enroll_id: id });
    assert.equal(complete.status, 200);
    assert.equal(complete.body.owner_kind, 'user');
    const s = await state();
    assert.deepEqual(s.config.computerState, {
      enrolled: true, computer_id: complete.body.computer_id, owner_label: 'owner@example.test',
      owner_kind: 'user', owner_id: 'owner-1',
    });
    assert.equal(s.account.links.length, 1);
  });

  test('a removal refused while the service is set to fail, then taken', async () => {
    const computer = (await state()).account.links[0].computerId;
    const removal = {
      alg: 'Ed25519', public_key: Buffer.alloc(32, 1).toString('base64'), computer_id: computer,
      ts: 1767225600, nonce: 'n-1', sig: Buffer.alloc(64, 2).toString('base64'),
    };
    assert.equal((await svc.control('POST', 'account', { unenrollStatus: 503 })).status, 200);
    assert.equal((await request('POST', '/api/host/unenroll', removal)).status, 503);
    assert.equal((await state()).config.computerState.enrolled, true);
    assert.equal((await svc.control('POST', 'account', { unenrollStatus: 200 })).status, 200);
    assert.equal((await request('POST', '/api/host/unenroll', removal)).status, 200);
    const s = await state();
    assert.deepEqual(s.config.computerState, { enrolled: false });
    assert.equal(s.account.links[0].removed, true);
    assert.deepEqual(s.account.removals.map((r) => r.delivered), [false, true]);
    assert.equal((await svc.control('POST', 'account', { unenrollStatus: 99 })).status, 400);
  });

  test('bad requests are refused', async () => {
    assert.equal((await request('POST', '/api/host/enroll/start', { loopback_port: 'x' })).status, 400);
    assert.equal((await request('GET', '/api/host/enroll/start')).status, 405);
    assert.equal((await request('GET', '/enroll/E999?s=x')).status, 404);
    assert.equal((await request('POST', '/api/host/nothing', {})).status, 404);
  });
});
