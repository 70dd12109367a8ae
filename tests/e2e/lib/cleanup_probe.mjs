// Child process for cleanup.test.mjs: starts a devservice and a Chromium the
// way the tests do, reports how to find them, then fails in the way named on
// its command line. Not a test itself.
//
//   node lib/cleanup_probe.mjs <throw|exit|wait|ns-wait> <devservice root>

import { launchChromium } from './chromium.mjs';
import { startDevService } from './devservice.mjs';
import { ensureLoopbackOnlyNetwork } from './netns.mjs';

const [mode, root] = process.argv.slice(2);
if (mode === 'ns-wait') await ensureLoopbackOnlyNetwork();
const service = await startDevService({ root });
const browser = await launchChromium();
process.stdout.write(`${JSON.stringify({ userDataDir: browser.userDataDir })}\n`);
// The parent first checks that both are running, then says "go" on stdin.
const go = new Promise((resolve) => process.stdin.once('data', resolve));
setInterval(() => {}, 1000); // wait, ns-wait: until a signal ends us
void service;
await go;
if (mode === 'throw') throw new Error('probe: failing on purpose');
if (mode === 'exit') process.exit(3);
