// The signaling driver (tests/e2e/host/e2e_signaling_host.cpp: the product's
// host composition, its controller driven as the window would) as a child
// process:
//   $QV_E2E_SIGNALING_HOST --server wss://127.0.0.1:<port>/ws --keystore DIR
//                          [--approve-delay-ms N]
// Its stdout is one JSON line per event ({"event":"view"|"state"|
// "consent_request"|"consent_closed"|"connected"|"decision"|"confirm"|
// "clipboard"|"open", ...}; "view" is the window's card after each change);
// its stderr is the host's log; its stdin takes the window's buttons
// ("approve <request_id> [<rights>]", "deny <request_id>", "end", "copy",
// "reconnect", "report", "report_consent <request_id>", "dismiss_receipt",
// "snapshot", "gate <request_id>" (a "gate" line: the client's lock gate and
// what the console and file host are told); the account row's "link", "link_cancel", "owner yes|no",
// "unlink", "rekey"), written with send(). The view line carries the account
// row under "account"; a sign-in link is an "open" line of kind "url". An approval is refused until the
// request has been shown for the approve delay (3 s); tests that are not
// about it start the driver with approveDelayMs: 0.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { killProcessGroup, onExitKill } from './cleanup.mjs';
import { makeCertificates } from './devservice.mjs';
import { withTimeout } from './wait.mjs';

// The driver and the certificate folder its build trusts (the release
// build's QV_SIGNALING_CA_FILE is <folder>/ca.pem), or a reason to skip.
export function signalingSetup(env = process.env) {
  const program = env.QV_E2E_SIGNALING_HOST;
  const certs = env.QV_E2E_SIGNALING_CERTS;
  if (!program || !certs) return { skip: 'set QV_E2E_SIGNALING_HOST and QV_E2E_SIGNALING_CERTS (scripts/test does)' };
  const abs = path.resolve(program);
  try {
    fs.accessSync(abs, fs.constants.X_OK);
  } catch {
    throw new Error(`QV_E2E_SIGNALING_HOST=${program}: no executable at ${abs}`);
  }
  return { program: abs, certs: path.resolve(certs) };
}

// Writes (or keeps, gen-ca.sh is idempotent) the CA the driver trusts and the
// service's certificates.
export function prepareCertificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  makeCertificates(dir);
}

