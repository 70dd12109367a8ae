// Forced drops of the signaling client's connection, one after another,
// against the devservice: the soak of signaling_soak.mjs and its short
// variant in signaling_client.test.mjs.

import { procPid } from './cpu_usage.mjs';
import { procFigures } from './signaling_host.mjs';

// The kind of drop number i of n: mostly resets of the registered
// connection; every tenth a reset followed by a connection that the service
// drops right after its upgrade (the client must back off before the next);
// with `slow`, every hundredth a silence the client notices at its 15 s read
// deadline, and every 250th a reconnect that stalls in the upgrade until the
// 45 s handshake timeout.
export function dropKind(i, slow) {
  if (slow && i % 250 === 125) return 'stall';
  if (slow && i % 100 === 50) return 'silent';
  if (i % 10 === 5) return 'drop_at_once';
  return 'reset';
}

// Runs `drops` drops on the client `h` (already registered on connection
// `conn`) through `control` (the devservice's). Resolves to the figures:
// { kinds, before, after, samples, registrations, extraRegistrations,
//   connections, ms }.
export async function soak({ control, h, conn, drops, slow = false, onProgress = () => {} }) {
  const ok = async (method, name, body) => {
    const r = await control(method, name, body);
    if (r.status !== 200) throw new Error(`control ${name}: ${r.status} ${JSON.stringify(r.body)}`);
    return r.body;
  };
  // In waits of at most 20 s: a control call gives up after 30 s.
  const registeredOn = async (id, timeoutMs) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const left = deadline - Date.now();
      const r = await control('POST', 'wait',
        { list: 'frames', match: { type: 'agent_register', conn: id }, count: 1, timeoutMs: Math.max(1, Math.min(left, 20000)) });
      if (r.status === 200) return r.body;
      if (r.status !== 408 || Date.now() >= deadline) {
        throw new Error(`no registration on connection ${id}: ${r.status} ${JSON.stringify(r.body).slice(0, 300)}`);
      }
    }
  };
  const procId = procPid(h.pid);
  const before = procFigures(procId);
  const samples = [{ drop: 0, rssKiB: before.rssKiB }];
  const kinds = {};
  // Connections the service dropped before the client could register on them.
  const unregistered = new Set();
  const t0 = Date.now();
  let current = conn;
  for (let i = 0; i < drops; i += 1) {
    const kind = dropKind(i, slow);
    kinds[kind] = (kinds[kind] || 0) + 1;
    let next = current + 1;
    if (kind === 'reset') {
      await ok('POST', 'faults', { conn: current, reset: true });
    } else if (kind === 'drop_at_once') {
      await ok('POST', 'faults', { conn: 'next', reset: true });
      await ok('POST', 'faults', { conn: current, reset: true });
      unregistered.add(next);
      next += 1;
    } else if (kind === 'silent') {
      await ok('POST', 'faults', { conn: current, silent: true });
    } else if (kind === 'stall') {
      await ok('POST', 'faults', { stallHttp: 1 });
      await ok('POST', 'faults', { conn: current, reset: true });
      unregistered.add(next);
      next += 1;
    }
    await registeredOn(next, kind === 'stall' ? 60000 : 25000);
    current = next;
    if ((i + 1) % 50 === 0) {
      const f = procFigures(procId);
      samples.push({ drop: i + 1, rssKiB: f.rssKiB, threads: f.threads, sockets: f.sockets });
      onProgress(i + 1, f);
    }
  }
  // Every connection but the last is closed before the figures are taken.
  await ok('POST', 'wait', { list: 'connections', match: { closed: true }, count: current - 1, timeoutMs: 10000 });
  const after = procFigures(procId);
  const state = await ok('GET', 'state');
  const regs = state.frames.filter((f) => f.type === 'agent_register' && f.conn >= conn);
  const perConn = new Map();
  for (const f of regs) perConn.set(f.conn, (perConn.get(f.conn) || 0) + 1);
  return {
    kinds,
    before,
    after,
    samples,
    registrations: regs.filter((f) => !unregistered.has(f.conn)).length,
    extraRegistrations: regs.filter((f) => unregistered.has(f.conn)).length,
    maxPerConnection: Math.max(...perConn.values()),
    connections: current - conn + 1,
    lastConnection: current,
    ms: Date.now() - t0,
  };
}
