// The end-to-end kit in one place: a devservice and a Chromium, pages opened
// from the devservice, and bounded calls into the pages' window.qv.
//
//   const kit = await startKit();
//   try {
//     const viewer = await kit.openPage('viewer.html');
//     await call(viewer, 'start', [{ room }]);
//   } finally {
//     await kit.close();
//   }

import { launchChromium } from './chromium.mjs';
import { newRoomId, startDevService } from './devservice.mjs';
import { withTimeout } from './wait.mjs';

export { ensureLoopbackOnlyNetwork } from './netns.mjs';
export { newRoomId } from './devservice.mjs';
export { withTimeout, waitFor } from './wait.mjs';

const verbose = process.env.QV_E2E_VERBOSE === '1';

// tlsDir (a folder gen-ca.sh wrote) turns the devservice's signaling
// service on, with its operator side for the pages.
export async function startKit({ timeoutMs = 20000, extraFlags = [], cpus = null, tlsDir = null } = {}) {
  const service = await startDevService({ log: verbose, tlsDir });
  let browser;
  try {
    browser = await launchChromium({ timeoutMs, log: verbose, extraFlags, cpus });
  } catch (e) {
    await service.close();
    throw e;
  }
  const pages = [];
  return {
    service,
    browser,
    newRoomId,
    // Opens one of tests/e2e/pages and waits for its window.qv.
    async openPage(name) {
      const page = await browser.newPage(service.httpUrl(`/${name}`));
      pages.push(page);
      await page.waitForFunction(() => typeof window.qv === 'object', null, { timeout: timeoutMs });
      return page;
    },
    async close() {
      for (const p of pages) await withTimeout(p.close(), 5000, 'page close').catch(() => {});
      await browser.close();
      await service.close();
    },
  };
}

// Calls window.qv[name](...args) in the page, bounded by timeoutMs (playwright's
// evaluate has no bound of its own). On failure the page's own state log is
// added to the error, which is usually what explains it.
export async function call(page, name, args = [], { timeoutMs = 30000 } = {}) {
  try {
    return await withTimeout(
      page.evaluate(([n, a]) => window.qv[n](...a), [name, args]),
      timeoutMs, `qv.${name} in ${page.url()}`);
  } catch (e) {
    let state = '';
    try {
      state = JSON.stringify(await withTimeout(page.evaluate(() => window.qv.state()), 2000, 'page state'), null, 1);
    } catch { /* the page may be gone */ }
    e.message += `\npage state: ${state}`;
    throw e;
  }
}
