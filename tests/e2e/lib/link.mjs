// An emulated network link for the end-to-end benchmarks, in user space
// (this kernel has no netem, and an htb class on lo gives a rate but no
// delay nor loss). Every UDP packet of one peer connection is relayed
// through it: the viewer page (pages/rtc_lib.js, `linkMap`) rewrites every
// candidate it sends or receives, 127.0.0.1:P becoming the port here that
// forwards to P, so ICE can only succeed through the relay.
//
// Per direction a `Pipe`: random loss (Bernoulli per packet), a rate with a
// byte-limited FIFO as the bottleneck's buffer (drop-tail), then a fixed
// one-way delay. "down" is towards the viewer (the media), "up" towards the
// sender (feedback); each direction has its own rate and buffer, the delay
// is half the round trip each way and the loss is on "down" unless asked
// for both.
//
// QV_LINK_TRACE=<file> writes one line per RTP packet towards the viewer
// ("<ms> <P passed|L lost|Q queue-dropped> <ssrc> <seq> <marker> <timestamp>
// <bytes>", the RTP header being in the clear under SRTP, and for a passed
// packet its time in the bottleneck, queueing and its own serialisation, in
// ms: the delay the link itself added, to set beside what the sender's
// estimator made of it; then its transport-wide number, -1 without one),
// one as each passed packet leaves the link ("<ms> D <ssrc> <seq>
// <transport-wide number> <ms it was due>": how late the relay let it out,
// and the spacing the receiver was given), and one per
// transport-layer or payload-specific feedback packet towards the sender
// ("<ms> R<type>.<fmt> <wall clock ms> <bytes>"): which losses were repaired,
// how late, and how far the sequence had moved on meanwhile.
//
// The relay runs in a worker thread (`startLink`) so that the benchmark's
// own work on the main thread (reading frames back, painting) cannot hold
// packets back.

import dgram from 'node:dgram';
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
import { fileURLToPath } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

// The real clock: milliseconds and timers. Node's timers count whole
// milliseconds against a loop time that is itself up to a millisecond old,
// so a timer per packet fired 0-1.3 ms after the packet was due, differently
// for each: a packet late by a millisecond and the next on time reached the
// receiver closer together than the bottleneck let them out, and a short
// train of packets read faster than the link. A timer here wakes up to
// `kSleepMs` early and sleeps out the rest (a futex wait, not a spin), so a
// delivery is late only by what the machine's scheduling adds. While it
// sleeps the thread reads no socket: what arrives waits in the kernel for at
// most that long.
const kSleepMs = 1.2;
const sleeper = new Int32Array(new SharedArrayBuffer(4));
export const realClock = {
  now: () => performance.now(),
  after(ms, fn) {
    const due = performance.now() + Math.max(0, ms);
    const handle = { timeout: null, immediate: null };
    const step = () => {
      handle.timeout = handle.immediate = null;
      const left = due - performance.now();
      if (left > kSleepMs) {
        handle.timeout = setTimeout(step, Math.max(1, Math.floor(left - kSleepMs)));
        return;
      }
      if (left > 0) Atomics.wait(sleeper, 0, 0, left);
      fn();
    };
    // The first look after what the sockets brought in this turn.
    handle.immediate = setImmediate(step);
    return handle;
  },
  cancel(handle) {
    if (handle.timeout) clearTimeout(handle.timeout);
    if (handle.immediate) clearImmediate(handle.immediate);
    handle.timeout = handle.immediate = null;
  },
};

// How far the link's output may run ahead of its rate to make up a late
// turn of the thread: above the delivery lateness of the clock below (p90
// 1.1 ms on two busy cores), under a stall's.
const kOutCreditMs = 2;

// One direction of the link. `deliver(packet)` is called for every packet
// that crosses it, in the order they entered.
export class Pipe {
  constructor({ rateBps, bufferBytes, delayMs = 0, lossPct = 0, clock = realClock, random = Math.random, deliver }) {
    this.rateBps = rateBps; // bytes per second; 0: no rate limit
    this.bufferBytes = bufferBytes;
    this.delayMs = delayMs;
    this.lossPct = lossPct;
    this.clock = clock;
    this.random = random;
    this.deliver = deliver;
    this.queue = []; // { data, size, at } waiting for or being put on the wire
    this.queuedBytes = 0;
    // When the wire finishes the packet it is sending (virtual time, so
    // that a late timer never costs throughput).
    this.busyUntil = 0;
    this.inFlight = []; // { data, size, due, wireMs } on the wire's delay, in order
    this.lastOut = -Infinity; // when the last packet was handed on
    this.credit = kOutCreditMs; // ms of the rate the output may run ahead (see nextOut)
    this.wireTimer = null;
    this.delayTimer = null;
    this.counters = { passed: 0, passedBytes: 0, droppedQueue: 0, droppedLoss: 0 };
    this.cut = false; // every packet entering is lost (the path is gone)
  }

