// Checks shared by the kit's self-test (a Chromium echo peer as host) and the
// host program's test: whatever plays the host, the viewer must see the same.

import assert from 'node:assert/strict';
import { call } from './kit.mjs';

export const CHANNEL_LABELS = ['pq', 'control_reliable', 'control_fast', 'clipboard', 'files', 'commands'];

// 256 KiB is Chromium's a=max-message-size; 64 KiB is the usual sender
// chunk; one byte catches framing off-by-ones. Counts keep each case short
// while still showing order.
export const ECHO_CASES = [
  { size: 1, count: 32 },
  { size: 64 * 1024, count: 4 },
  { size: 256 * 1024, count: 2 },
].flatMap((c) => [{ ...c, binary: false }, { ...c, binary: true }]);

// control_fast is unordered with maxRetransmits 0: a message of many packets
// is dropped whole when one packet needs a retransmission, and between two
// Chromium processes that happens even on loopback for 4 KiB and up. What the
// channel carries (input events) fits one packet, so that is what it gets:
// all must arrive, in any order.
export const UNRELIABLE_ECHO_CASES = [
  { size: 1, count: 32 },
  { size: 1024, count: 16 },
].flatMap((c) => [{ ...c, binary: false }, { ...c, binary: true }]);

export function echoCasesFor(label) {
  return label === 'control_fast' ? UNRELIABLE_ECHO_CASES : ECHO_CASES;
}

// Starts the viewer page on room and waits for every channel to open.
export async function startViewer(viewer, room, { video = false, timeoutMs = 15000 } = {}) {
  await call(viewer, 'start', [{ room, video, timeoutMs }], { timeoutMs: timeoutMs + 1000 });
  return openChannels(viewer, timeoutMs);
}

export async function openChannels(page, timeoutMs = 15000) {
  const states = await call(page, 'waitChannelsOpen', [timeoutMs], { timeoutMs: timeoutMs + 1000 });
  assert.deepEqual(Object.keys(states).sort(), [...CHANNEL_LABELS].sort());
  for (const label of CHANNEL_LABELS) {
    assert.equal(states[label].state, 'open', label);
    const fast = label === 'control_fast';
    assert.equal(states[label].ordered, !fast, `${label} ordered`);
    assert.equal(states[label].maxRetransmits, fast ? 0 : null, `${label} maxRetransmits`);
  }
  // Stream ids are unique per association.
  const ids = Object.values(states).map((s) => s.id);
  assert.equal(new Set(ids).size, ids.length, `stream ids ${ids}`);
  return states;
}

// Every candidate either side offered, trickled or used is 127.0.0.1.
export async function assertLoopbackOnly(page) {
  const { addresses, lines } = await call(page, 'candidateAddresses');
  assert.ok(lines.length > 0, 'no candidates were seen at all');
  assert.deepEqual(addresses, ['127.0.0.1'], `candidates:\n${lines.join('\n')}`);
  const stats = await call(page, 'stats');
  assert.ok(stats.selectedPair, `no selected candidate pair: ${JSON.stringify(stats)}`);
  assert.equal(stats.selectedPair.local.address, '127.0.0.1');
  assert.equal(stats.selectedPair.remote.address, '127.0.0.1');
  for (const c of stats.candidates) assert.equal(c.address, '127.0.0.1', JSON.stringify(c));
}

// page sends, the other side echoes; every case on every listed channel.
export async function echoEverywhere(page, { labels = CHANNEL_LABELS } = {}) {
  const results = [];
  for (const label of labels) {
    for (const c of echoCasesFor(label)) {
      const r = await call(page, 'echo', [label, { ...c, timeoutMs: 20000 }], { timeoutMs: 25000 });
      assert.equal(r.received, c.count, `${label} ${c.size} B ${c.binary ? 'binary' : 'text'}: ${JSON.stringify(r)}`);
      assert.ok(r.ok, `${label} ${c.size} B ${c.binary ? 'binary' : 'text'} came back wrong: ${JSON.stringify(r)}`);
      results.push(r);
    }
  }
  return results;
}

// A short echo on one reliable channel: the data path works right now.
export async function assertDataFlows(page, label = 'control_reliable') {
  const r = await call(page, 'echo', [label, { count: 8, size: 1024, binary: true }]);
  assert.ok(r.ok && r.received === 8, JSON.stringify(r));
}

function assertNewCredentials(r) {
  assert.ok(r.before.local && r.before.remote, JSON.stringify(r));
  assert.notEqual(r.after.local, r.before.local, 'local ufrag unchanged');
  assert.notEqual(r.after.remote, r.before.remote, 'remote ufrag unchanged');
}

export async function viewerIceRestart(viewer) {
  const r = await call(viewer, 'restartIce', [{ timeoutMs: 15000 }], { timeoutMs: 20000 });
  assertNewCredentials(r);
  await assertDataFlows(viewer);
  return r;
}

export async function hostIceRestart(viewer) {
  const r = await call(viewer, 'requestIceRestart', [{ timeoutMs: 15000 }], { timeoutMs: 20000 });
  assertNewCredentials(r);
  await assertDataFlows(viewer);
  return r;
}

export async function renegotiateAddingTransceiver(viewer) {
  const before = await call(viewer, 'state');
  const r = await call(viewer, 'renegotiate', [{ kind: 'video', direction: 'recvonly' }]);
  assert.ok(r.mid !== null && r.mid !== undefined, `the new transceiver got no mid: ${JSON.stringify(r)}`);
  const after = await call(viewer, 'state');
  assert.equal(after.signalingState, 'stable');
  assert.ok(after.negotiations > before.negotiations);
  assert.equal(after.connectionState, 'connected');
  // The channels survive the renegotiation.
  await openChannels(viewer, 2000);
  await assertDataFlows(viewer, 'files');
  return r;
}

// Nothing went wrong inside the page: no signaling message it could not apply
// (a bad SDP or candidate from the other side lands here) and no uncaught error.
export async function assertPageClean(page) {
  const st = await call(page, 'state');
  assert.deepEqual(st.errors, [], `page errors; log:\n${st.log.join('\n')}`);
  assert.deepEqual((page.pageErrors || []).map(String), []);
}
