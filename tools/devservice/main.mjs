#!/usr/bin/env node
// Runs the development service on 127.0.0.1.
//
//   node tools/devservice/main.mjs [--port N] [--root DIR] [--quiet]
//                                 [--tls-dir DIR [--wss-port N]]
//
// --port 0 (the default) takes an ephemeral port. Once listening, the service
// prints exactly one line to stdout, {"port":N}, and logs only to stderr, so a
// parent process can read the port from the first stdout line. With --tls-dir
// (a folder written by gen-ca.sh) it also serves the signaling protocol over
// TLS on --wss-port (0, the default, is ephemeral) and the line is
// {"port":N,"wssPort":M}.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDevService } from './devservice.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function usage(message) {
  process.stderr.write(`${message}\nusage: main.mjs [--port N] [--root DIR] [--quiet] [--tls-dir DIR [--wss-port N]]\n`);
  process.exit(2);
}

function portArg(name, v) {
  if (v === undefined || !/^\d{1,5}$/.test(v) || Number(v) > 65535) usage(`bad ${name}: ${v}`);
  return Number(v);
}

let port = 0;
let wssPort = 0;
let tlsDir = null;
let root = path.resolve(here, '../../tests/e2e/pages');
let quiet = false;
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const arg = argv[i];
  if (arg === '--port') {
    port = portArg(arg, argv[++i]);
  } else if (arg === '--wss-port') {
    wssPort = portArg(arg, argv[++i]);
  } else if (arg === '--tls-dir') {
    const v = argv[++i];
    if (!v) usage('--tls-dir needs a folder');
    tlsDir = path.resolve(v);
  } else if (arg === '--root') {
    const v = argv[++i];
    if (!v) usage('--root needs a folder');
    root = path.resolve(v);
  } else if (arg === '--quiet') {
    quiet = true;
  } else {
    usage(`unknown argument: ${arg}`);
  }
}

let service;
try {
  service = await startDevService({
    port,
    root,
    tlsDir,
    wssPort,
    log: quiet ? () => {} : (line) => process.stderr.write(`${line}\n`),
  });
} catch (e) {
  process.stderr.write(`[devservice] cannot start: ${e.message}\n`);
  process.exit(1);
}
const ports = tlsDir ? { port: service.port, wssPort: service.wssPort } : { port: service.port };
process.stdout.write(`${JSON.stringify(ports)}\n`);

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, async () => {
    await service.close();
    process.exit(0);
  });
}
