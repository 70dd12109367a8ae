// The emulated link of the shaped benchmarks (lib/link.mjs): one direction's
// queue, rate, delay and loss on a fake clock, and the relay over real UDP
// sockets on 127.0.0.1 (counters and order, not timing).

import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { test } from 'node:test';
import { Pipe, Relay, realClock } from './lib/link.mjs';

// Timers that run only when the test moves the time on, in due order.
class FakeClock {
  constructor() {
    this.t = 0;
    this.timers = [];
    this.seq = 0;
    this.pauses = []; // [from, to]: a timer due inside runs at `to`, as on a busy machine
  }
  now() { return this.t; }
  after(ms, fn) {
    const timer = { due: this.t + Math.max(0, ms), fn, seq: this.seq++ };
    this.timers.push(timer);
    return timer;
  }
  cancel(timer) { this.timers = this.timers.filter((x) => x !== timer); }
  advance(to) {
    for (;;) {
      const next = this.timers.filter((x) => x.due <= to).sort((a, b) => a.due - b.due || a.seq - b.seq)[0];
      if (!next) break;
      this.cancel(next);
      const pause = this.pauses.find(([from, until]) => next.due > from && next.due < until);
      this.t = Math.max(this.t, pause ? pause[1] : next.due);
      next.fn();
    }
    this.t = to;
  }
}

