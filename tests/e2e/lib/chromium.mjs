// Headless Chromium for the end-to-end tests.
//
// We start the browser ourselves and connect playwright over CDP, rather than
// letting playwright launch it, so that the command line is the design's
// (playwright would add dozens of its own switches; Debian's /usr/bin/chromium
// wrapper still adds those of /etc/chromium.d), the process sits in its own
// process group that we can kill as a whole, and a failing test never leaves
// a browser behind: the group is killed on close, on process exit and on
// SIGINT/SIGTERM (and the test's PID namespace ends it in any case).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { killProcessGroup, onExitKill } from './cleanup.mjs';
import { withTimeout, waitFor } from './wait.mjs';

export const CHROMIUM_PATH = process.env.QV_E2E_CHROMIUM || '/usr/bin/chromium';

// QV_E2E_CHROMIUM_LOG=<file>: every Chromium the kit starts appends its own
// log to <file>, with verbose logging for the modules of
// QV_E2E_CHROMIUM_VMODULE (Chromium's --vmodule syntax) or, by default, the
// video receive side: what the packet buffer assembled, what the NACK
// requester asked and gave up, which frames the reference finder held or
// dropped, what the frame buffer released, dropped or found too late, and
// the keyframe requests. WebRTC's own levels map onto Chromium's verbose
// levels (info 1, verbose 2), so 3 takes everything those files log.
const RECEIVE_SIDE_MODULES = [
  'packet_buffer', 'h26x_packet_buffer', 'nack_requester', 'rtp_video_stream_receiver2',
  'rtp_frame_reference_finder', 'rtp_seq_num_only_ref_finder', 'frame_buffer', 'frame_buffer2',
  'video_stream_buffer_controller', 'video_receive_stream2', 'video_receive_stream_timeout_tracker',
  'receive_statistics_impl', 'video_stream_decoder_impl', 'h264_sps_pps_tracker',
].map((m) => `${m}=3`).join(',');

function chromiumLogging() {
  const file = process.env.QV_E2E_CHROMIUM_LOG;
  if (!file) return null;
  return {
    file,
    flags: ['--enable-logging=stderr', '--v=0', `--vmodule=${process.env.QV_E2E_CHROMIUM_VMODULE || RECEIVE_SIDE_MODULES}`],
  };
}

