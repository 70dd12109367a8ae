// Shared by the viewer page and the echo peer page: signaling through the
// devservice relay, negotiation, the six data channels, and the helpers the
// tests drive through window.qv (send-and-measure, echo, ICE restart,
// renegotiation, statistics).

export const CHANNELS = [
  { label: 'pq', options: {} },
  { label: 'control_reliable', options: {} },
  { label: 'control_fast', options: { ordered: false, maxRetransmits: 0 } },
  { label: 'clipboard', options: {} },
  { label: 'files', options: {} },
  { label: 'commands', options: {} },
];

// Flow control for bulk sends: stop queueing above HIGH, resume at LOW.
const BUFFER_HIGH = 1024 * 1024;
const BUFFER_LOW = 256 * 1024;

function deadline(ms, what) {
  let timer;
  const p = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return { promise: p, cancel: () => clearTimeout(timer) };
}

export async function bounded(promise, ms, what) {
  const d = deadline(ms, what);
  try {
    return await Promise.race([promise, d.promise]);
  } finally {
    d.cancel();
  }
}

// Resolves when pred() is true, re-checking on each of the events of target.
function until(target, events, pred, ms, what) {
  if (pred()) return Promise.resolve();
  let handler;
  const p = new Promise((resolve) => {
    handler = () => { if (pred()) resolve(); };
    for (const e of events) target.addEventListener(e, handler);
  });
  return bounded(p, ms, what).finally(() => {
    for (const e of events) target.removeEventListener(e, handler);
  });
}

function ufragOf(sdp) {
  const m = /^a=ice-ufrag:(\S+)/m.exec(sdp || '');
  return m ? m[1] : null;
}

function addressOfCandidate(line) {
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ ...
  const parts = line.replace(/^a=/, '').split(' ');
  return parts.length > 5 ? parts[4] : null;
}

// Deterministic payload for message seq of the given size: a different
// content per message, so a reordered, duplicated or mixed-up echo is caught.
function makePayload(seq, size, binary) {
  if (binary) {
    const buf = new Uint8Array(size);
    for (let i = 0; i < size; i++) buf[i] = (seq * 131 + i * 7 + (i >> 8)) & 0xff;
    if (size >= 4) new DataView(buf.buffer).setUint32(0, seq);
    return buf;
  }
  const alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789';
  const head = size >= 12 ? `#${String(seq).padStart(10, '0')}:` : '';
  let s = head;
  const parts = [];
  for (let i = head.length; i < size; i++) parts.push(alphabet[(seq * 5 + i) % alphabet.length]);
  s += parts.join('');
  return s;
}

function sameBytes(a, b) {
  if (a.byteLength !== b.byteLength) return false;
  const x = new Uint8Array(a);
  const y = new Uint8Array(b);
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}

// The offer with `hint` added as the last attribute line of each video
// section; the offer itself when there is no hint.
function withDecodeHint(sdp, hint) {
  if (!hint) return sdp;
  // Sections start at "m=" lines; the hint goes last in each video section.
  const parts = sdp.split(/(?=\r\nm=)/);
  return parts.map((p) => (/^(\r\n)?m=video /.test(p) ? `${p.replace(/\r\n$/, '')}\r\n${hint}` : p))
    .join('').replace(/([^\n])$/, '$1\r\n');
}

// The description with every H.264 row saying that the viewer receives up
// to `levelIdc` (max-recv-level: the row's profile-iop byte, then the level)
// where that is above the row's own level, and no higher.
function withMaxRecvLevel(sdp, levelIdc) {
  const level = levelIdc.toString(16).padStart(2, '0');
  return sdp.replace(/^(a=fmtp:\d+ .*?)(\r?)$/gm, (line, text, cr) => {
    const m = /profile-level-id=([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})/.exec(text);
    if (!m || parseInt(m[3], 16) >= levelIdc || /max-recv-level=/.test(text)) return line;
    return `${text};max-recv-level=${m[2].toLowerCase()}${level}${cr}`;
  });
}

// ---- the operator side of the signaling service (start({service})) ----

const OFFER_LABEL = 'quorvane-operator-offer-v1\n';

