// The local development service: static files over HTTP and a WebSocket relay
// that pairs one "host" with one "viewer" per room; with a TLS folder also the
// host's signaling protocol on wss:// and its control interface for tests.
// Listens on 127.0.0.1 only. The protocols are described in README.md.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { controlHandler, isControlPath } from './control.mjs';
import { OPERATOR_PATH } from './operator.mjs';
import { createSignaling, refuseUpgrade } from './signaling.mjs';
import { startTlsListener } from './tls.mjs';

// Limits. A single SDP of Chromium with every codec row is under 10 KiB; the
// caps leave room for that many times over while bounding what one client can
// make the service hold.
export const LIMITS = Object.freeze({
  maxFrameBytes: 128 * 1024,
  maxQueuedMessages: 512,
  maxQueuedBytes: 2 * 1024 * 1024,
  maxRooms: 1024,
  maxRoomIdLength: 64,
  pingIntervalMs: 15000,
});

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
  '.wasm': 'application/wasm',
};

const ROLES = ['host', 'viewer'];
const ROOM_RE = /^[A-Za-z0-9_-]+$/;

function other(role) {
  return role === 'host' ? 'viewer' : 'host';
}

// Creates the service and starts listening. With tlsDir (the folder gen-ca.sh
// wrote) it also serves the signaling protocol on wss://127.0.0.1:<wssPort>/ws
// and /control/ on the HTTP port. Resolves to
// { port, wssPort (null without TLS), close(): Promise<void> }.
export async function startDevService({ port = 0, root, log = () => {}, tlsDir = null, wssPort = 0 } = {}) {
  if (!root) throw new Error('startDevService: root folder required');
  const rootReal = fs.realpathSync(root);
  const signaling = tlsDir ? createSignaling({ log }) : null;
  const tls = signaling
    ? await startTlsListener({ dir: tlsDir, port: wssPort, ...signaling })
    : null;
  const control = signaling ? controlHandler(signaling) : null;

  // room id -> { host: Peer|null, viewer: Peer|null, queue: { host: [], viewer: [] } }
  // where queue[role] holds messages FROM that role not yet delivered.
  const rooms = new Map();
  const peerOf = new WeakMap(); // WebSocket -> Peer, for the keepalive sweep

  function roomFor(id, create) {
    let room = rooms.get(id);
    if (!room && create) {
      room = { id, host: null, viewer: null, queue: { host: [], viewer: [] }, queuedBytes: { host: 0, viewer: 0 } };
      rooms.set(id, room);
    }
    return room;
  }

  function dropRoomIfEmpty(room) {
    // The identity check keeps a late call about a room that was already
    // dropped from removing a newer room of the same id.
    if (!room.host && !room.viewer && rooms.get(room.id) === room) rooms.delete(room.id);
  }

  const httpServer = http.createServer((req, res) => {
    if (control && isControlPath(req.url)) return control(req, res);
    return serveStatic(req, res, rootReal);
  });
  httpServer.on('clientError', (_err, socket) => socket.destroy());

  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: LIMITS.maxFrameBytes,
    perMessageDeflate: false,
    clientTracking: true,
  });

  httpServer.on('upgrade', (req, socket, head) => {
    socket.on('error', () => {});
    let url;
    try {
      url = new URL(req.url, 'http://127.0.0.1');
    } catch {
      return refuseUpgrade(socket, 400, 'bad request target');
    }
    const operator = signaling && url.pathname === OPERATOR_PATH;
    if (url.pathname !== '/signal' && !operator) return refuseUpgrade(socket, 404, 'no such endpoint');
    // Browsers send Origin; only pages of this service may use the relay or
    // the operator side, so a page from elsewhere in the same browser cannot
    // join a room or a host's session. Clients that are not browsers (the
    // host program, a test's stand-in) send none.
    const origin = req.headers.origin;
    if (origin !== undefined) {
      const selfOrigins = [`http://127.0.0.1:${boundPort}`, `http://localhost:${boundPort}`];
      if (!selfOrigins.includes(origin)) return refuseUpgrade(socket, 403, 'foreign origin');
    }
    if (operator) return signaling.onOperatorUpgrade(req, socket, head);
    const roomId = url.searchParams.get('room') || '';
    const role = url.searchParams.get('role') || '';
    if (roomId.length === 0 || roomId.length > LIMITS.maxRoomIdLength || !ROOM_RE.test(roomId)) {
      return refuseUpgrade(socket, 400, `room must be 1-${LIMITS.maxRoomIdLength} of [A-Za-z0-9_-]`);
    }
    if (!ROLES.includes(role)) return refuseUpgrade(socket, 400, 'role must be host or viewer');
    const existing = rooms.get(roomId);
    if (existing && existing[role]) return refuseUpgrade(socket, 409, `room ${roomId} already has a ${role}`);
    if (!existing && rooms.size >= LIMITS.maxRooms) return refuseUpgrade(socket, 503, 'too many rooms');

    // Reserve the slot now: the handshake completes asynchronously and a
    // second client of the same role must be refused meanwhile.
    const room = roomFor(roomId, true);
    const peer = { role, ws: null, alive: true };
    room[role] = peer;
    socket.once('close', () => {
      if (!peer.ws && room[role] === peer) {
        room[role] = null;
        dropRoomIfEmpty(room);
      }
    });
    wss.handleUpgrade(req, socket, head, (ws) => {
      peer.ws = ws;
      peerOf.set(ws, peer);
      attach(room, peer);
    });
  });

  function send(peer, text) {
    if (peer.ws && peer.ws.readyState === peer.ws.OPEN) peer.ws.send(text);
  }

  function attach(room, peer) {
    const { ws, role } = peer;
    log(`[devservice] ${role} joined room ${room.id}`);
    ws.on('pong', () => { peer.alive = true; });
    ws.on('error', () => {});

    // Deliver what the other side said before this one arrived.
    const pending = room.queue[other(role)];
    room.queue[other(role)] = [];
    room.queuedBytes[other(role)] = 0;
    for (const text of pending) send(peer, text);

    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        ws.close(1003, 'text frames only');
        return;
      }
      const text = data.toString('utf8');
      let msg;
      try {
        msg = JSON.parse(text);
      } catch {
        send(peer, JSON.stringify({ type: 'error', error: 'message is not JSON' }));
        return;
      }
      if (msg === null || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') {
        send(peer, JSON.stringify({ type: 'error', error: 'message must be an object with a string "type"' }));
        return;
      }
      const to = room[other(role)];
      if (to && to.ws) {
        send(to, text);
        return;
      }
      const q = room.queue[role];
      const bytes = Buffer.byteLength(text);
      if (q.length >= LIMITS.maxQueuedMessages || room.queuedBytes[role] + bytes > LIMITS.maxQueuedBytes) {
        ws.close(1008, 'too many messages queued for the absent peer');
        return;
      }
      q.push(text);
      room.queuedBytes[role] += bytes;
    });

    ws.on('close', () => {
      log(`[devservice] ${role} left room ${room.id}`);
      if (room[role] === peer) room[role] = null;
      // What the leaving side said and nobody heard is stale for a newcomer.
      room.queue[role] = [];
      room.queuedBytes[role] = 0;
      const to = room[other(role)];
      if (to && to.ws) send(to, JSON.stringify({ type: 'peer-left' }));
      dropRoomIfEmpty(room);
    });
  }

  const pinger = setInterval(() => {
    for (const ws of wss.clients) {
      const peer = peerOf.get(ws);
      if (!peer) continue;
      if (!peer.alive) {
        ws.terminate();
        continue;
      }
      peer.alive = false;
      try { ws.ping(); } catch { /* closing */ }
    }
  }, LIMITS.pingIntervalMs);
  pinger.unref();

  let boundPort = 0;
  return new Promise((resolve, reject) => {
    httpServer.once('error', (e) => {
      if (tls) tls.close();
      reject(e);
    });
    httpServer.listen(port, '127.0.0.1', () => {
      httpServer.removeAllListeners('error');
      boundPort = httpServer.address().port;
      let closing = null;
      resolve({
        port: boundPort,
        wssPort: tls ? tls.port : null,
        close() {
          if (closing) return closing;
          clearInterval(pinger);
          closing = new Promise((done) => {
            for (const ws of wss.clients) ws.terminate();
            wss.close();
            httpServer.close(() => done());
            httpServer.closeAllConnections();
          });
          if (signaling) {
            signaling.close();
            closing = Promise.all([closing, tls.close()]).then(() => {});
          }
          return closing;
        },
      });
    });
  });
}

