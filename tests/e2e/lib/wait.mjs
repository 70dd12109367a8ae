// Bounded waits: every wait in the kit names what it waits for and fails with
// that name when the bound passes, so a hang becomes a readable failure.

import { setTimeout as sleep } from 'node:timers/promises';

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Polls pred (sync or async) until it returns a truthy value; returns that value.
// The bound and the name may also come as plain arguments: waitFor(pred, ms, what).
export async function waitFor(pred, opts = {}, name = undefined) {
  const { timeoutMs = 10000, intervalMs = 20, what = 'condition' } =
    typeof opts === 'number' ? { timeoutMs: opts, what: name } : opts;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() >= deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}
