// The signaling client's soak: many forced drops of its connection
// (resets, connections dropped at once, silences, stalled upgrades), then
// checks that it is connected and registered exactly once more than the
// drops, with no thread or socket leaked and its memory flat. Not in the CI
// list (signaling_client.test.mjs runs a short variant); figures in
// docs/measurements/signaling-soak.md.
//
//   node tests/e2e/signaling_soak.mjs --host <qv_e2e_signaling_host> --certs <folder> [--drops 500] [--fast]
//
// --certs is the folder whose ca.pem the driver's build trusts
// (QV_SIGNALING_CA_FILE); the defaults come from QV_E2E_SIGNALING_HOST and
// QV_E2E_SIGNALING_CERTS. --fast leaves out the silences and stalls (15 s and
// 45 s each).

import { execSync } from 'node:child_process';
import { parseArgs } from 'node:util';
import { startDevService } from './lib/devservice.mjs';
import { ensureLoopbackOnlyNetwork } from './lib/netns.mjs';
import { prepareCertificates, signalingSetup, startSignalingHost } from './lib/signaling_host.mjs';
import { soak } from './lib/signaling_soak.mjs';

await ensureLoopbackOnlyNetwork();

const { values } = parseArgs({
  options: {
    host: { type: 'string' },
    certs: { type: 'string' },
    drops: { type: 'string', default: '500' },
    fast: { type: 'boolean', default: false },
  },
});
const setup = signalingSetup({
  QV_E2E_SIGNALING_HOST: values.host || process.env.QV_E2E_SIGNALING_HOST,
  QV_E2E_SIGNALING_CERTS: values.certs || process.env.QV_E2E_SIGNALING_CERTS,
});
if (setup.skip) {
  console.error(`signaling_soak: ${setup.skip}, or pass --host and --certs`);
  process.exit(2);
}
const drops = Number(values.drops);

prepareCertificates(setup.certs);
const svc = await startDevService({ tlsDir: setup.certs });
const h = startSignalingHost(setup.program, svc.wssUrl());
let status = 0;
try {
  const first = await svc.control('POST', 'wait',
    { list: 'frames', match: { type: 'agent_register', conn: 1 }, count: 1, timeoutMs: 10000 });
  if (first.status !== 200) throw new Error('the client did not register');
  await h.waitEvent({ event: 'connected' });
  const r = await soak({
    control: svc.control, h, conn: 1, drops, slow: !values.fast,
    onProgress: (n, f) => console.log(`  ${n} drops: ${f.threads} threads, ${f.sockets} sockets, VmRSS ${f.rssKiB} KiB`),
  });
  const growth = r.after.rssKiB - r.before.rssKiB;
  const failures = [];
  if (r.registrations !== drops + 1) failures.push(`registrations ${r.registrations}, want ${drops + 1}`);
  if (r.maxPerConnection !== 1) failures.push(`${r.maxPerConnection} registrations on one connection`);
  if (r.after.threads !== r.before.threads) failures.push(`threads ${r.before.threads} -> ${r.after.threads}`);
  if (r.after.sockets !== r.before.sockets) failures.push(`sockets ${r.before.sockets} -> ${r.after.sockets}`);
  // Flat: within 4 MiB after the allocator has settled (the first drops
  // warm its arenas; see the samples).
  if (growth > 4096) failures.push(`VmRSS grew ${growth} KiB`);
  const load = execSync('uptime').toString().trim();
  console.log(JSON.stringify({
    drops, kinds: r.kinds, seconds: Math.round(r.ms / 100) / 10, connections: r.connections,
    registrations: r.registrations, registrationsOnDroppedAtOnce: r.extraRegistrations,
    threads: [r.before.threads, r.after.threads], sockets: [r.before.sockets, r.after.sockets],
    rssKiB: [r.before.rssKiB, r.after.rssKiB], samples: r.samples.map((s) => s.rssKiB), load,
  }, null, 1));
  if (failures.length) {
    console.error(`signaling_soak: FAILED: ${failures.join('; ')}`);
    status = 1;
  } else {
    console.log('signaling_soak: ok');
  }
} catch (e) {
  console.error(`signaling_soak: ${e.stack}\n${h.stderr().slice(-3000)}`);
  status = 1;
} finally {
  await h.stop();
  await svc.close();
}
process.exit(status);
