// The product's whole session through the service, with Chromium as the
// operator: the signaling driver (qv_e2e_signaling_host, the product's own
// composition with capture, input, files, commands and clipboard on an Xvfb
// screen) registers with the devservice over TLS; the viewer page joins by
// the session code through the service's operator side with its operator
// key; consent is answered on the driver's stdin; the viewer's signed offer
// is answered by the product's peer. Then: the screen decoded, the
// post-quantum handshake and every sealed channel, a key typed into an X
// client, a file uploaded and its SHA-256 compared on disk, a command run,
// the clipboard both ways, and the session ended from the viewer with the
// host registered again. The same over a TURN-only path through coturn,
// ended from the host. A reset of the host's signaling connection mid-session
// resumed without a new consent, and a new media generation mid-session, each
// with the channels up again on a new peer.
//
// The product takes no loopback candidate, so this file's namespace has a
// private veth link (lib/netns.mjs) besides loopback: the peers meet there,
// everything else stays on 127.0.0.1.
//
// Needs QV_E2E_SIGNALING_HOST and QV_E2E_SIGNALING_CERTS (scripts/test sets
// them); qv_e2e_input_recorder and qv_e2e_xpaint beside the driver.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { killProcessGroup, onExitKill } from './lib/cleanup.mjs';
import { call, startKit } from './lib/kit.mjs';
import { ensureLoopbackOnlyNetwork, PRIVATE_LINK } from './lib/netns.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { prepareCertificates, signalingSetup, startSignalingHost } from './lib/signaling_host.mjs';
import { startTurnServer, turnServerAvailable } from './lib/turnserver.mjs';
import { CommandViewer } from './lib/viewer_commands.mjs';
import { ClipboardViewer } from './lib/viewer_clipboard.mjs';
import { takeUntilType } from './lib/viewer_diagnostics.mjs';
import { FilesViewer, sha256hex } from './lib/viewer_files.mjs';
import { installInput, pumpInput, startRecorder } from './lib/viewer_input.mjs';
import { framesSince, frameCount, restrictVideo, watchFrames } from './lib/viewer_stream.mjs';
import { startPainter, startXvfb } from './lib/xscreen.mjs';
import { waitFor } from './lib/wait.mjs';

await ensureLoopbackOnlyNetwork({ privateLink: true });

const setup = signalingSetup();
const WIDTH = 1280;
const HEIGHT = 720;
// Coloured blocks on the screen, read back from the decoded frames.
const BLOCKS = [
  { x: 0.1, y: 0.1, rgb: 0xff0000 }, { x: 0.6, y: 0.1, rgb: 0x00ff00 }, { x: 0.35, y: 0.6, rgb: 0x0000ff },
];
const BLOCK = 0.2;
const LINK_ADDRESSES = PRIVATE_LINK.ends.map((e) => e.address);
const EXIT_BOUND_MS = 3000;

const near = (got, rgb, tol = 48) => got && [(rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255]
  .every((c, i) => Math.abs(got[i] - c) <= tol);

// The operator's P-256 key: its JWK (with "d") for the page, which signs the
// offers, and the same key for the Node side of the handshake.
function newOperatorKey() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const spki = new Uint8Array(publicKey.export({ format: 'der', type: 'spki' }));
  return {
    jwk: privateKey.export({ format: 'jwk' }),
    operator: {
      spki,
      clientKey: Buffer.from(spki).toString('base64url'),
      sign: (msg) => new Uint8Array(crypto.sign('sha256', msg, { key: privateKey, dsaEncoding: 'ieee-p1363' })),
    },
  };
}

// xclip owns the screen's clipboard with `text` until stopped.
function xclipCopy(display, text) {
  const child = spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet'], {
    detached: true, stdio: ['pipe', 'ignore', 'ignore'], env: { ...process.env, DISPLAY: display },
  });
  const unregister = onExitKill(() => killProcessGroup(child));
  child.stdin.end(text);
  return () => { unregister(); killProcessGroup(child, 'SIGKILL'); };
}

