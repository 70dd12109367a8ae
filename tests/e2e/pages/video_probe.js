// The viewer of the host's video test pattern (tests/e2e/host_video.test.mjs):
// the usual viewer (rtc_lib.js) plus
// - a codec choice applied to the recvonly video transceiver it adds, so the
//   offer, and with it the host's answer, carries only that codec;
// - the frame counter read back from every displayed frame: the top strip of
//   the picture holds 16 black or white blocks (most significant bit left);
// - the host's reports on control_reliable: each counter's wall-clock capture
//   time, and its periodic statistics.
// window.probe exposes the results.

import { Peer, exposeApi } from './rtc_lib.js';

const CODE_BITS = 16;
const CODE_HEIGHT = 40;
const MAX_KEPT = 20000;

const peer = new Peer('viewer');
window.qv = exposeApi(peer);

const state = {
  codec: null,
  lowPayloadTypes: false, // renumber the chosen codec's rows into 35..63
  sentAt: new Map(), // counter -> capture time (ms since the epoch)
  displays: [], // { n, at } per displayed frame whose code read cleanly
  unreadable: 0, // displayed frames whose blocks were neither clearly black nor white
  hostFirst: null,
  hostLast: null,
  channelErrors: [],
};

// Restricts the video transceiver the viewer adds to the chosen codec.
const addTransceiver = RTCPeerConnection.prototype.addTransceiver;
RTCPeerConnection.prototype.addTransceiver = function patched(kind, init) {
  const t = addTransceiver.call(this, kind, init);
  if (kind === 'video' && state.codec) {
    const mime = `video/${state.codec}`.toLowerCase();
    const codecs = RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType.toLowerCase() === mime);
    if (codecs.length === 0) throw new Error(`this browser cannot receive ${state.codec}`);
    t.setCodecPreferences(codecs);
  }
  return t;
};

// Moves every row of `codec` in the offer's video section to a free payload
// type of the lower dynamic range (63 downwards), with its rtx rows' apt,
// as Chromium itself does once 96..127 run out.
function lowPayloadTypes(sdp, codec) {
  const used = new Set([...sdp.matchAll(/a=rtpmap:(\d+) /g)].map((m) => m[1]));
  const rows = [...sdp.matchAll(new RegExp(`a=rtpmap:(\\d+) ${codec}/90000`, 'gi'))].map((m) => m[1]);
  const map = new Map();
  let next = 63;
  for (const pt of rows) {
    while (used.has(String(next))) next -= 1;
    if (next < 35) break;
    map.set(pt, String(next));
    used.add(String(next));
  }
  const to = (pt) => map.get(pt) ?? pt;
  return sdp
    .replace(/^(m=video \d+ \S+)((?: \d+)+)$/m, (all, head, pts) => head + pts.split(' ').map(to).join(' '))
    .replace(/^a=(rtpmap|rtcp-fb|fmtp):(\d+) /gm, (all, attr, pt) => `a=${attr}:${to(pt)} `)
    .replace(/apt=(\d+)/g, (all, pt) => `apt=${to(pt)}`);
}

const setLocalDescription = RTCPeerConnection.prototype.setLocalDescription;
RTCPeerConnection.prototype.setLocalDescription = async function patched(description) {
  if (!state.lowPayloadTypes || !state.codec) return setLocalDescription.call(this, description);
  const offer = description ?? (this.signalingState === 'stable' ? await this.createOffer() : null);
  if (!offer || offer.type !== 'offer') return setLocalDescription.call(this, description);
  return setLocalDescription.call(this, { type: 'offer', sdp: lowPayloadTypes(offer.sdp, state.codec) });
};

function onHostMessage(e) {
  if (typeof e.data !== 'string') return;
  let m;
  try {
    m = JSON.parse(e.data);
  } catch {
    state.channelErrors.push(String(e.data).slice(0, 80));
    return;
  }
  if (m.t === 'f') {
    state.sentAt.set(m.n, m.ts);
    if (state.sentAt.size > MAX_KEPT) state.sentAt.delete(state.sentAt.keys().next().value);
  } else if (m.t === 's') {
    state.hostLast = { ...m, at: Date.now() };
    if (!state.hostFirst) state.hostFirst = state.hostLast;
  }
}

const hooked = new WeakSet();
peer.events.addEventListener('channels', () => {
  const ch = peer.channels.get('control_reliable');
  if (ch && !hooked.has(ch)) {
    hooked.add(ch);
    ch.addEventListener('message', onHostMessage);
  }
});

const video = document.getElementById('remote');
const canvas = document.createElement('canvas');
canvas.width = 640;
canvas.height = CODE_HEIGHT;
const ctx = canvas.getContext('2d', { willReadFrequently: true });

