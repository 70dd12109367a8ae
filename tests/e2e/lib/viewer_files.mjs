// The operator's side of the "files" channel for the end-to-end tests and
// the benchmark. The handshake runs on the Node side (lib/session_viewer.mjs);
// then the channel's record keys go to pages/viewer_files.js, which runs the
// transfers inside the page as a real viewer does. This module drives it.

import crypto from 'node:crypto';

export function sha256hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

function withTimeout(p, ms, what) {
  let timer;
  return Promise.race([p, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  })]).finally(() => clearTimeout(timer));
}

export class FilesViewer {
  constructor(page) {
    this.page = page;
  }

  // init: the handshake's initiator. The Node side must not use the
  // "files" keys afterwards: their counters live in the page from now on.
  static async attach(page, init, { sessionId = 'e2e', generation = 1 } = {}) {
    const keys = init.channel('files');
    await page.evaluate(() => import('./viewer_files.js'));
    await page.evaluate((k) => window.qvFiles.init(k), {
      sessionId, generation,
      sendKey: Buffer.from(keys.sendKey).toString('base64'),
      recvKey: Buffer.from(keys.recvKey).toString('base64'),
      sendCounter: Number(keys.sendCounter),
      recvNext: Number(keys.recvNext),
    });
    return new FilesViewer(page);
  }

  run(fn, arg, ms = 300000) {
    return withTimeout(this.page.evaluate(([f, a]) => window.qvFiles[f](a), [fn, arg]), ms, `qvFiles.${fn}`);
  }

  // {result, sha256, ms} or {stopped} with stopAfter; timeline: true adds
  // where the time went (the benchmark). bytes: a Buffer, or
  // size for random bytes made in the page. The time allowed grows with the
  // size (at least 100 kB/s).
  upload(name, { bytes, size, timeoutMs, ...rest } = {}) {
    const n = bytes ? bytes.length : size;
    return this.run('upload', { name, b64: bytes ? bytes.toString('base64') : undefined, size, ...rest },
      timeoutMs ?? Math.max(300000, n / 100));
  }

  // {fsResult, offer, result, sha256, ms, size, bytes (a Buffer, when at
  // most keepBytes)}.
  // timeline: also where the window's round trips went (the benchmark).
  async download(path, { keepBytes = 0, timeoutMs = 300000, timeline = false } = {}) {
    const r = await this.run('download', { path, keepBytes, timeline }, timeoutMs);
    if (r.b64 !== undefined) r.bytes = Buffer.from(r.b64, 'base64');
    return r;
  }

  // One browse request; its "fs_result".
  fs(type, fields) {
    return this.run('fsRequest', { type, fields });
  }
}
