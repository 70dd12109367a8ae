// Last-resort cleanup of what the kit starts (browsers, the devservice, the
// host program): the kill functions registered here run synchronously when the
// test process exits or is interrupted, so a failed or aborted test leaves no
// process behind. Orderly shutdown is each owner's close(); this is the net.

const killers = new Set();
let installed = false;
let handleSignals = true;

// For a program with its own orderly SIGTERM/SIGINT handling: the net then
// only acts on process exit (the program must still exit in the end).
export function leaveSignalsToCaller() {
  handleSignals = false;
}

function runAll() {
  for (const kill of killers) {
    try { kill(); } catch { /* keep going */ }
  }
  killers.clear();
}

function install() {
  if (installed) return;
  installed = true;
  process.on('exit', runAll);
  if (!handleSignals) return;
  for (const [sig, num] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
    process.once(sig, () => {
      runAll();
      process.exit(128 + num);
    });
  }
}

// Registers kill (synchronous); returns a function that unregisters it.
export function onExitKill(kill) {
  install();
  killers.add(kill);
  return () => killers.delete(kill);
}

// SIGKILL to a child's whole process group (children spawned with
// detached: true lead their own group), falling back to the child alone.
export function killProcessGroup(child, signal = 'SIGKILL') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    try { child.kill(signal); } catch { /* already gone */ }
  }
}
