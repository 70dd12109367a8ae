// Cold start of the window to its first painted page, and the window's idle
// processor use, under Xvfb: the window harness (tests/window) is started
// afresh each round; the page asks for its view once more two frames after
// drawing the first, and the harness marks each answer with the time since
// its start. Idle: the harness's whole process group (the web process
// included) over 5 s with nothing changing.
//
//   node tests/e2e/bench_window.mjs [--harness build/release/tests/window/qv_window_harness] [--rounds 5]

import { spawn } from 'node:child_process';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { killProcessGroup, onExitKill } from './lib/cleanup.mjs';
import { groupCpuSeconds } from './lib/cpu_usage.mjs';
import { withTimeout } from './lib/wait.mjs';
import { startXvfb } from './lib/xscreen.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const argv = process.argv.slice(2);
const opt = (name, dflt) => { const i = argv.indexOf(name); return i >= 0 ? argv[i + 1] : dflt; };
const harness = opt('--harness', path.join(root, 'build/release/tests/window/qv_window_harness'));
const rounds = Number(opt('--rounds', '5'));

const xvfb = await startXvfb(1280, 800);
const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
onExitKill(() => killProcessGroup(daemon));
const address = await withTimeout(new Promise((resolve) => {
  let t = '';
  daemon.stdout.on('data', (c) => { t += c; if (t.includes('\n')) resolve(t.trim()); });
}), 5000, 'the session bus');
const env = { ...process.env, DISPLAY: xvfb.display, DBUS_SESSION_BUS_ADDRESS: address, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' };

const starts = [];
let idle = null;
for (let round = 0; round < rounds; round++) {
  const t0 = performance.now();
  const child = spawn(harness, [`--app-id=org.quorvane.WindowBench${process.pid}r${round}`], { detached: true, stdio: ['ignore', 'ignore', 'pipe'], env });
  onExitKill(() => killProcessGroup(child));
  let err = '';
  const painted = await withTimeout(new Promise((resolve) => {
    child.stderr.on('data', (c) => {
      err += c;
      const marks = [...err.matchAll(/view served at (\d+) ms/g)];
      if (marks.length >= 2) resolve({ wall: performance.now() - t0, own: Number(marks[1][1]) });
    });
  }), 30000, 'the first painted page');
  starts.push(painted);
  if (round === rounds - 1) {
    const before = groupCpuSeconds(child.pid);
    await sleep(5000);
    idle = (groupCpuSeconds(child.pid) - before) / 5;
  }
  killProcessGroup(child, 'SIGTERM');
  await new Promise((r) => { if (child.exitCode !== null || child.signalCode) r(); else child.once('exit', r); });
}
daemon.kill();
await xvfb.close();

const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`window cold start to first painted page over ${rounds} rounds: median ${med(starts.map((s) => s.wall)).toFixed(0)} ms ` +
  `(from process start: ${med(starts.map((s) => s.own))} ms), range ${Math.min(...starts.map((s) => s.wall)).toFixed(0)}-${Math.max(...starts.map((s) => s.wall)).toFixed(0)} ms`);
console.log(`window idle processor use: ${(idle * 100).toFixed(2)} % of one core (harness and web process, 5 s)`);
process.exit(0);
