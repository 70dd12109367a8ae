#!/usr/bin/env node
// File-transfer throughput through the sealed "files" channel against the
// raw data-channel throughput of the same run.
//
// First the raw reference: bench_datachannel.mjs (Chromium -> host and
// host -> Chromium on an unsealed channel, messages the size of a full file
// chunk message); then an upload and a download of --mb MB through our
// session peer's file host, driven from inside the viewer page; then the raw
// reference again. Prints each as MB/s and as a ratio to the raw figure in
// the same direction before, and to the mean of before and after (the goal
// is 0.7 or more), with the load average; then where the time went: the
// page's work by kind, each window turn split into the page's share, the
// trip to the host, the host's own turn (from its --files-trace) and the
// trip back, and the busy share of the CPUs the bench may run on.
//
// Then the raw download again through a second session host of ours
// (--bench-sealed: sealed records as fast as the channel takes them), once
// counted and once opened in the page, and --pairs rounds (3) of a download
// of a quarter of --mb and such a sealed raw download right after it: on
// shared cores a phase's cost per MB moves by several times within minutes,
// so the medians of those pairs are the firm comparison.
//
//   node tests/e2e/bench_files.mjs --session-host PATH --host PATH [--mb 64] [--seconds 5] [--profile FILE]
//        [--pairs 3]
//
// PATH: build/release/tests/e2e/host/qv_e2e_session_host and .../qv_e2e_host.
// --profile FILE: the page's JavaScript profile of the download, for
// DevTools (a .cpuprofile).
// Not a test: nothing is asserted.

import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { cpuMeter, describeSwitches, describeThreads, threadMeter, threadsPerMb } from './lib/cpu_usage.mjs';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { withTimeout } from './lib/wait.mjs';
import { udpCounters } from './lib/netns.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { FilesViewer, sha256hex } from './lib/viewer_files.mjs';

// Busy share of each CPU this process may run on, from /proc/stat, so a
// figure can be told apart from a machine that had no time left to give.
function cpuTimes() {
  const allowed = new Set();
  const r = spawnSync('taskset', ['-cp', String(process.pid)], { encoding: 'utf8' });
  const list = (r.stdout || '').split(':').pop().trim();
  for (const part of list.split(',')) {
    const [a, b] = part.split('-').map(Number);
    for (let c = a; c <= (Number.isFinite(b) ? b : a); c++) allowed.add(c);
  }
  const out = {};
  for (const line of fs.readFileSync('/proc/stat', 'utf8').split('\n')) {
    const m = /^cpu(\d+) (.*)$/.exec(line);
    if (!m || (allowed.size && !allowed.has(Number(m[1])))) continue;
    const v = m[2].trim().split(/\s+/).map(Number);
    out[m[1]] = { idle: v[3] + v[4], total: v.reduce((a, b) => a + b, 0) };
  }
  return out;
}
function busy(a, b) {
  const out = {};
  for (const c of Object.keys(b)) {
    const total = b[c].total - a[c].total;
    out[`cpu${c}`] = total > 0 ? Number((1 - (b[c].idle - a[c].idle) / total).toFixed(2)) : null;
  }
  return out;
}

// Splits each window turn at the host, from the page's wall-clock times
// and the host's trace (--files-trace): the trip of what the page sent to
// the host's handling of it, the host's own turn, and the trip back.
function hostSplit(kind, wall, events) {
  const at = (dir, type, key) => new Map(events.filter((e) => e.dir === dir && e.type === type)
    .map((e) => [e[key] ?? 0, e.at]));
  const st = (v) => {
    const a = v.filter(Number.isFinite).sort((x, y) => x - y);
    if (!a.length) return null;
    const q = (f) => Number(a[Math.min(a.length - 1, Math.floor(f * a.length))].toFixed(2));
    return { n: a.length, p50: q(0.5), p90: q(0.9), sum: Number(a.reduce((x, y) => x + y, 0).toFixed(0)) };
  };
  const CHUNK = 32768;
  if (kind === 'upload') {
    const chunkIn = at('in', 'upload_chunk', 'offset');
    const ackOut = at('out', 'upload_chunk_ack', 'offset');
    return {
      page_to_host_ms: st(wall.map(([o, handed]) => chunkIn.get(o) - handed)),
      host_ms: st(wall.map(([o]) => ackOut.get(o) - chunkIn.get(o))),
      host_to_page_ms: st(wall.map(([o, , acked]) => acked - ackOut.get(o))),
    };
  }
  const ackIn = at('in', 'download_chunk_ack', 'next');
  const chunkOut = at('out', 'download_chunk', 'offset');
  const byOffset = new Map(wall.map((w) => [w[0], w]));
  const rows = wall.map(([o, , acked]) => {
    const released = byOffset.get(o + 4 * CHUNK);
    const ack = ackIn.get(o + CHUNK);
    const out = chunkOut.get(o + 4 * CHUNK);
    return released ? [ack - acked, out - ack, released[1] - out] : [NaN, NaN, NaN];
  });
  return {
    ack_page_to_host_ms: st(rows.map((r) => r[0])),
    host_ms: st(rows.map((r) => r[1])),
    chunk_host_to_page_ms: st(rows.map((r) => r[2])),
  };
}

