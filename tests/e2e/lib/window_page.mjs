// The window page (src/desktop/web) in headless Chromium, with a fake bridge
// in place of the native window: a tiny loopback server hands out the page's
// files (ES modules do not load from file://), and an init script installs
// `window.qvTestBridge` before the page's scripts run. The fake records every
// call in `window.qvFake.calls`, answers GetView with `window.qvFake.payload`
// (or holds the replies while `window.qvFake.hold` is set, for the test to
// settle in any order) and answers every other method with null, or with a
// failure for the methods named in `window.qvFake.fail`.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { ROOT } from './window_states.mjs';

// QV_WINDOW_WEB_DIR: another copy of the page's files (a changed one, say).
export const WEB_DIR = process.env.QV_WINDOW_WEB_DIR || path.join(ROOT, 'src/desktop/web');
const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

// Serves the page's files by their bare names only.
export async function startPageServer() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://x').pathname.slice(1) || 'index.html';
    const ext = path.extname(name);
    if (!/^[a-z_]+\.[a-z]+$/.test(name) || !MIME[ext] || !fs.existsSync(path.join(WEB_DIR, name))) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': MIME[ext], 'cache-control': 'no-store' });
    res.end(fs.readFileSync(path.join(WEB_DIR, name)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/index.html`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function installFake({ payload, hold, availHeight, chrome }) {
  const fake = { calls: [], payload, hold, pending: [], fail: [], cspViolations: [] };
  window.qvFake = fake;
  window.qvTestBridge = {
    call(method, args) {
      fake.calls.push({ method, args });
      if (method === 'GetView') {
        if (fake.hold) return new Promise((resolve, reject) => fake.pending.push({ resolve, reject }));
        return Promise.resolve(fake.payload === null ? null : structuredClone(fake.payload));
      }
      if (fake.fail.includes(method)) return Promise.reject(new Error(`${method} failed`));
      return Promise.resolve(null);
    },
  };
  // Settles the held GetView reply `index` (in the order asked) with `value`.
  fake.settle = (index, value) => fake.pending[index].resolve(structuredClone(value));
  fake.callsOf = (method) => fake.calls.filter((c) => c.method === method);
  fake.changed = () => window.dispatchEvent(new CustomEvent('view-changed'));
  document.addEventListener('securitypolicyviolation', (e) => fake.cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  if (availHeight !== undefined) Object.defineProperty(screen, 'availHeight', { get: () => availHeight });
  // A headless window keeps its outer height when the test resizes the
  // viewport; a real one grows with it, by the chrome it reports (none unless
  // the test says).
  Object.defineProperty(window, 'outerHeight', { get: () => window.innerHeight + (chrome ?? 0) });
}

// Opens the page in a new tab of `browser` (a launchChromium handle).
// Options: payload (GetView's answer), hold, clock (install playwright's
// fake clock first), availHeight and chrome (what the window reports),
// viewport ({width, height}).
export async function openWindowPage(browser, server, opts = {}) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(5000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  page.pageErrors = errors;
  await page.setViewportSize(opts.viewport || { width: 440, height: 640 });
  if (opts.clock) {
    // Paused: time moves only when the test runs it forward.
    await page.clock.install({ time: new Date('2026-12-01T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-01T10:00:01Z'));
  }
  await page.addInitScript(installFake, {
    payload: opts.payload ?? null, hold: !!opts.hold, availHeight: opts.availHeight, chrome: opts.chrome,
  });
  await page.goto(server.url);
  return page;
}