  // A packet enters the link; `size` is what it takes on the wire.
  push(data, size = data.length) {
    const now = this.clock.now();
    if (this.cut) {
      this.counters.droppedLoss += 1;
      this.trace?.(now, 'L', data);
      return;
    }
    if (this.lossPct > 0 && this.random() * 100 < this.lossPct) {
      this.counters.droppedLoss += 1;
      this.trace?.(now, 'L', data);
      return;
    }
    this.serve(now);
    if (this.rateBps > 0 && this.queuedBytes + size > this.bufferBytes) {
      this.counters.droppedQueue += 1;
      this.trace?.(now, 'Q', data);
      return;
    }
    this.trace?.(now, 'P', data, this.sojournMs(now, size));
    this.queue.push({ data, size, at: now });
    this.queuedBytes += size;
    this.serve(now);
  }

  // How long a packet of `size` entering now stays in the bottleneck at the
  // rate in force: the work still queued ahead of it, then its own bytes.
  sojournMs(now, size) {
    if (!(this.rateBps > 0)) return 0;
    let ahead = 0;
    if (this.queue.length) {
      const start = Math.max(this.busyUntil, this.queue[0].at);
      ahead = Math.max(0, (this.queuedBytes * 1000) / this.rateBps - (now - start));
    }
    return ahead + (size * 1000) / this.rateBps;
  }

  // A live change of the rate (and the buffer with it); the packet being
  // sent finishes at the new rate.
  setRate(rateBps, bufferBytes = this.bufferBytes) {
    this.serve(this.clock.now());
    this.rateBps = rateBps;
    this.bufferBytes = bufferBytes;
    this.serve(this.clock.now());
  }

  // Moves every packet the wire has finished by `now` onto the delay line.
  serve(now) {
    while (this.queue.length) {
      const head = this.queue[0];
      const start = Math.max(this.busyUntil, head.at);
      const done = this.rateBps > 0 ? start + (head.size * 1000) / this.rateBps : start;
      if (done > now) {
        this.armWire(done - now);
        break;
      }
      this.queue.shift();
      this.queuedBytes -= head.size;
      this.busyUntil = done;
      const wireMs = this.rateBps > 0 ? (head.size * 1000) / this.rateBps : 0;
      this.inFlight.push({ data: head.data, size: head.size, due: done + this.delayMs, wireMs });
    }
    this.land(now);
  }

  armWire(ms) {
    if (this.wireTimer) this.clock.cancel(this.wireTimer);
    this.wireTimer = this.clock.after(ms, () => {
      this.wireTimer = null;
      this.serve(this.clock.now());
    });
  }

  // When the head of the delay line may be handed on: when it is due, and
  // not before the output's credit allows. A turn of this thread that came
  // late (the machine busy) finds several packets due; handed on at once,
  // they reached the receiver closer together than the bottleneck let them
  // out (7 packets at once after an 11.5 ms stall, read as 12 Mb/s on a
  // 5 Mb/s link). A real link that pauses lets its backlog out at its rate,
  // and so does this one: the time since the last packet handed on must
  // cover this one's time on the wire, less a credit of at most
  // `kOutCreditMs` that the time beyond it builds up, so a delivery a little
  // late (up to that) delays none after it, and a backlog leaves at the
  // rate.
  nextOut() {
    const p = this.inFlight[0];
    return Math.max(p.due, this.lastOut + p.wireMs - this.credit);
  }

  // Delivers what has crossed the delay by `now`; waits for the next.
  land(now) {
    while (this.inFlight.length && this.nextOut() <= now) {
      const p = this.inFlight.shift();
      this.credit = Math.min(kOutCreditMs, this.credit + (now - this.lastOut) - p.wireMs);
      this.lastOut = now;
      this.trace?.(now, 'D', p.data, p.due);
      this.counters.passed += 1;
      this.counters.passedBytes += p.size;
      this.deliver(p.data);
    }
    if (this.delayTimer) this.clock.cancel(this.delayTimer);
    this.delayTimer = null;
    if (this.inFlight.length) {
      this.delayTimer = this.clock.after(this.nextOut() - now, () => {
        this.delayTimer = null;
        this.land(this.clock.now());
      });
    }
  }

