#!/usr/bin/env node
// Data-channel throughput over loopback.
//
// The reference: Chromium to Chromium, two separate Chromium processes (as the
// host program and the viewer will be); one sends 64 KiB binary messages on
// the reliable "files" channel as fast as its send buffer allows, the other
// counts what arrives.
//
// With a host program (--host PATH, or QV_E2E_HOST) that keeps the "bench:"
// commands of tests/e2e/host (bench:sink, bench:count, bench:send), the same
// run also measures Chromium -> host and host -> Chromium and prints each as
// a ratio to the reference.
//
// With our session host (--session-host PATH, or QV_E2E_SESSION_HOST), the run
// also measures the command console's output: `cat` of a --command-mb file
// (100 MB) streamed to the viewer as "command_event" chunks over the sealed
// "commands" channel, opened in the page, as a ratio to the raw host ->
// Chromium rate (or to the reference without --host).
//
//   node tests/e2e/bench_datachannel.mjs [--seconds 3] [--size 65536] [--channel files] [--runs 1] [--host PATH]
//        [--session-host PATH] [--command-mb 100] [--record-size BYTES]
//
// --record-size (with --host) repeats the host -> Chromium download in
// messages of that size (4400 is about a console record): the channel's and
// the browser's cost per message alone, the floor under the console's.
//
// Prints one human line and one JSON line per measurement. Not a test:
// nothing is asserted, and the numbers depend on the machine and its load.
// The host -> Chromium and console runs also give the processor time the
// viewer's browser and the host spent per MB: on a busy machine the rates
// swing with the load, those much less, and their ratio between the two runs
// shows what the console costs beyond the raw channel, and on which side.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchChromium } from './lib/chromium.mjs';
import { newRoomId, startDevService } from './lib/devservice.mjs';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { cpuMeter, describeSwitches, describeThreads, threadMeter, threadsPerMb } from './lib/cpu_usage.mjs';
import { call, ensureLoopbackOnlyNetwork } from './lib/kit.mjs';
import { udpCounters, udpRcvbufErrors } from './lib/netns.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { CommandViewer, installOutputCounter, outputCount } from './lib/viewer_commands.mjs';

// Resolved before moving into the namespace, while the caller's folder holds.
const opts = {
  seconds: 3, size: 65536, channel: 'files', runs: 1, host: process.env.QV_E2E_HOST || '',
  'session-host': process.env.QV_E2E_SESSION_HOST || '', 'command-mb': 100, 'record-size': 0,
};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const key = argv[i].replace(/^--/, '');
  const value = argv[i + 1];
  if (!(key in opts) || value === undefined) {
    console.error('usage: bench_datachannel.mjs [--seconds N] [--size BYTES] [--channel LABEL] [--runs N] [--host PATH] ' +
      '[--session-host PATH] [--command-mb N] [--record-size BYTES]');
    process.exit(2);
  }
  opts[key] = key === 'channel' || key === 'host' || key === 'session-host' ? value : Number(value);
}
if (!(opts.seconds > 0 && opts.seconds <= 60) || !(opts.size >= 1 && opts.size <= 262144) || !(opts.runs >= 1)) {
  console.error('--seconds must be in (0, 60], --size in [1, 262144], --runs >= 1');
  process.exit(2);
}
const hostProgram = opts.host ? resolveHostProgram(path.resolve(opts.host)) : null;
const sessionProgram = opts['session-host'] ? resolveHostProgram(path.resolve(opts['session-host'])) : null;

await ensureLoopbackOnlyNetwork();

