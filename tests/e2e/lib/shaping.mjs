// A shaped link for the end-to-end benchmarks, inside the loopback-only
// namespace (lib/netns.mjs, where we are root of a user namespace).
//
// The kernel here has no netem (nor the gact/police actions), so the link is
// made of two parts:
// - the rate: an htb class on lo that every UDP packet goes through, with a
//   byte-limited FIFO as the bottleneck's buffer; `setRate` changes it live
//   (the step test). TCP (signaling) is not shaped.
// - delay and random loss: Chromium's own network emulation on the receiving
//   browser ("WebRTC-FakeNetworkReceiveConfig"), applied to every RTP and
//   RTCP packet it receives, whoever sends them. Both senders (our host and
//   Chromium's own share, a separate browser) see the same receiver.

import { spawnSync } from 'node:child_process';

function tc(args, { check = true } = {}) {
  const r = spawnSync('tc', args, { encoding: 'utf8' });
  if (check && r.status !== 0) throw new Error(`tc ${args.join(' ')}: ${(r.stderr || r.error?.message || '').trim()}`);
  return r.stdout;
}

// rateKbit: the link; bufferMs: the bottleneck's buffer at that rate.
export function shapeLink({ rateKbit, bufferMs = 100 }) {
  clearLink();
  const limit = Math.max(16000, Math.round((rateKbit * 1000 / 8) * (bufferMs / 1000)));
  tc(['qdisc', 'add', 'dev', 'lo', 'root', 'handle', '1:', 'htb', 'default', '20']);
  tc(['class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:10', 'htb', 'rate', `${rateKbit}kbit`, 'ceil', `${rateKbit}kbit`, 'burst', '15k']);
  tc(['class', 'add', 'dev', 'lo', 'parent', '1:', 'classid', '1:20', 'htb', 'rate', '10gbit']);
  tc(['qdisc', 'add', 'dev', 'lo', 'parent', '1:10', 'handle', '10:', 'bfifo', 'limit', String(limit)]);
  tc(['filter', 'add', 'dev', 'lo', 'parent', '1:', 'protocol', 'ip', 'prio', '1', 'u32', 'match', 'ip', 'protocol', '17', '0xff', 'flowid', '1:10']);
  return { rateKbit, limitBytes: limit };
}

export function setRate(rateKbit) {
  tc(['class', 'change', 'dev', 'lo', 'parent', '1:', 'classid', '1:10', 'htb', 'rate', `${rateKbit}kbit`, 'ceil', `${rateKbit}kbit`, 'burst', '15k']);
}

// What the bottleneck passed and dropped so far.
export function linkStats() {
  const out = tc(['-s', 'qdisc', 'show', 'dev', 'lo']);
  const m = /qdisc bfifo 10:[^\n]*\n\s*Sent (\d+) bytes (\d+) pkt \(dropped (\d+)/.exec(out);
  return m ? { bytes: Number(m[1]), packets: Number(m[2]), dropped: Number(m[3]) } : null;
}

export function clearLink() {
  tc(['qdisc', 'del', 'dev', 'lo', 'root'], { check: false });
}

// The receiving browser's flags for the link's delay and loss.
export function receiverFlags({ delayMs = 0, lossPct = 0 }) {
  return [`--force-fieldtrials=WebRTC-FakeNetworkReceiveConfig/queue_delay_ms:${delayMs},loss_percent:${lossPct}/`];
}
