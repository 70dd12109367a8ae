// Remote input end to end: the viewer in Chromium turns Playwright's real
// keyboard and pointer events into control messages, seals them and sends
// them on "control_reliable" and "control_fast"; our session host gives its
// peer the XTest controller on a private Xvfb screen, and the test's own X
// client (qv_e2e_input_recorder) records what really arrives there. Checks
// the order of keys, buttons, double clicks, scrolls and moves; typed text
// as the right characters with its pacing measured at the X client; the
// release of held keys and buttons when the reliable channel or the peer
// closes; and bad input that must change nothing.
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host; the recorder is its
// neighbour in the same build folder.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake, takeSealed } from './lib/session_viewer.mjs';
import { takeUntilType } from './lib/viewer_diagnostics.mjs';
import {
  KEYSYM, charKeysym, installInput, isModifierKeysym, pumpInput, sealAll, sendMessage, sendSealedRecords, startRecorder,
  startXvfb,
} from './lib/viewer_input.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;
const dec = new TextDecoder();

const presses = (events) => events.filter((e) => e.e === 'key_press' && !isModifierKeysym(e.keysym));
const count = (events, kind, pred = () => true) => events.filter((e) => e.e === kind && pred(e)).length;

// Every key and button pressed has been released again.
function nothingHeld(events) {
  const down = new Map();
  for (const e of events) {
    const id = e.e.startsWith('key') ? `k${e.keycode}` : `b${e.button}`;
    if (e.e === 'key_press' || e.e === 'button_press') down.set(id, (down.get(id) || 0) + 1);
    if (e.e === 'key_release' || e.e === 'button_release') down.set(id, (down.get(id) || 0) - 1);
  }
  return [...down.values()].every((n) => n <= 0);
}