function b64url(bytes) {
  let s = '';
  for (const b of new Uint8Array(bytes)) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The 32 bytes of a description's sha-256 DTLS fingerprint.
export function sdpFingerprint(sdp) {
  const m = /^a=fingerprint:sha-256 ([0-9A-Fa-f:]+)\r?$/im.exec(sdp || '');
  if (!m) throw new Error('no sha-256 fingerprint in the description');
  const hex = m[1].replace(/:/g, '');
  if (hex.length !== 64) throw new Error('the sha-256 fingerprint is not 32 bytes');
  return Uint8Array.from(hex.match(/../g), (h) => parseInt(h, 16));
}

// What the operator signs for one offer: the label, then the session id,
// the generation in decimal and the fingerprint, each after its length as
// a 32-bit big-endian number.
export function offerTranscript(sessionId, generation, fingerprint) {
  const enc = new TextEncoder();
  const parts = [enc.encode(OFFER_LABEL)];
  for (const field of [enc.encode(sessionId), enc.encode(String(generation)), fingerprint]) {
    const len = new Uint8Array(4);
    new DataView(len.buffer).setUint32(0, field.length);
    parts.push(len, field);
  }
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// The operator key from its JWK (P-256 with "d"): the signing key and the
// client_key the service hands the host (the public key's SPKI, base64url).
async function operatorKey(jwk) {
  const alg = { name: 'ECDSA', namedCurve: 'P-256' };
  const signing = await crypto.subtle.importKey('jwk', jwk, alg, false, ['sign']);
  const { d, ...publicJwk } = jwk;
  const verifying = await crypto.subtle.importKey('jwk', { ...publicJwk, key_ops: ['verify'] }, alg, true, ['verify']);
  return { signing, clientKey: b64url(await crypto.subtle.exportKey('spki', verifying)) };
}

export class Peer {
  constructor(role) {
    this.role = role;
    this.pc = null;
    this.ws = null;
    this.channels = new Map(); // label -> RTCDataChannel
    this.autoEcho = role === 'host';
    this.log = [];
    this.localCandidates = [];
    this.remoteCandidates = [];
    this.signalsReceived = [];
    this.byeReceived = false;
    this.peerLeft = false;
    this.errors = [];
    this.measuring = new Map(); // label -> handler taking message events
    this.events = new EventTarget();
    this.negotiations = 0; // completed offer/answer exchanges
    this.remoteTracks = []; // { kind, id, streams } per track event
    this.pendingCandidates = [];
    this.signalChain = Promise.resolve();
    // An emulated link (lib/link.mjs): linkMap(whose, port) resolves to the
    // link's port that forwards to 127.0.0.1:port of this side ("local") or
    // of the other ("remote"), or null; unset, candidates pass unchanged.
    this.linkMap = null;
    this.outChain = Promise.resolve();
    this.describe = (sdp) => sdp; // what a description sent says (see start)
    // Service mode: { sessionId, requestId, generation, iceServers, key,
    // approved, ended } once joined; null on the relay.
    this.service = null;
    this.attempts = 0; // peer connections made
  }

  note(text) {
    this.log.push(`${Date.now() % 100000} ${text}`);
    if (this.log.length > 500) this.log.shift();
  }

  // Joins the relay and builds the peer connection. For the viewer, opts.video
  // adds a recvonly video transceiver and opts.offer (default true) sends the
  // first offer.
  // opts.channels replaces the channel list the viewer opens.
  // opts.videoCodecs (MIME types) restricts the video transceiver's codecs;
  // opts.decodeHint adds that attribute line to the video section of every
  // offer sent. opts.h264MaxRecvLevel (a level_idc, 32 for 3.2): the H.264
  // rows of every description sent say the viewer receives up to that level
  // and no higher (a decoder of limited means).
  //
  // opts.service ({code, operatorJwk, relayOnly, approvalTimeoutMs}) joins a
  // host's session through the signaling service's operator side instead of
  // a relay room: the viewer asks for the session of `code` with its operator
  // key (a P-256 JWK with "d"), waits for the host's approval (by default up
  // to 60 s), takes the ICE servers it is given (relayOnly: relay candidates
  // only) and signs every offer it sends for the session and its media
  // generation. When the service announces a new generation, the viewer
  // makes a new peer connection and offers again.
  async start({ room, service, video = false, offer = true, timeoutMs = 10000, channels = CHANNELS, videoCodecs, decodeHint, h264MaxRecvLevel } = {}) {
    this.channelList = channels;
    this.decodeHint = decodeHint;
    this.media = { video, videoCodecs };
    this.describe = h264MaxRecvLevel ? (sdp) => withMaxRecvLevel(sdp, h264MaxRecvLevel) : (sdp) => sdp;
    if (!room && !service) throw new Error('start: room or service required');
    if (!service) this.newPeerConnection();

    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const url = service ? `${scheme}://${location.host}/operator`
      : `${scheme}://${location.host}/signal?room=${encodeURIComponent(room)}&role=${this.role}`;
    this.ws = new WebSocket(url);
    this.ws.addEventListener('message', (e) => this.onSignal(e.data));
    this.ws.addEventListener('close', () => this.note('signal closed'));
    await bounded(new Promise((resolve, reject) => {
      this.ws.addEventListener('open', resolve, { once: true });
      this.ws.addEventListener('error', () => reject(new Error(`signaling connection to ${url} failed`)), { once: true });
    }), timeoutMs, 'the signaling connection');

    if (service) {
      await this.joinService(service);
      this.newPeerConnection();
    }
    if (this.role === 'viewer') {
      this.addViewerMedia();
      if (offer) await this.offer({ timeoutMs });
    }
  }

  // A new RTCPeerConnection for the next attempt, told to listeners as a
  // "pc" event.
  newPeerConnection() {
    const config = {};
    if (this.service) {
      config.iceServers = this.service.iceServers;
      if (this.service.relayOnly) config.iceTransportPolicy = 'relay';
    }
    this.pc = new RTCPeerConnection(config);
    this.attempts += 1;
    this.pendingCandidates = [];
    const pc = this.pc;
    pc.addEventListener('icecandidate', (e) => {
      if (pc !== this.pc) return; // an attempt that is over
      if (e.candidate && e.candidate.candidate) {
        this.localCandidates.push(e.candidate.candidate);
        const candidate = {
          candidate: e.candidate.candidate,
          sdpMid: e.candidate.sdpMid,
          sdpMLineIndex: e.candidate.sdpMLineIndex,
        };
        if (this.service) candidate.usernameFragment = e.candidate.usernameFragment;
        this.signal({ type: 'candidate', candidate });
      } else if (!e.candidate) {
        this.signal({ type: 'end-of-candidates' });
      }
    });
    pc.addEventListener('connectionstatechange', () => this.note(`connection ${pc.connectionState}`));
    pc.addEventListener('iceconnectionstatechange', () => this.note(`ice ${pc.iceConnectionState}`));
    pc.addEventListener('datachannel', (e) => this.adopt(e.channel));
    pc.addEventListener('track', (e) => {
      this.note(`track ${e.track.kind}`);
      this.remoteTracks.push({ kind: e.track.kind, id: e.track.id, streams: e.streams.map((m) => m.id) });
      this.events.dispatchEvent(new CustomEvent('track', { detail: e.track }));
    });
    this.events.dispatchEvent(new CustomEvent('pc', { detail: pc }));
    return pc;
  }

  addViewerMedia() {
    const { video, videoCodecs } = this.media;
    if (video) this.restrictVideo(this.pc.addTransceiver('video', { direction: 'recvonly' }), videoCodecs);
    for (const { label, options } of this.channelList) this.adopt(this.pc.createDataChannel(label, options));
  }

  // Asks the service for the session of `code` and waits for the host's
  // decision; a denial or an error of the service rejects.
  async joinService({ code, operatorJwk, relayOnly = false, approvalTimeoutMs = 60000 }) {
    const key = await operatorKey(operatorJwk);
    this.service = { code, relayOnly, key: key.signing, clientKey: key.clientKey, approved: false, ended: null };
    this.ws.send(JSON.stringify({ type: 'join', code, client_key: key.clientKey }));
    await until(this.events, ['signal'], () => this.service.approved || this.service.ended || this.errors.length > 0,
      approvalTimeoutMs, 'the host to decide');
    if (!this.service.approved) {
      throw new Error(`not approved: ${JSON.stringify(this.service.ended || this.errors)}`);
    }
  }

  // The key_sig of an offer sent in service mode.
  async signOffer(sdp) {
    const { sessionId, generation, key } = this.service;
    const transcript = offerTranscript(sessionId, generation, sdpFingerprint(sdp));
    return b64url(await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key, transcript));
  }

  // A new media attempt announced by the service: the host's peer is gone,
  // so this side starts over with a new connection and offers at the new
  // generation.
  async newAttempt(generation) {
    this.service.generation = generation;
    this.closePeerConnection();
    this.newPeerConnection();
    this.addViewerMedia();
    await this.offer({ wait: false });
  }

  adopt(ch) {
    ch.binaryType = 'arraybuffer';
    this.channels.set(ch.label, ch);
    ch.addEventListener('open', () => { this.note(`open ${ch.label}`); this.events.dispatchEvent(new Event('channels')); });
    ch.addEventListener('close', () => { this.note(`close ${ch.label}`); this.events.dispatchEvent(new Event('channels')); });
    ch.addEventListener('error', (e) => this.note(`channel error ${ch.label}: ${e.error?.message}`));
    ch.addEventListener('message', (e) => {
      const m = this.measuring.get(ch.label);
      if (m) m(e);
      else if (this.autoEcho && ch.readyState === 'open') ch.send(e.data);
    });
    this.events.dispatchEvent(new Event('channels'));
  }

  signal(msg) {
    const send = (m) => {
      if (m && this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(m));
    };
    // The service takes media messages only for the generation they belong to.
    if (this.service?.approved && ['offer', 'answer', 'candidate', 'restart-ice'].includes(msg.type)) {
      msg = { ...msg, generation: this.service.generation };
    }
    if (!this.linkMap) {
      send(msg);
      return;
    }
    // Rewriting waits on the link; everything sent after waits its turn.
    this.outChain = this.outChain.then(() => this.throughLink(msg, 'local')).then(send, (e) => {
      this.errors.push(`link: ${e.message}`);
    });
  }

  // The message with every candidate (trickled or in a description) moved
  // onto the link, and every candidate the link cannot carry left out, so
  // that no path around it exists.
  async throughLink(msg, whose) {
    if (!this.linkMap) return msg;
    const rewrite = async (line) => {
      const m = /^(a=)?(candidate:\S+ \d+ )(\S+) (\d+) (\S+) (\d+)( .*)$/.exec(line);
      if (!m || m[3].toLowerCase() !== 'udp' || m[5] !== '127.0.0.1') return null;
      const port = await this.linkMap(whose, Number(m[6]));
      return port ? `${m[1] ?? ''}${m[2]}${m[3]} ${m[4]} ${m[5]} ${port}${m[7]}` : null;
    };
    if (msg.type === 'candidate') {
      const line = await rewrite(msg.candidate?.candidate ?? '');
      this.note(`link: candidate ${line ? 'moved onto the link' : 'left out'}`);
      return line ? { ...msg, candidate: { ...msg.candidate, candidate: line } } : null;
    }
    if ((msg.type === 'offer' || msg.type === 'answer') && typeof msg.sdp === 'string') {
      const out = [];
      for (const line of msg.sdp.split('\r\n')) {
        if (!line.startsWith('a=candidate:')) out.push(line);
        else {
          const moved = await rewrite(line);
          if (moved) out.push(moved);
        }
      }
      return { ...msg, sdp: out.join('\r\n') };
    }
    return msg;
  }

  async onSignal(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      this.errors.push(`bad signal: ${String(text).slice(0, 100)}`);
      return;
    }
    // One message at a time, in arrival order: a candidate must not overtake
    // the description it belongs to, nor an offer the answer before it.
    this.signalChain = this.signalChain.then(async () => {
      this.signalsReceived.push(msg.type);
      this.note(`signal ${msg.type}`);
      try {
        await this.handleSignal(msg);
      } catch (e) {
        this.errors.push(`${msg.type}: ${e.message}`);
        this.note(`error handling ${msg.type}: ${e.message}`);
      }
      this.events.dispatchEvent(new Event('signal'));
    });
    await this.signalChain;
  }

  async handleSignal(received) {
    if (this.service && await this.handleService(received)) return;
    const pc = this.pc;
    const msg = await this.throughLink(received, 'remote');
    if (!msg) return;
    switch (msg.type) {
      case 'offer': {
        // The viewer is the polite side: an offer that crosses its own rolls
        // its own back (setRemoteDescription does so implicitly).
        if (pc.signalingState !== 'stable' && this.role === 'host') {
          this.note('ignored colliding offer');
          return;
        }
        await pc.setRemoteDescription({ type: 'offer', sdp: msg.sdp });
        await this.flushCandidates();
        await pc.setLocalDescription();
        this.signal({ type: 'answer', sdp: this.describe(pc.localDescription.sdp) });
        this.negotiations += 1;
        return;
      }
      case 'answer':
        await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
        await this.flushCandidates();
        this.negotiations += 1;
        return;
      case 'candidate': {
        const c = msg.candidate || {};
        if (typeof c.candidate === 'string' && c.candidate) this.remoteCandidates.push(c.candidate);
        if (!pc.remoteDescription) {
          this.pendingCandidates.push(c);
          return;
        }
        await pc.addIceCandidate(c);
        return;
      }
      case 'end-of-candidates':
        return;
      case 'restart-ice':
        await this.offer({ iceRestart: true, wait: false });
        return;
      case 'bye':
        this.byeReceived = true;
        this.closePeerConnection();
        return;
      case 'peer-left':
        this.peerLeft = true;
        return;
      case 'error':
        this.errors.push(`relay: ${msg.error}`);
        return;
      default:
        this.note(`unknown signal ${msg.type}`);
    }
  }

  // The service's own messages; true when msg was one of them or belongs
  // to an attempt that is over.
  async handleService(msg) {
    const svc = this.service;
    switch (msg.type) {
      case 'requested':
        svc.sessionId = msg.session_id;
        svc.requestId = msg.request_id;
        return true;
      case 'approved':
        svc.sessionId = msg.session_id;
        svc.generation = msg.generation;
        svc.iceServers = msg.ice_servers || [];
        svc.approved = true;
        return true;
      case 'generation':
        await this.newAttempt(msg.generation);
        return true;
      case 'denied':
      case 'revoked':
      case 'ended':
        svc.ended = { type: msg.type, reason: msg.reason };
        this.closePeerConnection();
        return true;
      case 'offer':
      case 'answer':
      case 'candidate':
        if (msg.generation !== svc.generation) {
          this.note(`dropped ${msg.type} of generation ${msg.generation}`);
          return true;
        }
        return false;
      default:
        return false;
    }
  }

  async flushCandidates() {
    const pending = this.pendingCandidates;
    this.pendingCandidates = [];
    for (const c of pending) await this.pc.addIceCandidate(c);
  }

  // Sends an offer; unless wait is false, resolves once the answer is applied.
  async offer({ iceRestart = false, wait = true, timeoutMs = 10000 } = {}) {
    const pc = this.pc;
    const before = this.negotiations;
    const offer = await pc.createOffer({ iceRestart });
    await pc.setLocalDescription(offer);
    const sdp = withDecodeHint(this.describe(pc.localDescription.sdp), this.decodeHint);
    if (this.service) this.signal({ type: 'offer', sdp, key_sig: await this.signOffer(sdp) });
    else this.signal({ type: 'offer', sdp });
    if (wait) {
      await until(this.events, ['signal'], () => this.negotiations > before && pc.signalingState === 'stable',
        timeoutMs, 'the answer');
    }
  }

  // Keeps only the codecs whose MIME type is listed (with their
  // retransmission rows); no list keeps everything.
  restrictVideo(transceiver, mimeTypes) {
    if (!mimeTypes) return;
    const want = mimeTypes.map((m) => m.toLowerCase());
    const caps = RTCRtpReceiver.getCapabilities('video').codecs;
    transceiver.setCodecPreferences(caps.filter((c) => want.includes(c.mimeType.toLowerCase()) ||
      c.mimeType.toLowerCase() === 'video/rtx'));
  }

  // Changes the video transceiver's codecs (and the hint) and renegotiates.
  async reofferVideo({ videoCodecs, decodeHint, timeoutMs = 10000 } = {}) {
    const t = this.pc.getTransceivers().find((x) => x.receiver.track.kind === 'video');
    if (!t) throw new Error('reofferVideo: no video transceiver');
    this.restrictVideo(t, videoCodecs);
    this.decodeHint = decodeHint;
    await this.offer({ timeoutMs });
  }

  // ---- helpers for the tests ----

  async waitChannelsOpen(timeoutMs = 10000) {
    const allOpen = () => (this.channelList || CHANNELS).every(({ label }) => this.channels.get(label)?.readyState === 'open');
    await until(this.events, ['channels'], allOpen, timeoutMs,
      `all channels open (have ${JSON.stringify(this.channelStates())})`);
    return this.channelStates();
  }

  async waitChannelsClosed(timeoutMs = 5000) {
    const allClosed = () => (this.channelList || CHANNELS).every(({ label }) => {
      const ch = this.channels.get(label);
      return !ch || ch.readyState === 'closed';
    });
    await until(this.events, ['channels'], allClosed, timeoutMs,
      `all channels closed (have ${JSON.stringify(this.channelStates())})`);
    return this.channelStates();
  }

  channelStates() {
    const out = {};
    for (const [label, ch] of this.channels) {
      out[label] = { state: ch.readyState, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits, id: ch.id };
    }
    return out;
  }

  async waitConnected(timeoutMs = 10000) {
    await until(this.pc, ['connectionstatechange'], () => this.pc.connectionState === 'connected',
      timeoutMs, `connectionState connected (is ${this.pc.connectionState})`);
  }

  setAutoEcho(on) {
    this.autoEcho = !!on;
  }

  // Sends count messages of size bytes (text or binary) on a channel and
  // waits for the other side to echo them all. For an ordered channel they
  // must come back in order and intact; for an unordered one, intact in any
  // order. Returns a summary (ok, mismatches, milliseconds).
  async echo(label, { count = 1, size = 1, binary = false, timeoutMs = 20000 } = {}) {
    const ch = this.channels.get(label);
    if (!ch || ch.readyState !== 'open') throw new Error(`channel ${label} is not open`);
    if (this.measuring.has(label)) throw new Error(`channel ${label} is already measuring`);
    const sent = [];
    for (let i = 0; i < count; i++) sent.push(makePayload(i, size, binary));
    const received = [];
    let resolveAll;
    const all = new Promise((resolve) => { resolveAll = resolve; });
    this.measuring.set(label, (e) => {
      received.push(e.data);
      if (received.length >= count) resolveAll();
    });
    const t0 = performance.now();
    try {
      for (const p of sent) {
        if (ch.bufferedAmount > BUFFER_HIGH) await this.drain(ch, timeoutMs);
        ch.send(p);
      }
      await bounded(all, timeoutMs, `${count} echoes of ${size} B ${binary ? 'binary' : 'text'} on ${label} (got ${received.length})`);
    } finally {
      this.measuring.delete(label);
    }
    const ms = performance.now() - t0;
    const mismatches = [];
    const asKey = (d) => (typeof d === 'string' ? `t${d}` : `b${Array.from(new Uint8Array(d).slice(0, 8)).join(',')}:${d.byteLength}`);
    const equal = (got, want) => {
      if (binary) return got instanceof ArrayBuffer && sameBytes(got, want.buffer);
      return typeof got === 'string' && got === want;
    };
    if (ch.ordered) {
      for (let i = 0; i < count; i++) {
        if (!equal(received[i], sent[i])) mismatches.push(i);
      }
    } else {
      const want = new Map();
      for (const s of sent) {
        const k = asKey(binary ? s.buffer : s);
        want.set(k, (want.get(k) || 0) + 1);
      }
      received.forEach((r, i) => {
        const k = asKey(r);
        if (!want.get(k)) mismatches.push(i);
        else want.set(k, want.get(k) - 1);
      });
    }
    if (received.length > count) mismatches.push(`extra ${received.length - count}`);
    return { label, count, size, binary, ordered: ch.ordered, received: received.length, ok: mismatches.length === 0, mismatches: mismatches.slice(0, 10), ms };
  }

  drain(ch, timeoutMs) {
    ch.bufferedAmountLowThreshold = BUFFER_LOW;
    return until(ch, ['bufferedamountlow', 'close'], () => ch.bufferedAmount <= BUFFER_LOW || ch.readyState !== 'open',
      timeoutMs, `${ch.label} send buffer to drain`);
  }

  // Sends binary messages of size bytes for durationMs as fast as the channel
  // takes them, then a text "end" marker. Returns what was queued.
  async blast(label, { size = 65536, durationMs = 3000, timeoutMs = 20000 } = {}) {
    const ch = this.channels.get(label);
    if (!ch || ch.readyState !== 'open') throw new Error(`channel ${label} is not open`);
    const payload = new Uint8Array(size);
    for (let i = 0; i < size; i++) payload[i] = i & 0xff;
    const t0 = performance.now();
    let messages = 0;
    while (performance.now() - t0 < durationMs) {
      if (ch.bufferedAmount > BUFFER_HIGH) await this.drain(ch, timeoutMs);
      ch.send(payload);
      messages += 1;
    }
    ch.send('end');
    return { messages, bytes: messages * size };
  }

  // Counts binary bytes arriving on label until the text "end" marker;
  // resolves to { bytes, messages, ms } measured from the first to the last
  // message.
  sink(label, { timeoutMs = 30000 } = {}) {
    let bytes = 0;
    let messages = 0;
    let first = null;
    let last = null;
    let done;
    const finished = new Promise((resolve) => { done = resolve; });
    this.measuring.set(label, (e) => {
      const now = performance.now();
      if (typeof e.data === 'string') {
        if (e.data === 'end') done();
        return;
      }
      if (first === null) first = now;
      last = now;
      bytes += e.data.byteLength;
      messages += 1;
    });
    this.sinkResult = bounded(finished, timeoutMs, `the end of the stream on ${label}`).then(() => {
      this.measuring.delete(label);
      return { bytes, messages, ms: last === null ? 0 : last - first };
    });
    return true;
  }

  // Throughput towards a host program that keeps the "bench:" commands
  // (bench:sink, bench:count): sends size-byte binary messages for
  // durationMs, then asks how much arrived. Timed from the first send to the
  // count's arrival, which follows all the data on an ordered channel.
  async benchUpload(label, { size = 65536, durationMs = 3000, timeoutMs = 60000 } = {}) {
    const ch = this.channels.get(label);
    if (!ch || ch.readyState !== 'open' || !ch.ordered) throw new Error(`channel ${label} is not open and ordered`);
    let counted;
    const reply = new Promise((resolve) => { counted = resolve; });
    this.measuring.set(label, (e) => {
      if (typeof e.data === 'string' && e.data.startsWith('bench:count ')) counted(Number(e.data.slice(12)));
    });
    try {
      ch.send('bench:sink');
      const payload = new Uint8Array(size).fill(0x5a);
      const t0 = performance.now();
      let bytes = 0;
      while (performance.now() - t0 < durationMs) {
        if (ch.bufferedAmount > BUFFER_HIGH) await this.drain(ch, timeoutMs);
        ch.send(payload);
        bytes += size;
      }
      ch.send('bench:count');
      const received = await bounded(reply, timeoutMs, `bench:count on ${label}`);
      return { bytesSent: bytes, bytesReceived: received, ms: performance.now() - t0 };
    } finally {
      this.measuring.delete(label);
    }
  }

  // Throughput from such a host: asks for total bytes in size-byte messages
  // (bench:send) and times the command to the closing "bench:sent".
  async benchDownload(label, { total = 32 << 20, size = 65536, timeoutMs = 120000 } = {}) {
    const ch = this.channels.get(label);
    if (!ch || ch.readyState !== 'open' || !ch.ordered) throw new Error(`channel ${label} is not open and ordered`);
    let bytes = 0;
    let messages = 0;
    let finished;
    const done = new Promise((resolve) => { finished = resolve; });
    this.measuring.set(label, (e) => {
      if (typeof e.data === 'string') {
        if (e.data === 'bench:sent') finished();
        return;
      }
      bytes += e.data.byteLength;
      messages += 1;
    });
    try {
      const t0 = performance.now();
      ch.send(`bench:send ${total} ${size}`);
      await bounded(done, timeoutMs, `bench:sent on ${label} (${bytes} of ${total} bytes so far)`);
      return { bytes, messages, ms: performance.now() - t0 };
    } finally {
      this.measuring.delete(label);
    }
  }

  // ICE restart initiated here; resolves when the answer is applied and ICE
  // has connected again on the new credentials.
  async restartIce({ timeoutMs = 15000 } = {}) {
    const before = { local: ufragOf(this.pc.localDescription?.sdp), remote: ufragOf(this.pc.remoteDescription?.sdp) };
    await this.offer({ iceRestart: true, timeoutMs });
    const after = { local: ufragOf(this.pc.localDescription.sdp), remote: ufragOf(this.pc.remoteDescription.sdp) };
    await this.waitIceOn(after.local, timeoutMs);
    return { before, after };
  }

  // Asks the other side for an ICE restart offer through the relay and
  // resolves once it has been answered and ICE runs on the new credentials.
  async requestIceRestart({ timeoutMs = 15000 } = {}) {
    const before = { local: ufragOf(this.pc.localDescription?.sdp), remote: ufragOf(this.pc.remoteDescription?.sdp) };
    const n = this.negotiations;
    this.signal({ type: 'restart-ice' });
    await until(this.events, ['signal'], () => this.negotiations > n && this.pc.signalingState === 'stable' &&
      ufragOf(this.pc.remoteDescription?.sdp) !== before.remote, timeoutMs, 'the ICE restart offer from the other side');
    const after = { local: ufragOf(this.pc.localDescription.sdp), remote: ufragOf(this.pc.remoteDescription.sdp) };
    await this.waitIceOn(after.local, timeoutMs);
    return { before, after };
  }

  // Waits until the transport's ICE runs connected with the given local ufrag.
  async waitIceOn(localUfrag, timeoutMs) {
    const t0 = performance.now();
    for (;;) {
      const t = await this.transportStats();
      if (t && t.iceLocalUsernameFragment === localUfrag && (t.iceState === 'connected' || t.iceState === 'completed') &&
          t.dtlsState === 'connected') return t;
      if (performance.now() - t0 > timeoutMs) {
        throw new Error(`timed out waiting for ICE on ufrag ${localUfrag}: ${JSON.stringify(t)}`);
      }
      await new Promise((r) => setTimeout(r, 25));
    }
  }

  async transportStats() {
    const report = await this.pc.getStats();
    for (const s of report.values()) if (s.type === 'transport') return s;
    return null;
  }

  // Adds a transceiver and negotiates it; resolves when the answer is applied.
  async renegotiate({ kind = 'video', direction = 'recvonly', timeoutMs = 10000 } = {}) {
    const t = this.pc.addTransceiver(kind, { direction });
    await this.offer({ timeoutMs });
    return { mid: t.mid, currentDirection: t.currentDirection, transceivers: this.pc.getTransceivers().length };
  }

  // A compact getStats summary: states, the selected pair, per-channel counters.
  async stats() {
    const report = await this.pc.getStats();
    const byId = new Map([...report.values()].map((s) => [s.id, s]));
    const out = {
      connectionState: this.pc.connectionState,
      iceConnectionState: this.pc.iceConnectionState,
      signalingState: this.pc.signalingState,
      transport: null,
      selectedPair: null,
      candidates: [],
      dataChannels: [],
      inboundRtp: [],
    };
    const endpoint = (c) => c && { address: c.address, port: c.port, protocol: c.protocol, candidateType: c.candidateType };
    for (const s of report.values()) {
      if (s.type === 'transport') {
        out.transport = {
          dtlsState: s.dtlsState,
          iceState: s.iceState,
          iceRole: s.iceRole,
          iceLocalUsernameFragment: s.iceLocalUsernameFragment,
          tlsVersion: s.tlsVersion,
          dtlsCipher: s.dtlsCipher,
          srtpCipher: s.srtpCipher,
          selectedCandidatePairChanges: s.selectedCandidatePairChanges,
          bytesSent: s.bytesSent,
          bytesReceived: s.bytesReceived,
        };
        const pair = byId.get(s.selectedCandidatePairId);
        if (pair) {
          out.selectedPair = {
            state: pair.state,
            local: endpoint(byId.get(pair.localCandidateId)),
            remote: endpoint(byId.get(pair.remoteCandidateId)),
            currentRoundTripTime: pair.currentRoundTripTime,
            bytesSent: pair.bytesSent,
            bytesReceived: pair.bytesReceived,
          };
        }
      } else if (s.type === 'local-candidate' || s.type === 'remote-candidate') {
        out.candidates.push({ type: s.type, ...endpoint(s) });
      } else if (s.type === 'data-channel') {
        out.dataChannels.push({
          label: s.label, state: s.state, messagesSent: s.messagesSent, messagesReceived: s.messagesReceived,
          bytesSent: s.bytesSent, bytesReceived: s.bytesReceived,
        });
      } else if (s.type === 'inbound-rtp') {
        out.inboundRtp.push({
          kind: s.kind, framesDecoded: s.framesDecoded, packetsReceived: s.packetsReceived,
          // audio only
          totalSamplesReceived: s.totalSamplesReceived, concealedSamples: s.concealedSamples,
          silentConcealedSamples: s.silentConcealedSamples, packetsLost: s.packetsLost,
        });
      }
    }
    return out;
  }

  // Every candidate address seen in either direction: from trickle and from
  // the descriptions themselves.
  candidateAddresses() {
    const lines = [...this.localCandidates, ...this.remoteCandidates];
    for (const d of [this.pc.localDescription, this.pc.remoteDescription]) {
      if (!d) continue;
      for (const l of d.sdp.split(/\r?\n/)) if (l.startsWith('a=candidate:')) lines.push(l);
    }
    return { lines, addresses: [...new Set(lines.map(addressOfCandidate))] };
  }

  closeChannel(label) {
    this.channels.get(label)?.close();
  }

  closePeerConnection() {
    for (const ch of this.channels.values()) ch.close();
    if (this.pc && this.pc.signalingState !== 'closed') this.pc.close();
    this.events.dispatchEvent(new Event('channels'));
  }

  // Says bye, closes the peer connection and leaves the relay.
  close() {
    this.signal({ type: 'bye' });
    this.closePeerConnection();
    if (this.ws) this.ws.close();
  }

  async waitSignal(type, timeoutMs = 5000) {
    await until(this.events, ['signal'], () => this.signalsReceived.includes(type), timeoutMs, `signal ${type}`);
  }
}

