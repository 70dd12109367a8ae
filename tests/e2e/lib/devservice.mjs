// Starts tools/devservice as a child process (the real program, on an
// ephemeral port) and stops it again.

import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { killProcessGroup, onExitKill } from './cleanup.mjs';
import { withTimeout } from './wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO_ROOT = path.resolve(here, '../../..');
export const DEVSERVICE_MAIN = path.join(REPO_ROOT, 'tools/devservice/main.mjs');
export const PAGES_ROOT = path.join(REPO_ROOT, 'tests/e2e/pages');

let roomCounter = 0;
export function newRoomId(prefix = 'room') {
  roomCounter += 1;
  return `${prefix}-${process.pid}-${roomCounter}-${Math.random().toString(36).slice(2, 8)}`;
}

export const GEN_CA = path.join(REPO_ROOT, 'tools/devservice/gen-ca.sh');

// port 0 takes an ephemeral one. With tlsDir (a folder gen-ca.sh wrote) the
// service also speaks the signaling protocol over TLS. Resolves to { port,
// httpUrl(pathname), signalUrl(room, role), stderr(), close() } and, with
// tlsDir, { wssPort, wssUrl(pathname), control(method, name, body) }.
export async function startDevService({ root = PAGES_ROOT, port = 0, timeoutMs = 10000, log = false, tlsDir = null } = {}) {
  const args = [DEVSERVICE_MAIN, '--port', String(port), '--root', root];
  if (tlsDir) args.push('--tls-dir', tlsDir);
  const child = spawn(process.execPath, args, {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const unregister = onExitKill(() => killProcessGroup(child));
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    if (stderr.length < 65536) stderr += chunk;
    if (log) process.stderr.write(chunk);
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const close = async () => {
    unregister();
    if (child.exitCode === null && child.signalCode === null) {
      killProcessGroup(child, 'SIGTERM');
      await withTimeout(exited, 3000, 'devservice exit').catch(() => killProcessGroup(child));
      await withTimeout(exited, 3000, 'devservice exit after SIGKILL').catch(() => {});
    }
  };

  try {
    const lines = readline.createInterface({ input: child.stdout });
    const first = await withTimeout(Promise.race([
      new Promise((resolve) => lines.once('line', resolve)),
      exited.then(({ code }) => { throw new Error(`devservice exited (${code}) before listening: ${stderr}`); }),
    ]), timeoutMs, 'the devservice port line');
    const { port, wssPort } = JSON.parse(first);
    if (!Number.isInteger(port) || port <= 0) throw new Error(`devservice printed a bad port line: ${first}`);
    if (tlsDir && !(Number.isInteger(wssPort) && wssPort > 0)) throw new Error(`devservice printed no wssPort: ${first}`);
    // Anything else on stdout would break the one-line contract; keep it drained.
    lines.on('line', (l) => process.stderr.write(`[devservice stdout] ${l}\n`));
    return {
      port,
      child,
      httpUrl: (pathname = '/') => `http://127.0.0.1:${port}${pathname}`,
      signalUrl: (room, role) => `ws://127.0.0.1:${port}/signal?room=${encodeURIComponent(room)}&role=${role}`,
      stderr: () => stderr,
      exited,
      close,
      ...(tlsDir ? {
        wssPort,
        wssUrl: (pathname = '/ws', host = '127.0.0.1') => `wss://${host}:${wssPort}${pathname}`,
        control: (method, name, body) => controlRequest(port, method, name, body),
      } : {}),
    };
  } catch (e) {
    await close();
    throw e;
  }
}

// One request to the service's /control/ interface. Resolves to
// { status, body } (body parsed from JSON).
export function controlRequest(port, method, name, body, headers = {}) {
  const text = body === undefined ? '' : JSON.stringify(body);
  return withTimeout(new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method, path: `/control/${name}`,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers },
    }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { data += c; });
      res.on('end', () => {
        try {
          resolve({ status: res.statusCode, body: JSON.parse(data) });
        } catch (e) {
          reject(new Error(`control ${name}: HTTP ${res.statusCode}, not JSON: ${data.slice(0, 200)}`));
        }
      });
    });
    req.on('error', reject);
    req.end(text);
  }), 30000, `control ${method} ${name}`);
}

// Writes the local CA and the service's certificates into dir (gen-ca.sh).
export function makeCertificates(dir) {
  const r = spawnSync(GEN_CA, [dir], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`gen-ca.sh failed (${r.status}): ${r.stderr}`);
}