  close() {
    if (this.wireTimer) this.clock.cancel(this.wireTimer);
    if (this.delayTimer) this.clock.cancel(this.delayTimer);
    this.wireTimer = this.delayTimer = null;
    this.queue = [];
    this.inFlight = [];
  }
}

// The value of the first two-byte element of an RTP packet's one-byte
// header extensions (the transport-wide sequence number, the only one of
// that length the host sends), or -1.
function twoByteExtension(buf) {
  if (!(buf[0] & 0x10)) return -1;
  let off = 12 + 4 * (buf[0] & 0x0f);
  if (buf.length < off + 4 || buf.readUInt16BE(off) !== 0xbede) return -1;
  const end = Math.min(buf.length, off + 4 + 4 * buf.readUInt16BE(off + 2));
  off += 4;
  while (off < end) {
    const b = buf[off];
    if (b === 0) { off += 1; continue; }
    const id = b >> 4;
    const len = (b & 0x0f) + 1;
    if (id === 15) break;
    if (len === 2 && off + 3 <= end) return buf.readUInt16BE(off + 1);
    off += 1 + len;
  }
  return -1;
}

// rateKbit: kbit/s (0: none); bufferMs: the buffer as that much time at the rate.
const rateBytes = (rateKbit) => (rateKbit * 1000) / 8;
const bufferFor = (rateKbit, bufferMs) => Math.max(16000, Math.round(rateBytes(rateKbit) * (bufferMs / 1000)));

const SIDES = ['viewer', 'sender'];

// The relay itself: one port per real candidate (facing the other side),
// and behind it one port per source that wrote to it (facing the
// candidate's owner), so each candidate pair has its own pair of sockets
// and every reply finds its way back.
export class Relay {
  constructor({ rateKbit = 0, bufferMs = 100, delayMs = 0, lossPct = 0, lossUp = false, address = '127.0.0.1', clock = realClock, random = Math.random }) {
    this.address = address;
    this.bufferMs = bufferMs;
    this.rateKbit = rateKbit;
    this.ports = new Map(); // `${side} ${port}` -> Promise<relay port>
    this.sockets = [];
    this.relayPorts = new Set();
    const pipe = (loss) => new Pipe({
      rateBps: rateBytes(rateKbit), bufferBytes: bufferFor(rateKbit, bufferMs), delayMs: delayMs / 2, lossPct: loss, clock, random,
      deliver: ({ socket, port, buf }) => socket.send(buf, port, this.address),
    });
    // Towards the viewer (the media) and towards the sender (its feedback).
    this.pipes = { down: pipe(lossPct), up: pipe(lossUp ? lossPct : 0) };
    if (process.env.QV_LINK_TRACE) {
      const fs = require('node:fs');
      const fd = fs.openSync(process.env.QV_LINK_TRACE, 'w');
      this.pipes.down.trace = (now, fate, { buf }, sojournMs) => {
        if (buf.length < 12 || buf[0] >> 6 !== 2) return;
        const pt = buf[1] & 0x7f;
        if (pt >= 64 && pt < 96) return;
        if (fate === 'D') {
          fs.writeSync(fd, `${now.toFixed(3)} D ${buf.readUInt32BE(8)} ${buf.readUInt16BE(2)} ${twoByteExtension(buf)} ${sojournMs.toFixed(3)}\n`);
          return;
        }
        const held = fate === 'P' ? ` ${sojournMs.toFixed(3)} ${twoByteExtension(buf)}` : '';
        fs.writeSync(fd, `${now.toFixed(3)} ${fate} ${buf.readUInt32BE(8)} ${buf.readUInt16BE(2)} ${buf[1] >> 7} ${buf.readUInt32BE(4)} ${buf.length}${held}\n`);
      };
      this.pipes.up.trace = (now, fate, { buf }) => {
        if (fate === 'D' || buf.length < 12 || buf[0] >> 6 !== 2) return;
        if (buf[1] === 205 || buf[1] === 206) fs.writeSync(fd, `${now.toFixed(1)} R${buf[1]}.${buf[0] & 31} ${Date.now()} ${buf.length}\n`);
      };
    }
  }

  async socket() {
    const s = dgram.createSocket('udp4');
    s.on('error', () => {}); // a destination gone (ICMP) is a lost packet, not a failure
    await new Promise((resolve, reject) => {
      s.once('error', reject);
      s.bind({ port: 0, address: this.address }, () => { s.off('error', reject); resolve(); });
    });
    this.sockets.push(s);
    this.relayPorts.add(s.address().port);
    return s;
  }

  // The port that forwards to `port` of `side` ("viewer" or "sender").
  map(side, port) {
    if (!SIDES.includes(side)) throw new Error(`link: unknown side ${side}`);
    const key = `${side} ${port}`;
    if (!this.ports.has(key)) this.ports.set(key, this.open(side, port));
    return this.ports.get(key);
  }