// cpu: processor seconds per side ({ browser, host }) during the run, or null;
// threads: threadMeter's figures, or null; datagrams: those either side took
// in, or null.
function report(name, run, { bytes, ms, messages }, drops, reference, channel = opts.channel,
  kind = `${opts.size} B binary`, cpu = null, threads = null, datagrams = null, switches = null) {
  const mbps = ms > 0 ? bytes / 1e6 / (ms / 1000) : 0;
  const ratio = reference ? mbps / reference : null;
  const perMb = cpu ? Object.fromEntries(Object.entries(cpu).map(([k, s]) => [k, s / (bytes / 1e6)])) : null;
  console.log(`${name}, ${kind} on "${channel}": ${(bytes / 1e6).toFixed(1)} MB in ` +
    `${(ms / 1000).toFixed(2)} s = ${mbps.toFixed(1)} MB/s` + (ratio === null ? '' : ` = ${ratio.toFixed(2)} x reference`) +
    ` (UDP receive-buffer drops ${drops}, load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} CPUs)` +
    (perMb ? `; processor time per MB: browser ${perMb.browser.toFixed(3)} s, host ${perMb.host.toFixed(3)} s` : ''));
  const threadsMb = threads ? threadsPerMb(threads, bytes / 1e6) : undefined;
  if (threadsMb) console.log(`  busiest threads, s per MB: ${describeThreads(threadsMb)}`);
  const switchesMb = switches ? threadsPerMb(switches, bytes / 1e6) : undefined;
  if (switchesMb) console.log(`  context switches per MB: ${describeSwitches(switchesMb)}`);
  console.log(JSON.stringify({
    bench: `datachannel_${name.toLowerCase().replace(/[^a-z]+/g, '_')}`, run, message_bytes: opts.size,
    channel, messages, bytes, seconds: ms / 1000, mb_per_s: Number(mbps.toFixed(2)),
    ratio_to_reference: ratio === null ? undefined : Number(ratio.toFixed(3)),
    udp_rcvbuf_drops: drops, loadavg: Number(os.loadavg()[0].toFixed(2)),
    browser_cpu_s_per_mb: perMb ? Number(perMb.browser.toFixed(4)) : undefined,
    host_cpu_s_per_mb: perMb ? Number(perMb.host.toFixed(4)) : undefined,
    threads_s_per_mb: threadsMb,
    udp_datagrams_per_mb: datagrams === null ? undefined : Number((datagrams / (bytes / 1e6)).toFixed(1)),
    context_switches_per_mb: switchesMb,
  }));
  return { mbps, perMb };
}

