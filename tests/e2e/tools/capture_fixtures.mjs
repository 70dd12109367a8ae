#!/usr/bin/env node
// Regenerates the Chromium SDP fixtures of the SDP parser tests in
// src/rtc/sdp/testdata/ from the Chromium at /usr/bin/chromium (or
// $QV_E2E_CHROMIUM).
//
//   node tests/e2e/tools/capture_fixtures.mjs [--out <dir>]
//
// Two pages of one origin negotiate directly (no relay: the SDP goes through
// this script), with the loopback flags, so every candidate in the fixtures is
// 127.0.0.1 and no address of the machine ends up in the repository. The
// script refuses to write a fixture holding any other address.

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
let outDir = path.join(repoRoot, 'src/rtc/sdp/testdata');
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--out' && i + 1 < argv.length) outDir = path.resolve(argv[++i]);
  else throw new Error(`unknown argument ${argv[i]}`);
}

// Runs in the pages: helpers to build a peer connection and wait for the end
// of candidate gathering, so the description carries every candidate.
const PAGE_HELPERS = `
window.fx = {
  pcs: {},
  channels(pc) {
    pc.createDataChannel('pq');
    pc.createDataChannel('control_reliable');
    pc.createDataChannel('control_fast', { ordered: false, maxRetransmits: 0 });
    pc.createDataChannel('clipboard');
    pc.createDataChannel('files');
    pc.createDataChannel('commands');
  },
  gathered(pc) {
    if (pc.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((resolve) => {
      const check = () => { if (pc.iceGatheringState === 'complete') { pc.removeEventListener('icegatheringstatechange', check); resolve(); } };
      pc.addEventListener('icegatheringstatechange', check);
    });
  },
  async localAfterGathering(pc, descPromise) {
    const desc = await descPromise;
    const done = new Promise((resolve) => {
      const onCand = (e) => { if (!e.candidate) { pc.removeEventListener('icecandidate', onCand); resolve(); } };
      pc.addEventListener('icecandidate', onCand);
    });
    await pc.setLocalDescription(desc);
    await done;
    return pc.localDescription.sdp;
  },
  connected(pc) {
    if (pc.connectionState === 'connected') return Promise.resolve();
    return new Promise((resolve, reject) => {
      pc.addEventListener('connectionstatechange', () => {
        if (pc.connectionState === 'connected') resolve();
        if (pc.connectionState === 'failed') reject(new Error('connection failed'));
      });
    });
  },
};
`;

function startBlankServer() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><meta charset="utf-8"><title>fixtures</title><script>${PAGE_HELPERS}</script>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// A fixture must not carry any address but loopback (nor an mDNS name that
// would show the loopback flags did not take).
function checkLoopbackOnly(name, sdp) {
  for (const line of sdp.split(/\r\n/)) {
    if (line.startsWith('a=candidate:')) {
      const addr = line.split(' ')[4];
      if (addr !== '127.0.0.1') throw new Error(`${name}: non-loopback candidate: ${line}`);
    }
  }
  if (!/a=candidate:.* 127\.0\.0\.1 /.test(sdp)) throw new Error(`${name}: no 127.0.0.1 candidate`);
}

async function main() {
  const server = await startBlankServer();
  const url = `http://127.0.0.1:${server.address().port}/`;
  const browser = await launchChromium();
  try {
    const a = await browser.newPage(url);
    const b = await browser.newPage(url);
    const T = 20000;

    const offer = await withTimeout(a.evaluate(async () => {
      const pc = new RTCPeerConnection();
      fx.pcs.main = pc;
      fx.channels(pc);
      return fx.localAfterGathering(pc, pc.createOffer());
    }), T, 'data-channel offer');

    const answer = await withTimeout(b.evaluate(async (sdp) => {
      const pc = new RTCPeerConnection();
      fx.pcs.main = pc;
      await pc.setRemoteDescription({ type: 'offer', sdp });
      return fx.localAfterGathering(pc, pc.createAnswer());
    }, offer), T, 'answer');

    await withTimeout(a.evaluate(async (sdp) => {
      await fx.pcs.main.setRemoteDescription({ type: 'answer', sdp });
    }, answer), T, 'apply answer');
    await withTimeout(Promise.all([
      a.evaluate(() => fx.connected(fx.pcs.main)),
      b.evaluate(() => fx.connected(fx.pcs.main)),
    ]), T, 'first negotiation to connect');

    const restart = await withTimeout(a.evaluate(async () => {
      const pc = fx.pcs.main;
      return fx.localAfterGathering(pc, pc.createOffer({ iceRestart: true }));
    }), T, 'ICE restart offer');

    const video = await withTimeout(a.evaluate(async () => {
      const pc = new RTCPeerConnection();
      fx.pcs.video = pc;
      pc.addTransceiver('video', { direction: 'recvonly' });
      fx.channels(pc);
      return fx.localAfterGathering(pc, pc.createOffer());
    }), T, 'video offer');

    const fixtures = {
      'chromium_datachannels_offer.sdp': offer,
      'chromium_answer.sdp': answer,
      'chromium_ice_restart_offer.sdp': restart,
      'chromium_video_recvonly_offer.sdp': video,
    };
    for (const [name, sdp] of Object.entries(fixtures)) checkLoopbackOnly(name, sdp);
    for (const codec of ['H264', 'VP8', 'VP9', 'AV1']) {
      if (!new RegExp(`a=rtpmap:\\d+ ${codec}/90000`).test(video)) {
        throw new Error(`video offer lacks ${codec}; this Chromium build differs from the one the fixtures expect`);
      }
    }
    // Debian's Chromium offers H265 only where a platform HEVC decoder
    // exists, which headless without a GPU never has; say so rather than fail.
    if (!/a=rtpmap:\d+ H265\/90000/.test(video)) {
      console.error('note: this Chromium offers no H265 receive row (no platform HEVC decoder)');
    }
    fs.mkdirSync(outDir, { recursive: true });
    for (const [name, sdp] of Object.entries(fixtures)) {
      fs.writeFileSync(path.join(outDir, name), sdp);
      console.log(`wrote ${path.join(outDir, name)} (${sdp.length} bytes)`);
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
