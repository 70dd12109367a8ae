// An Xvfb screen of a given size and a painter on it (qv_e2e_xpaint), for
// the primary stream tests and the glass-to-glass bench. Both are children
// of the test, killed at exit.

import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { killProcessGroup, onExitKill } from './cleanup.mjs';
import { withTimeout } from './wait.mjs';

// display: a display to take again (':5'), as after a killed server;
// by default Xvfb picks a free one.
export async function startXvfb(width, height, { display: want } = {}) {
  const child = spawn('/usr/bin/Xvfb', [...(want ? [want] : []), '-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    detached: true,
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const unregister = onExitKill(() => killProcessGroup(child));
  let err = '';
  child.stderr.on('data', (c) => { err += c; });
  const display = await withTimeout(new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${err}`)));
  }), 10000, 'Xvfb to start');
  return {
    display,
    async close() {
      unregister();
      killProcessGroup(child, 'SIGTERM');
      await withTimeout(new Promise((r) => { if (child.exitCode !== null) r(); else child.once('exit', r); }), 3000, 'Xvfb exit')
        .catch(() => killProcessGroup(child));
    },
  };
}

export function startPainter(program, display) {
  const child = spawn(program, [], { detached: true, stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  const unregister = onExitKill(() => killProcessGroup(child));
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(l));
  const ask = (cmd) => withTimeout(new Promise((resolve) => {
    waiting.push(resolve);
    child.stdin.write(`${cmd}\n`);
  }), 5000, `painter: ${cmd}`);
  return {
    // Fills a rectangle with 0xRRGGBB; resolves to the wall-clock ms when the server had done it.
    async fill(x, y, w, h, rgb) {
      const answer = await ask(`fill ${x} ${y} ${w} ${h} ${rgb.toString(16).padStart(6, '0')}`);
      return Number(answer.split(' ')[1]);
    },
    // Random pixels in a rectangle (incompressible content).
    async noise(x, y, w, h, seed) {
      const answer = await ask(`noise ${x} ${y} ${w} ${h} ${seed >>> 0}`);
      return Number(answer.split(' ')[1]);
    },
    // Moves the pointer; the capture draws the cursor into the frames, and
    // Xvfb starts it at the centre of the screen.
    async pointer(x, y) {
      const answer = await ask(`pointer ${x} ${y}`);
      return Number(answer.split(' ')[1]);
    },
    close() {
      unregister();
      child.stdin.end();
      killProcessGroup(child, 'SIGTERM');
    },
  };
}
