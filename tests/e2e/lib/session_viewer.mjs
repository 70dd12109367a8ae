// The Node side of the session viewer page (pages/pq_viewer.html): runs the
// viewer's half of the post-quantum handshake over the page's "pq" channel
// and seals and opens records on the protected channels.

import { call } from './kit.mjs';
import { Initiator, sdpFingerprint } from './pq_viewer.mjs';

const dec = new TextDecoder();

export async function descriptions(page) {
  return call(page, 'descriptions');
}

// Sends pq_init, checks pq_resp, sends pq_fin; returns the initiator with
// the session keys. `tamper(resp)` may change pq_resp before it is checked.
export async function handshake(page, { operator, sessionId = 'e2e', generation = 1, tamper } = {}) {
  const { local, remote } = await descriptions(page);
  const init = new Initiator({
    sessionId, generation, operator, fpBrowser: sdpFingerprint(local), fpHost: sdpFingerprint(remote),
  });
  const t0 = performance.now();
  await call(page, 'sendRaw', ['pq', init.initMessage(), false]);
  const [resp] = await call(page, 'takeMessages', ['pq', 1, 15000], { timeoutMs: 20000 });
  if (resp.binary) throw new Error('pq_resp arrived as binary');
  const text = tamper ? tamper(resp.data) : resp.data;
  const fin = init.handleResp(text);
  await call(page, 'sendRaw', ['pq', fin, false]);
  init.handshakeMs = performance.now() - t0;
  return init;
}

// Seals each message (type 1 text, 2 binary) onto label.
export async function sendSealed(page, keys, label, messages) {
  for (const { type, payload } of messages) {
    const rec = keys.seal(type, payload);
    await call(page, 'sendRaw', [label, Buffer.from(rec).toString('base64'), true]);
  }
}

// Takes n records from label and opens them in order.
export async function takeSealed(page, keys, label, n, { timeoutMs = 15000, ordered = true } = {}) {
  const raw = await call(page, 'takeMessages', [label, n, timeoutMs], { timeoutMs: timeoutMs + 5000 });
  return raw.map((m) => {
    if (!m.binary) throw new Error(`unsealed text on ${label}: ${m.data.slice(0, 80)}`);
    const { type, payload } = keys.open(new Uint8Array(Buffer.from(m.data, 'base64')), { ordered });
    return { type, payload, text: type === 1 ? dec.decode(payload) : null };
  });
}
