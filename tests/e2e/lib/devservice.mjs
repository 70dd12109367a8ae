// Starts tools/devservice as a child process (the real program, on an
// ephemeral port) and stops it again.

import { spawn } from 'node:child_process';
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

// port 0 takes an ephemeral one. Resolves to { port, httpUrl(pathname), signalUrl(room, role), stderr(), close() }.
export async function startDevService({ root = PAGES_ROOT, port = 0, timeoutMs = 10000, log = false } = {}) {
  const child = spawn(process.execPath, [DEVSERVICE_MAIN, '--port', String(port), '--root', root], {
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
    const { port } = JSON.parse(first);
    if (!Number.isInteger(port) || port <= 0) throw new Error(`devservice printed a bad port line: ${first}`);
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
    };
  } catch (e) {
    await close();
    throw e;
  }
}
