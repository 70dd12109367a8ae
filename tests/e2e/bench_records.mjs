#!/usr/bin/env node
// What the viewer page spends per sealed "command_event" record, apart from
// the channel: records like the console's live chunks (4096 bytes of text
// each) are sealed in the page beforehand, then handed to the page one per
// task, as a data channel's message events come, and
//   raw    only counts their bytes (what the raw throughput run's page does),
//   open   opens them (pages/sealed_records.js) and does nothing more,
//   count  opens them and counts the job's output as the throughput bench
//          does (pages/command_output.js).
// Prints the browser's processor time and the wall time per record for each,
// the modes alternating over --runs rounds. Not a test: nothing is asserted.
//
//   taskset -c 6,7 node tests/e2e/bench_records.mjs [--records 6000] [--runs 3] [--window 64]

import os from 'node:os';
import { cpuMeter } from './lib/cpu_usage.mjs';
import { ensureLoopbackOnlyNetwork, startKit } from './lib/kit.mjs';

const opts = { records: 6000, runs: 3, window: 64 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const key = argv[i].replace(/^--/, '');
  if (!(key in opts) || !(Number(argv[i + 1]) >= 1)) {
    console.error('usage: bench_records.mjs [--records N] [--runs N] [--window N]');
    process.exit(2);
  }
  opts[key] = Number(argv[i + 1]);
}

await ensureLoopbackOnlyNetwork();
const kit = await startKit();
try {
  const page = await kit.openPage('pq_viewer.html');
  await page.evaluate(async ({ n }) => {
    const enc = new TextEncoder();
    const key = crypto.getRandomValues(new Uint8Array(32));
    const label = 'commands';
    const sealKey = await crypto.subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt']);
    const l = enc.encode(label);
    const name = enc.encode('quorvane-pq-rec-v1');
    const line = `${'0123456789abcdefghijklmnopqrstuvwxyz'.repeat(2)}\\n`;
    const data = line.repeat(60).slice(0, 4096);
    const digest = 'ab'.repeat(32);
    const records = [];
    for (let i = 0; i <= n; i++) {
      const ev = i < n
        ? `{"type":"command_event","session_id":"bench","generation":1,"job_id":"job-bench","digest":"${digest}",` +
          `"state":"running","stream":"stdout","seq":${i + 1},"data":"${data}"}`
        : `{"type":"command_event","session_id":"bench","generation":1,"job_id":"job-bench","digest":"${digest}",` +
          '"state":"completed","snapshot":true,"snapshot_begin":true,"exit_code":0}';
      const header = new Uint8Array(10);
      header[0] = 1;
      new DataView(header.buffer).setUint32(6, i);
      const aad = new Uint8Array(name.length + 4 + l.length + 1 + 10);
      aad.set(name);
      new DataView(aad.buffer).setUint32(name.length, l.length);
      aad.set(l, name.length + 4);
      aad[name.length + 4 + l.length] = 2;
      aad.set(header, aad.length - 10);
      const iv = new Uint8Array(12);
      iv.set(header.subarray(2), 4);
      const body = enc.encode(`\x01${ev}`);
      const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv, additionalData: aad }, sealKey, body));
      const rec = new Uint8Array(10 + sealed.length);
      rec.set(header);
      rec.set(sealed, 10);
      records.push(rec.buffer);
    }
    window.qvRecords = { key: [...key], label, records };
  }, { n: opts.records });

  // One mode's pass: resolves with the page's wall time once every record
  // has been handled (for open and count, opened). At most inFlight records
  // are handed over and not yet through, as a channel's receive window
  // bounds them: a flood of thousands in flight would make every garbage
  // collection of the page walk them all.
  const pass = (mode, inFlight) => page.evaluate(async ([mode, inFlight]) => {
    const { RecordOpener } = await import('./sealed_records.js');
    const { OutputCounter } = await import('./command_output.js');
    const { key, label, records } = window.qvRecords;
    let finish;
    const finished = new Promise((resolve) => { finish = resolve; });
    const { port1, port2 } = new MessageChannel();
    let posted = 0;
    let through = 0;
    const refill = () => {
      while (posted < records.length && posted - through < inFlight) port2.postMessage(posted++);
    };
    let handle;
    if (mode === 'raw') {
      let bytes = 0;
      handle = (data) => {
        bytes += data.byteLength;
        if (++through === records.length) finish(bytes);
        refill();
      };
    } else {
      const counter = new OutputCounter('job-bench', (st) => finish(st));
      const opener = await RecordOpener.create({ key, label, next: 0 }, (type, payload, note) => {
        ++through;
        if (mode === 'count') counter.take(type, payload, note);
        else if (through === records.length) finish(through);
        refill();
      }, (err) => finish(String(err)));
      handle = (data) => opener.push(data, 0);
    }
    port1.onmessage = (e) => handle(records[e.data]);
    const t0 = performance.now();
    refill();
    const result = await finished;
    port1.close();
    return { ms: performance.now() - t0, result };
  }, [mode, inFlight]);

  const modes = ['raw', 'open', 'count'];
  const samples = Object.fromEntries(modes.map((m) => [m, { cpu: [], ms: [] }]));
  for (let run = 0; run <= opts.runs; run++) {
    for (const mode of modes) {
      const meter = cpuMeter({ browser: kit.browser.child.pid });
      const { ms, result } = await pass(mode, opts.window);
      const { browser } = meter.stop();
      if (mode.endsWith('count') && (typeof result !== 'object' || result.gaps !== 0 || result.state !== 'completed')) {
        throw new Error(`the counter went wrong: ${JSON.stringify(result)}`);
      }
      if (run === 0) continue; // warm-up
      samples[mode].cpu.push(browser / opts.records * 1e6);
      samples[mode].ms.push(ms / opts.records * 1e3);
    }
  }
  // Medians: on a shared machine a round now and then runs slow.
  const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
  const per = Object.fromEntries(modes.map((m) => [m, {
    cpu_us: Number(median(samples[m].cpu).toFixed(1)), wall_us: Number(median(samples[m].ms).toFixed(1)),
  }]));
  for (const m of modes) {
    console.log(`${m}: browser processor time ${per[m].cpu_us} us a record, wall ${per[m].wall_us} us a record (medians of ${opts.runs})`);
  }
  console.log(`beyond raw: open ${(per.open.cpu_us - per.raw.cpu_us).toFixed(1)} us, count ` +
    `${(per.count.cpu_us - per.raw.cpu_us).toFixed(1)} us of processor time a record ` +
    `(load average ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} CPUs)`);
  console.log(JSON.stringify({ bench: 'viewer_records', records: opts.records, runs: opts.runs, window: opts.window, per_record: per,
    loadavg: Number(os.loadavg()[0].toFixed(2)) }));
} finally {
  await kit.close();
}
