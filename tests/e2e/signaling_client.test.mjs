// The product's signaling client (qv_e2e_signaling_host, built on
// signaling::ServiceConnection: set QV_E2E_SIGNALING_HOST and
// QV_E2E_SIGNALING_CERTS, the folder whose ca.pem the build trusts) against
// the devservice's signaling side over real TLS: the registration's bytes,
// the heartbeat, and every fault control of the service with the outcome the
// client owes it. The approved-session outcomes (consent, suspension, resume
// and end) are signaling_session.test.mjs's.

import assert from 'node:assert/strict';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startDevService } from './lib/devservice.mjs';
import { ensureLoopbackOnlyNetwork } from './lib/netns.mjs';
import { prepareCertificates, signalingSetup, startSignalingHost } from './lib/signaling_host.mjs';
import { soak } from './lib/signaling_soak.mjs';

await ensureLoopbackOnlyNetwork();

const setup = signalingSetup();
const EXIT_BOUND_MS = 2000;
// The client's read deadline: 15 s without a frame, ping or pong.
const READ_WAIT_MS = 15000;
// The back-off's first two bases with their 20 % jitter below.
const FIRST_RETRY_MIN_MS = 800;
const SECOND_RETRY_MIN_MS = 1600;
const READ_LIMIT = 25165824;

// The registration's keys in the order the record writes them; each after
// `os_version`'s group is left out when empty.
const REGISTER_KEYS = ['machine_id', 'hostname', 'os', 'os_version', 'instance_id', 'device_id', 'build_id',
  'build_time_utc', 'arch', 'process_arch', 'install_mode', 'os_product', 'os_display_version', 'os_build',
  'time_zone', 'time_zone_windows', 'utc_offset', 'ws_emergency', 'pq_sessions', 'host_key_alg', 'os_session_id',
  'os_session_remote', 'owner_reach_capable'];
// The product always has its host key's prover, so the key is always named.
const ALWAYS = ['machine_id', 'hostname', 'os', 'os_version', 'instance_id', 'pq_sessions', 'host_key_alg'];
// Keys this build never sends: no relay, no Windows zone, no OS session, no
// owner reach on a first registration.
const NEVER = ['time_zone_windows', 'ws_emergency', 'os_session_id', 'os_session_remote', 'owner_reach_capable'];

