#!/usr/bin/env node
// Regenerates the Chromium offers of the codec negotiation tests in
// src/webrtc/codec/testdata/ from the Chromium at /usr/bin/chromium (or
// $QV_E2E_CHROMIUM), in the shapes the viewer sends:
//
//   chromium_offer.sdp               every codec Chromium receives
//   chromium_offer_decode_hint.sdp   the same with the viewer's decode hint
//   chromium_offer_h264_only.sdp     setCodecPreferences: H.264 (and RTX)
//   chromium_offer_vp8_only.sdp      setCodecPreferences: VP8 (and RTX)
//
//   node tests/e2e/tools/capture_codec_offers.mjs [--out <dir>]
//
// Each offer is made as the test viewer makes it (a receive-only video
// transceiver, then the session's data channels), with the loopback flags:
// every candidate is 127.0.0.1, and the script refuses to write an offer
// holding any other address.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../lib/chromium.mjs';
import { withTimeout } from '../lib/wait.mjs';
import { ensureLoopbackOnlyNetwork } from '../lib/netns.mjs';

await ensureLoopbackOnlyNetwork();

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '../../..');
let outDir = path.join(repoRoot, 'src/webrtc/codec/testdata');
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--out' && i + 1 < argv.length) outDir = path.resolve(argv[++i]);
  else throw new Error(`unknown argument ${argv[i]}`);
}

// The hint the codec tests send (codec_host.test.mjs).
const DECODE_HINT = 'a=x-quorvane-decode:h264=hw;vp8=sw;size=1920x1080';

// Runs in the page: the viewer's offer, after candidate gathering.
const PAGE_HELPERS = `
window.fx = {
  // The viewer's channels (pages/rtc_lib.js CHANNELS and pq_viewer.js).
  labels: [['pq', {}], ['control_reliable', {}], ['control_fast', { ordered: false, maxRetransmits: 0 }],
           ['clipboard', {}], ['files', {}], ['commands', {}], ['hostauth', {}]],
  async offer(mimeTypes) {
    const pc = new RTCPeerConnection();
    const t = pc.addTransceiver('video', { direction: 'recvonly' });
    if (mimeTypes) {
      // As the viewer restricts its codecs: the listed ones and RTX.
      const want = mimeTypes.map((m) => m.toLowerCase());
      const caps = RTCRtpReceiver.getCapabilities('video').codecs;
      t.setCodecPreferences(caps.filter((c) => want.includes(c.mimeType.toLowerCase()) ||
        c.mimeType.toLowerCase() === 'video/rtx'));
    }
    for (const [label, options] of fx.labels) pc.createDataChannel(label, options);
    const done = new Promise((resolve) => {
      pc.addEventListener('icecandidate', (e) => { if (!e.candidate) resolve(); });
    });
    await pc.setLocalDescription(await pc.createOffer());
    await done;
    const sdp = pc.localDescription.sdp;
    pc.close();
    return sdp;
  },
};
`;

// pages/rtc_lib.js withDecodeHint: the hint goes last in each video section.
function withDecodeHint(sdp, hint) {
  const parts = sdp.split(/(?=\r\nm=)/);
  return parts.map((p) => (/^(\r\n)?m=video /.test(p) ? `${p.replace(/\r\n$/, '')}\r\n${hint}` : p))
    .join('').replace(/([^\n])$/, '$1\r\n');
}

function startBlankServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><meta charset="utf-8"><title>offers</title><script>${PAGE_HELPERS}</script>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function checkLoopbackOnly(name, sdp) {
  for (const line of sdp.split(/\r\n/)) {
    if (line.startsWith('a=candidate:')) {
      const addr = line.split(' ')[4];
      if (addr !== '127.0.0.1') throw new Error(`${name}: non-loopback candidate: ${line}`);
    }
  }
  if (!/a=candidate:.* 127\.0\.0\.1 /.test(sdp)) throw new Error(`${name}: no 127.0.0.1 candidate`);
}

// The video section's codec names, in order.
function videoCodecs(sdp) {
  const section = sdp.split(/\r\n(?=m=)/).find((s) => s.startsWith('m=video '));
  const pts = section.split('\r\n')[0].split(' ').slice(3);
  return pts.map((pt) => (section.match(new RegExp(`a=rtpmap:${pt} ([^/]+)/`)) || [])[1]);
}

async function main() {
  const server = await startBlankServer();
  const url = `http://127.0.0.1:${server.address().port}/`;
  const browser = await launchChromium();
  try {
    const page = await browser.newPage(url);
    const T = 20000;
    const offer = (mimeTypes) => withTimeout(page.evaluate((m) => fx.offer(m), mimeTypes), T,
      `offer ${JSON.stringify(mimeTypes)}`);
    const all = await offer(null);
    const fixtures = {
      'chromium_offer.sdp': all,
      'chromium_offer_decode_hint.sdp': withDecodeHint(await offer(null), DECODE_HINT),
      'chromium_offer_h264_only.sdp': await offer(['video/H264']),
      'chromium_offer_vp8_only.sdp': await offer(['video/VP8']),
    };
    for (const [name, sdp] of Object.entries(fixtures)) checkLoopbackOnly(name, sdp);
    const only = (name, codec) => {
      const got = new Set(videoCodecs(fixtures[name]));
      if (!got.has(codec) || [...got].some((c) => c !== codec && c !== 'rtx')) {
        throw new Error(`${name}: codecs ${[...got]} (setCodecPreferences did not take)`);
      }
    };
    only('chromium_offer_h264_only.sdp', 'H264');
    only('chromium_offer_vp8_only.sdp', 'VP8');
    for (const codec of ['H264', 'VP8']) {
      if (!videoCodecs(all).includes(codec)) throw new Error(`the offer lacks ${codec}`);
    }
    fs.mkdirSync(outDir, { recursive: true });
    for (const [name, sdp] of Object.entries(fixtures)) {
      fs.writeFileSync(path.join(outDir, name), sdp);
      console.log(`wrote ${path.join(outDir, name)} (${sdp.length} bytes; ${videoCodecs(sdp).join(' ')})`);
    }
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((e) => {
  console.error(e.stack || String(e));
  process.exitCode = 1;
});
