// The connection side of the host's signaling protocol on wss://.../ws:
// envelope checks, keepalive, the faults of faults.mjs, and the scripted
// happy path of script.mjs fed with each valid envelope. Every frame the host
// sends, every frame sent to it and every rule it broke is recorded for the
// tests, which read and steer all of it through control.mjs.

import { EventEmitter } from 'node:events';
import http from 'node:http';
import { WebSocketServer } from 'ws';
import { ControlError } from './control.mjs';
import { checkEnvelope, encodeEnvelope } from './envelope.mjs';
import {
  CONNECTION_FAULTS, MALFORMED, OVERSIZED, envelopeOfSize, frameBytes, newFaultState, writeByteByByte,
} from './faults.mjs';
import { createAccount } from './account.mjs';
import { createOperators } from './operator.mjs';
import { createScript, originOf } from './script.mjs';

export const SIGNALING_PATH = '/ws';
// The host's log uploads are cut off (and answered 413) past this size.
const UPLOAD_LIMIT = 8 << 20;

// Larger than anything the host sends; the tests of backed-up writes send
// frames of a MiB.
const MAX_INBOUND_BYTES = 64 * 1024 * 1024;
// Payloads above this are recorded by size only.
const RECORDED_PAYLOAD_BYTES = 64 * 1024;
const PREVIEW_CHARS = 200;

export const SIGNALING_DEFAULTS = Object.freeze({
  // Under the host's 15 s read deadline with room to spare.
  pingIntervalMs: 10000,
  // When set, "session_created" carries it as host_challenge; true makes a random one.
  hostChallenge: null,
  // The service's instance id for the host; null leaves the host's own.
  instanceId: null,
  // A fixed session code; null makes a random one of 9 digits.
  code: null,
  enrollModes: null,
  computerState: { enrolled: false },
  // The host key the service knows (standard base64); null takes the proof's.
  hostPublicKey: null,
  // The origin host proofs are bound to; null: the Host header of the upgrade.
  proofOrigin: null,
  // Held replies wait for /control/advance instead of going out at once.
  hold: false,
  // TURN servers for approved sessions, { urls, username, credential }:
  // "session_connected" and "media_generation" carry them and the
  // operator's viewer is told the same; null: none.
  turn: null,
  // Session ids as the real service makes them (random UUIDs, which the
  // host's log upload requires); false: short readable ones.
  uuidSessionIds: false,
});

