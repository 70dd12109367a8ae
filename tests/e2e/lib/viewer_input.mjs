// The input side of the session tests: a private Xvfb screen, the test's
// own X client that records what arrives there (qv_e2e_input_recorder),
// and the viewer's keyboard and pointer (pages/viewer_input.js) sealed and
// sent on the session's channels.

import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { call } from './kit.mjs';
import { killProcessGroup, onExitKill } from './cleanup.mjs';
import { withTimeout } from './wait.mjs';

const XVFB = '/usr/bin/Xvfb';
const PAGE_SCRIPT = fileURLToPath(new URL('../pages/viewer_input.js', import.meta.url));

// Named keysyms the tests compare against.
export const KEYSYM = {
  Shift_L: 0xffe1, Shift_R: 0xffe2, Control_L: 0xffe3, Control_R: 0xffe4, Alt_L: 0xffe9, Meta_L: 0xffe7,
  Super_L: 0xffeb, ISO_Level3_Shift: 0xfe03, Return: 0xff0d, Tab: 0xff09, Left: 0xff51, Escape: 0xff1b,
};
const MODIFIER_KEYSYMS = new Set([0xffe1, 0xffe2, 0xffe3, 0xffe4, 0xffe7, 0xffe8, 0xffe9, 0xffea, 0xffeb, 0xffec, 0xfe03]);
export const isModifierKeysym = (k) => MODIFIER_KEYSYMS.has(k);

// The keysym X gives a character: Latin-1 as itself, the rest as 0x01000000 + code point.
export function charKeysym(ch) {
  const cp = ch.codePointAt(0);
  return (cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff) ? cp : 0x01000000 + cp;
}

// An Xvfb server of its own (-displayfd: it picks a free display).
export async function startXvfb({ width = 1600, height = 900, timeoutMs = 10000 } = {}) {
  const child = spawn(XVFB, ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    detached: true,
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const unregister = onExitKill(() => killProcessGroup(child));
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { if (stderr.length < 8000) stderr += c; });
  const display = await withTimeout(new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].setEncoding('utf8');
    child.stdio[3].on('data', (c) => {
      text += c;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${stderr}`)));
  }), timeoutMs, `Xvfb to start (is the xvfb package installed? ${stderr})`);
  return {
    display, width, height,
    async stop() {
      unregister();
      killProcessGroup(child, 'SIGTERM');
      await withTimeout(new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r))), 3000, 'Xvfb exit')
        .catch(() => killProcessGroup(child));
    },
  };
}

// The recorder on `display`: every arrived event, in order, with its
// wall-clock arrival time t_us.
export async function startRecorder(program, display, { timeoutMs = 10000 } = {}) {
  const child = spawn(program, ['--display', display], { detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
  const unregister = onExitKill(() => killProcessGroup(child));
  const events = [];
  const waiters = new Set();
  let ready;
  const readyP = new Promise((r) => { ready = r; });
  let buf = '';
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (c) => { if (stderr.length < 8000) stderr += c; });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buf += chunk;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      const ev = JSON.parse(line);
      if (ev.ready) ready();
      else events.push(ev);
    }
    for (const w of waiters) w();
  });
  child.once('exit', () => { for (const w of waiters) w(); });
  await withTimeout(readyP, timeoutMs, `the input recorder on ${display}: ${stderr}`);
  return {
    events,
    // Forgets what arrived so far.
    clear() { events.length = 0; },
    // Resolves with the events once pred(events) holds; rejects after ms.
    waitFor(pred, ms = 10000, what = 'events') {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (pred(events)) {
            clearTimeout(timer);
            waiters.delete(check);
            resolve(events.slice());
            return;
          }
          if (child.exitCode !== null) {
            clearTimeout(timer);
            waiters.delete(check);
            reject(new Error(`the recorder exited: ${stderr}`));
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`timed out after ${ms} ms waiting for ${what}; arrived: ${JSON.stringify(events.slice(-20))}`));
        }, ms);
        waiters.add(check);
        check();
      });
    },
    async stop() {
      unregister();
      child.stdin.end();
      await withTimeout(new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r))), 3000, 'recorder exit')
        .catch(() => killProcessGroup(child));
    },
  };
}

// The viewer's input surface on the session page.
export async function installInput(page, incarnation = '1') {
  await page.addScriptTag({ path: PAGE_SCRIPT });
  await page.waitForFunction(() => typeof window.qvInput === 'object');
  await page.evaluate((v) => window.qvInput.setIncarnation(v), incarnation);
}

// Seals messages ({label, text}) with the session's channel keys (a Map
// label -> SealedChannelKeys) as binary records.
export function sealAll(keys, messages) {
  return messages.map(({ label, text }) => ({
    label,
    data: Buffer.from(keys.get(label).seal(2, text)).toString('base64'),
  }));
}

// Sends what the page's input surface queued, sealed, in order; returns
// the messages (parsed).
export async function pumpInput(page, keys) {
  const queued = await page.evaluate(() => window.qvInput.take());
  if (queued.length > 0) await sendSealedRecords(page, sealAll(keys, queued));
  return queued.map((m) => ({ label: m.label, ...JSON.parse(m.text) }));
}

// Sends sealed records through the page; resolves with their send times.
export async function sendSealedRecords(page, records, opts = {}) {
  const out = await withTimeout(page.evaluate(([r, o]) => window.qvInput.send(r, o), [records, opts]), 120000, 'input send');
  if (out.failed > 0) throw new Error(`${out.failed} of ${records.length} input sends failed`);
  return out.times;
}

// One viewer message on a channel, sealed (for messages no DOM event makes:
// typed text, and the bad input of the tests).
export async function sendMessage(page, keys, label, msg) {
  const text = typeof msg === 'string' ? msg : JSON.stringify(msg);
  return sendSealedRecords(page, sealAll(keys, [{ label, text }]));
}

export { call };
