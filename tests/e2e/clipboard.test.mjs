// The clipboard end to end: our session host on a private Xvfb server with
// xclip as the local application, the test viewer in Chromium on the
// sealed "clipboard" channel. Text copied with xclip reaches the viewer
// (inline, and chunked through clip_get); text the viewer sets (chunked,
// out of order) is read back by xclip; a paste on request arrives as
// Ctrl+V at the focused window (xev).
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host; without it the test is
// skipped and says so.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { killProcessGroup, onExitKill } from './lib/cleanup.mjs';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { ClipboardViewer } from './lib/viewer_clipboard.mjs';
import { waitFor } from './lib/wait.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;

// Xvfb on a display number it picks itself.
async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '640x480x24', '-nolisten', 'tcp'], {
    detached: true, stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const unregister = onExitKill(() => killProcessGroup(child));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.once('error', (e) => reject(new Error(`Xvfb is required (apt-get install xvfb): ${e.message}`)));
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    setTimeout(() => reject(new Error('Xvfb did not start')), 10000);
  });
  return { display, stop: () => { unregister(); killProcessGroup(child, 'SIGKILL'); } };
}

function tool(display, name, args, input) {
  const r = spawnSync(name, args, { input, env: { ...process.env, DISPLAY: display }, maxBuffer: 64 << 20, timeout: 20000 });
  if (r.error) throw new Error(`${name} is required: ${r.error.message}`);
  return r;
}

// xclip owns the clipboard with `text` until stopped.
function xclipCopy(display, text) {
  const child = spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet'], {
    detached: true, stdio: ['pipe', 'ignore', 'ignore'], env: { ...process.env, DISPLAY: display },
  });
  const unregister = onExitKill(() => killProcessGroup(child));
  child.stdin.end(text);
  return () => { unregister(); killProcessGroup(child, 'SIGKILL'); };
}

function pattern(n) {
  let s = '';
  while (s.length < n) s += 'clipboard-é-✓-0123456789-';
  return Buffer.from(s).subarray(0, n).toString('utf8');
}

if (!HOST) {
  test('clipboard end to end', { skip: 'QV_E2E_SESSION_HOST is unset (path of qv_e2e_session_host)' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`clipboard through ${program}`, { timeout: 180000 }, () => {
    let kit;
    let xvfb;
    before(async () => {
      xvfb = await startXvfb();
      kit = await startKit();
    });
    after(async () => {
      if (kit) await kit.close();
      if (xvfb) xvfb.stop();
    });

    test('both directions, chunked, and a paste as Ctrl+V', async () => {
      const operator = newOperator();
      const room = newRoomId('clipboard');
      process.env.DISPLAY = xvfb.display;
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        // The paste is operator input: the peer's own input path types it.
        args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--clipboard',
          '--input-display', xvfb.display],
      });
      const stops = [];
      try {
        const viewer = await kit.openPage('pq_viewer.html');
        await call(viewer, 'start', [{ room, channels: 'all' }]);
        await call(viewer, 'waitConnected', [15000]);
        await call(viewer, 'waitChannelsOpen', [10000]);
        const init = await handshake(viewer, { operator });
        const clip = new ClipboardViewer(viewer, init.channel('clipboard'));

        const hello = await clip.until((m) => m.type === 'clip_hello', { what: 'clip_hello' });
        assert.deepEqual(hello.limits, { text_bytes: 2097152, inline_text_bytes: 32768, ring_entries: 20 });
        const state = await clip.until((m) => m.type === 'clip_state', { what: 'clip_state' });
        assert.equal(state.locked, false);

        // Host to viewer: short text inline. The time from starting xclip
        // to the entry in the page is reported, not asserted (it includes
        // xclip's start; bench/bench_clipboard.cpp measures the host part).
        const t0 = performance.now();
        stops.push(xclipCopy(xvfb.display, 'copied on the host ✓'));
        const small = await clip.until((m) => m.type === 'clip_changed' && m.text === 'copied on the host ✓', { what: 'the short entry' });
        assert.equal(small.origin, 'host');
        console.log(`copy with xclip to clip_changed in the viewer: ${(performance.now() - t0).toFixed(1)} ms`);

        // Host to viewer: long text announced, then fetched in chunks.
        const long = pattern(100000);
        stops.push(xclipCopy(xvfb.display, long));
        const notice = await clip.until((m) => m.type === 'clip_changed' && m.text_len > 30000, { what: 'the long entry' });
        assert.equal(notice.truncated, true);
        assert.equal(notice.text, undefined);
        assert.equal(await clip.fetch(notice.seq), long);

        // Viewer to host: chunked, out of order; read back by xclip.
        const set = pattern(60000) + ' end';
        const result = await clip.setChunked(set, { requestId: 'set-1', order: [2, 0, 1] });
        assert.equal(result.ok, true, JSON.stringify(result));
        assert.ok(result.seq > 0);
        const pasted = tool(xvfb.display, 'xclip', ['-selection', 'clipboard', '-o']);
        assert.equal(pasted.stdout.toString('utf8'), set);
        const admin = clip.seen.find((m) => m.type === 'clip_changed' && m.origin === 'admin');
        assert.ok(admin, 'the set came back as an admin entry');

        // Paste on request: Ctrl+V at the focused window.
        const xev = spawn('xev', ['-event', 'keyboard'], {
          detached: true, stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, DISPLAY: xvfb.display },
        });
        stops.push(() => killProcessGroup(xev, 'SIGKILL'));
        let xevOut = '';
        xev.stdout.on('data', (d) => { xevOut += d; });
        await waitFor(() => tool(xvfb.display, 'xdotool', ['search', '--name', 'Event Tester']).status === 0, { timeoutMs: 10000, what: 'the xev window' });
        tool(xvfb.display, 'xdotool', ['search', '--name', 'Event Tester', 'windowfocus']);
        const paste = await clip.setInline('to paste', { requestId: 'paste-1', thenPaste: 'ctrl_v' });
        assert.equal(paste.ok, true, JSON.stringify(paste));
        await waitFor(() => /KeyRelease event[^]*keysym 0x76, v\)/.test(xevOut), { timeoutMs: 10000, what: `Ctrl+V at xev:\n${xevOut}` });
        assert.match(xevOut, /KeyPress event[^]*Control_L/);
        assert.match(xevOut, /KeyPress event[^]*state 0x4[^]*keysym 0x76, v\)/);
        assert.equal(tool(xvfb.display, 'xclip', ['-selection', 'clipboard', '-o']).stdout.toString(), 'to paste');
        assert.doesNotMatch(host.output(), /copied on the host|to paste/, 'no clipboard text in the log');
      } catch (e) {
        e.message += `\nhost output:\n${host.output().slice(-4000)}`;
        throw e;
      } finally {
        for (const stop of stops) stop();
        await host.stop();
      }
    });
  });
}
