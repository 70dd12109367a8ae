// Every monitor against Chromium: an Xvfb screen laid out as two or three
// RandR monitors of different sizes, each painted its own colour. The host
// (--stream --monitors) lists them, warms a stream of every monitor other
// than the primary one; the viewer decodes each track and reads the
// colour of the monitor it carries. Then: selecting a monitor swaps which
// track shows it, a monitor resized by RandR gets a stream at the new size,
// and a removed monitor's stream ends with "monitor_disabled". A re-offer
// after a selection is answered for the selected monitor; a quality change
// reaches every stream, or none when one of them cannot take it.
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host; qv_e2e_xpaint and
// qv_e2e_xmonitors are taken from beside it. Without them the test is
// skipped and says so.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { killProcessGroup, onExitKill } from './lib/cleanup.mjs';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { descriptions, handshake } from './lib/session_viewer.mjs';
import { controlReader, negotiationErrors, receivers, sendControl, watchReceivers } from './lib/viewer_monitors.mjs';
import { restrictVideo } from './lib/viewer_stream.mjs';
import { startPainter, startXvfb } from './lib/xscreen.mjs';
import { waitFor, withTimeout } from './lib/wait.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;
const DIR = HOST && path.dirname(HOST);
const PAINT = DIR && path.join(DIR, 'qv_e2e_xpaint');
const XMON = DIR && path.join(DIR, 'qv_e2e_xmonitors');

const near = (got, rgb, tol = 60) => {
  const want = [(rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255];
  return got && got.every((v, i) => Math.abs(v - want[i]) <= tol);
};

function startXmonitors(display) {
  const child = spawn(XMON, [], { detached: true, stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } });
  const unregister = onExitKill(() => killProcessGroup(child));
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(l));
  const ask = (cmd) => withTimeout(new Promise((resolve) => {
    waiting.push(resolve);
    child.stdin.write(`${cmd}\n`);
  }), 5000, `xmonitors: ${cmd}`);
  return {
    set: (m) => ask(`set ${m.name} ${m.x} ${m.y} ${m.w} ${m.h} ${m.primary ? 1 : 0}`),
    del: (name) => ask(`del ${name}`),
    close() {
      unregister();
      child.stdin.end();
      killProcessGroup(child, 'SIGTERM');
    },
  };
}

const LAYOUTS = {
  two: [
    { name: 'QV-A', x: 0, y: 0, w: 1280, h: 720, primary: true, rgb: 0xff0000 },
    { name: 'QV-B', x: 1280, y: 0, w: 1024, h: 768, rgb: 0x00ff00 },
  ],
  // Three monitors of one size side by side: the screen's centre is the
  // middle monitor's.
  wide: [
    { name: 'QV-A', x: 0, y: 0, w: 1920, h: 1080, primary: true, rgb: 0xff0000 },
    { name: 'QV-B', x: 1920, y: 0, w: 1920, h: 1080, rgb: 0x00ff00 },
    { name: 'QV-C', x: 3840, y: 0, w: 1920, h: 1080, rgb: 0x0000ff },
  ],
  three: [
    { name: 'QV-A', x: 0, y: 0, w: 1280, h: 720, primary: true, rgb: 0xff0000 },
    { name: 'QV-B', x: 1280, y: 0, w: 1024, h: 768, rgb: 0x00ff00 },
    { name: 'QV-C', x: 2304, y: 0, w: 800, h: 600, rgb: 0x0000ff },
  ],
};

// The msid ("<stream id> <track id>") of every media section of `sdp` that
// sends, by mid.
function sendingTracks(sdp) {
  const out = {};
  for (const section of sdp.split(/\r?\nm=/).slice(1)) {
    const mid = /^a=mid:(\S+)/m.exec(section)?.[1];
    const msid = /^a=msid:(.+)$/m.exec(section)?.[1]?.trim();
    if (mid && msid && /^a=(sendonly|sendrecv)/m.test(section)) out[mid] = msid;
  }
  return out;
}

