// The lock gate of the product's signaling client (qv_e2e_signaling_host)
// against the devservice's signaling side over TLS: a viewer that comes back
// on its restart ticket while the screen is locked gets picture and input
// only; the console, file transfer and the clipboard stay shut until the
// screen is first seen unlocked.
//
// The driver's system bus is a private bus of this test where
// python3-dbusmock plays logind: its session "auto" (the one the product's
// lock source asks about) carries the LockedHint the test sets. The lock
// source reads LockedHint anew at each ask, so the test only changes the
// property; the driver's "gate <request_id>" line asks the gate as the
// console and the file host do before each request. The clipboard's side is
// not seen here: the driver runs without an X display, so no watcher starts.

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { killProcessGroup, onExitKill } from './lib/cleanup.mjs';
import { startDevService } from './lib/devservice.mjs';
import { ensureLoopbackOnlyNetwork } from './lib/netns.mjs';
import { prepareCertificates, signalingSetup, startSignalingHost } from './lib/signaling_host.mjs';
import { withTimeout } from './lib/wait.mjs';

await ensureLoopbackOnlyNetwork();

const run = promisify(execFile);
const PYTHON = '/usr/bin/python3';
const CLIENT_KEY = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey
  .export({ format: 'der', type: 'spki' }).toString('base64url');
const RIGHTS = ['view', 'control'];

// Why the private bus with a mocked logind cannot run here, or ''.
function busMissing() {
  if (!fs.existsSync('/usr/bin/dbus-daemon') || !fs.existsSync('/usr/bin/gdbus')) {
    return 'dbus-daemon and gdbus are needed (scripts/deps installs them)';
  }
  try {
    fs.accessSync(PYTHON, fs.constants.X_OK);
    const probe = spawn(PYTHON, ['-c', 'import dbusmock'], { stdio: 'ignore' });
    return new Promise((resolve) => probe.once('exit', (code) => resolve(code === 0 ? '' : 'python3-dbusmock is needed (scripts/deps installs it)')));
  } catch {
    return 'python3 is needed for python3-dbusmock';
  }
}

const setup = signalingSetup();
const missing = setup.skip ? '' : await busMissing();

// A child process of this test, killed with its group when the test ends.
// `stdout`: 'pipe' to read it, 'ignore' for a chatty one nobody reads.
function child(program, args, { env = {}, stdout = 'pipe' } = {}) {
  const c = spawn(program, args, { detached: true, stdio: ['ignore', stdout, 'pipe'], env: { ...process.env, ...env } });
  const unregister = onExitKill(() => killProcessGroup(c));
  let stderr = '';
  c.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  return {
    c,
    stderr: () => stderr,
    stop() {
      unregister();
      killProcessGroup(c, 'SIGTERM');
    },
  };
}

// A private bus playing the system bus, with dbusmock's logind on it.
async function startMockLogind() {
  const daemon = child('/usr/bin/dbus-daemon', ['--session', '--nofork', '--print-address=1']);
  const address = await withTimeout(new Promise((resolve, reject) => {
    readline.createInterface({ input: daemon.c.stdout }).once('line', resolve);
    daemon.c.once('exit', () => reject(new Error(`dbus-daemon exited: ${daemon.stderr()}`)));
  }), 5000, 'the private bus address');
  const env = { DBUS_SYSTEM_BUS_ADDRESS: address };
  const logind = child(PYTHON, ['-m', 'dbusmock', '--template', 'logind'], { env, stdout: 'ignore' });
  const gdbus = (...args) => run('/usr/bin/gdbus', args, { env: { ...process.env, ...env }, timeout: 5000 });
  await gdbus('wait', '--system', '--timeout', '5', 'org.freedesktop.login1');
  const call = (path, method, ...args) => gdbus('call', '--system', '--dest', 'org.freedesktop.login1',
    '--object-path', path, '--method', method, ...args);
  await call('/org/freedesktop/login1', 'org.freedesktop.DBus.Mock.AddSession', 'auto', 'seat0', '1000', 'user', 'true');
  return {
    env,
    setLocked: (locked) => call('/org/freedesktop/login1/session/auto',
      'org.freedesktop.login1.Session.SetLockedHint', String(locked)),
    stop() {
      logind.stop();
      daemon.stop();
    },
  };
}

