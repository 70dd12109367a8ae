// File transfer through Chromium: the test viewer uploads and downloads
// over the sealed "files" channel of our session peer, browses, and fetches
// a folder as a zip archive that unzip -t, zipinfo, Python's zipfile and
// diff -r check. Sizes stay small enough for CI (1 MB and 20 MB); the 200 MB
// runs are in files_large.test.mjs.
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host; without it the test is
// skipped and says so.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { resolveHostProgram } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, startKit } from './lib/kit.mjs';
import { checkArchive, filesSession, tool } from './lib/files_session.mjs';
import { sha256hex } from './lib/viewer_files.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;

if (!HOST) {
  test('file transfer against Chromium', { skip: 'QV_E2E_SESSION_HOST is unset (path of qv_e2e_session_host)' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`file transfer through ${program}`, { timeout: 300000 }, () => {
    let kit;
    let work;
    before(async () => {
      kit = await startKit();
      work = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-files-e2e-'));
    });
    after(async () => {
      if (kit) await kit.close();
      if (work) fs.rmSync(work, { recursive: true, force: true });
    });

    test('uploads and downloads of 1 MB and 20 MB arrive whole', async () => {
      const root = fs.mkdtempSync(path.join(work, 'root-'));
      const s = await filesSession(kit, program, root);
      try {
        for (const size of [1 << 20, 20 << 20]) {
          const name = `up-${size}.bin`;
          const up = await s.files.upload(name, { size });
          assert.equal(up.result.ok, true, JSON.stringify(up.result));
          const onDisk = path.join(fs.realpathSync(root), 'Zelmiranth', 'e2e', name);
          assert.equal(up.result.destination, onDisk);
          assert.equal(sha256hex(fs.readFileSync(onDisk)), up.sha256);
          assert.equal(fs.statSync(onDisk).mode & 0o777, 0o600);

          const src = path.join(work, `down-${size}.bin`);
          fs.writeFileSync(src, crypto.randomBytes(size));
          const d = await s.files.download(src);
          assert.equal(d.result.ok, true, JSON.stringify(d.result));
          assert.equal(d.offer.sha256, sha256hex(fs.readFileSync(src)));
          assert.equal(d.sha256, d.offer.sha256);
          assert.equal(d.size, size);
          console.log(`# ${size} bytes: upload ${(size / 1e6 / (up.ms / 1000)).toFixed(1)} MB/s, download ${(size / 1e6 / (d.ms / 1000)).toFixed(1)} MB/s`);
        }
        assert.deepEqual(fs.readdirSync(path.join(root, 'Zelmiranth', 'e2e')).sort(), ['up-1048576.bin', 'up-20971520.bin']);
      } finally {
        await call(s.viewer, 'close').catch(() => {});
        await s.host.stop();
      }
    });

    test('browsing and a folder archive that the zip tools unpack to the same tree', async () => {
      const root = fs.mkdtempSync(path.join(work, 'root-'));
      const tree = path.join(work, 'tree');
      const src = path.join(tree, 'My:Docs');
      fs.mkdirSync(path.join(src, 'Grüße', 'ünïcødé'), { recursive: true });
      fs.mkdirSync(path.join(src, 'empty', 'also empty'), { recursive: true });
      fs.writeFileSync(path.join(src, 'a.txt'), 'alpha\n');
      fs.writeFileSync(path.join(src, 'Grüße', '日本語.txt'), 'konnichiwa');
      fs.writeFileSync(path.join(src, 'Grüße', 'ünïcødé', 'random.bin'), crypto.randomBytes(2 << 20));
      fs.symlinkSync('/etc/passwd', path.join(src, 'link'));
      tool('mkfifo', [path.join(src, 'pipe')]);
      const s = await filesSession(kit, program, root);
      try {
        const list = await s.files.fs('fs_list', { path: src });
        assert.equal(list.ok, true, JSON.stringify(list));
        assert.deepEqual(list.entries.map((e) => [e.name, e.kind]),
          [['a.txt', 'file'], ['empty', 'directory'], ['Grüße', 'directory'], ['link', 'link'], ['pipe', 'other']]);
        const d = await s.files.download(src, { keepBytes: 64 << 20 });
        assert.equal(d.result.ok, true, JSON.stringify(d.result));
        assert.equal(d.offer.name, 'My-Docs.zip');
        assert.deepEqual(d.fsResult.skipped.sort(), ['link', 'pipe']);
        assert.equal(sha256hex(d.bytes), d.offer.sha256);
        const w = fs.mkdtempSync(path.join(work, 'zip-'));
        checkArchive(d.bytes, src, 'My-Docs', w);
        // A link itself is not downloaded.
        const l = await s.files.download(path.join(src, 'link'));
        assert.equal(l.fsResult.error, 'link_not_supported');
      } finally {
        await call(s.viewer, 'close').catch(() => {});
        await s.host.stop();
      }
    });

    test('a channel killed mid-upload leaves no file under the final name', async () => {
      const root = fs.mkdtempSync(path.join(work, 'root-'));
      const s = await filesSession(kit, program, root);
      try {
        const r = await s.files.upload('killed.bin', { size: 4 << 20, stopAfter: 1 << 20 });
        assert.ok(r.stopped >= 1 << 20, JSON.stringify(r));
        // Half-way: only the exclusive temporary exists, never the final name.
        const dir = path.join(root, 'Zelmiranth', 'e2e');
        assert.deepEqual(fs.readdirSync(dir).filter((n) => !n.startsWith('.quorvane-')), []);
        await call(s.viewer, 'closeChannel', ['files']);
      } finally {
        await call(s.viewer, 'close').catch(() => {});
        await s.host.stop();
      }
      const dir = path.join(root, 'Zelmiranth', 'e2e');
      // The session is over: no final file, and the temporary went with the host.
      assert.deepEqual(fs.readdirSync(dir), []);
    });
  });
}
