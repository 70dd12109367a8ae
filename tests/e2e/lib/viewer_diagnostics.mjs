// Viewer-side helpers for the peer's own control messages (capabilities,
// agent_stats, diagnostics_status), which arrive among the others.
import { takeSealed } from './session_viewer.mjs';

const dec = new TextDecoder();

// Takes sealed records from label one at a time until one of `type` arrives
// (at most `max`); answers that message and every message taken before it.
export async function takeUntilType(page, keys, label, type, { max = 8, timeoutMs = 15000 } = {}) {
  const seen = [];
  for (let i = 0; i < max; i++) {
    const [m] = await takeSealed(page, keys, label, 1, { timeoutMs });
    const msg = JSON.parse(dec.decode(m.payload));
    seen.push(msg);
    if (msg.type === type) return { msg, seen };
  }
  throw new Error(`no ${type} on ${label} within ${max} messages: ${seen.map((m) => m.type).join(', ')}`);
}