// Answers an upgrade request with an HTTP error and closes the socket; the
// relay's upgrades use it too.
export function refuseUpgrade(socket, status, reason) {
  const body = `${reason}\n`;
  try {
    socket.write(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Error'}\r\n` +
      'Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n' +
      `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  } catch { /* peer already gone */ }
  socket.destroy();
}

const socketKey = (s) => `${s.remoteAddress}:${s.remotePort}`;

export function createSignaling({ log = () => {} } = {}) {
  const t0 = performance.now();
  const now = () => Math.round((performance.now() - t0) * 1000) / 1000;
  const events = new EventEmitter();
  events.setMaxListeners(0);
  const changed = () => events.emit('change');

  const connections = []; // connection id n is connections[n - 1]
  const byKey = new Map(); // TCP remote address:port -> connection, while it lives
  const frames = []; // from the host
  const sent = []; // to the host
  const uploads = []; // the host's log uploads
  const errors = []; // rules the host broke
  const held = []; // replies waiting for /control/advance
  const config = { ...SIGNALING_DEFAULTS };
  let faults = newFaultState();
  let current = null; // the newest open /ws connection

  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: MAX_INBOUND_BYTES,
    perMessageDeflate: false,
    clientTracking: false,
    // Pongs go through the connection's write queue, and not at all when silent.
    autoPong: false,
  });
  const script = createScript({
    config, protocolError, reply, sendMessage, changed, toOperator: (...a) => operators.fromHost(...a),
  });
  // The account side: a completed link or a delivered removal changes what
  // the service reports as the computer's state, at once to the open host.
  const account = createAccount({
    log,
    changed,
    onLinked: (link) => {
      config.computerState = {
        enrolled: true, computer_id: link.computerId, owner_label: link.ownerLabel, owner_kind: 'user',
        owner_id: link.ownerId,
      };
      if (isOpen(current) && current.sessionId) sendMessage(current, 'computer_state', config.computerState);
    },
    onRemoved: () => {
      config.computerState = { enrolled: false };
      if (isOpen(current) && current.sessionId) sendMessage(current, 'computer_state', config.computerState);
    },
  });
  const operators = createOperators({
    sessions: script.sessions,
    hostConnection: (session) => {
      const conn = connections[session.conn - 1];
      return isOpen(conn) && conn.sessionId === session.sessionId ? conn : null;
    },
    sendToHost: sendMessage,
    connectionRequest: (conn, overrides) => script.scripted('connection_request', conn, overrides),
    cancelRequest: (conn) => script.scripted('connection_request_cancelled', conn),
    endSession: (conn) => script.scripted('session_ended', conn),
    config,
    changed,
    log,
  });

  function protocolError(conn, kind, error, extra = {}) {
    errors.push({ seq: errors.length + 1, conn: conn.id, time: now(), kind, error, ...extra });
    log(`[signaling] conn ${conn.id}: ${kind} error: ${error}`);
    changed();
  }

  // --- TCP, TLS and upgrade -------------------------------------------------

  // Called by the TLS listener for each accepted TCP connection.
  function route(socket) {
    const conn = {
      id: connections.length + 1,
      opened: now(),
      closed: null,
      state: 'accepted',
      certificate: 'server',
      closeCode: null,
      reset: false,
      sessionId: null,
      pingsSent: 0,
      pingsReceived: 0,
      pongsReceived: 0,
      silent: false,
      stopReading: false,
      byteByByte: 0,
      raw: socket,
      tls: null,
      ws: null,
      pingTimer: null,
      chain: Promise.resolve(),
    };
    connections.push(conn);
    const key = socketKey(socket);
    byKey.set(key, conn);
    socket.once('close', () => {
      if (byKey.get(key) === conn) byKey.delete(key);
      conn.closed = now();
      stopPings(conn);
      if (current === conn) current = null;
      changed();
    });
    let action = 'tls';
    if (faults.stallTls > 0) {
      faults.stallTls -= 1;
      conn.state = 'stalled_tls';
      action = 'stall';
    } else if (faults.wrongCert > 0) {
      faults.wrongCert -= 1;
      conn.certificate = 'wrong-host';
      action = 'wrong-cert';
    }
    changed();
    return action;
  }

  function onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const conn = byKey.get(socketKey(socket));
    if (!conn) return refuseUpgrade(socket, 500, 'unknown connection');
    conn.tls = socket;
    let pathname;
    try {
      pathname = new URL(req.url, 'https://127.0.0.1').pathname;
    } catch {
      return refuseUpgrade(socket, 400, 'bad request target');
    }
    if (pathname !== SIGNALING_PATH) return refuseUpgrade(socket, 404, 'no such endpoint');
    conn.origin = originOf(req.headers.host);
    if (faults.refuseUpgrades > 0) {
      faults.refuseUpgrades -= 1;
      conn.state = 'refused';
      changed();
      return refuseUpgrade(socket, 503, 'service unavailable');
    }
    if (faults.stallHttp > 0) {
      faults.stallHttp -= 1;
      conn.state = 'stalled_http';
      changed();
      // TLS is up and the upgrade is never answered; reading on (into
      // nothing) lets the client's end of the connection be seen.
      socket.resume();
      return undefined;
    }
    wss.handleUpgrade(req, socket, head, (ws) => attach(conn, ws));
    return undefined;
  }

  function onRequest(req, res) {
    if (account.handle(req, res)) return;
    const pathname = String(req.url || '').split('?')[0];
    const upload = /^\/api\/diagnostics\/reports\/([^/]+)\/host$/.exec(pathname);
    if (upload && req.method === 'PUT') return receiveUpload(req, res, decodeURIComponent(upload[1]));
    const status = pathname === SIGNALING_PATH ? 426 : 404;
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(`${status} ${http.STATUS_CODES[status]}\n`);
  }

  // The host's log upload: recorded with its token, size and whether the
  // body is gzip; the body itself is not kept.
  function receiveUpload(req, res, reportId) {
    const chunks = [];
    let bytes = 0;
    req.on('data', (chunk) => {
      bytes += chunk.length;
      if (bytes <= UPLOAD_LIMIT) chunks.push(chunk);
    });
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      uploads.push({
        seq: uploads.length + 1,
        reportId,
        token: String(req.headers['x-quorvane-upload-token'] || ''),
        contentType: String(req.headers['content-type'] || ''),
        bytes,
        gzip: body.length >= 2 && body[0] === 0x1f && body[1] === 0x8b,
      });
      changed();
      const status = bytes > UPLOAD_LIMIT ? 413 : 204;
      res.writeHead(status, { 'Cache-Control': 'no-store' });
      res.end();
    });
  }

  function attach(conn, ws) {
    conn.ws = ws;
    conn.state = 'open';
    current = conn;
    log(`[signaling] conn ${conn.id} open`);
    const next = faults.next;
    faults.next = {};
    if (faults.dropAtOnce > 0) {
      faults.dropAtOnce -= 1;
      next.reset = true;
    }
    ws.on('error', () => {});
    ws.on('ping', (data) => {
      conn.pingsReceived += 1;
      changed();
      if (!conn.silent) enqueue(conn, () => conn.ws.pong(data));
    });
    ws.on('pong', () => {
      conn.pongsReceived += 1;
      changed();
    });
    ws.on('message', (data, isBinary) => onFrame(conn, data, isBinary));
    ws.on('close', (code) => {
      conn.closeCode = code;
      stopPings(conn);
      if (current === conn) current = null;
      log(`[signaling] conn ${conn.id} closed (${code})`);
      changed();
    });
    applyConnectionFaults(conn, next);
    startPings(conn);
    changed();
  }

  // --- writing --------------------------------------------------------------

  // Frames, pings and pongs of a connection go out in order through one
  // chain: a frame written byte by byte must not be cut into by another.
  function enqueue(conn, write) {
    conn.chain = conn.chain.then(write).catch(() => {});
    return conn.chain;
  }

  function isOpen(conn) {
    return conn && conn.ws && conn.ws.readyState === conn.ws.OPEN;
  }

  // Sends one frame (a string or bytes) to the host. Returns what a test sees
  // of it: { sent, seq } or { sent: false, reason }.
  function sendFrame(conn, data, { binary = false, type = null } = {}) {
    if (!isOpen(conn)) return { sent: false, reason: 'no open connection' };
    if (conn.silent) return { sent: false, reason: 'silent' };
    const bytes = Buffer.isBuffer(data) ? data : Buffer.from(data, 'utf8');
    const byByte = conn.byteByByte > 0;
    if (byByte) conn.byteByByte -= 1;
    const record = { seq: sent.length + 1, conn: conn.id, time: now(), type, bytes: bytes.length, binary, byteByByte: byByte };
    sent.push(record);
    changed();
    enqueue(conn, () => (byByte
      ? writeByteByByte(conn.tls, frameBytes(binary ? 2 : 1, bytes))
      : new Promise((resolve) => conn.ws.send(bytes, { binary }, () => resolve()))));
    return { sent: true, seq: record.seq };
  }

  function sendMessage(conn, type, payload) {
    const result = sendFrame(conn, encodeEnvelope(type, payload), { type });
    if (result.sent) operators.sentToHost(conn, type, payload);
    return result;
  }

  // The service's own answers on the happy path; held back while `hold` is on.
  function reply(conn, type, payload) {
    if (config.hold) {
      held.push({ conn: conn.id, type, payload });
      changed();
      return { sent: false, reason: 'held' };
    }
    return sendMessage(conn, type, payload);
  }

  function startPings(conn) {
    stopPings(conn);
    if (!isOpen(conn)) return;
    conn.pingTimer = setInterval(() => {
      if (!isOpen(conn) || conn.silent) return;
      conn.pingsSent += 1;
      enqueue(conn, () => conn.ws.ping());
      changed();
    }, config.pingIntervalMs);
    conn.pingTimer.unref();
  }

  function stopPings(conn) {
    if (conn.pingTimer) clearInterval(conn.pingTimer);
    conn.pingTimer = null;
  }

  function applyConnectionFaults(conn, set) {
    if ('silent' in set) conn.silent = set.silent;
    if ('byteByByte' in set) conn.byteByByte = set.byteByByte;
    if ('stopReading' in set && isOpen(conn)) {
      conn.stopReading = set.stopReading;
      if (set.stopReading) conn.ws.pause();
      else conn.ws.resume();
    }
    if (set.reset && !conn.raw.destroyed) {
      conn.reset = true;
      log(`[signaling] conn ${conn.id} reset`);
      conn.raw.resetAndDestroy();
    }
  }

  // --- reading --------------------------------------------------------------

  function onFrame(conn, data, isBinary) {
    const record = { seq: frames.length + 1, conn: conn.id, time: now(), bytes: data.length };
    frames.push(record);
    if (isBinary) {
      record.binary = true;
      record.error = 'binary frame';
      protocolError(conn, 'envelope', record.error, { frame: record.seq });
      changed();
      return;
    }
    const text = data.toString('utf8');
    const envelope = checkEnvelope(text);
    if (envelope.error) {
      record.error = envelope.error;
      record.preview = text.slice(0, PREVIEW_CHARS);
      protocolError(conn, 'envelope', envelope.error, { frame: record.seq });
      changed();
      return;
    }
    record.type = envelope.type;
    if (envelope.payload !== undefined) {
      if (data.length <= RECORDED_PAYLOAD_BYTES) record.payload = envelope.payload;
      else record.payloadOmitted = true;
    }
    changed();
    // A silent service is a dead one: it takes no step of the happy path.
    if (!conn.silent) script.onMessage(conn, envelope.type, envelope.payload);
  }

  // --- what tests call (control.mjs) ----------------------------------------

  // The connection a command acts on: an id, or the newest open one.
  function target(id) {
    if (id === undefined || id === null || id === 'current') return current;
    return connections[Number(id) - 1] || null;
  }

  function send(body) {
    if (body.scripted !== undefined && !script.scriptedTypes().includes(body.scripted)) {
      throw new ControlError(400, `no scripted message ${body.scripted}; have ${script.scriptedTypes().join(', ')}`);
    }
    if (body.malformed !== undefined && !MALFORMED[body.malformed]) {
      throw new ControlError(400, `no malformed kind ${body.malformed}; have ${Object.keys(MALFORMED).join(', ')}`);
    }
    const conn = target(body.conn);
    if (!conn) throw new ControlError(409, 'no such connection');
    if (body.scripted !== undefined) {
      const payload = script.scripted(body.scripted, conn, body.payload);
      return { ...sendMessage(conn, body.scripted, payload), type: body.scripted, payload };
    }
    if (body.malformed !== undefined) {
      return sendFrame(conn, MALFORMED[body.malformed](body.type));
    }
    if (body.oversized !== undefined) {
      const size = OVERSIZED[body.oversized];
      if (!size) throw new ControlError(400, `oversized must be one of ${Object.keys(OVERSIZED).join(', ')}`);
      return { ...sendFrame(conn, envelopeOfSize(size), { type: 'error' }), bytes: size };
    }
    if (body.binary !== undefined) {
      const bytes = typeof body.binary === 'string'
        ? Buffer.from(body.binary, 'base64')
        : Buffer.from(encodeEnvelope('error', { code: 'binary', message: 'a binary frame' }));
      return sendFrame(conn, bytes, { binary: true });
    }
    if (body.raw !== undefined) {
      if (typeof body.raw !== 'string') throw new ControlError(400, 'raw must be a string');
      return sendFrame(conn, body.raw);
    }
    if (typeof body.type !== 'string') throw new ControlError(400, 'send needs type, raw, binary, malformed, oversized or scripted');
    return sendMessage(conn, body.type, body.payload);
  }

  // Sends the next `count` held replies, each to the connection it was made
  // for (a reply whose connection has gone is dropped).
  function advance({ count = 1 } = {}) {
    const out = [];
    for (const item of held.splice(0, count)) {
      const conn = connections[item.conn - 1];
      out.push({ type: item.type, conn: item.conn, ...sendMessage(conn, item.type, item.payload) });
    }
    changed();
    return { advanced: out, held: held.length };
  }

  function setConfig(body) {
    for (const [key, value] of Object.entries(body)) {
      if (!(key in SIGNALING_DEFAULTS)) throw new ControlError(400, `unknown setting ${key}`);
      if (key === 'pingIntervalMs' && !(Number.isInteger(value) && value >= 10)) {
        throw new ControlError(400, 'pingIntervalMs must be an integer of 10 or more');
      }
      if ((key === 'hold' || key === 'uuidSessionIds') && typeof value !== 'boolean') {
        throw new ControlError(400, `${key} must be a boolean`);
      }
      if (key === 'turn' && value !== null && !(value && Array.isArray(value.urls) && value.urls.length > 0 &&
          value.urls.every((u) => typeof u === 'string') && typeof value.username === 'string' &&
          typeof value.credential === 'string')) {
        throw new ControlError(400, 'turn must be null or { urls: [...], username, credential }');
      }
      if (key === 'hostPublicKey' && value !== null && !(typeof value === 'string' && Buffer.from(value, 'base64').length === 32)) {
        throw new ControlError(400, 'hostPublicKey must be null or the base64 of 32 bytes');
      }
    }
    Object.assign(config, body);
    if ('pingIntervalMs' in body) for (const conn of connections) if (isOpen(conn)) startPings(conn);
    changed();
    return { config };
  }

  const COUNTS = ['refuseUpgrades', 'stallTls', 'stallHttp', 'wrongCert', 'dropAtOnce'];

  // { refuseUpgrades, stallTls, stallHttp, wrongCert, dropAtOnce: counts of coming
  //   connections; conn: id | 'current' | 'next', with silent, stopReading,
  //   byteByByte, reset for that connection; clear: true drops every pending one }
  function setFaults(body) {
    const perConn = {};
    for (const [key, value] of Object.entries(body)) {
      if (key === 'conn' || key === 'clear') continue;
      if (COUNTS.includes(key) || CONNECTION_FAULTS[key] === 'count') {
        if (!Number.isInteger(value) || value < 0) throw new ControlError(400, `${key} must be a count`);
      } else if (CONNECTION_FAULTS[key] === 'boolean') {
        if (typeof value !== 'boolean') throw new ControlError(400, `${key} must be a boolean`);
      } else {
        throw new ControlError(400, `unknown fault ${key}`);
      }
      if (key in CONNECTION_FAULTS) perConn[key] = value;
    }
    if (body.clear) faults = newFaultState();
    for (const key of COUNTS) if (key in body) faults[key] = body[key];
    if (Object.keys(perConn).length > 0) {
      if (body.conn === 'next') {
        Object.assign(faults.next, perConn);
      } else {
        const conn = target(body.conn);
        if (!isOpen(conn)) throw new ControlError(409, 'no such open connection');
        applyConnectionFaults(conn, perConn);
      }
    }
    changed();
    return { faults: { ...faults } };
  }

  const connectionView = (c) => ({
    id: c.id,
    state: c.state,
    opened: c.opened,
    closed: c.closed,
    closeCode: c.closeCode,
    certificate: c.certificate,
    reset: c.reset,
    sessionId: c.sessionId,
    silent: c.silent,
    stopReading: c.stopReading,
    byteByByte: c.byteByByte,
    pingsSent: c.pingsSent,
    pingsReceived: c.pingsReceived,
    pongsReceived: c.pongsReceived,
    current: c === current,
  });

  const sessionView = (s) => ({ ...s, request: s.request && { ...s.request } });

  function lists() {
    return {
      connections: connections.map(connectionView),
      frames,
      sent,
      errors,
      sessions: [...script.sessions.values()].map(sessionView),
      held,
      operators: operators.list(),
      uploads,
    };
  }

  function state() {
    return { ...lists(), faults, config, account: account.state() };
  }

  // Resolves when `list` holds at least `count` items whose keys equal those
  // of `match` (for connections, `closed: true` matches any closed one), or
  // rejects with a 408 ControlError after timeoutMs.
  function wait({ list, match = {}, count = 1, timeoutMs = 5000 }) {
    if (!['connections', 'frames', 'sent', 'errors', 'sessions', 'held', 'operators', 'uploads'].includes(list)) {
      throw new ControlError(400, 'list must be connections, frames, sent, errors, sessions, held, operators or uploads');
    }
    const matches = (item) => Object.entries(match).every(([k, v]) => (k === 'closed' && typeof v === 'boolean'
      ? (item.closed !== null) === v
      : item[k] === v));
    const found = () => lists()[list].filter(matches);
    return new Promise((resolve, reject) => {
      const check = () => {
        const items = found();
        if (items.length < count) return false;
        cleanup();
        resolve({ items });
        return true;
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new ControlError(408, `timed out waiting for ${count} ${list} matching ${JSON.stringify(match)}`,
          { items: found() }));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        events.off('change', check);
      };
      if (!check()) events.on('change', check);
    });
  }

  function close() {
    for (const conn of connections) {
      stopPings(conn);
      if (!conn.raw.destroyed) conn.raw.destroy();
    }
    operators.close();
    wss.close();
  }

  return {
    setAccount: (body) => {
      try {
        return account.setSettings(body);
      } catch (err) {
        throw new ControlError(400, err.message);
      }
    },
    route, onUpgrade, onRequest, onOperatorUpgrade: operators.onUpgrade, send, advance, setConfig, setFaults, state, wait, close,
  };
}