function serveStatic(req, res, rootReal) {
  const headers = {
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  };
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405, { ...headers, Allow: 'GET, HEAD' });
    res.end();
    return;
  }
  const fail = (status) => {
    res.writeHead(status, { ...headers, 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(`${status} ${http.STATUS_CODES[status]}\n`);
  };
  // The raw target, not a parsed URL: URL parsing folds "/a/../b" away, and a
  // request that tries to climb out should be refused as such.
  const rawPath = String(req.url || '').split('?')[0];
  if (!rawPath.startsWith('/')) return fail(400);
  let rel;
  try {
    rel = decodeURIComponent(rawPath);
  } catch {
    return fail(400);
  }
  if (rel.includes('\0') || rel.includes('\\') || rel.split('/').some((part) => part === '..')) return fail(400);
  if (rel.endsWith('/')) rel += 'index.html';
  const candidate = path.resolve(rootReal, `.${rel}`);
  let real;
  try {
    real = fs.realpathSync(candidate);
  } catch {
    return fail(404);
  }
  // realpath resolves symbolic links, so a link out of the folder is caught here.
  if (real !== rootReal && !real.startsWith(rootReal + path.sep)) return fail(404);
  let stat;
  try {
    stat = fs.statSync(real);
  } catch {
    return fail(404);
  }
  if (!stat.isFile()) return fail(404);
  const type = CONTENT_TYPES[path.extname(real).toLowerCase()] || 'application/octet-stream';
  res.writeHead(200, { ...headers, 'Content-Type': type, 'Content-Length': stat.size });
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  const stream = fs.createReadStream(real);
  stream.on('error', () => res.destroy());
  stream.pipe(res);
}