const slack = opts.seconds * 1000 + 60000;
const service = await startDevService();
const browsers = [];
let host = null;
let sessionHost = null;
let rawHostRate = null;
let rawHostCpu = null; // processor seconds per MB of the raw host -> Chromium run
try {
  browsers.push(await launchChromium(), await launchChromium());
  const [viewerBrowser, peerBrowser] = browsers;

  // Reference: Chromium -> Chromium.
  const room = newRoomId('bench');
  const peer = await peerBrowser.newPage(service.httpUrl('/peer_echo.html'));
  const viewer = await viewerBrowser.newPage(service.httpUrl('/viewer.html'));
  for (const p of [peer, viewer]) await p.waitForFunction(() => typeof window.qv === 'object', null, { timeout: 10000 });
  await call(peer, 'start', [{ room }]);
  await call(viewer, 'start', [{ room }]);
  await call(viewer, 'waitChannelsOpen', [15000]);
  await call(peer, 'waitChannelsOpen', [15000]);
  await call(peer, 'setAutoEcho', [false]);
  const references = [];
  for (let run = 1; run <= opts.runs; run++) {
    const drops0 = udpRcvbufErrors();
    await call(peer, 'sink', [opts.channel, { timeoutMs: slack }]);
    const sent = await call(viewer, 'blast', [opts.channel, { size: opts.size, durationMs: opts.seconds * 1000 }],
      { timeoutMs: slack });
    const got = await call(peer, 'sinkResult', [], { timeoutMs: slack });
    if (got.bytes !== sent.bytes) throw new Error(`sent ${sent.bytes} bytes but ${got.bytes} arrived on a reliable channel`);
    references.push(report('Chromium -> Chromium', run, got, udpRcvbufErrors() - drops0, null).mbps);
  }
  await call(viewer, 'close');
  const reference = references.reduce((a, b) => a + b, 0) / references.length;

  if (hostProgram) {
    const hostRoom = newRoomId('bench-host');
    host = startHost(hostProgram, service.signalUrl(hostRoom, 'host'));
    const v = await viewerBrowser.newPage(service.httpUrl('/viewer.html'));
    await v.waitForFunction(() => typeof window.qv === 'object', null, { timeout: 10000 });
    await call(v, 'start', [{ room: hostRoom }]);
    await call(v, 'waitChannelsOpen', [15000]);
    // Download uses its own channel: the upload leaves the host sinking on
    // opts.channel.
    const downChannel = opts.channel === 'clipboard' ? 'commands' : 'clipboard';
    for (let run = 1; run <= opts.runs; run++) {
      let drops0 = udpRcvbufErrors();
      const upMeter = cpuMeter({ browser: viewerBrowser.child.pid, host: host.child.pid });
      const up = await call(v, 'benchUpload', [opts.channel, { size: opts.size, durationMs: opts.seconds * 1000, timeoutMs: slack }],
        { timeoutMs: slack + 5000 });
      if (up.bytesReceived !== up.bytesSent) {
        throw new Error(`sent ${up.bytesSent} bytes but the host counted ${up.bytesReceived}`);
      }
      const upCpu = upMeter.stop();
      const upRate = report('Chromium -> host', run, { bytes: up.bytesReceived, ms: up.ms, messages: up.bytesSent / opts.size },
        udpRcvbufErrors() - drops0, reference, opts.channel, undefined, upCpu).mbps;
      // Ask for about as many seconds' worth as the upload managed.
      const total = Math.round(Math.min(256e6, Math.max(4e6, upRate * 1e6 * opts.seconds)) / opts.size) * opts.size;
      drops0 = udpRcvbufErrors();
      const datagrams0 = udpCounters().InDatagrams;
      const meter = cpuMeter({ browser: viewerBrowser.child.pid, host: host.child.pid });
      const threadsMeter = threadMeter({ browser: viewerBrowser.child.pid, host: host.child.pid });
      const switchMeter = threadMeter({ browser: viewerBrowser.child.pid, host: host.child.pid }, { switches: true });
      const down = await call(v, 'benchDownload', [downChannel, { total, size: opts.size, timeoutMs: slack * 2 }],
        { timeoutMs: slack * 2 + 5000 });
      const cpu = meter.stop();
      const threads = threadsMeter.stop();
      const switches = switchMeter.stop();
      if (down.bytes < total) throw new Error(`asked the host for ${total} bytes, got ${down.bytes}`);
      ({ mbps: rawHostRate, perMb: rawHostCpu } = report('host -> Chromium', run, down, udpRcvbufErrors() - drops0,
        reference, downChannel, undefined, cpu, threads, udpCounters().InDatagrams - datagrams0, switches));
      if (opts['record-size'] > 0) {
        // The same download in messages of a sealed console record's size:
        // what the channel and the browser cost per message, with nothing
        // opened or parsed, as a ratio to the run above.
        const size = opts['record-size'];
        const smallTotal = Math.round(total / size) * size;
        drops0 = udpRcvbufErrors();
        const smallDatagrams0 = udpCounters().InDatagrams;
        const smallMeter = cpuMeter({ browser: viewerBrowser.child.pid, host: host.child.pid });
        const smallThreads = threadMeter({ browser: viewerBrowser.child.pid, host: host.child.pid });
        const smallSwitches = threadMeter({ browser: viewerBrowser.child.pid, host: host.child.pid }, { switches: true });
        const small = await call(v, 'benchDownload', [downChannel, { total: smallTotal, size, timeoutMs: slack * 2 }],
          { timeoutMs: slack * 2 + 5000 });
        if (small.bytes < smallTotal) throw new Error(`asked the host for ${smallTotal} bytes, got ${small.bytes}`);
        report('host -> Chromium in small messages (ratio to host -> Chromium)', run, small, udpRcvbufErrors() - drops0,
          rawHostRate, downChannel, `${size} B binary`, smallMeter.stop(), smallThreads.stop(),
          udpCounters().InDatagrams - smallDatagrams0, smallSwitches.stop());
      }
    }
    await call(v, 'close');
    const st = await host.waitExit(5000).catch(() => null);
    if (!st || st.code !== 0) console.error(`note: the host program did not exit 0 after bye: ${JSON.stringify(st)}`);
  }

  if (sessionProgram) {
    // The command console: one job's output, cat of a file of text lines.
    const bytes = opts['command-mb'] * 1e6;
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bench-commands-'));
    const file = path.join(dir, 'output.txt');
    const line = `${'0123456789abcdefghijklmnopqrstuvwxyz'.repeat(2)}\n`;
    fs.writeFileSync(file, line.repeat(Math.ceil(bytes / line.length)).slice(0, bytes));
    const operator = newOperator();
    const sessionRoom = newRoomId('bench-commands');
    sessionHost = startHost(sessionProgram, service.signalUrl(sessionRoom, 'host'), {
      args: ['--client-key', operator.clientKey, '--session-id', 'bench', '--generation', '1', '--commands',
        '--command-max-output', String(bytes + (1 << 20))],
    });
    try {
      const page = await viewerBrowser.newPage(service.httpUrl('/pq_viewer.html'));
      await page.waitForFunction(() => typeof window.qv === 'object', null, { timeout: 10000 });
      await call(page, 'start', [{ room: sessionRoom }]);
      await call(page, 'waitConnected', [15000]);
      await call(page, 'waitChannelsOpen', [10000]);
      const init = await handshake(page, { operator, sessionId: 'bench' });
      const keys = init.channel('commands');
      const commands = new CommandViewer(page, keys, { sessionId: 'bench' });
      await installOutputCounter(page, keys, 'job-bench-cat');
      const drops0 = udpRcvbufErrors();
      const datagrams0 = udpCounters().InDatagrams;
      const meter = cpuMeter({ browser: viewerBrowser.child.pid, host: sessionHost.child.pid });
      const threadsMeter = threadMeter({ browser: viewerBrowser.child.pid, host: sessionHost.child.pid });
      const switchMeter = threadMeter({ browser: viewerBrowser.child.pid, host: sessionHost.child.pid }, { switches: true });
      await commands.submit('job-bench-cat', `cat ${file}`);
      const got = await outputCount(page, slack * 4);
      const cpu = meter.stop();
      const threads = threadsMeter.stop();
      const switches = switchMeter.stop();
      if (got.error || got.state !== 'completed' || got.bytes !== bytes || got.gaps !== 0) {
        throw new Error(`the console's output arrived wrong: ${JSON.stringify(got)}`);
      }
      const ref = rawHostRate ?? reference;
      const { perMb } = report(`console cat -> Chromium (ratio to ${rawHostRate ? 'raw host -> Chromium' : 'the reference'})`, 1,
        { bytes: got.bytes, ms: got.lastMs - got.firstMs, messages: got.chunks }, udpRcvbufErrors() - drops0, ref, 'commands',
        'sealed text events of up to 4096 B of output', cpu, threads,
        udpCounters().InDatagrams - datagrams0, switches);
      if (rawHostCpu) {
        const total = (c) => c.browser + c.host;
        console.log(`  processor time per MB against raw host -> Chromium: browser ${(perMb.browser / rawHostCpu.browser).toFixed(2)}x, ` +
          `host ${(perMb.host / rawHostCpu.host).toFixed(2)}x, both ${(total(perMb) / total(rawHostCpu)).toFixed(2)}x ` +
          '(the host side includes the cat)');
      }
      console.log(`  from the submission to the last chunk: ${((got.lastMs) / 1000).toFixed(2)} s, ${got.chunks} chunks`);
      await call(page, 'close');
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
} catch (e) {
  console.error(e.stack || String(e));
  if (host) console.error(`host output tail:\n${host.output().slice(-3000)}`);
  if (sessionHost) console.error(`session host output tail:\n${sessionHost.output().slice(-3000)}`);
  process.exitCode = 1;
} finally {
  if (host) await host.stop();
  if (sessionHost) await sessionHost.stop();
  for (const b of browsers) await b.close();
  await service.close();
}
