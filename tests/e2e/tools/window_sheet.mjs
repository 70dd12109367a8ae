// Lays the window page's screenshots (written by window_page.test.mjs as
// <state>.<lang>.png) out as one contact sheet, a row per state and a
// column per language, drawn and captured by headless Chromium.
//
//   node tests/e2e/tools/window_sheet.mjs [--shots <dir>] [--out docs/window-states.png]

import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { launchChromium } from '../lib/chromium.mjs';
import { ensureLoopbackOnlyNetwork } from '../lib/netns.mjs';
import { LANGS, ROOT } from '../lib/window_states.mjs';

await ensureLoopbackOnlyNetwork();

const { values } = parseArgs({
  options: {
    shots: { type: 'string', default: process.env.QV_WINDOW_SHOTS || path.join(os.tmpdir(), 'qv-window-states') },
    out: { type: 'string', default: path.join(ROOT, 'docs/window-states.png') },
  },
});
const files = fs.readdirSync(values.shots).filter((f) => /^[\w-]+\.(en|es|de)\.png$/.test(f));
if (files.length === 0) {
  console.error(`window_sheet: no screenshots in ${values.shots} (run tests/e2e/run window_page.test.mjs first)`);
  process.exit(2);
}
const states = [...new Set(files.map((f) => f.split('.')[0]))].sort();
const esc = (s) => s.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
const cell = (state, lang) => (files.includes(`${state}.${lang}.png`)
  ? `<img src="/${esc(`${state}.${lang}.png`)}">` : '');
const html = `<!doctype html><meta charset="utf-8"><style>
body{margin:0;padding:16px;background:#d9dee5;font:13px system-ui,sans-serif;color:#1f242b}
table{border-spacing:12px 8px}th{text-align:left;font-weight:600;padding:0 4px}td{vertical-align:top}
img{width:330px;display:block;box-shadow:0 1px 4px #0003}</style>
<table><tr><th></th>${LANGS.map((l) => `<th>${l}</th>`).join('')}</tr>
${states.map((s) => `<tr><th>${esc(s)}</th>${LANGS.map((l) => `<td>${cell(s, l)}</td>`).join('')}</tr>`).join('\n')}
</table>`;

// The images come from a loopback server: a page from a data: URL may not
// load files.
const server = http.createServer((req, res) => {
  const name = decodeURIComponent(new URL(req.url, 'http://x').pathname.slice(1));
  if (name === '') return res.writeHead(200, { 'content-type': 'text/html' }).end(html);
  if (!files.includes(name)) return res.writeHead(404).end();
  res.writeHead(200, { 'content-type': 'image/png' }).end(fs.readFileSync(path.join(values.shots, name)));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const browser = await launchChromium();
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => [...document.images].every((i) => i.complete));
  await page.screenshot({ path: values.out, fullPage: true });
  console.log(`window_sheet: ${states.length} states x ${LANGS.length} languages -> ${values.out}`);
} finally {
  await browser.close({ quick: true });
  server.close();
}
