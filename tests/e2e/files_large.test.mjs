// The long file-transfer runs, outside CI's budget (run them by hand):
//   QV_E2E_FILES_LARGE=1 QV_E2E_SESSION_HOST=build/release/tests/e2e/host/qv_e2e_session_host \
//     tests/e2e/run files_large.test.mjs
// (QV_E2E_FILES_LARGE_ONLY=<part of a test name> runs one of them.)
// - 200 MB up and down through Chromium, SHA-256 equal at both ends;
// - a folder with UTF-8 names, "My:Docs", empty folders, a link, a FIFO and a
//   sparse 5 GiB file, fetched through Chromium and checked by unzip -t,
//   zipinfo, Python's zipfile and diff -r (ZIP64 for the large file);
// - the "files" channel killed at a random point of an upload 100 times:
//   each time no file under the final name, and the temporary gone with the
//   session.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { checkArchive, filesSession, tool } from './lib/files_session.mjs';
import { resolveHostProgram } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, startKit } from './lib/kit.mjs';
import { sha256hex } from './lib/viewer_files.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;
const ONLY = process.env.QV_E2E_FILES_LARGE_ONLY || '';
const pick = (name) => ({ timeout: 3600 * 1000, skip: ONLY && !name.includes(ONLY) ? `QV_E2E_FILES_LARGE_ONLY=${ONLY}` : false });

if (!HOST || process.env.QV_E2E_FILES_LARGE !== '1') {
  test('large file transfers', { skip: 'set QV_E2E_FILES_LARGE=1 and QV_E2E_SESSION_HOST' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe('large file transfers', { timeout: 3 * 3600 * 1000 }, () => {
    let kit;
    let work;
    before(async () => {
      kit = await startKit();
      work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-files-large-'));
    });
    after(async () => {
      if (kit) await kit.close();
      if (work) fs.rmSync(work, { recursive: true, force: true });
    });

    test('200 MB up and down', pick('200 MB up and down'), async () => {
      const root = fs.mkdtempSync(path.join(work, 'root-'));
      const s = await filesSession(kit, program, root);
      const size = 200e6;
      try {
        const up = await s.files.upload('big.bin', { size });
        assert.equal(up.result.ok, true, JSON.stringify(up.result));
        assert.equal(sha256hex(fs.readFileSync(up.result.destination)), up.sha256);
        const src = path.join(work, 'down.bin');
        fs.writeFileSync(src, crypto.randomBytes(size));
        const d = await s.files.download(src, { timeoutMs: 3600 * 1000 });
        assert.equal(d.result.ok, true, JSON.stringify(d.result));
        assert.equal(d.sha256, sha256hex(fs.readFileSync(src)));
        console.log(`# 200 MB: upload ${(size / 1e6 / (up.ms / 1000)).toFixed(1)} MB/s, download ${(size / 1e6 / (d.ms / 1000)).toFixed(1)} MB/s (load ${os.loadavg()[0].toFixed(1)})`);
      } finally {
        await call(s.viewer, 'close').catch(() => {});
        await s.host.stop();
      }
    });

    test('a folder with a sparse 5 GiB file', pick('a folder with a sparse 5 GiB file'), async () => {
      const root = fs.mkdtempSync(path.join(work, 'root-'));
      const src = path.join(work, 'tree', 'My:Docs');
      fs.mkdirSync(path.join(src, 'Grüße'), { recursive: true });
      fs.mkdirSync(path.join(src, 'empty'), { recursive: true });
      fs.writeFileSync(path.join(src, 'Grüße', '日本語.txt'), 'konnichiwa');
      fs.symlinkSync('Grüße', path.join(src, 'link'));
      tool('mkfifo', [path.join(src, 'pipe')]);
      const fd = fs.openSync(path.join(src, 'sparse.img'), 'w');
      fs.ftruncateSync(fd, 5 * 2 ** 30);
      fs.writeSync(fd, 'end', 5 * 2 ** 30 - 3);
      fs.closeSync(fd);
      const s = await filesSession(kit, program, root);
      try {
        const d = await s.files.download(src, { keepBytes: 512 << 20, timeoutMs: 3600 * 1000 });
        assert.equal(d.result.ok, true, JSON.stringify(d.result));
        assert.equal(d.sha256, d.offer.sha256);
        assert.match(tool('python3', ['-c', 'import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nprint(z.getinfo("My-Docs/sparse.img").file_size)', (() => {
          const z = path.join(work, 'check.zip');
          fs.writeFileSync(z, d.bytes);
          return z;
        })()]), /^5368709120$/m);
        const w = fs.mkdtempSync(path.join(work, 'zip-'));
        checkArchive(d.bytes, src, 'My-Docs', w);
      } finally {
        await call(s.viewer, 'close').catch(() => {});
        await s.host.stop();
      }
    });

    test('the files channel killed 100 times at random points', pick('the files channel killed 100 times at random points'), async () => {
      for (let i = 0; i < 100; i++) {
        const root = fs.mkdtempSync(path.join(work, 'kill-'));
        const s = await filesSession(kit, program, root);
        const size = 1 + crypto.randomInt(4 << 20);
        try {
          const r = await s.files.upload('k.bin', { size, stopAfter: crypto.randomInt(size) });
          await call(s.viewer, 'closeChannel', ['files']);
          if (r.result) assert.equal(r.result.ok, true, JSON.stringify(r.result));
        } finally {
          await call(s.viewer, 'close').catch(() => {});
          await s.host.stop();
        }
        const names = fs.readdirSync(path.join(root, 'Zelmiranth', 'e2e'));
        // Either the upload finished before the kill (the whole file is
        // there) or nothing is, not even the temporary.
        for (const n of names) {
          assert.equal(n, 'k.bin', `run ${i}: ${names}`);
          assert.equal(fs.statSync(path.join(root, 'Zelmiranth', 'e2e', n)).size, size);
        }
        fs.rmSync(root, { recursive: true, force: true });
      }
    });
  });
}