if (!HOST || !fs.existsSync(PAINT ?? '') || !fs.existsSync(XMON ?? '')) {
  test('monitors against Chromium', { skip: 'QV_E2E_SESSION_HOST (with qv_e2e_xpaint and qv_e2e_xmonitors beside it) is needed' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`monitors of ${program}`, { timeout: 600000 }, () => {
    let kit;
    before(async () => { kit = await startKit(); });
    after(async () => { if (kit) await kit.close(); });

    // `args` adds to the host's command line; `codec` is the only one the
    // viewer offers; `start` adds to the viewer's start options.
    async function session(layout, { codec = 'VP8', args = [], start = {} } = {}) {
      const width = Math.max(3200, ...layout.map((m) => m.x + m.w));
      const height = Math.max(1080, ...layout.map((m) => m.y + m.h));
      const screen = await startXvfb(width, height);
      const painter = startPainter(PAINT, screen.display);
      const xmon = startXmonitors(screen.display);
      await painter.fill(0, 0, width, height, 0x000000);
      for (const m of layout) {
        await xmon.set(m);
        await painter.fill(m.x, m.y, m.w, m.h, m.rgb);
      }
      // Xvfb starts the pointer at the centre of the screen, which three
      // monitors of one width put at the centre of the middle one, where
      // the viewer reads the colour: the frames carry the cursor there.
      await painter.pointer(width - 1, height - 1);
      const operator = newOperator();
      const room = newRoomId('monitors');
      process.env.DISPLAY = screen.display;
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        // With input, so the host sends "screen_info" (the input's screen).
        args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--stream', '--fps', '30', '--monitors', '--input-display', screen.display, ...args],
      });
      const viewer = await kit.openPage('pq_viewer.html');
      const close = async () => {
        await call(viewer, 'close').catch(() => {});
        await host.stop();
        xmon.close();
        painter.close();
        await screen.close();
      };
      try {
        await restrictVideo(viewer, codec);
        await call(viewer, 'start', [{ room, video: true, ...start }]);
        await watchReceivers(viewer);
        await call(viewer, 'waitConnected', [15000]);
        await call(viewer, 'waitChannelsOpen', [10000]);
        const init = await handshake(viewer, { operator });
        const keys = init.channel('control_reliable');
        const control = controlReader(viewer, keys);
        return { screen, painter, xmon, host, viewer, keys, control, close };
      } catch (e) {
        e.message += `\nhost output:\n${host.output().slice(-4000)}`;
        await close();
        throw e;
      }
    }

    // The receiver carrying `streamId` (the primary: the first one) once it
    // shows `rgb` at `w`x`h`.
    const showing = (s, pick, rgb, w, h, what) => waitFor(async () => {
      const rs = await receivers(s.viewer);
      const r = pick(rs);
      return r && r.n > 0 && near(r.rgb, rgb) && (!w || (r.w === w && r.h === h)) && r;
    }, 20000, `${what}\n${JSON.stringify(null)}`).catch(async (e) => {
      e.message += `\nreceivers: ${JSON.stringify(await receivers(s.viewer))}\nnegotiation errors: ${JSON.stringify(await negotiationErrors(s.viewer))}\nhost output:\n${s.host.output().slice(-5000)}`;
      throw e;
    });
    const byStream = (id) => (rs) => rs.find((r) => r.streams.includes(`quorvane-screen-${id}`) && r.direction !== 'inactive');
    const primary = (rs) => rs[0];

    // A re-offer after a selection is answered for the screen as it is: the
    // primary's media section carries the selected monitor's track and the
    // new generation encodes that monitor at its size.
    test('a re-offer after selecting monitor 1: the answer carries its track, the stream its size', async () => {
      const layout = LAYOUTS.two;
      const s = await session(layout);
      try {
        await s.control.waitFor((m) => m.type === 'monitor_enabled' && m.monitor_id === 1, 15000, 'monitor_enabled 1');
        await showing(s, primary, layout[0].rgb, layout[0].w, layout[0].h, 'the primary shows monitor 0');
        const { mid } = primary(await receivers(s.viewer));
        assert.equal(sendingTracks((await descriptions(s.viewer)).remote)[mid], 'quorvane-screen-0 video-0');

        const from = s.control.msgs.length;
        await sendControl(s.viewer, s.keys, { type: 'select_monitor', monitor_id: 1 });
        await s.control.waitFor((m) => m.type === 'monitor_selected' && m.monitor_id === 1, 10000, 'monitor_selected 1', from);
        await showing(s, primary, layout[1].rgb, layout[1].w, layout[1].h, 'the primary shows monitor 1');

        const logFrom = s.host.output().length;
        await call(s.viewer, 'reofferVideo', [{}]);
        const answer = (await descriptions(s.viewer)).remote;
        const tracks = sendingTracks(answer);
        assert.equal(tracks[mid], 'quorvane-screen-1 video-1', `the primary's section of the answer\n${answer}`);
        // No other section sends the selected monitor's track.
        assert.deepEqual(Object.entries(tracks).filter(([m, t]) => m !== mid && t.endsWith(' video-1')), [], answer);
        assert.deepEqual(await negotiationErrors(s.viewer), []);

        // The re-offer's generation encodes monitor 1 at its own size.
        const started = await waitFor(() => /Starting \S+ video stream \((\d+)x(\d+) /.exec(s.host.output().slice(logFrom)), 10000,
          'a generation after the re-offer');
        assert.deepEqual([Number(started[1]), Number(started[2])], [layout[1].w, layout[1].h], started[0]);
        const b = layout[1];
        await s.painter.fill(b.x, b.y, b.w, b.h, 0xffff00);
        await showing(s, primary, 0xffff00, b.w, b.h, 'monitor 1 repainted, on the primary after the re-offer');
      } catch (e) {
        e.message += `\nhost output:\n${s.host.output().slice(-6000)}`;
        throw e;
      } finally {
        await s.close();
      }
    });

    // Quality for every stream: a manual request changes the primary and the
    // warm stream, each confirmed with the request's correlation, primary
    // first. The viewer's H.264 decoder takes up to level 3.2 (5,120
    // macroblocks a frame, 216,000 a second): the primary (3,840 a frame)
    // can run at 50 fps, the warm monitor (5,120) at 30 but not at 50. A
    // request for 50 fps is refused naming the monitor, and the primary,
    // changed first, is set back.
    test('quality with two monitors: each stream confirmed, primary first; a monitor that refuses rolls the primary back', async () => {
      const layout = [
        { name: 'QV-A', x: 0, y: 0, w: 1280, h: 768, primary: true, rgb: 0xff0000 },
        { name: 'QV-B', x: 1280, y: 0, w: 1280, h: 1024, rgb: 0x00ff00 },
      ];
      const s = await session(layout, { codec: 'H264', args: ['--quality'], start: { h264MaxRecvLevel: 32 } });
      let n = 0;
      // Sends a manual request; its answer and the message index it was sent at.
      const ask = async (members) => {
        const id = `mq-${++n}`;
        const from = s.control.msgs.length;
        await sendControl(s.viewer, s.keys, { type: 'quality_request', request_id: id, connection_epoch: 'e2e-epoch', mode: 'manual', ...members });
        const result = await s.control.waitFor((m) => m.type === 'quality_result' && m.request_id === id, 20000, `quality_result ${id}`, from);
        return { id, from, result };
      };
      const confirmed = (a) => s.control.msgs.slice(a.from).filter((m) => m.type === 'monitor_quality_applied' && m.request_id === a.id);
      // Both streams confirmed at `want` (bitrate kb/s, fps), primary first.
      const confirmations = async (a, want) => {
        await s.control.waitFor(() => confirmed(a).length >= 2, 10000, `both confirmations of ${a.id}`, a.from)
          .catch((e) => { e.message += `\n${JSON.stringify(s.control.msgs.slice(a.from))}`; throw e; });
        const got = confirmed(a);
        assert.deepEqual(got.map((m) => [m.monitor_id, m.bitrate, m.fps, m.scale, m.width, m.height, m.codec, m.connection_epoch, m.revision]),
          layout.map((m, id) => [id, want.bitrate, want.fps, 1, m.w, m.h, 'H264', 'e2e-epoch', a.result.revision]), JSON.stringify(got));
      };
      const log = (from) => s.host.output().slice(from);
      try {
        await s.control.waitFor((m) => m.type === 'monitor_enabled' && m.monitor_id === 1, 20000, 'monitor_enabled 1');
        await showing(s, primary, layout[0].rgb, layout[0].w, layout[0].h, 'the primary shows monitor 0');
        await showing(s, byStream(1), layout[1].rgb, layout[1].w, layout[1].h, 'the track of monitor 1');

        // A new frame rate and bitrate: a new encoder for each stream.
        let at = s.host.output().length;
        const first = await ask({ bitrate: 2000, fps: 20 });
        assert.equal(first.result.status, 'applied', JSON.stringify(first.result));
        assert.equal(first.result.effective.fps, 20);
        await confirmations(first, { bitrate: 2000, fps: 20 });
        await waitFor(() => /Starting H264 video stream \(1280x768 @ 20fps/.test(log(at)), 10000, 'the primary at 20 fps');
        await waitFor(() => /\[MONITORS\] Starting stream for monitor 1 \(H264 1280x1024 @ 20fps/.test(log(at)), 10000, 'monitor 1 at 20 fps');

        // 50 fps: the primary takes it, monitor 1 cannot at its size.
        at = s.host.output().length;
        const refused = await ask({ fps: 50 });
        assert.equal(refused.result.status, 'rejected', JSON.stringify(refused.result));
        assert.equal(refused.result.reason, 'secondary monitor quality failed: [1]');
        assert.equal(refused.result.revision, first.result.revision, 'a refused request commits nothing');
        // The primary went to 50 fps first, then back to 20 (the host's log
        // may come in after the answer).
        const recreated = () => [...log(at).matchAll(/\[QUALITY\] encoder recreated for \d+ kbps (\d+) fps/g)].map((m) => Number(m[1]));
        await waitFor(() => /\[MONITORS\] Global quality failed for monitor 1: /.test(log(at)) && recreated().length >= 2, 5000,
          `the refusal and the rollback in the host's log\n${log(at)}`);
        assert.deepEqual(recreated(), [50, 20], log(at));

        // What is in force is the rolled-back quality: a bitrate-only
        // request is answered and confirmed at 20 fps on both streams.
        const after = await ask({ bitrate: 1500 });
        assert.equal(after.result.status, 'applied', JSON.stringify(after.result));
        assert.deepEqual([after.result.effective.fps, after.result.effective.bitrate], [20, 1500], JSON.stringify(after.result));
        assert.equal(after.result.revision, first.result.revision + 1);
        await confirmations(after, { bitrate: 1500, fps: 20 });
        assert.deepEqual(confirmed(refused), [], 'nothing confirmed for the refused request');
        // Both streams still show their monitors.
        await s.painter.fill(0, 0, layout[0].w, layout[0].h, 0x0000ff);
        await s.painter.fill(layout[1].x, layout[1].y, layout[1].w, layout[1].h, 0xffff00);
        await showing(s, primary, 0x0000ff, layout[0].w, layout[0].h, 'the primary after the refused request');
        await showing(s, byStream(1), 0xffff00, layout[1].w, layout[1].h, 'monitor 1 after the refused request');
      } catch (e) {
        e.message += `\nhost output:\n${s.host.output().slice(-6000)}`;
        throw e;
      } finally {
        await s.close();
      }
    });

    for (const [name, layout] of Object.entries(LAYOUTS)) {
      test(`${name} monitors: list, warm tracks, promotion, resize, removal`, async () => {
        const s = await session(layout);
        try {
          const list = await s.control.waitFor((m) => m.type === 'monitors_list', 10000, 'monitors_list');
          assert.equal(list.monitors.length, layout.length);
          assert.deepEqual(list.monitors.map((m) => [m.native_width, m.native_height]), layout.map((m) => [m.w, m.h]));
          for (let id = 1; id < layout.length; id += 1) {
            const en = await s.control.waitFor((m) => m.type === 'monitor_enabled' && m.monitor_id === id, 15000, `monitor_enabled ${id}`);
            assert.equal(en.width, layout[id].w);
          }
          // Every monitor's track shows that monitor's colour.
          await showing(s, primary, layout[0].rgb, layout[0].w, layout[0].h, 'the primary shows monitor 0');
          for (let id = 1; id < layout.length; id += 1) {
            await showing(s, byStream(id), layout[id].rgb, layout[id].w, layout[id].h, `the track of monitor ${id}`);
          }

          // The process media registry: this peer and one running producer
          // per warm monitor, in the diagnostics.
          {
            const at = s.control.msgs.length;
            await sendControl(s.viewer, s.keys, { type: 'get_diagnostics', request_id: 'diag-canary-0018' });
            const diag = await s.control.waitFor((m) => m.type === 'diagnostics_status', 10000, 'diagnostics_status', at);
            const media = diag.diagnostics.processMedia;
            assert.equal(media.livePeers, 1);
            const running = media.producers.filter((p) => p.kind === 'monitor' && p.state === 'running');
            assert.deepEqual(running.map((p) => p.monitorId).sort(), layout.slice(1).map((_, i) => i + 1));
            assert.ok(running.every((p) => p.peerId === media.peers[0].peerId && p.successfulWrites > 0), JSON.stringify(media));
            // The primary's generation is listed too, and every producer is
            // scoped by the approved session, whose per-monitor write
            // observations saw each monitor's frames commit in order.
            const primaries = media.producers.filter((p) => p.kind === 'primary' && p.state === 'running');
            assert.equal(primaries.length, 1, JSON.stringify(media));
            assert.equal(primaries[0].monitorId, 0);
            assert.equal(primaries[0].phase, 'publishing');
            assert.ok(primaries[0].successfulWrites > 0 && primaries[0].runId > 0, JSON.stringify(primaries[0]));
            const session = diag.diagnostics.sessionMedia;
            assert.ok(session.sessionId > 0, JSON.stringify(session));
            for (const p of [...primaries, ...running]) {
              assert.equal(p.scopeSource, 'approved_session_policy', JSON.stringify(p));
              assert.equal(p.sessionScopeId, session.sessionId);
              assert.equal(p.commitOrderRegressions, 0, JSON.stringify(p));
              assert.ok(p.monitorPeakInFlightWrites >= 1, JSON.stringify(p));
            }
            assert.deepEqual(session.monitors.map((m) => m.monitorId), layout.map((_, i) => i));
            assert.ok(session.monitors.every((m) => m.commits > 0 && m.publisherOrderRegressions === 0), JSON.stringify(session));
          }
          // Capture sources: no desktop backend on this platform, so a
          // request is logged and refused without an answer.
          {
            const at = s.control.msgs.length;
            await sendControl(s.viewer, s.keys, { type: 'select_capture_source', request_id: 'cs-1', source: 'session' });
            await waitFor(() => s.host.output().includes('[CAPTURE] source switch rejected target=session reason=unsupported'),
              10000, 'the refused source switch in the host log');
            // A request answered after it: nothing of the switch came first.
            await sendControl(s.viewer, s.keys, { type: 'get_monitors' });
            await s.control.waitFor((m) => m.type === 'monitors_list', 10000, 'monitors_list after the switch', at);
            assert.ok(!s.control.msgs.slice(at).some((m) => m.type.startsWith('capture_source')));
          }

          // Promotion: monitor 1 becomes the primary; its warm track ends.
          let from = s.control.msgs.length;
          await sendControl(s.viewer, s.keys, { type: 'select_monitor', monitor_id: 1 });
          await s.control.waitFor((m) => m.type === 'monitor_disabled' && m.monitor_id === 1, 10000, 'monitor_disabled 1', from);
          const sel = await s.control.waitFor((m) => m.type === 'monitor_selected' && m.monitor_id === 1, 10000, 'monitor_selected 1', from);
          assert.equal(sel.native_width, layout[1].w);
          // The screen information follows the selection.
          const info = await s.control.waitFor((m) => m.type === 'screen_info' && m.native_width === layout[1].w, 10000, 'screen_info of monitor 1', from);
          assert.equal(info.native_height, layout[1].h);
          await showing(s, primary, layout[1].rgb, layout[1].w, layout[1].h, 'the primary shows monitor 1');

          // Selecting an unknown monitor fails with the reason.
          from = s.control.msgs.length;
          await sendControl(s.viewer, s.keys, { type: 'select_monitor', monitor_id: 9 });
          const failed = await s.control.waitFor((m) => m.type === 'monitor_select_failed', 10000, 'monitor_select_failed', from);
          assert.equal(failed.error.code, 'hostmsg.monitor.selectFailed');
          assert.equal(failed.error.detail, 'monitor 9 not present');

          // Monitor 0 is now warm; resize it through RandR: a stream at the
          // new size (the watcher polls every 2 s).
          from = s.control.msgs.length;
          await sendControl(s.viewer, s.keys, { type: 'enable_monitor', monitor_id: 0 });
          await s.control.waitFor((m) => m.type === 'monitor_enabled' && m.monitor_id === 0, 15000, 'monitor_enabled 0', from);
          await showing(s, byStream(0), layout[0].rgb, layout[0].w, layout[0].h, 'the warm track of monitor 0');
          from = s.control.msgs.length;
          const a = layout[0];
          await s.xmon.set({ ...a, w: 960, h: 540 });
          const rebuilt = await s.control.waitFor((m) => m.type === 'monitor_enabled' && m.monitor_id === 0 && m.width === 960, 15000, 'monitor 0 rebuilt at 960x540', from);
          assert.equal(rebuilt.height, 540);
          await showing(s, byStream(0), a.rgb, 960, 540, 'the track of monitor 0 at 960x540');

          // A disabled stream comes back on its own media section.
          if (layout.length > 2) {
            from = s.control.msgs.length;
            await sendControl(s.viewer, s.keys, { type: 'disable_monitor', monitor_id: 2 });
            await s.control.waitFor((m) => m.type === 'monitor_disabled' && m.monitor_id === 2, 10000, 'monitor_disabled 2', from);
            const sections = (await receivers(s.viewer)).length;
            await sendControl(s.viewer, s.keys, { type: 'enable_monitor', monitor_id: 2 });
            await s.control.waitFor((m) => m.type === 'monitor_enabled' && m.monitor_id === 2, 10000, 'monitor_enabled 2 again', from);
            await s.painter.fill(layout[2].x, layout[2].y, layout[2].w, layout[2].h, 0xffff00);
            await showing(s, byStream(2), 0xffff00, layout[2].w, layout[2].h, 'the re-enabled track of monitor 2');
            assert.equal((await receivers(s.viewer)).length, sections);
          }

          // Removal of the last monitor ends its stream.
          const last = layout.at(-1);
          const lastId = layout.length - 1;
          from = s.control.msgs.length;
          await s.xmon.del(last.name);
          if (lastId === 1) {
            // The primary's monitor left: the fallback becomes the primary.
            await s.control.waitFor((m) => m.type === 'monitor_selected' && m.monitor_id === 0, 15000, 'primary rebuilt on monitor 0', from);
          } else {
            await s.control.waitFor((m) => m.type === 'monitor_disabled' && m.monitor_id === lastId, 15000, `monitor_disabled ${lastId}`, from);
          }
          const out = s.host.output();
          assert.ok(!/ERROR: AddressSanitizer|terminate called/.test(out), out.slice(-3000));
        } finally {
          await s.close();
        }
      });
    }
  });
}
