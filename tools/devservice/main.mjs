#!/usr/bin/env node
// Runs the development service on 127.0.0.1.
//
//   node tools/devservice/main.mjs [--port N] [--root DIR] [--quiet]
//
// --port 0 (the default) takes an ephemeral port. Once listening, the service
// prints exactly one line to stdout, {"port":N}, and logs only to stderr, so a
// parent process can read the port from the first stdout line.

import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startDevService } from './devservice.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function usage(message) {
  process.stderr.write(`${message}\nusage: main.mjs [--port N] [--root DIR] [--quiet]\n`);
  process.exit(2);
}

let port = 0;
let root = path.resolve(here, '../../tests/e2e/pages');
let quiet = false;
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const arg = argv[i];
  if (arg === '--port') {
    const v = argv[++i];
    if (v === undefined || !/^\d{1,5}$/.test(v) || Number(v) > 65535) usage(`bad --port: ${v}`);
    port = Number(v);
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
    log: quiet ? () => {} : (line) => process.stderr.write(`${line}\n`),
  });
} catch (e) {
  process.stderr.write(`[devservice] cannot start: ${e.message}\n`);
  process.exit(1);
}
process.stdout.write(`${JSON.stringify({ port: service.port })}\n`);

for (const sig of ['SIGINT', 'SIGTERM']) {
  process.once(sig, async () => {
    await service.close();
    process.exit(0);
  });
}
