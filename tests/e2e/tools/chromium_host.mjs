#!/usr/bin/env node
// A stand-in for the host program made of Chromium: keeps the host program's
// command line and contract (tools/devservice/README.md) by driving
// pages/peer_echo.html. It lets host_datachannel.test.mjs be exercised before
// the real host exists, and shows what the test expects of it:
//
//   QV_E2E_HOST=tests/e2e/tools/chromium_host.mjs tests/e2e/run
//
//   chromium_host.mjs --signal ws://127.0.0.1:<port>/signal?room=<id>&role=host

import { leaveSignalsToCaller } from '../lib/cleanup.mjs';
import { launchChromium } from '../lib/chromium.mjs';

leaveSignalsToCaller();

function fail(msg) {
  process.stderr.write(`[chromium_host] ${msg}\n`);
  process.exit(2);
}

const argv = process.argv.slice(2);
if (argv.length !== 2 || argv[0] !== '--signal') fail('usage: chromium_host.mjs --signal <ws url>');
let signal;
try {
  signal = new URL(argv[1]);
} catch {
  fail(`bad --signal URL: ${argv[1]}`);
}
const room = signal.searchParams.get('room');
if (signal.protocol !== 'ws:' || signal.pathname !== '/signal' || signal.searchParams.get('role') !== 'host' || !room) {
  fail(`--signal must be ws://<host:port>/signal?room=<id>&role=host, got ${argv[1]}`);
}

const MAX_LIFETIME_MS = 10 * 60 * 1000;
const browser = await launchChromium();
let stopping = false;
async function finish(code) {
  if (stopping) return;
  stopping = true;
  // The session is closed by now; the 2 s exit bound has no room for
  // Chromium's orderly quit.
  await browser.close({ quick: true });
  process.exit(code);
}

try {
  const page = await browser.newPage(`http://${signal.host}/peer_echo.html`);
  await page.waitForFunction(() => typeof window.qv === 'object', null, { timeout: 10000 });
  for (const sig of ['SIGTERM', 'SIGINT']) {
    process.once(sig, async () => {
      // Orderly close from the host side: bye over the relay, then close.
      await page.evaluate(() => window.qv.close()).catch(() => {});
      await finish(0);
    });
  }
  await page.evaluate((r) => window.qv.start({ room: r }), room);
  process.stderr.write(`[chromium_host] joined room ${room}\n`);
  // Runs until the viewer says bye (or leaves), bounded by MAX_LIFETIME_MS.
  await page.waitForFunction(() => {
    const st = window.qv.state();
    return st.byeReceived || st.peerLeft;
  }, null, { timeout: MAX_LIFETIME_MS, polling: 20 });
  process.stderr.write('[chromium_host] viewer left, exiting\n');
  await finish(0);
} catch (e) {
  process.stderr.write(`[chromium_host] ${e.stack || e}\n`);
  await finish(1);
}