describe('the product through the service, Chromium as the operator', { skip: setup.skip, timeout: 240000 }, () => {
  let kit;
  let screen;
  let painter;
  let keystore;
  let downloads;
  const drivers = [];
  const program = setup.program;
  const beside = (name) => path.join(path.dirname(program ?? '.'), name);

  const ok = async (method, name, body) => {
    const r = await kit.service.control(method, name, body);
    assert.equal(r.status, 200, `control ${name}: ${JSON.stringify(r.body)}`);
    return r.body;
  };
  const state = () => ok('GET', 'state');
  const wait = (list, match, count = 1, timeoutMs = 10000) =>
    ok('POST', 'wait', { list, match, count, timeoutMs }).then((b) => b.items);

  // The driver, registered; resolves to { h, conn }. Its connection is the
  // one that holds the session it was given: counting the connections before
  // the start is not enough, since one that an earlier driver was opening as
  // it was stopped can still be added after the count.
  async function startDriver() {
    const h = startSignalingHost(program, kit.service.wssUrl(), {
      args: ['--keystore', keystore, '--download-dir', downloads],
      env: { DISPLAY: screen.display },
      approveDelayMs: 0,
    });
    drivers.push(h);
    const waiting = await h.waitEvent({ event: 'state', state: 'waiting' }, 15000);
    const session = (await state()).sessions.find((x) => x.sessionId === waiting.session_id);
    assert.ok(session, `the service knows the driver's session ${waiting.session_id}`);
    await wait('frames', { type: 'agent_register', conn: session.conn }, 1, 15000);
    return { h, conn: session.conn };
  }
  // The code of the session on `conn` now: the service knows it, the driver
  // prints none.
  const codeOf = async (conn) => (await state()).sessions.filter((s) => s.conn === conn && !s.ended).at(-1).code;

  // A viewer joined by the code and approved on the driver's stdin, its
  // channels open and the handshake done.
  async function operatorSession(driver, { relayOnly = false } = {}) {
    const key = newOperatorKey();
    const viewer = await kit.openPage('pq_viewer.html');
    await restrictVideo(viewer, null);
    const code = await codeOf(driver.conn);
    const consents = driver.h.events.filter((e) => e.event === 'consent_request').length;
    const started = call(viewer, 'start', [{ service: { code, operatorJwk: key.jwk, relayOnly }, video: true, timeoutMs: 20000 }], { timeoutMs: 60000 });
    const asked = await driver.h.until('the consent request',
      () => driver.h.events.filter((e) => e.event === 'consent_request')[consents], 15000);
    // The user approves the rights the window shows.
    driver.h.send(`approve ${asked.request_id} ${asked.permissions.join(',')}`);
    await started;
    const s = { viewer, key, driver, requestId: asked.request_id };
    await attempt(s);
    return s;
  }
  // Waits for the current peer connection of the page, runs the handshake
  // for the session's generation and makes the channel clients.
  async function attempt(s) {
    const { viewer } = s;
    try {
      await call(viewer, 'waitConnected', [20000]);
      await call(viewer, 'waitChannelsOpen', [15000]);
      const { service } = await call(viewer, 'state');
      s.sessionId = service.sessionId;
      s.generation = service.generation;
      s.init = await handshake(viewer, { operator: s.key.operator, sessionId: s.sessionId, generation: s.generation });
      const ids = { sessionId: s.sessionId, generation: s.generation };
      s.control = s.init.channel('control_reliable');
      s.commands = new CommandViewer(viewer, s.init.channel('commands'), ids);
      s.clipboard = new ClipboardViewer(viewer, s.init.channel('clipboard'), ids);
      s.files = await FilesViewer.attach(viewer, s.init, ids);
    } catch (e) {
      e.message += `\ndriver log:\n${s.driver.h.stderr().slice(-4000)}`;
      throw e;
    }
  }
  async function runCommand(s, jobId, command) {
    await s.commands.submit(jobId, command);
    const events = await s.commands.untilFinished(jobId);
    const last = events.at(-1);
    assert.equal(last.state, 'completed', JSON.stringify(last));
    // Live chunks only: the terminal snapshot repeats them.
    return events.filter((e) => e.seq !== undefined && e.stream === 'stdout').map((e) => e.data).join('');
  }
  // Only the private link carries the media: the host offered no loopback
  // candidate and the selected pair runs between the link's addresses (or a
  // relay on it).
  async function assertOnPrivateLink(s) {
    const { selectedPair, candidates } = await call(s.viewer, 'stats');
    const remote = candidates.filter((c) => c.type === 'remote-candidate');
    assert.ok(remote.length > 0, 'the host trickled candidates');
    for (const c of remote) assert.ok(LINK_ADDRESSES.includes(c.address), `host candidate ${JSON.stringify(c)}`);
    assert.ok(LINK_ADDRESSES.includes(selectedPair.remote.address), `selected pair ${JSON.stringify(selectedPair)}`);
    return selectedPair;
  }

  before(async () => {
    prepareCertificates(setup.certs);
    keystore = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-product-keystore-'));
    downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-product-downloads-'));
    screen = await startXvfb(WIDTH, HEIGHT);
    painter = startPainter(beside('qv_e2e_xpaint'), screen.display);
    await painter.fill(0, 0, WIDTH, HEIGHT, 0x000000);
    for (const b of BLOCKS) {
      await painter.fill(Math.round(b.x * WIDTH), Math.round(b.y * HEIGHT), Math.round(BLOCK * WIDTH), Math.round(BLOCK * HEIGHT), b.rgb);
    }
    kit = await startKit({ tlsDir: setup.certs });
    await ok('POST', 'config', { hostChallenge: true });
  });
  after(async () => {
    for (const d of drivers) await d.stop();
    if (kit) await kit.close();
    painter?.close();
    await screen?.close();
    for (const dir of [keystore, downloads]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('request, consent, video, sealed channels, input, a file, a command, the clipboard, the end from the viewer', async () => {
    const driver = await startDriver();
    const s = await operatorSession(driver);
    const { h } = driver;
    try {
      await assertOnPrivateLink(s);
      assert.match(h.stderr(), /\[PQ\] session layer established mode=webrtc/);

      // The screen, decoded.
      await watchFrames(s.viewer, BLOCKS.map((b) => [b.x + BLOCK / 2, b.y + BLOCK / 2]));
      await waitFor(async () => {
        const last = (await framesSince(s.viewer, Math.max(0, (await frameCount(s.viewer)) - 1))).at(-1);
        return last && last.w === WIDTH && last.h === HEIGHT && BLOCKS.every((b, i) => near(last.samples[i], b.rgb));
      }, 20000, `the screen's blocks in a decoded ${WIDTH}x${HEIGHT} frame`);

      // Every sealed channel carries records: the announcements on
      // "control_reliable" and a command's output; files and clipboard below.
      const { msg: desktop } = await takeUntilType(s.viewer, s.control, 'control_reliable', 'desktop_state');
      assert.equal(await runCommand(s, 'job-first', 'echo product-$((6*7))'), 'product-42\n');

      // A key typed into the test's X client on the captured screen.
      const recorder = await startRecorder(beside('qv_e2e_input_recorder'), screen.display);
      try {
        await installInput(s.viewer, desktop.desktop_incarnation);
        await s.viewer.keyboard.press('q');
        await pumpInput(s.viewer, new Map([['control_reliable', s.control], ['control_fast', s.init.channel('control_fast')]]));
        await recorder.waitFor((ev) => ev.some((e) => e.e === 'key_press' && e.keysym === 0x71), 10000, 'the q at the X client');
      } finally {
        await recorder.stop();
      }

      // A file up, on disk with the same SHA-256.
      const bytes = crypto.randomBytes(300 * 1024);
      const up = await s.files.upload('from-operator.bin', { bytes });
      assert.equal(up.result.ok, true, JSON.stringify(up.result));
      // Received files go to the session's own folder under the download root.
      assert.equal(path.dirname(up.result.destination), path.join(fs.realpathSync(downloads), 'Zelmiranth', s.sessionId));
      assert.equal(sha256hex(fs.readFileSync(up.result.destination)), sha256hex(bytes));

      // The clipboard both ways.
      await s.clipboard.until((m) => m.type === 'clip_state', { what: 'clip_state' });
      const stop = xclipCopy(screen.display, 'copied on the host ✓');
      try {
        await s.clipboard.until((m) => m.type === 'clip_changed' && m.text === 'copied on the host ✓', { what: 'the host copy' });
      } finally {
        stop();
      }
      const set = await s.clipboard.setInline('set by the operator ✓', { requestId: 'set-1' });
      assert.equal(set.ok, true, JSON.stringify(set));
      const pasted = spawnSync('xclip', ['-selection', 'clipboard', '-o'], { env: { ...process.env, DISPLAY: screen.display }, timeout: 10000 });
      assert.equal(pasted.stdout.toString('utf8'), 'set by the operator ✓');

      // The viewer ends it: the host's session ends and it registers again.
      const registrations = (await state()).frames.filter((f) => f.type === 'agent_register').length;
      await call(s.viewer, 'close');
      await h.waitEvent({ event: 'state', state: 'ended', reason: 'session_ended' }, 10000);
      await wait('frames', { type: 'agent_register' }, registrations + 1, 15000);
      await h.until('waiting for a new session', () => h.events.filter((e) => e.state === 'waiting').length === 2, 15000);
      assert.equal(h.events.filter((e) => e.event === 'consent_request').length, 1);
    } catch (e) {
      e.message += `\ndriver log:\n${h.stderr().slice(-5000)}`;
      throw e;
    } finally {
      await s.viewer.close().catch(() => {});
      const status = await h.terminate(EXIT_BOUND_MS);
      assert.equal(status.code, 0, `exit status ${JSON.stringify(status)}`);
    }
  });

  test('a TURN-only path through coturn, ended from the host', { skip: !turnServerAvailable() && 'coturn (turnserver) is not installed' }, async () => {
    const turn = await startTurnServer({ relayIp: LINK_ADDRESSES[0] });
    await ok('POST', 'config', { turn: { urls: [turn.url], username: turn.user, credential: turn.password } });
    const driver = await startDriver();
    let s;
    try {
      s = await operatorSession(driver, { relayOnly: true });
      assert.match(driver.h.stderr(), /Host-approved session active \(TURN credentials received: 1 URLs\)/);
      const pair = await assertOnPrivateLink(s);
      assert.equal(pair.local.candidateType, 'relay', `the viewer's side is relayed: ${JSON.stringify(pair)}`);
      assert.equal(await runCommand(s, 'job-turn', 'echo relayed'), 'relayed\n');
      const bytes = crypto.randomBytes(64 * 1024);
      const up = await s.files.upload('relayed.bin', { bytes });
      assert.equal(sha256hex(fs.readFileSync(up.result.destination)), sha256hex(bytes));

      // The host ends it (the user quits): the service tells the viewer.
      const status = await driver.h.terminate(EXIT_BOUND_MS);
      assert.equal(status.code, 0);
      await waitFor(async () => (await call(s.viewer, 'state')).service.ended, 10000, 'the viewer told of the end');
      assert.equal((await call(s.viewer, 'state')).service.ended.type, 'revoked');
      // coturn reports each of the viewer's allocations as it ends, the
      // unused ones first: the wait is for the one that carried the session.
      const relayedBothWays = () => turn.peerUsage().some((u) => u.rb > 0 && u.sb > 0);
      await waitFor(relayedBothWays, 10000, 'coturn to report the relayed bytes')
        .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(turn.peerUsage())}`); });
    } catch (e) {
      e.message += `\ndriver log:\n${driver.h.stderr().slice(-5000)}`;
      throw e;
    } finally {
      await s?.viewer.close().catch(() => {});
      await ok('POST', 'config', { turn: null });
      await turn.close();
    }
  });

  test('a reset of the host\'s signaling connection is resumed without a new consent', async () => {
    const driver = await startDriver();
    const s = await operatorSession(driver);
    const { h } = driver;
    try {
      assert.equal(await runCommand(s, 'job-before', 'echo before'), 'before\n');
      const attempts = (await call(s.viewer, 'state')).service.attempts;
      await ok('POST', 'faults', { conn: driver.conn, reset: true });
      await h.waitEvent({ event: 'state', state: 'suspended', reason: 'transport_lost' }, 10000);
      await wait('sent', { type: 'session_resumed', conn: driver.conn + 1 }, 1, 15000);
      // The host's peer went with the connection; the viewer offers again.
      await waitFor(async () => (await call(s.viewer, 'state')).service.attempts > attempts, 10000, 'a new attempt');
      await attempt(s);
      assert.equal(s.generation, 1, 'the same generation');
      assert.equal(await runCommand(s, 'job-after', 'echo after'), 'after\n');
      assert.equal(h.events.filter((e) => e.event === 'consent_request').length, 1, 'no new consent');
      const states = h.events.filter((e) => e.event === 'state').map((e) => e.state);
      assert.deepEqual(states.slice(states.indexOf('suspended')), ['suspended', 'recovering', 'active']);
    } catch (e) {
      e.message += `\ndriver log:\n${h.stderr().slice(-5000)}`;
      throw e;
    } finally {
      await call(s.viewer, 'close').catch(() => {});
      await s.viewer.close().catch(() => {});
      await h.terminate(EXIT_BOUND_MS).catch(() => {});
    }
  });

  test('a new media generation mid-session keeps the session; its channels come up again', async () => {
    const driver = await startDriver();
    const s = await operatorSession(driver);
    const { h } = driver;
    try {
      assert.equal(await runCommand(s, 'job-gen1', 'echo one'), 'one\n');
      await ok('POST', 'send', { conn: driver.conn, scripted: 'media_generation' });
      const ack = (await wait('frames', { type: 'media_generation_ack', conn: driver.conn }, 1, 10000))[0];
      assert.equal(ack.payload.generation, 2);
      await waitFor(async () => (await call(s.viewer, 'state')).service.generation === 2, 10000, 'the viewer at generation 2');
      await attempt(s);
      assert.equal(s.generation, 2);
      assert.match(h.stderr(), /\[PQ\] session layer established mode=webrtc generation=2/);
      // The services moved with the session: the command console answers at
      // the new generation, and the approval stands.
      assert.equal(await runCommand(s, 'job-gen2', 'echo two'), 'two\n');
      const { msg } = await takeUntilType(s.viewer, s.control, 'control_reliable', 'desktop_state');
      assert.ok(msg.desktop_incarnation, JSON.stringify(msg));
      assert.equal(h.events.filter((e) => e.event === 'consent_request').length, 1, 'no new consent');
      assert.equal((await state()).sessions.find((x) => x.sessionId === s.sessionId).approved.requestId, s.requestId);
    } catch (e) {
      e.message += `\ndriver log:\n${h.stderr().slice(-5000)}`;
      throw e;
    } finally {
      await call(s.viewer, 'close').catch(() => {});
      await s.viewer.close().catch(() => {});
      await h.terminate(EXIT_BOUND_MS).catch(() => {});
    }
  });
});