// The flags of DESIGN §8, plus the two that make Chromium 156 gather a
// 127.0.0.1 candidate (it also needs camera and microphone permission, which
// launchChromium grants per page origin).
export function chromiumFlags(userDataDir) {
  return [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${userDataDir}`,
    '--allow-loopback-in-peer-connection',
    '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--remote-debugging-port=0',
    'about:blank',
  ];
}

// The cores this process may run on when that is fewer than the machine
// has (a benchmark under taskset), else null. Chromium counts the machine's
// processors, not its affinity, and sizes its encoder and decoder threads by
// that count: libvpx's VP8 threads wait for each other's rows by spinning,
// so three of them on two shared cores took 0.6-1 s per 1080p frame.
export function pinnedCpus() {
  const n = os.availableParallelism();
  return n < os.cpus().length ? n : null;
}

// The command that runs `argv` in a mount namespace of its own where the
// machine shows `n` processors (the count the C library reports), for a
// Chromium pinned to fewer cores than the machine has: Chromium sizes its
// encoder threads by that count, not by the cores it may run on.
function seeingCpus(n, dir, argv) {
  const list = path.join(dir, 'cpus');
  fs.writeFileSync(list, n > 1 ? `0-${n - 1}\n` : '0\n');
  const script = 'for f in online possible; do mount --bind "$0" /sys/devices/system/cpu/$f || exit 1; done; exec "$@"';
  return ['unshare', ['--mount', 'sh', '-c', script, list, ...argv]];
}

// Starts Chromium with a fresh profile and connects playwright over CDP.
// Returns { browser, context, newPage(url), close() }.
// `display` (e.g. ":5"): a windowed Chromium on that X display instead of
// a headless one, with `extraFlags` added (the screen-share reference of
// bench_stream.mjs). `cpus` (a count): the browser sees that many processors
// (`pinnedCpus`), for a benchmark pinned to fewer cores than the machine has.
export async function launchChromium({ timeoutMs = 20000, log = false, display = null, extraFlags = [], cpus = null } = {}) {
  if (!fs.existsSync(CHROMIUM_PATH)) {
    throw new Error(`chromium not found at ${CHROMIUM_PATH} (apt-get install chromium)`);
  }
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-chromium-'));
  let flags = chromiumFlags(userDataDir);
  if (display) {
    // Chromium keeps only the last --disable-features: an extra one replaces ours.
    const replaced = extraFlags.some((f) => f.startsWith('--disable-features='));
    flags = [...flags.filter((f) => f !== '--headless' && f !== 'about:blank' &&
                               !(replaced && f.startsWith('--disable-features='))), ...extraFlags, 'about:blank'];
  } else if (extraFlags.length > 0) {
    // A headless one with more flags (the shaped-link receiver's field trials).
    flags = [...flags.filter((f) => f !== 'about:blank'), ...extraFlags, 'about:blank'];
  }
  const logging = chromiumLogging();
  if (logging) flags = [...flags.filter((f) => f !== 'about:blank'), ...logging.flags, 'about:blank'];
  const [cmd, args] = cpus ? seeingCpus(cpus, userDataDir, [CHROMIUM_PATH, ...flags]) : [CHROMIUM_PATH, flags];
  const child = spawn(cmd, args, {
    detached: true, // its own process group: killProcessGroup reaches the renderers too
    stdio: ['ignore', 'ignore', 'pipe'],
    env: display ? { ...process.env, DISPLAY: display } : process.env,
  });
  let stderr = '';
  let wsEndpoint = null;
  const logFile = logging ? fs.createWriteStream(logging.file, { flags: 'a' }) : null;
  child.stderr.setEncoding('utf8');
  if (logFile) child.once('exit', () => logFile.end());
  child.stderr.on('data', (chunk) => {
    if (logFile) logFile.write(chunk);
    if (stderr.length < 65536) stderr += chunk;
    if (log) process.stderr.write(chunk);
    const m = /DevTools listening on (ws:\/\/\S+)/.exec(stderr);
    if (m) wsEndpoint = m[1];
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));

  let closed = false;
  const handle = {
    child,
    userDataDir,
    browser: null,
    context: null,
    // quick skips the orderly quit, for callers that have closed their pages'
    // sessions themselves and are bound in time.
    async close({ quick = false } = {}) {
      if (closed) return;
      closed = true;
      unregister();
      if (handle.browser && !quick) {
        // Ask Chromium to quit (playwright's close() only disconnects from a
        // browser it did not launch), so pages tear their peer connections
        // down as in a real shutdown. The group kill below is the backstop
        // and also takes helpers such as the crash handler.
        try {
          const cdp = await withTimeout(handle.browser.newBrowserCDPSession(), 2000, 'a browser CDP session');
          await withTimeout(cdp.send('Browser.close').catch(() => {}), 2000, 'Browser.close');
        } catch { /* killed below */ }
        await withTimeout(exited, 3000, 'chromium exit').catch(() => {});
      }
      killProcessGroup(child);
      if (handle.browser) {
        await withTimeout(handle.browser.close().catch(() => {}), 2000, 'CDP disconnect').catch(() => {});
      }
      await withTimeout(exited, 5000, 'chromium exit').catch(() => {});
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
    // Opens url in a new tab after granting camera and microphone to its
    // origin (Chromium only reveals the loopback candidate to such pages).
    async newPage(url, { consoleLog = log } = {}) {
      const origin = new URL(url).origin;
      await handle.context.grantPermissions(['camera', 'microphone'], { origin });
      const page = await handle.context.newPage();
      page.setDefaultTimeout(timeoutMs);
      const errors = [];
      page.on('pageerror', (e) => errors.push(e));
      if (consoleLog) page.on('console', (m) => process.stderr.write(`[page ${origin}] ${m.text()}\n`));
      page.pageErrors = errors;
      await page.goto(url, { timeout: timeoutMs });
      return page;
    },
  };
  const unregister = onExitKill(() => {
    killProcessGroup(child);
    try { fs.rmSync(userDataDir, { recursive: true, force: true }); } catch { /* best effort */ }
  });

  try {
    await Promise.race([
      waitFor(() => wsEndpoint, { timeoutMs, what: 'chromium DevTools endpoint' }),
      exited.then((code) => {
        throw new Error(`chromium exited early (${code}): ${stderr.slice(-2000)}`);
      }),
    ]);
    handle.browser = await withTimeout(
      chromium.connectOverCDP(wsEndpoint, { timeout: timeoutMs }), timeoutMs, 'connectOverCDP');
    handle.context = handle.browser.contexts()[0];
    return handle;
  } catch (e) {
    await handle.close();
    throw e;
  }
}

// Chromium's own screen share, the reference of the stream benchmarks: a
// windowed Chromium on the X screen `display` that shares the entire screen
// without asking, its window out of the way of the painted marker.
// `cpus`: see launchChromium.
export function launchScreenSharer(display, { cpus = null } = {}) {
  return launchChromium({
    display,
    cpus,
    extraFlags: [
      '--auto-select-desktop-capture-source=Entire screen',
      '--ozone-platform=x11',
      '--disable-features=WebRtcHideLocalIpsWithMdns,WebRtcPipeWireCapturer',
      '--window-position=1400,700',
      '--window-size=480,320',
    ],
  });
}