// A small deterministic generator for the loss draws.
function seeded(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

// Runs `sends` ([time, size]...) through a fresh pipe; returns what arrived
// ([time, id]) and the counters.
function through(opts, sends, { until = 10000, changes = [], pauses = [] } = {}) {
  const clock = new FakeClock();
  clock.pauses = pauses;
  const got = [];
  const traced = [];
  const pipe = new Pipe({ clock, ...opts, deliver: (p) => got.push([clock.now(), p.id]) });
  pipe.trace = (now, fate, p, sojournMs) => traced.push({ now, fate, id: p.id, sojournMs });
  const events = [
    ...sends.map(([at, size], id) => ({ at, run: () => pipe.push({ id, length: size }) })),
    ...changes.map(([at, rateBps, bufferBytes]) => ({ at, run: () => pipe.setRate(rateBps, bufferBytes) })),
  ].sort((a, b) => a.at - b.at);
  for (const e of events) {
    clock.advance(e.at);
    e.run();
  }
  clock.advance(until);
  return { got, counters: pipe.counters, traced };
}

test('a direction of the link queues, paces, delays and drops as configured', () => {
  const burst = (n, size) => Array.from({ length: n }, () => [0, size]);
  const cases = [
    {
      name: 'no rate: every packet after the delay, in order',
      opts: { rateBps: 0, bufferBytes: 0, delayMs: 25 },
      sends: [[0, 1200], [3, 100], [3, 1200]],
      got: [[25, 0], [28, 1], [28, 2]],
      counters: { passed: 3, passedBytes: 2500, droppedQueue: 0, droppedLoss: 0 },
    },
    {
      name: 'a burst leaves at the rate; the buffer takes what fits, the rest is dropped at the tail',
      // 100 kB/s: 1000 B per 10 ms; a 3500 B buffer holds three packets.
      opts: { rateBps: 100000, bufferBytes: 3500, delayMs: 5 },
      sends: burst(6, 1000),
      got: [[15, 0], [25, 1], [35, 2]],
      counters: { passed: 3, passedBytes: 3000, droppedQueue: 3, droppedLoss: 0 },
    },
    {
      name: 'room in the buffer comes back as the wire drains it',
      opts: { rateBps: 100000, bufferBytes: 2000, delayMs: 0 },
      sends: [[0, 1000], [0, 1000], [0, 1000], [10, 1000], [10, 1000]],
      // At 10 ms the first has left: one more fits, the next does not.
      got: [[10, 0], [20, 1], [30, 3]],
      counters: { passed: 3, passedBytes: 3000, droppedQueue: 2, droppedLoss: 0 },
    },
    {
      name: 'a packet entering while another is on the wire waits for the rest of it',
      opts: { rateBps: 100000, bufferBytes: 10000, delayMs: 2 },
      sends: [[0, 1000], [4, 1000], [7, 500]],
      got: [[12, 0], [22, 1], [27, 2]],
      counters: { passed: 3, passedBytes: 2500, droppedQueue: 0, droppedLoss: 0 },
    },
    {
      name: 'an idle wire banks no credit: spaced packets each take their own time',
      opts: { rateBps: 100000, bufferBytes: 10000, delayMs: 0 },
      sends: [[0, 500], [100, 500], [100, 500]],
      got: [[5, 0], [105, 1], [110, 2]],
      counters: { passed: 3, passedBytes: 1500, droppedQueue: 0, droppedLoss: 0 },
    },
    {
      name: 'a live rate change applies to what is still queued',
      opts: { rateBps: 100000, bufferBytes: 100000, delayMs: 0 },
      sends: burst(4, 1000),
      changes: [[15, 50000, 100000]],
      // At 15 ms the first has left; the second, half sent, finishes at the
      // new rate from its start (10 + 20 ms), the rest 20 ms each.
      got: [[10, 0], [30, 1], [50, 2], [70, 3]],
      counters: { passed: 4, passedBytes: 4000, droppedQueue: 0, droppedLoss: 0 },
    },
    {
      name: 'a late turn of the clock does not hand on a backlog at once: it leaves at the rate',
      // Due at 15, 25, 35, 45; nothing runs between 12 and 40. The first
      // goes at 40, the rest 10 ms apart (the credit's 2 ms is spent by the
      // first's wire time).
      opts: { rateBps: 100000, bufferBytes: 10000, delayMs: 5 },
      sends: burst(4, 1000),
      pauses: [[12, 40]],
      got: [[40, 0], [48, 1], [58, 2], [68, 3]],
      counters: { passed: 4, passedBytes: 4000, droppedQueue: 0, droppedLoss: 0 },
    },
    {
      name: 'a delivery a little late delays none after it',
      // Due at 15, 25, 35; the first runs 1.5 ms late.
      opts: { rateBps: 100000, bufferBytes: 10000, delayMs: 5 },
      sends: burst(3, 1000),
      pauses: [[14, 16.5]],
      got: [[16.5, 0], [25, 1], [35, 2]],
      counters: { passed: 3, passedBytes: 3000, droppedQueue: 0, droppedLoss: 0 },
    },
    {
      name: 'lost packets never take a place in the buffer',
      // The draws: 0.5 (kept), 0.001 (lost), 0.9 (kept), 0.005 (lost) at 1 %.
      opts: { rateBps: 100000, bufferBytes: 2000, delayMs: 1, lossPct: 1, random: ((d) => () => d.shift())([0.5, 0.001, 0.9, 0.005]) },
      sends: burst(4, 1000),
      got: [[11, 0], [21, 2]],
      counters: { passed: 2, passedBytes: 2000, droppedQueue: 0, droppedLoss: 2 },
    },
  ];
  for (const c of cases) {
    const r = through(c.opts, c.sends, { changes: c.changes, pauses: c.pauses });
    assert.deepEqual(r.got, c.got, c.name);
    assert.deepEqual(r.counters, c.counters, c.name);
    if (c.pauses) continue;
    // The trace's time in the bottleneck, told as each packet enters, is
    // what the packet then took: its delivery less the fixed delay (at a
    // constant rate; a later change is not foreseen).
    if (c.changes) continue;
    for (const t of r.traced.filter((x) => x.fate === 'P')) {
      const delivered = r.got.find(([, id]) => id === t.id);
      assert.ok(delivered, `${c.name}: packet ${t.id} passed`);
      assert.ok(Math.abs(t.now + t.sojournMs + (c.opts.delayMs ?? 0) - delivered[0]) < 1e-9,
        `${c.name}: packet ${t.id} traced ${t.sojournMs} ms, delivered at ${delivered[0]}`);
    }
    assert.equal(r.traced.filter((x) => x.fate === 'L' || x.fate === 'Q').length, c.counters.droppedQueue + c.counters.droppedLoss, c.name);
    // Each delivery is traced with the time it was due, which on the fake
    // clock is the time it happened.
    const delivered = r.traced.filter((x) => x.fate === 'D').map((x) => [x.now, x.id, x.sojournMs]);
    assert.deepEqual(delivered, r.got.map(([t, id]) => [t, id, t]), `${c.name}: deliveries traced`);
  }
});

test('random loss drops about the asked share and keeps the order of the rest', () => {
  for (const lossPct of [0, 1, 5]) {
    const n = 20000;
    const sends = Array.from({ length: n }, (_, i) => [i, 100]);
    const r = through({ rateBps: 0, bufferBytes: 0, delayMs: 10, lossPct, random: seeded(7 + lossPct) }, sends, { until: n + 100 });
    const share = (100 * r.counters.droppedLoss) / n;
    assert.ok(Math.abs(share - lossPct) <= Math.max(0.05, lossPct * 0.15), `${lossPct} %: dropped ${share} %`);
    assert.equal(r.counters.passed + r.counters.droppedLoss, n);
    const ids = r.got.map(([, id]) => id);
    assert.ok(ids.every((id, i) => i === 0 || id > ids[i - 1]), 'in order');
    assert.ok(r.got.every(([t, id]) => t === id + 10), 'each after exactly the delay');
  }
});

test('the real clock never runs a timer before it is due, and a cancelled one never', async () => {
  // Delays on both sides of a millisecond and of the early wake-up, with
  // fractions (Node's own timers truncate them and count from a loop time
  // that may be a millisecond old), one cancelled before it is due and one
  // cancelled from an earlier timer.
  const delays = [0, ...Array.from({ length: 24 }, (_, i) => 0.05 + i * 0.53)];
  const fired = [];
  delays.forEach((ms) => {
    const due = realClock.now() + ms;
    realClock.after(ms, () => fired.push({ ms, early: due - realClock.now() }));
  });
  const cancelled = realClock.after(4, () => fired.push({ ms: 'cancelled' }));
  realClock.cancel(cancelled);
  const late = realClock.after(20, () => fired.push({ ms: 'cancelled later' }));
  realClock.after(5, () => realClock.cancel(late));
  await new Promise((r) => setTimeout(r, 60));
  assert.deepEqual(fired.map((f) => f.ms).sort((a, b) => a - b), [...delays].sort((a, b) => a - b));
  for (const f of fired) assert.ok(f.early <= 0, `a timer of ${f.ms} ms ran ${f.early} ms early`);
});

// Two UDP endpoints standing for the viewer and the sender.
async function endpoint() {
  const s = dgram.createSocket('udp4');
  await new Promise((r) => s.bind({ port: 0, address: '127.0.0.1' }, r));
  const got = [];
  s.on('message', (buf, from) => got.push({ text: buf.toString(), port: from.port }));
  return { s, port: s.address().port, got, send: (text, port) => s.send(Buffer.from(text), port, '127.0.0.1') };
}
const settle = async (pred, what) => {
  for (let i = 0; i < 400 && !pred(); i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok(pred(), what);
};

test('the relay carries both directions only through its own ports, loss on the media direction', async () => {
  const cases = [
    { name: 'clean', lossPct: 0, lossUp: false, down: 20, up: 20 },
    { name: 'every media packet lost, feedback intact', lossPct: 100, lossUp: false, down: 0, up: 20 },
    { name: 'loss both ways when asked', lossPct: 100, lossUp: true, down: 0, up: 0 },
  ];
  for (const c of cases) {
    const relay = new Relay({ rateKbit: 8000, bufferMs: 100, delayMs: 4, lossPct: c.lossPct, lossUp: c.lossUp });
    const viewer = await endpoint();
    const sender = await endpoint();
    try {
      // What each side is told about the other.
      const senderAtLink = await relay.map('sender', sender.port);
      const viewerAtLink = await relay.map('viewer', viewer.port);
      assert.equal(await relay.map('sender', sender.port), senderAtLink, 'one port per candidate');
      for (let i = 0; i < 20; i++) sender.send(`media ${i}`, viewerAtLink);
      for (let i = 0; i < 20; i++) viewer.send(`feedback ${i}`, senderAtLink);
      await settle(() => relay.stats().down.passed + relay.stats().down.droppedLoss === 20 &&
        relay.stats().up.passed + relay.stats().up.droppedLoss === 20, `${c.name}: every packet accounted for`);
      const s = relay.stats();
      assert.equal(s.down.passed, c.down, c.name);
      assert.equal(s.up.passed, c.up, c.name);
      await settle(() => viewer.got.filter((m) => m.text.startsWith('media')).length === c.down &&
        sender.got.filter((m) => m.text.startsWith('feedback')).length === c.up, `${c.name}: delivered`);
      const ports = new Set(relay.relayPorts);
      for (const m of [...viewer.got, ...sender.got]) assert.ok(ports.has(m.port), `${c.name}: ${m.text} came from the relay`);
      assert.deepEqual(viewer.got.map((m) => m.text), Array.from({ length: c.down }, (_, i) => `media ${i}`), c.name);
      if (c.up > 0 && c.down > 0) {
        // Each side answers whoever wrote to it: the answer must come back
        // through the same pair of ports, from the address the other side
        // was told.
        sender.send('answer', sender.got[0].port);
        viewer.send('answer', viewer.got[0].port);
        await settle(() => viewer.got.some((m) => m.text === 'answer') && sender.got.some((m) => m.text === 'answer'), `${c.name}: answers`);
        assert.equal(viewer.got.find((m) => m.text === 'answer').port, senderAtLink, c.name);
        assert.equal(sender.got.find((m) => m.text === 'answer').port, viewerAtLink, c.name);
      }
    } finally {
      relay.close();
      viewer.s.close();
      sender.s.close();
    }
  }
});

test('a cut relay loses everything both ways until it is restored, on the same ports', async () => {
  const relay = new Relay({ rateKbit: 8000, bufferMs: 100, delayMs: 4 });
  const viewer = await endpoint();
  const sender = await endpoint();
  try {
    const senderAtLink = await relay.map('sender', sender.port);
    const viewerAtLink = await relay.map('viewer', viewer.port);
    const exchange = async (tag, n) => {
      for (let i = 0; i < n; i++) sender.send(`${tag} media ${i}`, viewerAtLink);
      for (let i = 0; i < n; i++) viewer.send(`${tag} feedback ${i}`, senderAtLink);
    };
    const total = () => { const s = relay.stats(); return s.down.passed + s.down.droppedLoss + s.up.passed + s.up.droppedLoss; };
    relay.setCut(true);
    assert.equal(relay.stats().cut, true);
    await exchange('cut', 10);
    await settle(() => total() === 20, 'every packet sent while cut accounted for');
    assert.deepEqual([relay.stats().down.passed, relay.stats().up.passed], [0, 0]);
    assert.deepEqual([relay.stats().down.droppedLoss, relay.stats().up.droppedLoss], [10, 10]);
    relay.setCut(false);
    await exchange('restored', 10);
    await settle(() => viewer.got.length === 10 && sender.got.length === 10, 'delivered after the restore');
    assert.ok([...viewer.got, ...sender.got].every((m) => m.text.startsWith('restored')));
    assert.deepEqual(viewer.got.map((m) => m.text), Array.from({ length: 10 }, (_, i) => `restored media ${i}`));
  } finally {
    relay.close();
    viewer.s.close();
    sender.s.close();
  }
});
