// The host program under test as a child process:
//   $QV_E2E_HOST --signal ws://127.0.0.1:<port>/signal?room=<id>&role=host

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { killProcessGroup, onExitKill } from './cleanup.mjs';
import { withTimeout } from './wait.mjs';

// Checks that the program exists and is executable; returns its absolute path.
export function resolveHostProgram(p) {
  const abs = path.resolve(p);
  try {
    fs.accessSync(abs, fs.constants.X_OK);
  } catch {
    throw new Error(`QV_E2E_HOST=${p}: no executable at ${abs}`);
  }
  if (!fs.statSync(abs).isFile()) throw new Error(`QV_E2E_HOST=${p}: ${abs} is not a file`);
  return abs;
}

// With QV_UDP_TRACE=PREFIX in the environment, the host runs with the
// datagram trace of tests/e2e/host/udp_trace.cpp (built beside the host
// programs) and leaves PREFIX-<program>.<pid> when it exits; read those with
// tools/udp_trace_summary.mjs.
function hostEnv(program) {
  const prefix = process.env.QV_UDP_TRACE;
  if (!prefix) return process.env;
  const lib = path.join(path.dirname(program), 'libqv_e2e_udp_trace.so');
  if (!fs.existsSync(lib)) throw new Error(`QV_UDP_TRACE is set but ${lib} is not built`);
  return { ...process.env, LD_PRELOAD: lib, QV_UDP_TRACE: `${path.resolve(prefix)}-${path.basename(program)}` };
}

export function startHost(program, signalUrl, { log = process.env.QV_E2E_VERBOSE === '1', args = [] } = {}) {
  const child = spawn(program, ['--signal', signalUrl, ...args], {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: hostEnv(program),
  });
  const unregister = onExitKill(() => killProcessGroup(child));
  let output = '';
  const keep = (chunk) => {
    output += chunk;
    if (output.length > 200000) output = output.slice(-100000);
    if (log) process.stderr.write(`[host] ${chunk}`);
  };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  let exit = null;
  const exited = new Promise((resolve) => {
    child.once('error', (e) => { exit = { code: null, signal: null, error: e.message }; resolve(exit); });
    child.once('exit', (code, signal) => { exit = { code, signal }; resolve(exit); });
  });
  return {
    child,
    output: () => output,
    exitStatus: () => exit,
    // Resolves to { code, signal } or rejects after ms.
    waitExit(ms) {
      return withTimeout(exited, ms, `the host program to exit (output tail:\n${output.slice(-4000)})`);
    },
    signal(sig) {
      if (!exit) child.kill(sig);
    },
    async stop() {
      unregister();
      if (!exit) {
        killProcessGroup(child, 'SIGTERM');
        await withTimeout(exited, 2000, 'host exit').catch(() => killProcessGroup(child));
        await withTimeout(exited, 2000, 'host exit after SIGKILL').catch(() => {});
      }
    },
  };
}