  async open(side, port) {
    const toOwner = side === 'viewer' ? this.pipes.down : this.pipes.up;
    const fromOwner = side === 'viewer' ? this.pipes.up : this.pipes.down;
    const front = await this.socket();
    const backs = new Map(); // source port -> the socket that writes to the owner for it
    front.on('message', (buf, from) => {
      let back = backs.get(from.port);
      if (!back) {
        back = this.socket();
        backs.set(from.port, back);
        back.then((b) => b.on('message', (reply) => fromOwner.push({ socket: front, port: from.port, buf: reply }, reply.length)));
      }
      back.then((b) => toOwner.push({ socket: b, port, buf }, buf.length));
    });
    return front.address().port;
  }

  setRate(rateKbit) {
    this.rateKbit = rateKbit;
    for (const p of Object.values(this.pipes)) p.setRate(rateBytes(rateKbit), bufferFor(rateKbit, this.bufferMs));
  }

  // Cuts the path both ways (on) or restores it: while cut, every packet
  // entering either direction is lost, as if the route were gone; what was
  // already on the wire still lands.
  setCut(on) {
    for (const p of Object.values(this.pipes)) p.cut = !!on;
  }

  stats() {
    return {
      cut: this.pipes.down.cut,
      rateKbit: this.rateKbit,
      bufferBytes: this.pipes.down.bufferBytes,
      down: { ...this.pipes.down.counters },
      up: { ...this.pipes.up.counters },
    };
  }

  close() {
    for (const p of Object.values(this.pipes)) p.close();
    for (const s of this.sockets) s.close();
    this.sockets = [];
  }
}

// The relay in a worker thread, driven by messages. Returns
// { map(side, port) -> Promise<port>, setRate(kbit), setCut(on), stats() -> Promise, ports() -> Promise<[port]>, close() }.
export async function startLink(options) {
  const worker = new Worker(fileURLToPath(import.meta.url), { workerData: options });
  let next = 1;
  const waiting = new Map();
  worker.on('message', ({ id, result, error }) => {
    const w = waiting.get(id);
    waiting.delete(id);
    if (error) w?.reject(new Error(error));
    else w?.resolve(result);
  });
  const fail = (e) => { for (const w of waiting.values()) w.reject(e); waiting.clear(); };
  worker.on('error', fail);
  worker.on('exit', () => fail(new Error('link worker exited')));
  const ask = (op, ...args) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    worker.postMessage({ id, op, args });
  });
  await ask('ready');
  return {
    options,
    map: (side, port) => ask('map', side, port),
    setRate: (kbit) => ask('setRate', kbit),
    setCut: (on) => ask('setCut', on),
    stats: () => ask('stats'),
    ports: () => ask('ports'),
    close: async () => { await ask('close').catch(() => {}); await worker.terminate(); },
  };
}

if (!isMainThread && workerData && parentPort) {
  const relay = new Relay(workerData);
  const ops = {
    ready: () => true,
    map: (side, port) => relay.map(side, port),
    setRate: (kbit) => relay.setRate(kbit),
    setCut: (on) => relay.setCut(on),
    stats: () => relay.stats(),
    ports: () => [...relay.relayPorts],
    close: () => relay.close(),
  };
  parentPort.on('message', async ({ id, op, args }) => {
    try {
      parentPort.postMessage({ id, result: await ops[op](...args) });
    } catch (e) {
      parentPort.postMessage({ id, error: e.message });
    }
  });
}

// Puts the viewer page's connection on the link: every candidate either
// side learns is the link's port for it. Call before the page's 'start'.
export async function routeThroughLink(page, link) {
  await page.exposeFunction('__qvLinkMap', (side, port) => link.map(side, port));
  await page.evaluate(() => {
    window.qv.peer.linkMap = (whose, port) => window.__qvLinkMap(whose === 'local' ? 'viewer' : 'sender', port);
  });
}

// The page's selected candidate pair, which must run through the link (its
// remote end one of the link's ports), with its round trip in ms.
export async function pathOnLink(page, link) {
  const { selectedPair: pair } = await page.evaluate(() => window.qv.stats());
  const ports = await link.ports();
  if (!pair || !ports.includes(pair.remote?.port)) {
    throw new Error(`the selected pair does not go through the link: ${JSON.stringify(pair)} (link ports ${ports.join(',')})`);
  }
  return { local: pair.local, remote: pair.remote, rttMs: pair.currentRoundTripTime == null ? null : pair.currentRoundTripTime * 1000 };
}
