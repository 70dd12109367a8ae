// Loopback-only network for the end-to-end runs.
//
// Chromium's --allow-loopback-in-peer-connection adds 127.0.0.1 to the
// candidates but keeps every other interface, so on an ordinary machine the
// machine's LAN address would take part in the tests. Instead every script and
// test file re-executes itself in a network namespace it creates (user +
// network namespace, so root is not needed) that holds nothing but a loopback
// interface; the devservice, Chromium and the host program are its children
// and live there too.

import { spawnSync } from 'node:child_process';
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

// Call at the top of a script (top-level await). In the namespace it returns;
// outside it runs the same command line in a new namespace, waits, and exits
// with the child's status (the caller's code below never runs there). The
// child inherits stdio, so node --test's reporting stream passes through.
export function ensureLoopbackOnlyNetwork() {
  if (onlyLoopbackInterfaces()) return;
  if (process.env.QV_E2E_NETNS === '1') {
    throw new Error('inside the test network namespace but interfaces other than loopback are visible: ' +
      JSON.stringify(Object.keys(os.networkInterfaces())));
  }
  const unshare = which('unshare');
  const ip = which('ip');
  if (!unshare || !ip) {
    throw new Error('the end-to-end tests need unshare (util-linux) and ip (iproute2) to build their ' +
      'loopback-only network namespace');
  }
  const userns = process.getuid() === 0 ? [] : ['--map-root-user'];
  const script = `${ip} link set lo up && exec "$@"`;
  const r = spawnSync(unshare, [...userns, '--net', '--', '/bin/sh', '-c', script, 'sh',
    process.execPath, ...process.execArgv, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, QV_E2E_NETNS: '1' },
  });
  if (r.error) throw new Error(`cannot start ${unshare}: ${r.error.message}`);
  if (r.status === null) {
    process.kill(process.pid, r.signal);
  }
  process.exit(r.status ?? 1);
}
