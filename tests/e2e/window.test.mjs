// The real window under Xvfb, driven through WebKitWebDriver: the test
// harness (tests/window, built with QV_WINDOW_AUTOMATION) shows its page from
// our own scheme with the strict policy, a bound method reaches the
// controller and the page hears "view-changed", a navigation elsewhere and a
// bridge call from an injected frame are refused, and the single-instance
// lock: a login start ("--autostart") stays hidden, a second login start
// changes nothing and a plain second start brings the window forward; and a
// start without a display fails with the reason.
//
// Needs QV_E2E_WINDOW_HARNESS (default build/release/tests/window/
// qv_window_harness), WebKitWebDriver (webkit2gtk-driver), Xvfb and dbus-daemon.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { killProcessGroup, onExitKill } from './lib/cleanup.mjs';
import { ensureLoopbackOnlyNetwork } from './lib/netns.mjs';
import { waitFor, withTimeout } from './lib/wait.mjs';
import { startXvfb } from './lib/xscreen.mjs';

await ensureLoopbackOnlyNetwork();

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const harness = process.env.QV_E2E_WINDOW_HARNESS ?? path.join(root, 'build/release/tests/window/qv_window_harness');
const driverPath = '/usr/bin/WebKitWebDriver';
const appId = `org.quorvane.WindowTest${process.pid}`;

let xvfb;
let bus;
let driver;
let session;
let output = '';

function startChild(program, args, env) {
  const child = spawn(program, args, { detached: true, stdio: ['ignore', 'pipe', 'pipe'], env });
  onExitKill(() => killProcessGroup(child));
  child.stdout.on('data', (c) => { output += c; });
  child.stderr.on('data', (c) => { output += c; });
  return child;
}

async function webdriver(method, url, body) {
  const res = await fetch(`http://127.0.0.1:${driver.port}${url}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// Runs `script` (a function body; may return a promise) in the page.
const run = (script, args = []) =>
  webdriver('POST', `/session/${session}/execute/sync`, { script, args });

// Starts the harness once more, as a user or the login would.
async function secondStart(args) {
  const child = startChild(harness, [`--app-id=${appId}`, ...args], env());
  const code = await withTimeout(new Promise((r) => child.once('exit', r)), 10000, 'the second start to end');
  assert.equal(code, 0, output);
}

function env() {
  return { ...process.env, DISPLAY: xvfb.display, DBUS_SESSION_BUS_ADDRESS: bus.address, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' };
}

before(async () => {
  assert.ok(fs.existsSync(harness), `window harness not built: ${harness} (configure with -DQV_WINDOW_AUTOMATION=ON)`);
  assert.ok(fs.existsSync(driverPath), 'WebKitWebDriver missing: apt-get install webkit2gtk-driver');
  xvfb = await startXvfb(1024, 768);

  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  onExitKill(() => killProcessGroup(daemon));
  const address = await withTimeout(new Promise((resolve) => {
    let text = '';
    daemon.stdout.on('data', (c) => { text += c; if (text.includes('\n')) resolve(text.trim()); });
  }), 5000, 'the session bus');
  bus = { daemon, address };

  const port = 20000 + (process.pid % 20000);
  const child = startChild(driverPath, [`--port=${port}`], env());
  driver = { child, port };
  await waitFor(async () => {
    try { await fetch(`http://127.0.0.1:${port}/status`); return true; } catch { return false; }
  }, 10000, 'WebKitWebDriver to listen');

  // The first start is a login start: hidden.
  session = (await webdriver('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: harness, args: [`--app-id=${appId}`, '--automation', '--autostart'] } } },
  })).sessionId;
  await waitFor(() => run('return document.readyState === "complete" && !!window.qvPageReady'), 10000, 'the page to load');
});

after(async () => {
  if (session) await webdriver('DELETE', `/session/${session}`).catch(() => {});
  for (const c of [driver?.child, bus?.daemon]) if (c) killProcessGroup(c);
  await xvfb?.close();
  if (process.env.QV_E2E_VERBOSE) process.stderr.write(output);
});

test('the page comes from our scheme under the strict policy', async () => {
  assert.equal(await run('return location.href'), 'qv-app://app/index.html');
  // The policy forbids eval and inline script: only the page's own files run.
  assert.equal(await run('try { eval("1"); return "eval ran"; } catch (e) { return "refused"; }'), 'refused');
  assert.equal(await run('return typeof window.webkit.messageHandlers.qv.postMessage'), 'function');
});

test('a bound method reaches the controller and the page hears of it', async () => {
  await run('return window.qvPageReady');
  assert.equal(await run('return document.getElementById("language").textContent'), 'en');
  const before = Number(await run('return document.getElementById("events").textContent'));
  await run('return window.webkit.messageHandlers.qv.postMessage({method: "SetLanguage", args: ["de"]})');
  await waitFor(async () => (await run('return document.getElementById("language").textContent')) === 'de', 5000, 'the language to change');
  assert.ok(Number(await run('return document.getElementById("events").textContent')) > before);

  const refused = await run(`return window.webkit.messageHandlers.qv.postMessage({method: "ArmPreApproval", args: [4]})
      .then(() => "accepted", (e) => e.message)`);
  assert.equal(refused, "duration is not one of this build's temporary durations");
  const misfit = await run(`return window.webkit.messageHandlers.qv.postMessage({method: "SetLanguage", args: [1]})
      .then(() => "accepted", (e) => e.message)`);
  assert.match(misfit, /arguments do not fit/);
});

test('a navigation elsewhere and a bridge call from an injected frame are refused', async () => {
  // The driver's own navigation waits for a load that never comes: its
  // answer is not awaited, the refusal is.
  fetch(`http://127.0.0.1:${driver.port}/session/${session}/url`, {
    method: 'POST', body: JSON.stringify({ url: 'http://127.0.0.1:9/elsewhere' }), signal: AbortSignal.timeout(3000),
  }).catch(() => {});
  await waitFor(() => output.includes('[WINDOW] navigation refused: http'), 5000, 'the refusal to be logged');
  await run('location.href = "https://example.test/"; return true');
  assert.equal(await run('return location.href'), 'qv-app://app/index.html');
  await run('window.open("https://example.test/", "_blank"); return true');

  const frame = await run(`
    const f = document.createElement('iframe');
    document.body.appendChild(f);
    const w = f.contentWindow;
    return typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.qv);`);
  assert.equal(frame, 'undefined');
  assert.equal(await run('return location.href'), 'qv-app://app/index.html');
});

test('a login start stays hidden; a second start brings the window forward', async () => {
  assert.equal(await run('return document.visibilityState'), 'hidden');
  await secondStart(['--autostart']);
  await waitFor(() => output.includes('[AUTOSTART] second (login) start ignored: already running'), 5000, 'the second login start to be ignored');
  assert.equal(await run('return document.visibilityState'), 'hidden');

  await secondStart([]);
  await waitFor(async () => (await run('return document.visibilityState')) === 'visible', 5000, 'the window to show');
  assert.equal(output.match(/\[AUTOSTART\] hidden start/g)?.length, 1);
  // Only the first instance composed a controller.
  assert.equal(output.match(/harness: composing/g)?.length, 1);
});

test('without a display the start says so and fails', () => {
  const { DISPLAY, WAYLAND_DISPLAY, ...rest } = env();
  const r = spawnSync(harness, [`--app-id=${appId}.nodisplay`], { env: rest, encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /^Error: no display/m);
  assert.doesNotMatch(r.stderr, /harness: composing/);
});