// The window.qv surface the tests call through page.evaluate.
export function exposeApi(peer) {
  return {
    role: peer.role,
    channels: CHANNELS.map((c) => c.label),
    peer,
    start: (opts) => peer.start(opts),
    waitConnected: (ms) => peer.waitConnected(ms),
    waitChannelsOpen: (ms) => peer.waitChannelsOpen(ms),
    waitChannelsClosed: (ms) => peer.waitChannelsClosed(ms),
    channelStates: () => peer.channelStates(),
    echo: (label, opts) => peer.echo(label, opts),
    setAutoEcho: (on) => peer.setAutoEcho(on),
    blast: (label, opts) => peer.blast(label, opts),
    sink: (label, opts) => peer.sink(label, opts),
    sinkResult: () => peer.sinkResult,
    benchUpload: (label, opts) => peer.benchUpload(label, opts),
    benchDownload: (label, opts) => peer.benchDownload(label, opts),
    restartIce: (opts) => peer.restartIce(opts),
    requestIceRestart: (opts) => peer.requestIceRestart(opts),
    renegotiate: (opts) => peer.renegotiate(opts),
    reofferVideo: (opts) => peer.reofferVideo(opts),
    stats: () => peer.stats(),
    candidateAddresses: () => peer.candidateAddresses(),
    signal: (msg) => peer.signal(msg),
    waitSignal: (type, ms) => peer.waitSignal(type, ms),
    closeChannel: (label) => peer.closeChannel(label),
    offerTranscript: (sessionId, generation, fingerprint) => Array.from(offerTranscript(sessionId, generation, Uint8Array.from(fingerprint))),
    close: () => peer.close(),
    state: () => ({
      connectionState: peer.pc?.connectionState,
      signalingState: peer.pc?.signalingState,
      byeReceived: peer.byeReceived,
      peerLeft: peer.peerLeft,
      errors: peer.errors,
      signalsReceived: peer.signalsReceived,
      negotiations: peer.negotiations,
      remoteTracks: peer.remoteTracks,
      service: peer.service && {
        sessionId: peer.service.sessionId, requestId: peer.service.requestId, generation: peer.service.generation,
        approved: peer.service.approved, ended: peer.service.ended, clientKey: peer.service.clientKey,
        iceServers: peer.service.iceServers, attempts: peer.attempts,
      },
      log: peer.log.slice(-40),
    }),
  };
}
