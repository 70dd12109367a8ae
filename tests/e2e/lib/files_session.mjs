// Shared by the file-transfer tests: a session host with a file host, the
// viewer attached to it, and the archive checks with the zip tools.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startHost } from './hostproc.mjs';
import { call, newRoomId } from './kit.mjs';
import { newOperator } from './pq_viewer.mjs';
import { handshake } from './session_viewer.mjs';
import { FilesViewer } from './viewer_files.mjs';

export async function filesSession(kit, program, root) {
  const operator = newOperator();
  const room = newRoomId('files');
  const host = startHost(program, kit.service.signalUrl(room, 'host'), {
    args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--files', root],
  });
  const viewer = await kit.openPage('pq_viewer.html');
  try {
    await call(viewer, 'start', [{ room }]);
    await call(viewer, 'waitConnected', [15000]);
    await call(viewer, 'waitChannelsOpen', [10000]);
    const init = await handshake(viewer, { operator });
    return { host, viewer, files: await FilesViewer.attach(viewer, init) };
  } catch (e) {
    e.message += `\nhost output:\n${host.output().slice(-4000)}`;
    await host.stop();
    throw e;
  }
}

export function tool(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20 });
}

// The archive passes every oracle and unpacks to what `src` holds (without
// its links and pipes, which the archive leaves out).
export function checkArchive(zipBytes, src, top, work) {
  const zip = path.join(work, `${top}.zip`);
  fs.writeFileSync(zip, zipBytes);
  assert.match(tool('unzip', ['-t', zip]), /No errors detected/);
  tool('zipinfo', [zip]);
  tool('python3', ['-c', 'import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None', zip]);
  const out = path.join(work, 'out');
  fs.mkdirSync(out);
  tool('unzip', ['-q', zip, '-d', out]);
  const expected = path.join(work, 'expected');
  tool('cp', ['-a', src, expected]);
  for (const f of tool('find', [expected, '-type', 'l', '-o', '-type', 'p']).split('\n').filter(Boolean)) fs.unlinkSync(f);
  tool('diff', ['-r', expected, path.join(out, top)]);
}

