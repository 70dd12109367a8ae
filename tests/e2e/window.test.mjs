// The real window under Xvfb, driven through WebKitWebDriver: the test
// harness (tests/window, built with QV_WINDOW_AUTOMATION) runs the product's
// window run (desktop/product.h) with the embedded page, against the local
// service. The page comes from our own scheme with the strict policy and
// draws the controller's view; a bound method reaches the controller and the
// page hears "view-changed"; a navigation elsewhere and a bridge call from an
// injected frame are refused; the single-instance lock: a login start
// ("--autostart") stays hidden, a second login start changes nothing and a
// plain second start brings the window forward; a whole consent clicked
// through the window (the pending card, Allow enabled only after the 3 s
// approve delay, the active card, End, the ended card); and a start without
// a display fails with the reason.
//
// Needs QV_E2E_WINDOW_HARNESS (default build/release/tests/window/
// qv_window_harness), QV_E2E_SIGNALING_HOST and QV_E2E_SIGNALING_CERTS (for
// the service's certificates the release build trusts), WebKitWebDriver
// (webkit2gtk-driver), Xvfb and dbus-daemon.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { killProcessGroup, onExitKill } from './lib/cleanup.mjs';
import { startDevService } from './lib/devservice.mjs';
import { ensureLoopbackOnlyNetwork } from './lib/netns.mjs';
import { prepareCertificates, signalingSetup } from './lib/signaling_host.mjs';
import { waitFor, withTimeout } from './lib/wait.mjs';
import { startXvfb } from './lib/xscreen.mjs';

await ensureLoopbackOnlyNetwork();

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const harness = process.env.QV_E2E_WINDOW_HARNESS ?? path.join(root, 'build/release/tests/window/qv_window_harness');
const driverPath = '/usr/bin/WebKitWebDriver';
const appId = `org.quorvane.WindowTest${process.pid}`;
const setup = signalingSetup();
const CLIENT_KEY = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey
  .export({ format: 'der', type: 'spki' }).toString('base64url');
const APPROVE_DELAY_MS = 3000;

let xvfb;
let bus;
let driver;
let session;
let svc;
let home;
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

// Runs `script` (a function body; may return a promise) in the page. The
// driver now and then cannot read a result while the page redraws; such a
// round is run again (the scripts here may run twice).
async function run(script, args = []) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await webdriver('POST', `/session/${session}/execute/sync`, { script, args });
    } catch (e) {
      if (attempt >= 3 || !String(e.message).includes('Could not parse script result')) throw e;
    }
  }
}

// Starts the harness once more, as a user or the login would.
async function secondStart(args) {
  const child = startChild(harness, [`--app-id=${appId}`, ...args], env());
  const code = await withTimeout(new Promise((r) => child.once('exit', r)), 10000, 'the second start to end');
  assert.equal(code, 0, output);
}

// The harness's environment: its own X screen, session bus and home folder
// (the login item and the prompt store live there, never the user's).
function env() {
  return { ...process.env, DISPLAY: xvfb.display, DBUS_SESSION_BUS_ADDRESS: bus.address, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1',
    HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
}

// The element the CSS selector finds (WebDriver's reference), or null.
async function element(css) {
  const res = await fetch(`http://127.0.0.1:${driver.port}/session/${session}/element`, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ using: 'css selector', value: css }),
  });
  const json = await res.json();
  return res.ok ? Object.values(json.value)[0] : null;
}
// A real click through the window, as the user's.
const click = (ref) => webdriver('POST', `/session/${session}/element/${ref}/click`, {});
// The consent card's Allow button: "enabled", "disabled" or "absent".
const allowState = () => run(`const b = document.querySelector('[data-consent-button="approve"]');
  return b ? (b.disabled ? 'disabled' : 'enabled') : 'absent';`);
// The view payload the page draws from, read through the same bridge.
const payload = () => run('return window.webkit.messageHandlers.qv.postMessage({method: "GetView", args: []})');
const cardIs = async (name) => (await payload()).card === name;
// A poll's check that counts a failed round trip to the driver (it now and
// then cannot read a script's result while the page redraws) as "not yet".
const settled = (check) => async () => { try { return await check(); } catch { return false; } };

