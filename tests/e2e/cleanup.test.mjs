// The kit leaves no process behind when a test fails, exits, is interrupted
// or is killed outright: the devservice and Chromium a probe process starts
// must be gone after each way of dying.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';
import { waitFor, withTimeout } from './lib/wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const PROBE = path.join(here, 'lib/cleanup_probe.mjs');

// Live (not zombie) processes whose command line contains marker. A zombie's
// cmdline reads empty, so reaped-or-not makes no difference here.
function processesWith(marker) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmdline;
    try {
      cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    if (cmdline.includes(marker)) found.push(`${entry}: ${cmdline.replaceAll('\0', ' ').slice(0, 160)}`);
  }
  return found;
}

const CASES = [
  { name: 'an uncaught exception', mode: 'throw' },
  { name: 'process.exit', mode: 'exit' },
  { name: 'SIGTERM', mode: 'wait', signal: 'SIGTERM' },
  { name: 'SIGINT', mode: 'wait', signal: 'SIGINT' },
  // Killed outright there is no handler to run: only the namespace, whose
  // init dies with the process, takes everything along.
  { name: 'SIGKILL inside the test namespace', mode: 'ns-wait', signal: 'SIGKILL' },
];

// The suite's bound only backs up each step's own (30 + 15 + 10 s a case): a
// loaded machine takes 15-30 s a case for the browser alone.
describe('kit cleanup', { timeout: 300000 }, () => {
  for (const tc of CASES) {
    test(`nothing is left after ${tc.name}`, async () => {
      // A devservice root of its own makes the devservice's command line unique.
      const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-probe-root-'));
      let child = null;
      try {
        child = spawn(process.execPath, [PROBE, tc.mode, root], { stdio: ['pipe', 'pipe', 'pipe'] });
        let stderr = '';
        child.stderr.on('data', (c) => { stderr += c; });
        const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
        const lines = readline.createInterface({ input: child.stdout });
        const first = await withTimeout(new Promise((resolve) => lines.once('line', resolve)), 30000,
          `the probe to start (${stderr})`);
        const { userDataDir } = JSON.parse(first);
        assert.ok(processesWith(userDataDir).length > 0, 'the probe\'s Chromium was not found running');
        assert.ok(processesWith(root).length > 0, 'the probe\'s devservice was not found running');
        if (tc.signal) child.kill(tc.signal);
        else child.stdin.write('go\n');
        const st = await withTimeout(exited, 15000, 'the probe to end');
        assert.ok(st.code !== 0 || st.signal !== null, `the probe ended successfully: ${JSON.stringify(st)}`);
        await waitFor(() => processesWith(userDataDir).length === 0 && processesWith(root).length === 0, {
          timeoutMs: 10000,
          what: `no process of the probe (left: ${JSON.stringify([...processesWith(userDataDir), ...processesWith(root)])})`,
        });
        // After SIGKILL nobody is left to remove the profile; that is the one
        // thing a killed run leaves in the temporary folder.
        if (tc.mode !== 'ns-wait') assert.equal(fs.existsSync(userDataDir), false, 'the profile folder was left');
        else fs.rmSync(userDataDir, { recursive: true, force: true });
      } finally {
        // A case that failed or was cancelled before the probe ended must not
        // leave it running: its pipes would keep this file from ever exiting.
        if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
        fs.rmSync(root, { recursive: true, force: true });
      }
    });
  }
});