describe('the lock gate of a session back on its restart ticket', { skip: setup.skip || missing || false, timeout: 20000 }, () => {
  let svc;
  let bus;
  let h;
  const ok = async (method, name, body) => {
    const r = await svc.control(method, name, body);
    assert.equal(r.status, 200, `control ${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const state = () => ok('GET', 'state');
  const frameOn = async (type, conn, timeoutMs = 5000) =>
    (await ok('POST', 'wait', { list: 'frames', match: { type, conn }, count: 1, timeoutMs })).items[0];
  const ask = async (conn, extra = {}) => (await ok('POST', 'send', {
    conn, scripted: 'connection_request', payload: { client_key: CLIENT_KEY, permissions: RIGHTS, ...extra },
  })).payload;
  // What the console and the file host are told for `requestId` now.
  const gate = async (requestId) => {
    const seen = h.events.length;
    h.send(`gate ${requestId}`);
    return h.waitEvent({ event: 'gate', request_id: requestId }, 3000, seen);
  };

  before(async () => {
    prepareCertificates(setup.certs);
    bus = await startMockLogind();
    await bus.setLocked(true);
    svc = await startDevService({ tlsDir: setup.certs, log: process.env.QV_E2E_VERBOSE === '1' });
  });
  after(async () => {
    if (h) await h.stop();
    if (svc) await svc.close();
    if (bus) bus.stop();
  });

  test('console and file requests are refused while locked and let through from the first unlocked reading', async () => {
    h = startSignalingHost(setup.program, svc.wssUrl(), {
      args: ['--restart-ticket-ms', '8000', '--reattach-ms', '300'], env: bus.env, approveDelayMs: 0,
    });
    await frameOn('agent_register', 1, 10000);
    await h.waitEvent({ event: 'state', state: 'waiting' });

    // The user lets the operator in: a session the user saw is never gated.
    const r1 = await ask(1);
    await h.waitEvent({ event: 'consent_request', request_id: r1.request_id });
    h.send(`approve ${r1.request_id} ${RIGHTS.join(',')}`);
    await h.waitEvent({ event: 'state', state: 'active' });
    const seen = await gate(r1.request_id);
    assert.equal(seen.lock_gated, false);
    assert.equal(seen.blocked, false);

    const sessionId = (await state()).sessions.find((s) => s.conn === 1).sessionId;
    await ok('POST', 'send', {
      conn: 1, type: 'restart_ticket', payload: {
        session_id: sessionId, ticket: 'ticket-lock-0123456789', operator_id: r1.admin_id,
        permissions: RIGHTS, expires_at: new Date(Date.now() + 3600000).toISOString(),
      },
    });
    await frameOn('restart_ticket_ack', 1);
    await ok('POST', 'send', { conn: 1, scripted: 'session_ended', payload: { reason: 'technical_restart' } });
    await frameOn('agent_register', 2, 10000);

    // Back on the ticket while the screen is locked: no question, picture
    // and input only.
    const r2 = await ask(2, { restart_ticket: 'ticket-lock-0123456789', admin_id: r1.admin_id });
    const approve = await frameOn('connection_approve', 2);
    assert.equal(approve.payload.request_id, r2.request_id);
    assert.equal(approve.payload.source, 'ticket');
    await h.waitEvent({ event: 'state', state: 'active', session_id: r2.session_id });
    await h.waitLog('[LOCKGATE] ticket entry on a locked computer: picture and input only until Windows is unlocked');
    for (let i = 0; i < 2; i += 1) {
      const g = await gate(r2.request_id);
      assert.equal(g.lock_gated, true, 'the session is gated while locked');
      assert.equal(g.blocked, true, 'console and file requests are refused while locked');
    }
    assert.equal(h.logLines('[LOCKGATE] Windows unlocked').length, 0);

    // The screen is unlocked: the next ask sees it and opens the gate for good.
    await bus.setLocked(false);
    const opened = await gate(r2.request_id);
    assert.equal(opened.lock_gated, true, 'nothing opened the gate before it was asked');
    assert.equal(opened.blocked, false, 'the first unlocked reading lets the request through');
    await h.waitLog('[LOCKGATE] Windows unlocked: commands, files and the clipboard open for this session');
    await bus.setLocked(true);
    const later = await gate(r2.request_id);
    assert.equal(later.lock_gated, false, 'the gate stays open for this session');
    assert.equal(later.blocked, false, 'a later lock does not shut it again');
  });
});