if (!HOST) {
  test('remote input through the session', { skip: 'QV_E2E_SESSION_HOST is unset (path of qv_e2e_session_host)' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);
  const recorderProgram = path.join(path.dirname(program), 'qv_e2e_input_recorder');

  describe('remote input through the session', { timeout: 300000 }, () => {
    let kit;
    let xvfb;
    let recorder;
    before(async () => {
      xvfb = await startXvfb();
      recorder = await startRecorder(recorderProgram, xvfb.display);
      kit = await startKit();
    });
    after(async () => {
      if (kit) await kit.close();
      if (recorder) await recorder.stop();
      if (xvfb) await xvfb.stop();
    });

    async function session() {
      const operator = newOperator();
      const room = newRoomId('input');
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--input-display', xvfb.display],
      });
      const viewer = await kit.openPage('pq_viewer.html');
      try {
        await call(viewer, 'start', [{ room }]);
        await call(viewer, 'waitConnected', [15000]);
        await call(viewer, 'waitChannelsOpen', [10000]);
        const init = await handshake(viewer, { operator });
        const keys = new Map(['control_reliable', 'control_fast'].map((l) => [l, init.channel(l)]));
        // The announcements: the desktop state names the incarnation input must carry.
        const { msg: state } = await takeUntilType(viewer, keys.get('control_reliable'), 'control_reliable', 'desktop_state');
        assert.ok(state, 'desktop_state announced');
        await installInput(viewer, state.desktop_incarnation);
        recorder.clear();
        return { host, viewer, keys };
      } catch (e) {
        e.message += `\nhost output:\n${host.output().slice(-4000)}`;
        await host.stop();
        throw e;
      }
    }
    async function end(s) {
      await call(s.viewer, 'close').catch(() => {});
      await s.host.stop();
      await s.viewer.close().catch(() => {});
    }
    // The next text_input_status messages of a job until its final one.
    async function statusesUntilEnd(s, jobId, ms = 30000) {
      const out = [];
      const deadline = Date.now() + ms;
      while (Date.now() < deadline) {
        const [m] = await takeSealed(s.viewer, s.keys.get('control_reliable'), 'control_reliable', 1, { timeoutMs: deadline - Date.now() });
        const msg = JSON.parse(dec.decode(m.payload));
        if (msg.type !== 'text_input_status' || msg.job_id !== jobId) continue;
        out.push(msg);
        if (msg.state !== 'running') return out;
      }
      throw new Error(`no final status for ${jobId}: ${JSON.stringify(out)}`);
    }

    test('keys, buttons, double clicks, scrolls and moves arrive in order', async () => {
      const s = await session();
      try {
        const { viewer, keys } = s;
        await viewer.mouse.move(100, 200);
        await pumpInput(viewer, keys);
        await recorder.waitFor((ev) => ev.some((e) => e.e === 'motion' && e.x === 100 && e.y === 200), 10000, 'the move to (100, 200)');
        await viewer.mouse.move(640, 360);
        await pumpInput(viewer, keys);
        await recorder.waitFor((ev) => ev.some((e) => e.e === 'motion' && e.x === 640 && e.y === 360), 10000, 'the move to (640, 360)');

        recorder.clear();
        await viewer.keyboard.type('Hi!');
        await viewer.keyboard.press('Enter');
        await viewer.keyboard.press('ArrowLeft');
        await viewer.keyboard.press('Control+a');
        await viewer.keyboard.press('Tab');
        const sent = await pumpInput(viewer, keys);
        assert.equal(sent.filter((m) => m.type === 'key_down').length, 8, JSON.stringify(sent));
        const want = [charKeysym('H'), charKeysym('i'), charKeysym('!'), KEYSYM.Return, KEYSYM.Left, charKeysym('a'), KEYSYM.Tab];
        const ev = await recorder.waitFor((e) => presses(e).length >= want.length && nothingHeld(e), 10000, 'the keys');
        assert.deepEqual(presses(ev).map((e) => e.keysym), want, JSON.stringify(ev));
        const ctrlA = presses(ev)[5];
        assert.ok(ctrlA.state & 4, `Control is down for Control+a (state ${ctrlA.state})`);
        assert.equal(presses(ev)[0].state & 4, 0, 'no Control on the plain keys');

        recorder.clear();
        await viewer.mouse.click(300, 400);
        await viewer.mouse.dblclick(310, 410);
        await viewer.mouse.click(320, 420, { button: 'right' });
        await viewer.mouse.click(330, 430, { button: 'middle' });
        await pumpInput(viewer, keys);
        const buttons = (await recorder.waitFor((e) => count(e, 'button_release') >= 5, 10000, 'the clicks'))
          .filter((e) => e.e.startsWith('button'));
        assert.deepEqual(buttons.map((e) => [e.e, e.button, e.x, e.y]), [
          ['button_press', 1, 300, 400], ['button_release', 1, 300, 400],
          ['button_press', 1, 310, 410], ['button_release', 1, 310, 410],
          ['button_press', 1, 310, 410], ['button_release', 1, 310, 410],
          ['button_press', 3, 320, 420], ['button_release', 3, 320, 420],
          ['button_press', 2, 330, 430], ['button_release', 2, 330, 430],
        ]);

        // Pixels become wheel clicks of 100: 300 down is three of button 5, 200 up two of button 4.
        recorder.clear();
        await viewer.mouse.move(500, 300);
        await viewer.mouse.wheel(0, 300);
        await pumpInput(viewer, keys);
        await recorder.waitFor((e) => count(e, 'button_release', (x) => x.button === 5) >= 3, 10000, 'scrolling down');
        await viewer.mouse.wheel(0, -200);
        await pumpInput(viewer, keys);
        const wheel = await recorder.waitFor((e) => count(e, 'button_release', (x) => x.button === 4) >= 2, 10000, 'scrolling up');
        assert.equal(count(wheel, 'button_press', (x) => x.button === 5), 3);
        assert.equal(count(wheel, 'button_press', (x) => x.button === 4), 2);
        assert.ok(nothingHeld(recorder.events));
        assert.match(s.host.output(), /\[INPUT\] scroll dx=0 dy=300/);
      } finally {
        await end(s);
      }
    });

    test('typed text arrives as its characters, paced within the limits', async () => {
      const s = await session();
      try {
        const text = 'Ab é世😀\tz'; // nine UTF-16 units
        await sendMessage(s.viewer, s.keys, 'control_reliable', { type: 'text_input', job_id: 'job-1', text, desktop_incarnation: '1' });
        const statuses = await statusesUntilEnd(s, 'job-1');
        const last = statuses.at(-1);
        assert.deepEqual(last, { type: 'text_input_status', job_id: 'job-1', typed: 9, total: 9, state: 'done' });
        assert.deepEqual(statuses[0], { type: 'text_input_status', job_id: 'job-1', typed: 0, total: 9, state: 'running' });
        const chars = [...text];
        const want = chars.map((c) => (c === '\t' ? KEYSYM.Tab : charKeysym(c)));
        const ev = await recorder.waitFor((e) => presses(e).length >= want.length && nothingHeld(e), 10000, 'the typed characters');
        const typed = presses(ev);
        assert.deepEqual(typed.map((e) => e.keysym), want, JSON.stringify(ev));
        // At least 20 ms from one character to the next, and the 50 units a
        // second of the pace: the emoji (two units) waits 40 ms. Measured in
        // the X server's own milliseconds, when it took each key.
        const gaps = [];
        for (let i = 1; i < typed.length; i++) {
          const units = chars[i].codePointAt(0) > 0xffff ? 2 : 1;
          const gap = typed[i].server_ms - typed[i - 1].server_ms;
          gaps.push(gap);
          assert.ok(gap >= 20 * units - 1, `gap ${i} is ${gap.toFixed(1)} ms (gaps ${gaps.map((g) => g.toFixed(1))})`);
        }
        console.log(`typing gaps (ms): ${gaps.map((g) => g.toFixed(1)).join(' ')}`);

        // The slow rate: 100 ms apart.
        recorder.clear();
        await sendMessage(s.viewer, s.keys, 'control_reliable', { type: 'text_input', job_id: 'slow', text: 'xyz', rate: 'slow', desktop_incarnation: '1' });
        assert.equal((await statusesUntilEnd(s, 'slow')).at(-1).state, 'done');
        const slow = presses(await recorder.waitFor((e) => presses(e).length >= 3, 10000, 'the slow text'));
        for (let i = 1; i < 3; i++) {
          const gap = slow[i].server_ms - slow[i - 1].server_ms;
          assert.ok(gap >= 99, `slow gap ${i} is ${gap.toFixed(1)} ms`);
        }

        // Cancelled midway: it stops where it was, and what was typed stays typed.
        recorder.clear();
        await sendMessage(s.viewer, s.keys, 'control_reliable', { type: 'text_input', job_id: 'long', text: 'abcdefghijklmnopqrstuvwxyz', desktop_incarnation: '1' });
        await recorder.waitFor((e) => presses(e).length >= 3, 10000, 'the first characters');
        await sendMessage(s.viewer, s.keys, 'control_reliable', { type: 'text_input_cancel', job_id: 'long' });
        const cancelled = (await statusesUntilEnd(s, 'long')).at(-1);
        assert.equal(cancelled.state, 'cancelled');
        assert.equal(cancelled.reason, 'stopped');
        assert.ok(cancelled.typed >= 3 && cancelled.typed < 26, JSON.stringify(cancelled));
        await recorder.waitFor((e) => nothingHeld(e), 5000, 'the releases');
        assert.equal(presses(recorder.events).length, cancelled.typed);
      } finally {
        await end(s);
      }
    });

    for (const { name, close } of [
      { name: 'control_reliable closes', close: (s) => call(s.viewer, 'closeChannel', ['control_reliable']) },
      { name: 'the viewer leaves', close: (s) => call(s.viewer, 'close') },
    ]) {
      test(`a key and a button held when ${name} are released`, async () => {
        const s = await session();
        try {
          await s.viewer.keyboard.down('Shift');
          await s.viewer.mouse.move(200, 250);
          await s.viewer.mouse.down();
          await pumpInput(s.viewer, s.keys);
          await recorder.waitFor((e) => e.some((x) => x.e === 'key_press' && x.keysym === KEYSYM.Shift_L)
            && e.some((x) => x.e === 'button_press' && x.button === 1), 10000, 'the held key and button');
          assert.ok(!nothingHeld(recorder.events));
          await close(s);
          const ev = await recorder.waitFor(nothingHeld, 10000, 'the releases');
          assert.equal(count(ev, 'key_release', (x) => x.keysym === KEYSYM.Shift_L), 1);
          assert.equal(count(ev, 'button_release', (x) => x.button === 1), 1);
        } finally {
          await end(s);
        }
      });
    }

    test('bad input changes nothing it must not and leaves nothing held', async () => {
      const s = await session();
      try {
        const send = (label, msg) => sendMessage(s.viewer, s.keys, label, msg);
        // Coordinates outside every monitor are clamped to the active one.
        await send('control_fast', { t: 'mm', x: 99999, y: -50, desktop_incarnation: '1' });
        await recorder.waitFor((e) => e.some((x) => x.e === 'motion' && x.x === xvfb.width - 1 && x.y === 0), 10000, 'the clamped move');
        // Unknown key codes and names, a release without a press, a key of
        // another desktop, a flood of scroll: nothing stays held, the huge
        // scroll is bounded.
        recorder.clear();
        for (const msg of [
          { type: 'key_down', key: 'NoSuchKey', code: 'NoSuchCode', desktop_incarnation: '1' },
          { type: 'key_up', key: 'NoSuchKey', code: 'NoSuchCode', desktop_incarnation: '1' },
          { type: 'mouse_up', button: 0, desktop_incarnation: '1' },
          { type: 'key_down', key: 'q', code: 'KeyQ', desktop_incarnation: '7' },
          { type: 'mouse_down', button: 99, desktop_incarnation: '1' },
          { type: 'mouse_up', button: 99, desktop_incarnation: '1' },
        ]) await send('control_reliable', msg);
        await send('control_fast', { t: 'ms', dx: 0, dy: 1e12, desktop_incarnation: '1' });
        // Text too long and text of control characters and a lone surrogate.
        await send('control_reliable', { type: 'text_input', job_id: 'big', text: 'x'.repeat(200000), desktop_incarnation: '1' });
        assert.deepEqual((await statusesUntilEnd(s, 'big')).at(-1),
          { type: 'text_input_status', job_id: 'big', typed: 0, total: 0, state: 'failed', reason: 'too_long' });
        await send('control_reliable', '{"type":"text_input","job_id":"odd","text":"\\u0000\\u001b\\ud800a","desktop_incarnation":"1"}');
        assert.deepEqual((await statusesUntilEnd(s, 'odd')).at(-1),
          { type: 'text_input_status', job_id: 'odd', typed: 1, total: 1, state: 'done' });
        // A flood of moves on control_fast: applied as they come, nothing held.
        const flood = [];
        for (let i = 0; i < 3000; i++) flood.push({ label: 'control_fast', text: JSON.stringify({ t: 'mm', x: 10 + (i % 1000), y: 600 + Math.floor(i / 1000), desktop_incarnation: '1' }) });
        await sendSealedRecords(s.viewer, sealAll(s.keys, flood));
        await recorder.waitFor((e) => count(e, 'motion', (x) => x.y >= 600) >= 100, 10000, 'the flood');
        // The end marker: a key that arrives after everything above.
        await s.viewer.keyboard.press('KeyZ');
        await pumpInput(s.viewer, s.keys);
        const ev = await recorder.waitFor((e) => e.some((x) => x.e === 'key_release' && x.keysym === charKeysym('z')), 10000, 'the marker');
        assert.deepEqual(presses(ev).map((e) => e.keysym), [charKeysym('a'), charKeysym('z')], JSON.stringify(ev));
        assert.ok(count(ev, 'button_press', (x) => x.button === 5) <= 50, 'the scroll is bounded');
        assert.ok(nothingHeld(ev), JSON.stringify(ev));
        assert.match(s.host.output(), /\[INPUT_DIAG\] reject reason=focus_mismatch event=key_down/);
      } finally {
        await end(s);
      }
    });
  });
}
