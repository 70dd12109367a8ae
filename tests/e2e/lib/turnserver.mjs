// A coturn TURN relay for the end-to-end tests: a child of the test on the
// namespace's loopback, with one long-term user, its log on standard output
// (kept) and its database in a fresh folder. Loopback peers are allowed:
// every party of the test lives on 127.0.0.1.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { killProcessGroup, onExitKill } from './cleanup.mjs';
import { waitFor, withTimeout } from './wait.mjs';

const TURNSERVER = '/usr/bin/turnserver';

export function turnServerAvailable() {
  return fs.existsSync(TURNSERVER);
}

// relayIp: the address its relayed candidates carry (a private link's end
// for peers that take no loopback candidate); it listens on loopback.
export async function startTurnServer({ port = 3478, user = 'qv', password = 'relay-secret', realm = 'qv.test', relayIp = '127.0.0.1' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-turn-'));
  const child = spawn(TURNSERVER, [
    '-n', '--no-cli', '--no-tls', '--no-dtls', '--simple-log', '--log-file=stdout', '-v',
    '--listening-ip=127.0.0.1', `--relay-ip=${relayIp}`, `--listening-port=${port}`,
    '--min-port=49160', '--max-port=49400', '--relay-threads=1', '--allow-loopback-peers',
    '--lt-cred-mech', `--user=${user}:${password}`, `--realm=${realm}`,
    `--userdb=${path.join(dir, 'turndb')}`, `--pidfile=${path.join(dir, 'turn.pid')}`,
  ], { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const unregister = onExitKill(() => killProcessGroup(child));
  let output = '';
  const keep = (c) => { output += c; if (output.length > 400000) output = output.slice(-200000); };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const exited = new Promise((r) => child.once('exit', r));
  await waitFor(() => /Total General servers/.test(output) || child.exitCode !== null, 10000, 'coturn to start');
  if (child.exitCode !== null) throw new Error(`turnserver exited: ${output.slice(-2000)}`);
  return {
    url: `turn:127.0.0.1:${port}?transport=udp`,
    user,
    password,
    output: () => output,
    // Bytes coturn relayed between its allocations and their peers, from the
    // "peer usage" line it writes when an allocation ends:
    // rb = from the peers (what the host sent), sb = to the peers.
    peerUsage() {
      return [...output.matchAll(/peer usage: realm=<[^>]*>, username=<[^>]*>, rp=(\d+), rb=(\d+), sp=(\d+), sb=(\d+)/g)]
        .map((m) => ({ rp: Number(m[1]), rb: Number(m[2]), sp: Number(m[3]), sb: Number(m[4]) }));
    },
    async close() {
      unregister();
      killProcessGroup(child, 'SIGTERM');
      await withTimeout(exited, 3000, 'coturn exit').catch(() => killProcessGroup(child));
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