before(async () => {
  assert.ok(fs.existsSync(harness), `window harness not built: ${harness} (configure with -DQV_WINDOW_AUTOMATION=ON)`);
  assert.ok(fs.existsSync(driverPath), 'WebKitWebDriver missing: apt-get install webkit2gtk-driver');
  xvfb = await startXvfb(1024, 768);
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-window-home-'));
  const keystore = path.join(home, 'keystore');
  fs.mkdirSync(keystore);
  let server = [];
  if (!setup.skip) {
    prepareCertificates(setup.certs);
    svc = await startDevService({ tlsDir: setup.certs, log: process.env.QV_E2E_VERBOSE === '1' });
    server = [`--server=${svc.wssUrl()}`];
  }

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
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: harness, args: [`--app-id=${appId}`, ...server, `--keystore=${keystore}`, '--automation', '--autostart'] } } },
  })).sessionId;
  await waitFor(() => run('return document.readyState === "complete" && !!document.querySelector("[data-header]")'), 10000, 'the page to draw its view');
});

after(async () => {
  if (session) await webdriver('DELETE', `/session/${session}`).catch(() => {});
  for (const c of [driver?.child, bus?.daemon]) if (c) killProcessGroup(c);
  await svc?.close();
  await xvfb?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
  if (process.env.QV_E2E_VERBOSE) process.stderr.write(output);
});

test('the page comes from our scheme under the strict policy and draws the view', async () => {
  assert.equal(await run('return location.href'), 'qv-app://app/index.html');
  // The policy forbids eval and inline script: only the page's own files run.
  assert.equal(await run('try { eval("1"); return "eval ran"; } catch (e) { return "refused"; }'), 'refused');
  assert.equal(await run('return typeof window.webkit.messageHandlers.qv.postMessage'), 'function');
  // The page's inline first-paint style and its stylesheet both apply, and
  // it drew the controller's view.
  assert.equal(await run('return getComputedStyle(document.body).margin'), '0px');
  assert.ok(await run('return document.querySelector(\'link[rel="stylesheet"]\').sheet.cssRules.length') > 0, 'the stylesheet has its rules');
  assert.equal(await run('return getComputedStyle(document.documentElement).getPropertyValue("--accent").trim()'), '#ff8a00');
  const view = await payload();
  assert.equal(view.language, 'en');
  assert.equal(await run('return document.querySelector("[data-header]").getAttribute("data-header")'), view.screen.header);
});

test('a bound method reaches the controller and the page hears of it', async () => {
  await run('window.qvEvents = 0; window.addEventListener("view-changed", () => { window.qvEvents += 1; }); return true');
  const english = await run('return document.getElementById("root").innerText');
  await run('return window.webkit.messageHandlers.qv.postMessage({method: "SetLanguage", args: ["de"]})');
  await waitFor(async () => (await run('return document.getElementById("root").innerText')) !== english, 5000, 'the page to redraw in German');
  assert.equal((await payload()).language, 'de');
  assert.ok(await run('return window.qvEvents') > 0, 'the page heard "view-changed"');
  await run('return window.webkit.messageHandlers.qv.postMessage({method: "SetLanguage", args: ["en"]})');
  await waitFor(async () => (await run('return document.getElementById("root").innerText')) === english, 5000, 'the page to redraw in English');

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
  // Only the first instance composed a host.
  assert.equal(output.match(/\[WINDOW\] host composed/g)?.length, 1);
});