describe('signaling client against the devservice over TLS', { skip: setup.skip, timeout: 120000 }, () => {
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
  const registrations = async () => (await state()).frames.filter((f) => f.type === 'agent_register');
  const start = () => {
    const h = startSignalingHost(setup.program, svc.wssUrl());
    hosts.push(h);
    return h;
  };
  // A driver registered on a fresh connection; resolves to { h, conn }.
  const registered = async () => {
    const before = (await state()).connections.length;
    const h = start();
    const [frame] = await wait('frames', { type: 'agent_register', conn: before + 1 }, 1, 10000);
    return { h, conn: before + 1, frame };
  };
  // Waits for the client to handle everything sent before: an "error" it
  // logs once handled.
  let markers = 0;
  const handled = async (h, conn) => {
    markers += 1;
    const message = `marker ${markers}`;
    await ok('POST', 'send', { conn, type: 'error', payload: { code: 'marker', message } });
    await h.waitLog(`Error from server: marker - ${message}`);
  };
  const stop = async (h) => {
    const status = await h.terminate(EXIT_BOUND_MS);
    assert.equal(status.code, 0, `exit status ${JSON.stringify(status)}`);
    await ok('POST', 'faults', { clear: true });
  };

  before(async () => {
    prepareCertificates(setup.certs);
    svc = await startDevService({ tlsDir: setup.certs, log: process.env.QV_E2E_VERBOSE === '1' });
  });
  after(async () => {
    for (const h of hosts) await h.stop();
    if (svc) await svc.close();
  });

  test('registers once with the registration record as listed, and SIGTERM closes it within 2 s', async () => {
    const { h, conn, frame } = await registered();
    const p = frame.payload;
    const keys = Object.keys(p);
    assert.deepEqual(keys, REGISTER_KEYS.filter((k) => keys.includes(k)), `key order: ${keys}`);
    for (const k of keys) assert.ok(k in Object.fromEntries(REGISTER_KEYS.map((x) => [x, 1])), `unknown key ${k}`);
    for (const k of ALWAYS) assert.ok(k in p, `${k} missing`);
    for (const k of NEVER) assert.ok(!(k in p), `${k} sent`);
    for (const [k, v] of Object.entries(p)) assert.notEqual(v, '', `${k} sent empty`);
    assert.equal(p.os, 'linux');
    assert.equal(p.pq_sessions, 1);
    assert.equal(p.hostname, os.hostname());
    assert.equal(p.machine_id, `${os.hostname()}-${h.pid}`);
    assert.match(p.instance_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.match(p.device_id, /^[0-9a-f]{32}$/);
    assert.equal(p.install_mode, 'portable');
    assert.ok(p.os_version.startsWith(p.os_product), `os_version ${p.os_version} vs product ${p.os_product}`);
    assert.match(p.utc_offset, /^[+-]\d\d:\d\d$/);
    await h.waitEvent({ event: 'connected' });
    // A new session tells the service which operators may come back (none)
    // and that no pre-approval is armed.
    await wait('frames', { type: 'preapproval_state', conn });
    const s = await state();
    assert.deepEqual(s.errors, [], 'the service saw no broken rule');
    const frames = s.frames.filter((f) => f.conn === conn);
    assert.deepEqual(frames.map((f) => f.type), ['agent_register', 'reattach_state', 'preapproval_state'],
      'the frames on the connection');
    assert.deepEqual(frames[1].payload, { records: [] });
    assert.deepEqual(frames[2].payload, { armed: false });

    const status = await h.terminate(EXIT_BOUND_MS);
    assert.equal(status.code, 0);
    await h.waitEvent({ event: 'state', state: 'ended', reason: 'client_closed' }, 1000);
    const [closed] = await wait('connections', { id: conn, closed: true });
    assert.equal(closed.closeCode, 1000, 'a close frame, not a dropped socket');
    // The log never names the code; the window shows it only in groups.
    const code = s.sessions.find((x) => x.conn === conn).code;
    assert.ok(!h.stderr().includes(code), 'the session code was logged');
    assert.ok(!h.stdout().includes(code), 'the session code was printed whole');
  });

  test('refused upgrades: the client backs off and registers once accepted', async () => {
    await ok('POST', 'faults', { refuseUpgrades: 2 });
    const first = (await state()).connections.length + 1;
    const h = start();
    await wait('frames', { type: 'agent_register', conn: first + 2 }, 1, 10000);
    const conns = (await state()).connections.filter((c) => c.id >= first);
    assert.deepEqual(conns.map((c) => c.state), ['refused', 'refused', 'open']);
    const gaps = [conns[1].opened - conns[0].opened, conns[2].opened - conns[1].opened];
    assert.ok(gaps[0] >= FIRST_RETRY_MIN_MS && gaps[1] >= SECOND_RETRY_MIN_MS, `gaps ${gaps}`);
    assert.equal(h.logLines('Connection failed:').length, 2);
    assert.equal((await registrations()).filter((f) => f.conn >= first).length, 1);
    await stop(h);
  });

  // The dial waits out its 45 s handshake timeout on a stalled service; CI
  // does not wait that long. What must hold: nothing registers, Close ends
  // the pending dial at once, and the next connection works.
  for (const fault of ['stallTls', 'stallHttp']) {
    test(`${fault}: no registration while stalled, Close ends the dial, the next connection works`, async () => {
      await ok('POST', 'faults', { [fault]: 1 });
      const first = (await state()).connections.length + 1;
      const h = start();
      await wait('connections', { id: first, state: fault === 'stallTls' ? 'stalled_tls' : 'stalled_http' });
      await assert.rejects(wait('frames', { type: 'agent_register', conn: first }, 1, 1500), /408/);
      assert.equal((await state()).connections.length, first, 'no second dial during the stall');
      await stop(h);
      await wait('connections', { id: first, closed: true });
      const next = await registered();
      await stop(next.h);
    });
  }

  test('a silent service: the client notices within its read deadline and registers anew; heartbeats every 10 s', async () => {
    const { h, conn, frame } = await registered();
    // The service's last word before the silence; the deadline runs from it.
    await handled(h, conn);
    const silencedAt = (await state()).sent.filter((x) => x.conn === conn).at(-1).time;
    await ok('POST', 'faults', { conn, silent: true });
    const [closed] = await wait('connections', { id: conn, closed: true }, 1, READ_WAIT_MS + 5000);
    const noticed = closed.closed - silencedAt;
    assert.ok(noticed >= READ_WAIT_MS - 1000 && noticed <= READ_WAIT_MS + 2000, `noticed after ${noticed} ms`);
    await wait('frames', { type: 'agent_register', conn: conn + 1 }, 1, 5000);
    await h.waitEvent({ event: 'state', state: 'ended', reason: 'transport_lost' });
    assert.equal(h.logLines('WebSocket read error:').length, 1);
    // The heartbeat: one frame of the type alone, 10 s after the start.
    const s = await state();
    const beats = s.frames.filter((f) => f.conn === conn && f.type === 'agent_heartbeat');
    assert.ok(beats.length >= 1, 'no heartbeat in 15 s');
    assert.equal(beats[0].payload, undefined);
    assert.equal(beats[0].bytes, '{"type":"agent_heartbeat"}'.length);
    const period = beats[0].time - frame.time;
    assert.ok(period >= 9000 && period <= 11500, `first heartbeat ${period} ms after registration`);
    assert.deepEqual(s.errors, []);
    await stop(h);
  });

  // Nothing the host sends in this build is large: the heartbeat is all it
  // writes on an idle link, and 26 bytes every 10 s never fill the socket
  // buffers, so the 5 s write deadline cannot be reached. What holds: the
  // link stays up (the service's pings still arrive) and the heartbeat
  // written while the service did not read arrives once it reads again.
  test('a service that stops reading: the link stays, the heartbeat arrives when reading resumes', async () => {
    const { h, conn, frame } = await registered();
    await ok('POST', 'faults', { conn, stopReading: true });
    const stoppedAt = Date.now();
    // Time for one heartbeat to be written into the unread socket: a span
    // of time, not a condition to wait for.
    await sleep(11000);
    assert.equal((await state()).frames.filter((f) => f.conn === conn && f.type === 'agent_heartbeat').length, 0);
    await ok('POST', 'faults', { conn, stopReading: false });
    const [beat] = await wait('frames', { conn, type: 'agent_heartbeat' }, 1, 3000);
    assert.ok(beat.time - frame.time >= 10000, 'heartbeat read before reading resumed');
    assert.ok(Date.now() - stoppedAt >= 11000);
    const s = await state();
    assert.equal(s.connections.find((c) => c.id === conn).closed, null, 'the link ended');
    assert.equal(s.connections.length, conn);
    assert.equal(h.logLines('Failed to send message').length, 0);
    await stop(h);
  });

  test('byte-by-byte delivery: the frame is handled', async () => {
    const { h, conn } = await registered();
    await ok('POST', 'faults', { conn, byteByByte: 1 });
    const r = await ok('POST', 'send', { conn, scripted: 'error', payload: { message: 'one byte at a time' } });
    await h.waitLog('Error from server: test_error - one byte at a time');
    const sent = (await state()).sent.find((x) => x.seq === r.seq);
    assert.equal(sent.byteByByte, true);
    assert.equal((await state()).connections.length, conn);
    await stop(h);
  });

  test('a reset: the client reconnects and registers anew; one reset at once after the upgrade backs off', async () => {
    const { h, conn } = await registered();
    await ok('POST', 'faults', { conn, reset: true });
    await wait('frames', { type: 'agent_register', conn: conn + 1 }, 1, 5000);
    await h.waitEvent({ event: 'state', state: 'ended', reason: 'transport_lost' });
    // The next one dropped before the service says a word.
    await ok('POST', 'faults', { conn: 'next', reset: true });
    await ok('POST', 'faults', { conn: conn + 1, reset: true });
    await wait('frames', { type: 'agent_register', conn: conn + 3 }, 1, 8000);
    const c = (await state()).connections;
    const gap = c[conn + 2].opened - c[conn + 1].opened;
    assert.ok(gap >= FIRST_RETRY_MIN_MS, `redialled ${gap} ms after a link that never spoke`);
    const regs = await registrations();
    for (const id of [conn, conn + 1, conn + 3]) {
      assert.equal(regs.filter((f) => f.conn === id).length, 1, `registrations on connection ${id}`);
    }
    assert.ok(regs.filter((f) => f.conn === conn + 2).length <= 1);
    await stop(h);
  });

  test('malformed envelopes and binary frames: one log line each, the connection kept', async () => {
    const { h, conn } = await registered();
    const bad = [
      ...['not_json', 'not_object', 'empty', 'missing_type', 'type_not_string', 'payload_not_object', 'payload_array',
        'payload_wrong_field_kind'].map((m) => ({ malformed: m })),
      { binary: true },
    ];
    for (const body of bad) {
      const before = h.stderr().split('\n').length;
      await ok('POST', 'send', { conn, ...body });
      await handled(h, conn);
      const lines = h.stderr().split('\n').slice(before - 1)
        .filter((l) => /Failed to parse|Ignoring binary/.test(l));
      assert.equal(lines.length, 1, `${JSON.stringify(body)}: ${lines.join(' | ')}`);
    }
    const s = await state();
    assert.equal(s.connections.length, conn);
    assert.equal(s.connections[conn - 1].closed, null);
    await stop(h);
  });

  test('a frame of exactly the read limit is handled; one byte more ends the link and the client registers anew', async () => {
    const { h, conn } = await registered();
    await ok('POST', 'send', { conn, oversized: 'limit' });
    await h.waitLog('Error from server: oversized - xxxx', 1, 20000);
    await handled(h, conn);
    assert.equal((await state()).connections.length, conn);
    const r = await ok('POST', 'send', { conn, oversized: 'over' });
    assert.equal((await state()).sent.find((x) => x.seq === r.seq).bytes, READ_LIMIT + 1);
    await wait('connections', { id: conn, closed: true }, 1, 20000);
    await wait('frames', { type: 'agent_register', conn: conn + 1 }, 1, 5000);
    assert.equal(h.logLines('WebSocket read error:').length, 1);
    await stop(h);
  });

  test('a service that accepts and drops at once is dialled within the back-off', async () => {
    const first = (await state()).connections.length + 1;
    // Every connection is reset right after its upgrade, whatever the pace.
    await ok('POST', 'faults', { dropAtOnce: 100 });
    const h = start();
    await sleep(10000);
    await ok('POST', 'faults', { clear: true });
    const conns = (await state()).connections.filter((c) => c.id >= first);
    // Dials at 0, ~1, ~3, ~7 s (bases 1, 2, 4 s with 20 % jitter): four, and
    // never five, in 10 s.
    assert.ok(conns.length >= 3 && conns.length <= 4,
      `${conns.length} connections in 10 s; the host said:\n${h.logLines('').slice(-20).join('\n')}`);
    for (let i = 1; i < conns.length; i += 1) {
      const gap = conns[i].opened - conns[i - 1].opened;
      assert.ok(gap >= 0.8 * 2 ** (i - 1) * 1000, `gap ${i}: ${gap} ms`);
    }
    assert.equal((await state()).errors.length, 0);
    await stop(h);
  });

  // The short variant of signaling_soak.mjs (resets and connections dropped
  // at once; the silences and stalls are in the tests above).
  test('50 forced drops: one registration per connection, no thread or socket leaked, memory flat', async () => {
    const { h, conn } = await registered();
    await h.waitEvent({ event: 'connected' });
    const r = await soak({ control: svc.control, h, conn, drops: 50 });
    assert.equal(r.registrations, 51);
    assert.equal(r.maxPerConnection, 1);
    assert.equal(r.after.threads, r.before.threads, 'threads');
    assert.equal(r.after.sockets, r.before.sockets, 'sockets');
    assert.ok(r.after.rssKiB - r.before.rssKiB < 4096, `VmRSS ${r.before.rssKiB} -> ${r.after.rssKiB} KiB`);
    await stop(h);
  });

  test('a certificate for another name is refused, with no registration on it', async () => {
    await ok('POST', 'faults', { wrongCert: 1 });
    const first = (await state()).connections.length + 1;
    const h = start();
    await wait('frames', { type: 'agent_register', conn: first + 1 }, 1, 10000);
    const s = await state();
    assert.equal(s.connections[first - 1].certificate, 'wrong-host');
    assert.equal(s.frames.filter((f) => f.conn === first).length, 0);
    assert.equal(h.logLines('Connection failed:').length, 1);
    await stop(h);
  });
});