// env: variables added to the driver's environment (DISPLAY: the X screen
// the product captures and injects input into).
// approveDelayMs: replaces the approve delay (unset: the product's 3 s).
export function startSignalingHost(program, serverUrl,
  { log = process.env.QV_E2E_VERBOSE === '1', args = [], env = {}, approveDelayMs } = {}) {
  if (approveDelayMs !== undefined) args = [...args, '--approve-delay-ms', String(approveDelayMs)];
  // The product always proves a host key; each driver gets a key store of
  // its own unless the test names one.
  let keystore = null;
  if (!args.includes('--keystore')) {
    keystore = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-e2e-keystore-'));
    args = [...args, '--keystore', keystore];
  }
  const child = spawn(program, ['--server', serverUrl, ...args], {
    detached: true, stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env },
  });
  child.stdin.on('error', () => {}); // a driver that has exited reads no more
  const unregister = onExitKill(() => killProcessGroup(child));
  const events = []; // { ...line, at: ms since start }
  const t0 = Date.now();
  let stderr = '';
  let stdout = '';
  const waiters = [];
  const wake = () => { for (const w of waiters.splice(0)) w(); };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    stdout += `${line}\n`;
    try {
      events.push({ ...JSON.parse(line), at: Date.now() - t0 });
    } catch {
      events.push({ event: 'not_json', line, at: Date.now() - t0 });
    }
    if (log) process.stderr.write(`[signaling host] ${line}\n`);
    wake();
  });
  child.stderr.setEncoding('utf8');
  // The client's log, kept whole for line counts, but each line cut at
  // LINE_CHARS: a service's 24 MiB error message is logged as it came.
  const LINE_CHARS = 8192;
  let lineChars = 0;
  child.stderr.on('data', (chunk) => {
    let kept = '';
    for (const piece of chunk.split(/(?<=\n)/)) {
      const room = Math.max(LINE_CHARS - lineChars, 0);
      kept += piece.endsWith('\n') && piece.length > room ? `${piece.slice(0, room)}…\n` : piece.slice(0, room);
      lineChars = piece.endsWith('\n') ? 0 : lineChars + piece.length;
    }
    stderr += kept;
    if (log) process.stderr.write(`[signaling host] ${kept}`);
    wake();
  });
  let exit = null;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    exit = { code, signal };
    if (keystore) fs.rmSync(keystore, { recursive: true, force: true });
    wake();
    resolve(exit);
  }));
  const until = (what, pred, ms) => withTimeout(new Promise((resolve) => {
    const check = () => { const v = pred(); return v ? resolve(v) : waiters.push(check); };
    check();
  }), ms, `${what} (log tail:\n${stderr.slice(-3000)})`);
  return {
    child,
    pid: child.pid,
    events,
    stdout: () => stdout,
    stderr: () => stderr,
    // Log lines (without their date stamp) that contain `text`.
    logLines: (text) => stderr.split('\n').filter((l) => l.includes(text)),
    until,
    waitEvent: (match, ms = 10000, from = 0) => until(`event ${JSON.stringify(match)}`,
      () => events.slice(from).find((e) => Object.entries(match).every(([k, v]) => e[k] === v)), ms),
    waitLog: (text, count = 1, ms = 10000) => until(`${count} log line(s) with "${text}"`,
      () => stderr.split('\n').filter((l) => l.includes(text)).length >= count, ms),
    exitStatus: () => exit,
    // The window's views so far, and the last one.
    views: () => events.filter((e) => e.event === 'view'),
    lastView: () => events.filter((e) => e.event === 'view').at(-1),
    // One line to the driver's stdin (one of the window's buttons).
    send: (line) => child.stdin.write(`${line}\n`),
    // SIGTERM; resolves to { code, signal, ms } or rejects after ms.
    async terminate(ms = 2000) {
      const started = Date.now();
      if (!exit) child.kill('SIGTERM');
      const status = await withTimeout(exited, ms, `the signaling host to exit (log tail:\n${stderr.slice(-3000)})`);
      unregister();
      return { ...status, ms: Date.now() - started };
    },
    async stop() {
      unregister();
      if (!exit) {
        killProcessGroup(child, 'SIGTERM');
        await withTimeout(exited, 3000, 'signaling host exit').catch(() => killProcessGroup(child));
        await withTimeout(exited, 3000, 'signaling host exit after SIGKILL').catch(() => {});
      }
    },
  };
}

// What the soak and the bench read of a process (its id as /proc gives it,
// see procPid in cpu_usage.mjs): threads, open sockets, resident memory,
// processor ticks (utime + stime, USER_HZ 100) and context switches summed
// over its threads.
export function procFigures(procId) {
  const dir = `/proc/${procId}`;
  const tasks = fs.readdirSync(`${dir}/task`);
  let sockets = 0;
  for (const fd of fs.readdirSync(`${dir}/fd`)) {
    try {
      if (fs.readlinkSync(`${dir}/fd/${fd}`).startsWith('socket:')) sockets += 1;
    } catch { /* closed meanwhile */ }
  }
  const status = fs.readFileSync(`${dir}/status`, 'utf8');
  const rssKiB = Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]);
  const stat = fs.readFileSync(`${dir}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpuTicks = Number(f[11]) + Number(f[12]);
  let voluntary = 0;
  let involuntary = 0;
  const byThread = {}; // "<tid> <name>" -> context switches
  for (const t of tasks) {
    try {
      const s = fs.readFileSync(`${dir}/task/${t}/status`, 'utf8');
      const v = Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(s)[1]);
      const n = Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(s)[1]);
      voluntary += v;
      involuntary += n;
      byThread[`${t} ${/^Name:\s+(.*)$/m.exec(s)[1]}`] = v + n;
    } catch { /* the thread ended meanwhile */ }
  }
  return { threads: tasks.length, sockets, rssKiB, cpuTicks, voluntary, involuntary, byThread };
}