// The counter in the frame now on screen, or null when a block is neither
// clearly dark nor clearly light (a blend or a damaged picture).
function readCounter() {
  const w = video.videoWidth;
  const h = video.videoHeight;
  if (!w || !h) return null;
  const strip = Math.round((CODE_HEIGHT * h) / 360);
  ctx.drawImage(video, 0, 0, w, strip, 0, 0, canvas.width, canvas.height);
  const row = ctx.getImageData(0, CODE_HEIGHT / 2, canvas.width, 1).data;
  const block = canvas.width / CODE_BITS;
  let n = 0;
  for (let i = 0; i < CODE_BITS; i++) {
    const x = Math.floor(i * block + block / 2);
    const luma = 0.299 * row[x * 4] + 0.587 * row[x * 4 + 1] + 0.114 * row[x * 4 + 2];
    if (luma > 64 && luma < 192) return null;
    n = (n << 1) | (luma >= 192 ? 1 : 0);
  }
  return n;
}

// Date.now() rather than the callback's performance time: the capture times
// are wall-clock, and performance time drifts from it by milliseconds. The
// callback runs just after the frame is shown, so this errs towards older.
function onFrame() {
  const at = Date.now();
  const n = readCounter();
  if (n === null) state.unreadable += 1;
  else {
    state.displays.push({ n, at });
    if (state.displays.length > MAX_KEPT) state.displays.shift();
  }
  video.requestVideoFrameCallback(onFrame);
}

peer.events.addEventListener('track', (e) => {
  if (e.detail.kind !== 'video') return;
  video.srcObject = new MediaStream([e.detail]);
  video.play().catch((err) => state.channelErrors.push(`play: ${err.message}`));
  video.requestVideoFrameCallback(onFrame);
});

function quantile(sorted, q) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

window.probe = {
  setCodec(codec, { lowPayloadTypes: low = false } = {}) {
    state.codec = codec;
    state.lowPayloadTypes = low;
  },
  // The video tracks Chromium's ontrack saw: their ids and their streams' ids.
  remoteTracks: () => peer.remoteTracks,
  // The a=msid values of the host's answer as Chromium holds it (Chromium
  // gives remote tracks ids of its own, so the track id is read here).
  remoteMsids: () => [...(peer.pc.remoteDescription?.sdp ?? '').matchAll(/^a=msid:(.*?)\r?$/gm)].map((m) => m[1]),
  receivableCodecs() {
    return [...new Set(RTCRtpReceiver.getCapabilities('video').codecs.map((c) => c.mimeType))];
  },
  now: () => Date.now(),
  // Displayed frames since sinceMs (epoch ms): how late each was against its
  // capture time, and whether the counters went forwards.
  latency(sinceMs = 0) {
    const shown = state.displays.filter((d) => d.at >= sinceMs);
    const ages = [];
    let unmatched = 0;
    let backwards = 0;
    let prev = null;
    for (const d of shown) {
      const sent = state.sentAt.get(d.n);
      if (sent === undefined) unmatched += 1;
      else ages.push(d.at - sent);
      if (prev !== null && d.n < prev && prev - d.n < 0x8000) backwards += 1;
      prev = d.n;
    }
    ages.sort((a, b) => a - b);
    const span = shown.length > 1 ? (shown[shown.length - 1].at - shown[0].at) / 1000 : 0;
    return {
      displayed: shown.length,
      matched: ages.length,
      unmatched,
      backwards,
      unreadableTotal: state.unreadable,
      displayedPerSecond: span > 0 ? (shown.length - 1) / span : 0,
      minMs: ages[0] ?? null,
      p50Ms: quantile(ages, 0.5),
      p95Ms: quantile(ages, 0.95),
      maxMs: ages.length ? ages[ages.length - 1] : null,
    };
  },
  host: () => ({ first: state.hostFirst, last: state.hostLast, errors: state.channelErrors }),
  // Asks the host to drop every video packet (and their repairs) for ms.
  burst(ms) {
    const ch = peer.channels.get('control_reliable');
    if (!ch || ch.readyState !== 'open') throw new Error('control_reliable is not open');
    ch.send(JSON.stringify({ t: 'burst', ms }));
  },
  async inbound() {
    const report = await peer.pc.getStats();
    for (const s of report.values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        const codec = s.codecId ? report.get(s.codecId) : null;
        return {
          mimeType: codec?.mimeType ?? null,
          payloadType: codec?.payloadType ?? null,
          sdpFmtpLine: codec?.sdpFmtpLine ?? null,
          framesDecoded: s.framesDecoded ?? 0,
          framesReceived: s.framesReceived ?? 0,
          framesDropped: s.framesDropped ?? 0,
          keyFramesDecoded: s.keyFramesDecoded ?? 0,
          frameWidth: s.frameWidth,
          frameHeight: s.frameHeight,
          framesPerSecond: s.framesPerSecond,
          packetsReceived: s.packetsReceived,
          packetsLost: s.packetsLost,
          nackCount: s.nackCount ?? 0,
          pliCount: s.pliCount ?? 0,
          firCount: s.firCount ?? 0,
          freezeCount: s.freezeCount ?? 0,
          totalFreezesDuration: s.totalFreezesDuration ?? 0,
          decoderImplementation: s.decoderImplementation,
          at: Date.now(),
        };
      }
    }
    return null;
  },
};