test('a whole consent clicked through the window', { skip: setup.skip, timeout: 25000 }, async () => {
  const control = async (method, name, body) => {
    const r = await svc.control(method, name, body);
    assert.equal(r.status, 200, `control ${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  // The host registered: the code card shows the service's code.
  await waitFor(settled(() => cardIs('code')), 10000, 'the code card');
  const code = (await payload()).view.code.replaceAll(' ', '');
  const session = (await control('GET', 'state')).sessions.find((x) => x.code === code);
  assert.ok(session, `the service knows the code ${code}`);

  // The request: the pending card, Allow held back. The page itself notes
  // when Allow first shows and when it first turns enabled, on its own
  // clock, so a slow driver cannot stretch or shrink the delay measured.
  await run(`window.qvAllow = {};
    new MutationObserver(() => {
      const b = document.querySelector('[data-consent-button="approve"]');
      if (!b) return;
      const a = window.qvAllow;
      if (a.shown === undefined) { a.shown = performance.now(); a.disabledFirst = b.disabled; }
      if (!b.disabled && a.enabled === undefined) a.enabled = performance.now();
    }).observe(document.getElementById('root'), { subtree: true, childList: true, attributes: true });
    return true;`);
  const asked = (await control('POST', 'send', { conn: session.conn, scripted: 'connection_request',
    payload: { client_key: CLIENT_KEY } })).payload;
  await waitFor(settled(() => element('[data-consent-button="approve"]')), 8000, 'the pending card');
  const pending = await payload();
  assert.equal(pending.card, 'pending');
  assert.equal(pending.consent.requestId, asked.request_id);
  assert.equal(await run('return window.qvAllow.disabledFirst'), true, 'Allow is held back at first');

  // Allow turns enabled only once the approve delay has run.
  await waitFor(settled(async () => (await allowState()) === 'enabled'), 8000, 'Allow to be enabled');
  const allow = await run('return window.qvAllow');
  const waited = allow.enabled - allow.shown;
  assert.ok(waited >= APPROVE_DELAY_MS - 250 && waited < APPROVE_DELAY_MS + 2000, `Allow enabled ${waited} ms after it showed`);
  assert.equal((await control('GET', 'state')).frames.filter((f) => f.type === 'connection_approve').length, 0);
  await click(await element('[data-consent-button="approve"]'));
  const [approved] = (await control('POST', 'wait', { list: 'frames', match: { type: 'connection_approve', conn: session.conn }, count: 1, timeoutMs: 5000 })).items;
  assert.equal(approved.payload.request_id, asked.request_id);
  await waitFor(settled(() => cardIs('active')), 8000, 'the active card');

  // End, clicked: the session is revoked and the ended card shows.
  await waitFor(settled(() => element('[data-el="session.end"]')), 8000, 'the End button');
  assert.equal((await payload()).view.endLabel, await run('return document.querySelector(\'[data-el="session.end"]\').textContent.trim()'));
  // The cards the page is told of from here on: the ended card may give way
  // to the next code card soon after.
  await run(`window.qvCards = [];
    window.addEventListener('view-changed', () => window.webkit.messageHandlers.qv
      .postMessage({method: 'GetView', args: []}).then((v) => window.qvCards.push(v.card)));
    return true;`);
  await click(await element('[data-el="session.end"]'));
  const [revoke] = (await control('POST', 'wait', { list: 'frames', match: { type: 'session_revoke', conn: session.conn }, count: 1, timeoutMs: 5000 })).items;
  assert.equal(revoke.payload.reason, 'revoked_by_host');
  await waitFor(settled(async () => (await run('return window.qvCards')).includes('ended')), 8000, 'the ended card')
    .catch(async (e) => { throw new Error(`${e.message}; cards: ${await run('return window.qvCards')}`); });
});

test('SIGTERM ends the window run cleanly: the loop quits and the host stops', async () => {
  let text = '';
  const child = spawn(harness, [`--app-id=${appId}.term`], { detached: true, stdio: ['ignore', 'pipe', 'pipe'], env: env() });
  onExitKill(() => killProcessGroup(child));
  child.stdout.on('data', (c) => { text += c; });
  child.stderr.on('data', (c) => { text += c; });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  await waitFor(() => text.includes('harness: view served'), 10000, 'the second window to draw');
  child.kill('SIGTERM');
  const { code, signal } = await withTimeout(exited, 10000, 'the run to end');
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, text);
  assert.match(text, /Host controller shut down/);
  assert.match(text, /harness: ended with 0/);
});

test('without a display the start says so and fails', () => {
  const { DISPLAY, WAYLAND_DISPLAY, ...rest } = env();
  const r = spawnSync(harness, [`--app-id=${appId}.nodisplay`], { env: rest, encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /^Error: no display/m);
  assert.doesNotMatch(r.stderr, /host composed/);
});