// The raw reference through our session host: a second session host
// (--bench-sealed) sends `total` bytes in sealed records of `record` bytes as
// fast as the channel takes them on "files", and the page counts them, with
// open only after opening each (WebCrypto, in order, as the viewer's record
// opener does). Same program, stack and sealing as the download; what it
// leaves out is the file protocol (its window, acknowledgements, JSON and
// base64) and, without open, the page's work per record. startMeter() is
// called just before the command and returns the meter's stop, which is
// given the result: { bytes, records, ms } from the command to the last
// record.
async function sealedRaw(page, keys, total, record, startMeter, { open = false } = {}) {
  const want = Math.floor(total / record);
  const opening = open ? { key: [...keys.recvKey], next: Number(keys.recvNext) } : null;
  const stop = startMeter();
  await page.evaluate(async ({ n, size, opening }) => {
    const st = { bytes: 0, records: 0, t0: performance.now(), last: 0, error: null };
    let finish;
    window.qvSealedCount = new Promise((resolve) => { finish = resolve; });
    const take = () => {
      st.bytes += size;
      st.records += 1;
      st.last = performance.now();
      if (st.records === n) finish({ bytes: st.bytes, records: st.records, ms: st.last - st.t0 });
    };
    let opener = null;
    if (opening) {
      const { RecordOpener } = await import('./sealed_records.js');
      opener = await RecordOpener.create({ key: opening.key, label: 'files', next: opening.next }, (type, payload) => {
        if (type === 2 && payload.byteLength === size - 27) take();
      }, (err) => finish({ ...st, error: String(err) }));
    }
    // The closing "bench:sent" is a short record, left out of the count.
    window.qv.peer.measuring.set('files', (e) => {
      if (typeof e.data === 'string' || e.data.byteLength !== size) return;
      if (opener) opener.push(e.data, 0);
      else take();
    });
  }, { n: want, size: record, opening });
  // A record adds 27 bytes to its payload (10 of header, the type, the tag).
  const command = keys.seal(1, `bench:send ${want * (record - 27)} ${record - 27}`);
  await call(page, 'sendRaw', ['files', Buffer.from(command).toString('base64'), true]);
  const got = await withTimeout(page.evaluate(() => window.qvSealedCount), 180000, 'the sealed records');
  if (got.error) throw new Error(`sealed records: ${got.error}`);
  keys.recvNext += BigInt(want + 1);
  stop(got);
  return got;
}

const here = path.dirname(fileURLToPath(import.meta.url));
const opts = { 'session-host': '', host: '', mb: 64, seconds: 5, profile: '', pairs: 3 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const key = argv[i].replace(/^--/, '');
  if (!(key in opts) || argv[i + 1] === undefined) {
    console.error('usage: bench_files.mjs --session-host PATH --host PATH [--mb N] [--seconds N] [--profile FILE] [--pairs N]');
    process.exit(2);
  }
  opts[key] = key.endsWith('host') || key === 'profile' ? argv[i + 1] : Number(argv[i + 1]);
}
if (!opts['session-host'] || !opts.host) {
  console.error('both --session-host and --host are needed');
  process.exit(2);
}
if (opts.profile) opts.profile = path.resolve(opts.profile);
const sessionHost = resolveHostProgram(opts['session-host']);
const rawHost = resolveHostProgram(opts.host);

