// The TLS listener of the signaling side. A plain TCP server accepts each
// connection first and asks `route` what to do with it, so that a test can
// have a connection stalled before the TLS handshake, or served the
// certificate of another host name, before any TLS byte is exchanged. The
// certificates come from gen-ca.sh.

import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';

export const TLS_FILES = Object.freeze({
  ca: 'ca.pem',
  cert: 'server.pem',
  key: 'server-key.pem',
  wrongCert: 'wrong-host.pem',
  wrongKey: 'wrong-host-key.pem',
});

export function readTlsDir(dir) {
  const read = (name) => {
    try {
      return fs.readFileSync(path.join(dir, name));
    } catch (e) {
      throw new Error(`${path.join(dir, name)}: ${e.code || e.message} (make it with tools/devservice/gen-ca.sh ${dir})`);
    }
  };
  return {
    ca: read(TLS_FILES.ca),
    good: { cert: read(TLS_FILES.cert), key: read(TLS_FILES.key) },
    wrongHost: { cert: read(TLS_FILES.wrongCert), key: read(TLS_FILES.wrongKey) },
  };
}

// Starts listening on 127.0.0.1:port.
//   route(socket) -> 'tls' | 'wrong-cert' | 'stall', called for each TCP connection;
//   onUpgrade(req, tlsSocket, head) and onRequest(req, res) serve both certificates alike
//   (the TLS socket has the TCP socket's remote address and port, which pair the two).
// Resolves to { port, close() }.
export function startTlsListener({ dir, port = 0, route, onUpgrade, onRequest }) {
  const material = readTlsDir(dir);
  const servers = {
    tls: https.createServer({ ...material.good }),
    'wrong-cert': https.createServer({ ...material.wrongHost }),
  };
  const raw = new Set();
  for (const server of Object.values(servers)) {
    server.on('tlsClientError', (_err, tlsSocket) => tlsSocket.destroy());
    server.on('clientError', (_err, socket) => socket.destroy());
    server.on('upgrade', onUpgrade);
    server.on('request', onRequest);
  }

  const tcp = net.createServer((socket) => {
    raw.add(socket);
    socket.once('close', () => raw.delete(socket));
    socket.on('error', () => {});
    // Each write goes out at once: byte-by-byte delivery relies on it.
    socket.setNoDelay(true);
    const action = route(socket);
    if (action === 'stall') {
      // Accepted, and never a byte back. Reading on (into nothing) lets the
      // client's end of the connection be seen.
      socket.resume();
      return;
    }
    servers[action].emit('connection', socket);
  });

  return new Promise((resolve, reject) => {
    tcp.once('error', reject);
    tcp.listen(port, '127.0.0.1', () => {
      tcp.off('error', reject);
      let closing = null;
      resolve({
        port: tcp.address().port,
        close() {
          if (!closing) {
            closing = new Promise((done) => tcp.close(() => done()));
            for (const s of raw) s.destroy();
            for (const server of Object.values(servers)) server.close();
          }
          return closing;
        },
      });
    });
  });
}
