// Screenshots of every catalogue state in the real window (WebKitGTK under
// Xvfb, driven through WebKitWebDriver): the window test harness (tests/window)
// shows the embedded page; each state's payload (lib/window_states.mjs) is
// handed to the page through its test bridge and the page redraws it, the
// window is fitted to the page's height through the real bridge, and the
// window's view is captured as <state>.<lang>.png. window_sheet.mjs lays
// them out:
//
//   node tests/e2e/tools/window_webkit_shots.mjs [--shots <dir>]
//   node tests/e2e/tools/window_sheet.mjs --shots <dir> --out docs/window-states-webkit.png
//
// Needs the harness (QV_E2E_WINDOW_HARNESS, default build/release/tests/
// window/qv_window_harness), WebKitWebDriver, Xvfb and dbus-daemon.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { killProcessGroup, onExitKill } from '../lib/cleanup.mjs';
import { ensureLoopbackOnlyNetwork } from '../lib/netns.mjs';
import { waitFor, withTimeout } from '../lib/wait.mjs';
import { catalogueStates, LANGS, ROOT } from '../lib/window_states.mjs';
import { startXvfb } from '../lib/xscreen.mjs';

await ensureLoopbackOnlyNetwork();

const { values } = parseArgs({
  options: { shots: { type: 'string', default: path.join(os.tmpdir(), 'qv-window-states-webkit') } },
});
const harness = process.env.QV_E2E_WINDOW_HARNESS ?? path.join(ROOT, 'build/release/tests/window/qv_window_harness');
fs.mkdirSync(values.shots, { recursive: true });
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-window-shots-home-'));

const xvfb = await startXvfb(1024, 1400);
const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
onExitKill(() => killProcessGroup(daemon));
const address = await withTimeout(new Promise((resolve) => {
  let t = '';
  daemon.stdout.on('data', (c) => { t += c; if (t.includes('\n')) resolve(t.trim()); });
}), 5000, 'the session bus');
const env = { ...process.env, DISPLAY: xvfb.display, DBUS_SESSION_BUS_ADDRESS: address, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1', HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
const port = 20000 + ((process.pid + 7) % 20000);
const driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], { detached: true, stdio: 'ignore', env });
onExitKill(() => killProcessGroup(driver));
await waitFor(async () => {
  try { await fetch(`http://127.0.0.1:${port}/status`); return true; } catch { return false; }
}, 10000, 'WebKitWebDriver to listen');

async function webdriver(method, url, body) {
  const res = await fetch(`http://127.0.0.1:${port}${url}`, {
    method, headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

const session = (await webdriver('POST', '/session', {
  capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: harness, args: [`--app-id=org.quorvane.WindowShots${process.pid}`, '--automation'] } } },
})).sessionId;
const run = (script, args = []) => webdriver('POST', `/session/${session}/execute/sync`, { script, args });

try {
  await waitFor(() => run('return !!document.querySelector("[data-header]")'), 10000, 'the page to draw');
  const { states, source } = catalogueStates();
  let count = 0;
  for (const [name, byLang] of Object.entries(states)) {
    for (const lang of LANGS) {
      // The page's test bridge answers GetView with the state's payload; the
      // window's height follows the page through the real bridge.
      await run(`const payload = arguments[0];
        window.qvShown = false;
        window.qvTestBridge = { call(method, args) {
          if (method === 'GetView') { setTimeout(() => { window.qvShown = true; }, 0); return payload; }
          if (method === 'FitWindowHeight') return window.webkit.messageHandlers.qv.postMessage({ method, args });
          return null;
        } };
        window.dispatchEvent(new CustomEvent('view-changed'));
        return true;`, [byLang[lang]]);
      await waitFor(() => run('return window.qvShown'), 5000, `${name}.${lang} to draw`);
      // Two frames for the fitted height to settle.
      await run('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 100))))');
      const png = await webdriver('GET', `/session/${session}/screenshot`);
      fs.writeFileSync(path.join(values.shots, `${name}.${lang}.png`), Buffer.from(png, 'base64'));
      count += 1;
    }
  }
  console.log(`window_webkit_shots: ${count} screenshots of ${source} -> ${values.shots}`);
} finally {
  await webdriver('DELETE', `/session/${session}`).catch(() => {});
  killProcessGroup(driver);
  killProcessGroup(daemon);
  await xvfb.close();
  fs.rmSync(home, { recursive: true, force: true });
}
