// The window page's render cost in headless Chromium (figures in
// docs/measurements/page-bench.md): for every screen state and language
// (lib/window_states.mjs: the host's qv_view_payloads when built, else the
// hand-written states), the time from the "view-changed" event to the page
// being idle again with the new payload applied: the fake bridge's GetView
// reply, the whole rebuild, the height fitting and the style and layout it
// forces, measured inside the page. Paint is left out: headless Chromium
// paints on its own frame clock. Goal: under 16 ms (one frame) per payload.
//
//   node tests/e2e/bench_page.mjs [--runs 40]

import { parseArgs } from 'node:util';
import { launchChromium } from './lib/chromium.mjs';
import { ensureLoopbackOnlyNetwork } from './lib/netns.mjs';
import { openWindowPage, startPageServer } from './lib/window_page.mjs';
import { LANGS, catalogueStates } from './lib/window_states.mjs';

await ensureLoopbackOnlyNetwork();

const { values } = parseArgs({ options: { runs: { type: 'string', default: '40' } } });
const runs = Number(values.runs);
const GOAL_MS = 16;

// In the page: `runs` refreshes of payload `p`, each timed from the event to
// the end of the layout it leaves behind; a macrotask boundary (a message to
// ourselves) comes after every microtask of the reply and the rebuild.
async function measure({ p, runs }) {
  const macrotask = () => new Promise((resolve) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = resolve;
    ch.port2.postMessage(0);
  });
  window.qvFake.payload = p;
  const times = [];
  for (let i = 0; i < runs + 5; i++) {
    const t0 = performance.now();
    window.qvFake.changed();
    await macrotask();
    void document.documentElement.getBoundingClientRect().height;
    const t = performance.now() - t0;
    if (i >= 5) times.push(t); // the first few warm the code up
  }
  return times;
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};

const { states, source } = catalogueStates();
const browser = await launchChromium();
const server = await startPageServer();
try {
  const page = await openWindowPage(browser, server, { payload: null, availHeight: 1200 });
  console.log(`window page render to idle, ${runs} runs per payload, ${source}`);
  console.log('| state | en median | es median | de median | worst p90 |');
  console.log('|---|---|---|---|---|');
  const all = [];
  for (const [name, byLang] of Object.entries(states)) {
    const medians = [];
    let worst = 0;
    for (const lang of LANGS) {
      const times = await page.evaluate(measure, { p: byLang[lang], runs });
      all.push(...times);
      medians.push(quantile(times, 0.5));
      worst = Math.max(worst, quantile(times, 0.9));
    }
    console.log(`| ${name} | ${medians.map((m) => `${m.toFixed(2)} ms`).join(' | ')} | ${worst.toFixed(2)} ms |`);
  }
  const med = quantile(all, 0.5);
  const p90 = quantile(all, 0.9);
  console.log(`all payloads: median ${med.toFixed(2)} ms, p90 ${p90.toFixed(2)} ms, max ${Math.max(...all).toFixed(2)} ms;` +
    ` goal ${GOAL_MS} ms, p90 / goal = ${(p90 / GOAL_MS).toFixed(3)}`);
  if (page.pageErrors.length) throw page.pageErrors[0];
} finally {
  await server.close();
  await browser.close({ quick: true });
}