// The raw reference runs before and after our transfers, each time in its
// own namespace (a child process), and our transfers in a child of their
// own between them: on a machine whose load moves, one raw figure taken
// minutes apart says little, so the ratios are also given against the mean
// of both.
function runRaw() {
  // A full file chunk message is about 44 KB of sealed JSON.
  const r = spawnSync(process.execPath, [path.join(here, 'bench_datachannel.mjs'), '--host', rawHost,
    '--seconds', String(opts.seconds), '--size', '44000'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  const out = {};
  for (const line of (r.stdout || '').split('\n')) {
    if (!line.startsWith('{')) {
      if (line) console.log(line);
      continue;
    }
    const j = JSON.parse(line);
    const cpu = { browser: j.browser_cpu_s_per_mb, host: j.host_cpu_s_per_mb };
    if (j.bench.includes('chromium_host')) Object.assign(out, { up: j.mb_per_s, upCpu: cpu });
    if (j.bench.includes('host_chromium')) {
      Object.assign(out, {
        down: j.mb_per_s, downCpu: cpu, downThreads: j.threads_s_per_mb, downDatagramsPerMb: j.udp_datagrams_per_mb,
        downSwitches: j.context_switches_per_mb,
      });
    }
  }
  return out;
}
const raw = {};
if (!process.env.QV_BENCH_FILES_INNER) {
  const before = runRaw();
  const inner = spawnSync(process.execPath, [fileURLToPath(import.meta.url), ...argv], {
    encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'],
    env: { ...process.env, QV_BENCH_FILES_INNER: '1', QV_BENCH_FILES_RAW: JSON.stringify(before) },
  });
  process.stdout.write(inner.stdout || '');
  if (inner.status !== 0) process.exit(inner.status ?? 1);
  const after = runRaw();
  for (const line of (inner.stdout || '').split('\n')) {
    if (!/^\{"bench":"files_(upload|download)"/.test(line)) continue;
    const j = JSON.parse(line);
    const dir = j.bench === 'files_upload' ? 'up' : 'down';
    // A raw run that failed (a browser that did not start on a loaded
    // machine) leaves the other one alone as the reference.
    const refs = [before[dir], after[dir]].filter((x) => x > 0);
    if (!refs.length) continue;
    const ref = refs.reduce((a, b) => a + b, 0) / refs.length;
    console.log(`files ${dir === 'up' ? 'upload' : 'download'}: ${j.mb_per_s} MB/s = ${(j.mb_per_s / ref).toFixed(2)} x raw ` +
      `(mean of ${before[dir] ?? 'none'} before and ${after[dir] ?? 'none'} after); ` +
      `records ${(j.record_mb_per_s / ref).toFixed(2)} x raw (load average ${os.loadavg()[0].toFixed(1)})`);
    console.log(JSON.stringify({ bench: `${j.bench}_bracketed`, mb_per_s: j.mb_per_s, raw_before: before[dir], raw_after: after[dir],
      ratio_to_raw: Number((j.mb_per_s / ref).toFixed(3)), record_ratio_to_raw: Number((j.record_mb_per_s / ref).toFixed(3)),
      loadavg: os.loadavg()[0] }));
  }
  process.exit(0);
}
Object.assign(raw, JSON.parse(process.env.QV_BENCH_FILES_RAW || '{}'));

await ensureLoopbackOnlyNetwork();
const kit = await startKit();
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-bench-files-'));
const operator = newOperator();
const room = newRoomId('bench-files');
const host = startHost(sessionHost, kit.service.signalUrl(room, 'host'), {
  args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--files', work, '--files-trace', path.join(work, 'trace.jsonl')],
});
try {
  const viewer = await kit.openPage('pq_viewer.html');
  await call(viewer, 'start', [{ room }]);
  await call(viewer, 'waitConnected', [15000]);
  await call(viewer, 'waitChannelsOpen', [10000]);
  const files = await FilesViewer.attach(viewer, await handshake(viewer, { operator }));
  const size = opts.mb << 20;
  const groups = { browser: kit.browser.child.pid, host: host.child.pid };
  // Processor time per side and per thread, and the datagrams dropped for
  // want of room in a receive buffer, of one transfer.
  const meter = (g = groups) => {
    const cpu = cpuTimes();
    const seconds = cpuMeter(g);
    const threads = threadMeter(g);
    const switches = threadMeter(g, { switches: true });
    const udp = udpCounters();
    return (r) => {
      r.cpu = busy(cpu, cpuTimes());
      r.seconds = seconds.stop();
      r.threads = threads.stop();
      r.switches = switches.stop();
      const now = udpCounters();
      r.drops = now.RcvbufErrors - udp.RcvbufErrors;
      r.datagrams = now.InDatagrams - udp.InDatagrams;
    };
  };
  let m = meter();
  const up = await files.upload('bench.bin', { size, timeline: true });
  m(up);
  if (!up.result.ok) throw new Error(`upload: ${JSON.stringify(up.result)}`);
  const src = path.join(work, 'down.bin');
  fs.writeFileSync(src, crypto.randomBytes(size));
  m = meter();
  const cdp = opts.profile ? await viewer.context().newCDPSession(viewer) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
  }
  const down = await files.download(src, { timeline: true });
  if (cdp) fs.writeFileSync(opts.profile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
  m(down);
  if (!down.result.ok || down.sha256 !== sha256hex(fs.readFileSync(src))) throw new Error('download failed');
  const events = fs.readFileSync(path.join(work, 'trace.jsonl'), 'utf8').split('\n').filter(Boolean)
    .map((l) => JSON.parse(l));
  up.split = hostSplit('upload', up.timeline.wall, events);
  down.split = hostSplit('download', down.timeline.wall, events);
  delete up.timeline.wall;
  delete down.timeline.wall;
  const load = `load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} CPUs`;
  for (const [name, r, ref, refCpu, refThreads, refSwitches] of [['upload', up, raw.up, raw.upCpu],
    ['download', down, raw.down, raw.downCpu, raw.downThreads, raw.downSwitches]]) {
    const mbps = size / 1e6 / (r.ms / 1000);
    const ratio = ref ? mbps / ref : null;
    // The raw figure counts whole messages of a chunk's size; a chunk's
    // message carries 3 file bytes in 4 of base64, so file bytes reach at
    // most about 0.75 of it. The sealed records' own rate, beside the raw
    // one, shows what the rest costs.
    const wire = name === 'upload' ? r.profile?.wire_bytes?.out : r.profile?.wire_bytes?.in;
    const wireMbps = wire ? wire / 1e6 / (r.ms / 1000) : null;
    console.log(`files ${name} of ${opts.mb} MiB: ${mbps.toFixed(1)} MB/s` +
      (ratio === null ? '' : ` = ${ratio.toFixed(2)} x raw (${ref} MB/s)`) +
      (wireMbps && ref ? `; records ${wireMbps.toFixed(1)} MB/s = ${(wireMbps / ref).toFixed(2)} x raw` : '') +
      ` (UDP receive-buffer drops ${r.drops}, ${load})`);
    // Each datagram costs the browser's network service a read and a hand-over
    // to the page's process, whatever it carries; the raw run's figure is
    // beside it.
    if (wire) {
      console.log(`  datagrams either way per MB of records: ${(r.datagrams / (wire / 1e6)).toFixed(0)}` +
        (name === 'download' && raw.downDatagramsPerMb ? `; raw run's ${raw.downDatagramsPerMb.toFixed(0)}` : ''));
    }
    // Processor seconds per MB: of file bytes, and of records (comparable
    // to the raw run's, whose messages are records of the same size).
    const perMb = (mb) => Object.fromEntries(Object.entries(r.seconds).map(([k, s]) => [k, Number((s / mb).toFixed(4))]));
    const cpuFile = perMb(size / 1e6);
    const cpuRecord = wire ? perMb(wire / 1e6) : null;
    const show = (c) => c ? `browser ${c.browser?.toFixed(3)} s, host ${c.host?.toFixed(3)} s` : 'none';
    console.log(`  processor time per MB of file: ${show(cpuFile)}; per MB of records: ${show(cpuRecord)}; ` +
      `raw per MB: ${show(refCpu)}`);
    // The same per thread: on two busy cores, the thread that bounds the
    // rate, and what the files path adds beside the raw run's threads.
    const threadsMb = wire ? threadsPerMb(r.threads, wire / 1e6) : null;
    if (threadsMb) console.log(`  busiest threads, s per MB of records: ${describeThreads(threadsMb)}`);
    if (refThreads) console.log(`  raw run's, s per MB: ${describeThreads(refThreads)}`);
    // Wake-ups: a thread that takes datagrams one wake-up each (spread out
    // on the wire) shows here before its processor time does.
    const switchesMb = wire ? threadsPerMb(r.switches, wire / 1e6) : null;
    if (switchesMb) console.log(`  context switches per MB of records: ${describeSwitches(switchesMb)}`);
    if (refSwitches) console.log(`  raw run's, per MB: ${describeSwitches(refSwitches)}`);
    console.log(JSON.stringify({ bench: `files_${name}`, bytes: size, seconds: r.ms / 1000, mb_per_s: Number(mbps.toFixed(2)),
      raw_mb_per_s: ref, ratio_to_raw: ratio === null ? undefined : Number(ratio.toFixed(3)), loadavg: os.loadavg()[0],
      record_mb_per_s: wireMbps === null ? undefined : Number(wireMbps.toFixed(2)),
      record_ratio_to_raw: wireMbps && ref ? Number((wireMbps / ref).toFixed(3)) : undefined,
      cpu_s_per_mb: cpuFile, cpu_s_per_record_mb: cpuRecord ?? undefined, raw_cpu_s_per_mb: refCpu,
      viewer_ms: r.profile, timeline: r.timeline, at_host: r.split, cpu_busy: r.cpu, udp_rcvbuf_drops: r.drops,
      udp_datagrams_per_record_mb: wire ? Number((r.datagrams / (wire / 1e6)).toFixed(1)) : undefined,
      threads_s_per_record_mb: threadsMb ?? undefined, context_switches_per_record_mb: switchesMb ?? undefined }));
  }
  // The raw download once more, through a second session host of our own
  // program: a reference that differs from the download only in the file
  // protocol and the page's work, beside the raw host's.
  const benchRoom = newRoomId('bench-sealed');
  const benchHost = startHost(sessionHost, kit.service.signalUrl(benchRoom, 'host'), {
    args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--bench-sealed'],
  });
  try {
    const benchGroups = { ...groups, host: benchHost.child.pid };
    const total = Math.round(Math.min(256e6, Math.max(4e6, (raw.down || 5) * 1e6 * opts.seconds)));
    const page = await kit.openPage('pq_viewer.html');
    await call(page, 'start', [{ room: benchRoom }]);
    await call(page, 'waitConnected', [15000]);
    await call(page, 'waitChannelsOpen', [10000]);
    const keys = (await handshake(page, { operator })).channel('files');
    for (const open of [false, true]) {
      const s = await sealedRaw(page, keys, total, 44000, () => meter(benchGroups), { open });
      const mb = s.bytes / 1e6;
      const mbps = mb / (s.ms / 1000);
      const recordMbps = (down.profile?.wire_bytes?.in ?? 0) / 1e6 / (down.ms / 1000);
      const fileMbps = size / 1e6 / (down.ms / 1000);
      const perMb = Object.fromEntries(Object.entries(s.seconds).map(([k, v]) => [k, Number((v / mb).toFixed(4))]));
      console.log(`host -> Chromium through the session host, sealed 44000 B records on "files", ${open ? 'opened' : 'not opened'}: ` +
        `${mbps.toFixed(1)} MB/s (${(raw.down ? mbps / raw.down : NaN).toFixed(2)} x the raw host's); the download ` +
        `${(fileMbps / mbps).toFixed(2)} x this, its records ${(recordMbps / mbps).toFixed(2)} x ` +
        `(UDP receive-buffer drops ${s.drops}, load average ${os.loadavg()[0].toFixed(1)})`);
      console.log(`  datagrams either way per MB: ${(s.datagrams / mb).toFixed(0)}; processor time per MB: ` +
        `browser ${perMb.browser.toFixed(3)} s, host ${perMb.host.toFixed(3)} s`);
      const threadsMb = threadsPerMb(s.threads, mb);
      const switchesMb = threadsPerMb(s.switches, mb);
      console.log(`  busiest threads, s per MB: ${describeThreads(threadsMb)}`);
      console.log(`  context switches per MB: ${describeSwitches(switchesMb)}`);
      console.log(JSON.stringify({ bench: `files_sealed_raw_download${open ? '_opened' : ''}`, bytes: s.bytes, seconds: s.ms / 1000,
        mb_per_s: Number(mbps.toFixed(2)), download_ratio: Number((fileMbps / mbps).toFixed(3)),
        download_record_ratio: Number((recordMbps / mbps).toFixed(3)), loadavg: os.loadavg()[0], cpu_s_per_mb: perMb,
        udp_rcvbuf_drops: s.drops, udp_datagrams_per_mb: Number((s.datagrams / mb).toFixed(1)),
        threads_s_per_mb: threadsMb, context_switches_per_mb: switchesMb }));
    }
    // On two cores that other work shares, a phase's rate and even its
    // processor time per MB move by several times within minutes, so the
    // fair comparison is close in time: pairs of a download and a sealed raw
    // download of as many record bytes, back to back, and the median of
    // their ratios.
    if (opts.pairs > 0) {
      const pairSrc = path.join(work, 'pair.bin');
      const pairSize = Math.max(4, opts.mb >> 2) << 20;
      fs.writeFileSync(pairSrc, crypto.randomBytes(pairSize));
      const pairDigest = sha256hex(fs.readFileSync(pairSrc));
      const ratios = [];
      for (let i = 1; i <= opts.pairs; i++) {
        const md = meter();
        const d = await files.download(pairSrc);
        md(d);
        if (!d.result.ok || d.sha256 !== pairDigest) throw new Error(`pair download: ${JSON.stringify(d.result)}`);
        const wire = d.profile.wire_bytes.in;
        const r = await sealedRaw(page, keys, wire, 44000, () => meter(benchGroups));
        const dRate = wire / 1e3 / d.ms;
        const rRate = r.bytes / 1e3 / r.ms;
        const cpu = (x, bytes) => `browser ${(x.seconds.browser / (bytes / 1e6)).toFixed(3)} s, host ${(x.seconds.host / (bytes / 1e6)).toFixed(3)} s`;
        const net = (x, bytes) => ((x.threads.browser['network/Chrome_ChildIOT'] ?? 0) / (bytes / 1e6)).toFixed(3);
        ratios.push([dRate / rRate, pairSize / 1e3 / d.ms / rRate]);
        console.log(`  pair ${i}: download records ${dRate.toFixed(1)} MB/s, sealed raw ${rRate.toFixed(1)} MB/s: ` +
          `${(dRate / rRate).toFixed(2)} x; per MB ${cpu(d, wire)} against ${cpu(r, r.bytes)}; ` +
          `network I/O thread ${net(d, wire)} s against ${net(r, r.bytes)} s`);
      }
      const median = (k) => ratios.map((x) => x[k]).sort((a, b) => a - b)[Math.floor(ratios.length / 2)];
      console.log(`download against the sealed raw download, medians of ${ratios.length} pairs: records ` +
        `${median(0).toFixed(2)} x, file bytes ${median(1).toFixed(2)} x (load average ${os.loadavg()[0].toFixed(1)})`);
      console.log(JSON.stringify({ bench: 'files_download_pairs', record_ratios: ratios.map((x) => Number(x[0].toFixed(3))),
        file_ratios: ratios.map((x) => Number(x[1].toFixed(3))), median_file_ratio: Number(median(1).toFixed(3)),
        median_record_ratio: Number(median(0).toFixed(3)), loadavg: os.loadavg()[0] }));
    }
    await call(page, 'close').catch(() => {});
  } finally {
    await benchHost.stop();
  }
  // The host's side of each transfer (upload first): its handling per
  // message, each send, and its idle time between messages, in ms.
  for (const line of host.output().split('\n')) {
    const m = /\[E2E\] files trace (.*)$/.exec(line);
    if (m) console.log(`  host: ${m[1]}`);
  }
  await call(viewer, 'close').catch(() => {});
} finally {
  await host.stop();
  await kit.close();
  fs.rmSync(work, { recursive: true, force: true });
}
