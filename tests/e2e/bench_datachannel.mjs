#!/usr/bin/env node
// Data-channel throughput of Chromium to Chromium over loopback: the
// reference our own stack is compared to. Two separate Chromium processes
// (as the host program and the viewer will be), one sends 64 KiB binary
// messages on the reliable "files" channel as fast as its send buffer
// allows, the other counts what arrives.
//
//   node tests/e2e/bench_datachannel.mjs [--seconds 3] [--size 65536] [--channel files] [--runs 1]
//
// Prints one human line and one JSON line per run. Not a test: nothing is
// asserted, numbers vary with the machine.

import fs from 'node:fs';
import os from 'node:os';
import { launchChromium } from './lib/chromium.mjs';
import { newRoomId, startDevService } from './lib/devservice.mjs';
import { call, ensureLoopbackOnlyNetwork } from './lib/kit.mjs';

await ensureLoopbackOnlyNetwork();

const opts = { seconds: 3, size: 65536, channel: 'files', runs: 1 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const key = argv[i].replace(/^--/, '');
  const value = argv[i + 1];
  if (!(key in opts) || value === undefined) {
    console.error('usage: bench_datachannel.mjs [--seconds N] [--size BYTES] [--channel LABEL] [--runs N]');
    process.exit(2);
  }
  opts[key] = key === 'channel' ? value : Number(value);
}
if (!(opts.seconds > 0 && opts.seconds <= 60) || !(opts.size >= 1 && opts.size <= 262144) || !(opts.runs >= 1)) {
  console.error('--seconds must be in (0, 60], --size in [1, 262144], --runs >= 1');
  process.exit(2);
}

// UDP receive-buffer overflows in our namespace: when the receiving browser
// is starved of CPU, datagrams are dropped and SCTP's congestion control
// collapses the rate, which explains a low number better than anything else.
function udpRcvbufErrors() {
  const lines = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const names = lines[0].split(/\s+/);
  const values = lines[1].split(/\s+/);
  return Number(values[names.indexOf('RcvbufErrors')]);
}

const service = await startDevService();
const browsers = [];
try {
  browsers.push(await launchChromium(), await launchChromium());
  const [viewerBrowser, hostBrowser] = browsers;
  const room = newRoomId('bench');
  const host = await hostBrowser.newPage(service.httpUrl('/peer_echo.html'));
  const viewer = await viewerBrowser.newPage(service.httpUrl('/viewer.html'));
  for (const p of [host, viewer]) await p.waitForFunction(() => typeof window.qv === 'object', null, { timeout: 10000 });
  await call(host, 'start', [{ room }]);
  await call(viewer, 'start', [{ room }]);
  await call(viewer, 'waitChannelsOpen', [15000]);
  await call(host, 'waitChannelsOpen', [15000]);
  await call(host, 'setAutoEcho', [false]);

  for (let run = 1; run <= opts.runs; run++) {
    const drops0 = udpRcvbufErrors();
    await call(host, 'sink', [opts.channel, { timeoutMs: opts.seconds * 1000 + 30000 }]);
    const sent = await call(viewer, 'blast', [opts.channel, { size: opts.size, durationMs: opts.seconds * 1000 }],
      { timeoutMs: opts.seconds * 1000 + 30000 });
    const got = await call(host, 'sinkResult', [], { timeoutMs: opts.seconds * 1000 + 30000 });
    if (got.bytes !== sent.bytes) {
      throw new Error(`sent ${sent.bytes} bytes but ${got.bytes} arrived on a reliable channel`);
    }
    const drops = udpRcvbufErrors() - drops0;
    const mbps = got.ms > 0 ? got.bytes / 1e6 / (got.ms / 1000) : 0;
    console.log(`Chromium -> Chromium, ${opts.size} B binary on "${opts.channel}": ${got.messages} messages, ` +
      `${(got.bytes / 1e6).toFixed(1)} MB in ${(got.ms / 1000).toFixed(2)} s = ${mbps.toFixed(1)} MB/s ` +
      `(UDP receive-buffer drops ${drops}, load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} CPUs)`);
    console.log(JSON.stringify({
      bench: 'datachannel_chromium_to_chromium', run, message_bytes: opts.size, channel: opts.channel,
      messages: got.messages, bytes: got.bytes, seconds: got.ms / 1000, mb_per_s: Number(mbps.toFixed(2)),
      udp_rcvbuf_drops: drops, loadavg: Number(os.loadavg()[0].toFixed(2)),
    }));
  }
  await call(viewer, 'close');
} catch (e) {
  console.error(e.stack || String(e));
  process.exitCode = 1;
} finally {
  for (const b of browsers) await b.close();
  await service.close();
}
