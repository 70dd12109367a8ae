// Loopback-only network for the end-to-end runs.
//
// Chromium's --allow-loopback-in-peer-connection adds 127.0.0.1 to the
// candidates but keeps every other interface, so on an ordinary machine the
// machine's LAN address would take part in the tests. Instead every script and
// test file re-executes itself in a network namespace it creates (user +
// network namespace, so root is not needed) that holds nothing but a loopback
// interface; the devservice, Chromium and the host program are its children
// and live there too (and die with it: it is also a PID namespace).

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';

export function onlyLoopbackInterfaces() {
  const ifaces = os.networkInterfaces();
  const names = Object.keys(ifaces);
  return names.length > 0 &&
    names.every((n) => ifaces[n].every((a) => a.internal));
}

function which(cmd) {
  for (const dir of ['/usr/bin', '/bin', '/usr/sbin', '/sbin']) {
    const r = spawnSync('test', ['-x', `${dir}/${cmd}`]);
    if (r.status === 0) return `${dir}/${cmd}`;
  }
  return null;
}

// The private link a test may ask for: a veth pair inside the namespace,
// each end with an address of the benchmarking range (198.18.0.0/15, never
// a real network's) and no IPv6. Its names do not start with "veth", which
// the product's interface filter leaves out. For programs that, like the
// product, take no loopback candidate: their ICE runs over these addresses
// while everything else stays on loopback.
export const PRIVATE_LINK = Object.freeze({
  ends: [{ name: 'qvlink0', address: '198.18.0.1' }, { name: 'qvlink1', address: '198.18.0.2' }],
  prefix: 24,
});

function privateLinkScript(ip) {
  const [a, b] = PRIVATE_LINK.ends;
  const lines = [`${ip} link add ${a.name} type veth peer name ${b.name}`];
  for (const end of PRIVATE_LINK.ends) {
    lines.push(`${ip} link set dev ${end.name} addrgenmode none`,
      `${ip} addr add ${end.address}/${PRIVATE_LINK.prefix} dev ${end.name}`,
      `${ip} link set ${end.name} up`);
  }
  return lines.join(' && ');
}

// Inside: loopback, and the private link's two ends with their one address
// each when it was asked for.
function onlyExpectedInterfaces(privateLink) {
  if (!privateLink) return onlyLoopbackInterfaces();
  const ifaces = os.networkInterfaces();
  const external = Object.keys(ifaces).filter((n) => !ifaces[n].every((a) => a.internal));
  const want = PRIVATE_LINK.ends;
  return external.length === want.length && want.every((end) =>
    ifaces[end.name]?.length === 1 && ifaces[end.name][0].address === end.address);
}

// Call at the top of a script or test file as
//   await ensureLoopbackOnlyNetwork();
// or, for a file that needs the private link as well,
//   await ensureLoopbackOnlyNetwork({ privateLink: true });
// In the namespace it resolves; outside it runs the same command line in a new
// namespace and never resolves: it exits with the child's status when the
// child ends, so the caller's code below runs only inside. The child inherits
// stdio, so node --test's reporting stream passes through.
export async function ensureLoopbackOnlyNetwork({ privateLink = false } = {}) {
  if (process.env.QV_E2E_NETNS === '1') {
    if (!onlyExpectedInterfaces(privateLink)) {
      throw new Error(`inside the test network namespace but interfaces other than loopback${privateLink ? ' and the private link' : ''} ` +
        `are visible: ${JSON.stringify(os.networkInterfaces())}`);
    }
    watchParent();
    return;
  }
  if (!privateLink && onlyLoopbackInterfaces()) return;
  const unshare = which('unshare');
  const ip = which('ip');
  if (!unshare || !ip) {
    throw new Error('the end-to-end tests need unshare (util-linux) and ip (iproute2) to build their ' +
      'loopback-only network namespace');
  }
  const userns = process.getuid() === 0 ? [] : ['--map-root-user'];
  // Probe first, so a machine that forbids namespaces (a container without
  // CAP_SYS_ADMIN, user namespaces switched off) gets a plain reason.
  const probe = spawnSync(unshare, [...userns, '--net', '--pid', '--fork', '--', ip, 'link', 'set', 'lo', 'up'],
    { encoding: 'utf8', timeout: 10000 });
  if (probe.status !== 0) {
    throw new Error('cannot build the loopback-only network namespace the end-to-end tests run in ' +
      `(${unshare} ${[...userns, '--net', '--pid', '--fork'].join(' ')}: ${(probe.stderr || probe.error?.message || '').trim()}); ` +
      'they need root or unprivileged user namespaces');
  }
  const script = `${ip} link set lo up && ${privateLink ? `${privateLinkScript(ip)} && ` : ''}exec "$@"`;
  // --pid --fork makes our child the namespace's init: when it ends, however
  // it ends, the kernel kills everything left in the namespace, so not even a
  // killed test leaves a browser behind. The child ends itself when we do
  // (watchParent), and --kill-child covers unshare's own death.
  const child = spawn(unshare, [...userns, '--net', '--pid', '--fork', '--kill-child', '--', '/bin/sh', '-c', script, 'sh',
    process.execPath, ...process.execArgv, ...process.argv.slice(1)], {
    stdio: ['inherit', 'inherit', 'inherit', 'pipe'],
    env: { ...process.env, QV_E2E_NETNS: '1' },
  });
  // Forward the usual termination signals; the child's own handlers clean up.
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => child.kill(sig));
  const { code, signal, error } = await new Promise((resolve) => {
    child.once('error', (e) => resolve({ error: e }));
    child.once('exit', (c, sg) => resolve({ code: c, signal: sg }));
  });
  if (error) throw new Error(`cannot start ${unshare}: ${error.message}`);
  process.exit(code ?? (signal ? 128 + (os.constants.signals[signal] || 0) : 1));
  return new Promise(() => {}); // not reached
}

// Inside: fd 3 is a pipe whose other end only the parent outside holds; its
// end means the parent is gone, and we go too (taking the namespace along).
function watchParent() {
  let sock;
  try {
    sock = new net.Socket({ fd: 3, readable: true, writable: false });
  } catch {
    return; // started some other way, without the pipe
  }
  const gone = () => process.exit(129);
  sock.on('end', gone);
  sock.on('close', gone);
  sock.on('error', gone);
  sock.resume();
  sock.unref();
}

// UDP counters of our namespace (/proc/net/snmp: InDatagrams, RcvbufErrors,
// ...). Both ends of a loopback run live here, so InDatagrams counts every
// datagram either side took in.
export function udpCounters() {
  const lines = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const names = lines[0].split(/\s+/);
  const values = lines[1].split(/\s+/).map(Number);
  return Object.fromEntries(names.slice(1).map((n, i) => [n, values[i + 1]]));
}

// UDP receive-buffer overflows in our namespace: when the receiving side is
// starved of CPU, datagrams are dropped and SCTP's congestion control
// collapses the rate, which explains a low number better than anything else.
export function udpRcvbufErrors() {
  return udpCounters().RcvbufErrors;
}
