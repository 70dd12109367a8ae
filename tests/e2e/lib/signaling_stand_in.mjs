// A test's stand-in for the host program on the devservice's signaling side
// (wss://.../ws): a WebSocket client that records every message, ping and
// pong and resolves waits for them.

import WebSocket from 'ws';
import { withTimeout } from './wait.mjs';

export const envelope = (type, payload) => JSON.stringify(payload === undefined ? { type } : { type, payload });

// The host's side of one connection: records every message and ping, and
// resolves waits for them.
export function signalingHost(url, options = {}) {
  const ws = new WebSocket(url, { maxPayload: 64 * 1024 * 1024, ...options });
  const messages = []; // { text, binary, bytes, msg }
  const pings = [];
  const pongs = [];
  const waiters = [];
  const wake = () => { for (const w of waiters.splice(0)) w(); };
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString('utf8');
    let msg = null;
    try { msg = text === null ? null : JSON.parse(text); } catch { /* kept as text */ }
    messages.push({ text, binary: isBinary, bytes: data.length, msg });
    wake();
  });
  ws.on('ping', () => { pings.push(Date.now()); wake(); });
  ws.on('pong', () => { pongs.push(Date.now()); wake(); });
  let socketError = null;
  const opened = new Promise((resolve, reject) => {
    ws.once('open', () => {
      // A reset shows on the TCP socket; the WebSocket only reports 1006.
      ws._socket.on('error', (e) => { socketError = e; });
      resolve();
    });
    ws.once('unexpected-response', (_req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
  opened.catch(() => {});
  const closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  const until = (what, pred, ms = 5000) => withTimeout(new Promise((resolve) => {
    const check = () => (pred() ? resolve() : waiters.push(check));
    check();
  }), ms, what);
  return {
    ws,
    messages,
    pings,
    pongs,
    closed,
    socketError: () => socketError,
    opened: withTimeout(opened, 5000, `open ${url}`),
    send: (type, payload) => ws.send(envelope(type, payload)),
    // Resolves to the first message of `type` after the ones already taken.
    async next(type, ms = 5000) {
      let found;
      await until(`a ${type} message (have ${messages.map((m) => m.msg?.type).join(',')})`, () => {
        found = messages.find((m) => !m.taken && m.msg?.type === type);
        return found !== undefined;
      }, ms);
      found.taken = true;
      return found.msg.payload;
    },
    until,
  };
}
