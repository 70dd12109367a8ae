// The operator's browser for the session tests: opens "pq" and the six
// protected channels, and lets its Node side (lib/pq_viewer.mjs) put raw
// messages on them and take what arrives, in order. The handshake and the
// records are built on the Node side.

import { CHANNELS, Peer, exposeApi } from './rtc_lib.js';

export const SESSION_CHANNELS = [
  ...CHANNELS,
  { label: 'hostauth', options: {} },
];

const peer = new Peer('viewer');
const inbox = new Map(); // label -> [{binary, data}]
const arrived = new EventTarget();

function b64(buf) {
  const bytes = new Uint8Array(buf);
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
function unb64(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

// The first sends and arrivals per channel with their page times, for the
// set-up bench's phases (bounded: only the first few matter).
const traffic = [];
// The wall-clock time (ms) of the last send per channel: where a viewer's
// action leaves the page, without the test driver's round trip before it.
const lastSent = new Map();
function note(label, dir) {
  if (dir === 'out') lastSent.set(label, performance.timeOrigin + performance.now());
  if (traffic.length < 64) traffic.push({ label, dir, at: performance.now() });
}

// What arrived on an earlier peer connection was sealed with that attempt's
// keys: a new attempt starts with empty lists, and a late message from a
// channel that is no longer the label's is dropped.
peer.events.addEventListener('pc', () => inbox.clear());

function keep(label) {
  peer.measuring.set(label, (e) => {
    if (e.target !== peer.channels.get(label)) return;
    note(label, 'in');
    const list = inbox.get(label) || [];
    list.push(typeof e.data === 'string' ? { binary: false, data: e.data } : { binary: true, data: b64(e.data) });
    inbox.set(label, list);
    arrived.dispatchEvent(new Event('message'));
  });
}

const api = exposeApi(peer);
const marks = {};
window.qv = {
  ...api,
  // channels: "all" (seven), "no-pq" (the six without "pq"), or a list of
  // labels (those of the seven, in their order).
  start: (opts = {}) => {
    const list = opts.channels === 'no-pq' ? SESSION_CHANNELS.filter((c) => c.label !== 'pq')
      : Array.isArray(opts.channels) ? SESSION_CHANNELS.filter((c) => opts.channels.includes(c.label))
        : SESSION_CHANNELS;
    for (const { label } of list) keep(label);
    marks.start = performance.now();
    const signal = peer.signal.bind(peer);
    peer.signal = (msg) => {
      if (msg.type === 'offer' && !marks.offer) marks.offer = performance.now();
      signal(msg);
    };
    // The marks are those of the first peer connection (with the service
    // it is made only once the host approved).
    peer.events.addEventListener('pc', ({ detail: pc }) => {
      pc.addEventListener('iceconnectionstatechange', () => {
        if (pc.iceConnectionState === 'connected' && !marks.ice) marks.ice = performance.now();
      });
      pc.addEventListener('connectionstatechange', () => {
        if (pc.connectionState === 'connected' && !marks.dtls) marks.dtls = performance.now();
      });
    });
    const started = peer.start({ ...opts, channels: list });
    peer.events.addEventListener('signal', () => {
      if (!marks.answer && peer.negotiations > 0) marks.answer = performance.now();
    });
    peer.events.addEventListener('channels', () => {
      if (!marks.sctp && list.every(({ label }) => peer.channels.get(label)?.readyState === 'open')) {
        marks.sctp = performance.now();
      }
    });
    return started;
  },
  // Milliseconds from start() to the offer sent, the answer applied, ICE
  // connected, DTLS connected (connectionState) and every channel open;
  // origin is start() on the wall clock (ms since the epoch), traffic the
  // first messages sent and received per channel.
  timeline: () => {
    const rel = (t) => (t ? Number((t - marks.start).toFixed(1)) : null);
    return {
      offer: rel(marks.offer), answer: rel(marks.answer), ice: rel(marks.ice), dtls: rel(marks.dtls), sctp: rel(marks.sctp),
      origin: performance.timeOrigin + marks.start,
      traffic: traffic.map(({ label, dir, at }) => ({ label, dir, at: rel(at) })),
    };
  },
  descriptions: () => ({ local: peer.pc.localDescription?.sdp, remote: peer.pc.remoteDescription?.sdp }),
  lastSentAt: (label) => lastSent.get(label) ?? null,
  // data: text, or standard base64 when binary.
  sendRaw: (label, data, binary = false) => {
    const ch = peer.channels.get(label);
    if (!ch || ch.readyState !== 'open') throw new Error(`channel ${label} is ${ch?.readyState}`);
    const bytes = binary ? unb64(data) : data;
    note(label, 'out');
    ch.send(bytes);
    return ch.bufferedAmount;
  },
  // Resolves with the first n messages that arrived on label (and removes them).
  takeMessages: (label, n = 1, timeoutMs = 10000) => new Promise((resolve, reject) => {
    const done = () => {
      const list = inbox.get(label) || [];
      if (list.length < n) return false;
      resolve(list.splice(0, n));
      return true;
    };
    if (done()) return;
    const onMsg = () => { if (done()) { clearTimeout(timer); arrived.removeEventListener('message', onMsg); } };
    const timer = setTimeout(() => {
      arrived.removeEventListener('message', onMsg);
      reject(new Error(`timed out after ${timeoutMs} ms waiting for ${n} messages on ${label} (have ${(inbox.get(label) || []).length})`));
    }, timeoutMs);
    arrived.addEventListener('message', onMsg);
  }),
  connectionState: () => peer.pc?.connectionState,
  // Every message waiting on label (at most max), once at least one is there.
  takeAvailable: async (label, max = 1000, timeoutMs = 10000) => {
    const first = await window.qv.takeMessages(label, 1, timeoutMs);
    return first.concat((inbox.get(label) || []).splice(0, max - 1));
  },
  // Several binary messages (Uint8Arrays) in one call, from page code; the
  // buffered amount after.
  sendBytesMany: (label, list) => {
    const ch = peer.channels.get(label);
    if (!ch || ch.readyState !== 'open') throw new Error(`channel ${label} is ${ch?.readyState}`);
    for (const bytes of list) ch.send(bytes);
    return ch.bufferedAmount;
  },
};
