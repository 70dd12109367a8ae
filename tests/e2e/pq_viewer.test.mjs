// The test viewer's post-quantum side (lib/pq_viewer.mjs, written on the
// noble libraries) against the host's responder and record layer, driven
// through pqsession_tool: both sides must agree byte for byte before the
// viewer is trusted in the Chromium tests.
//
// QV_E2E_PQ_TOOL names the tool (build/release/src/identity/pqsession/
// pqsession_tool); without it the test is skipped and says so.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { test } from 'node:test';
import { Initiator, SEALED_LABELS, b64u, newOperator, unb64u } from './lib/pq_viewer.mjs';

const TOOL = process.env.QV_E2E_PQ_TOOL;

function startTool(path) {
  const child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(JSON.parse(l)));
  return {
    ask(req) {
      return new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write(`${JSON.stringify(req)}\n`);
      });
    },
    close() { child.stdin.end(); child.kill(); },
  };
}

if (!TOOL) {
  test('viewer handshake against the host responder', { skip: 'QV_E2E_PQ_TOOL is unset (path of pqsession_tool)' }, () => {});
} else {
  test('viewer handshake and records against the host responder', { timeout: 60000 }, async () => {
    const tool = startTool(TOOL);
    try {
      const op = newOperator();
      const fpBrowser = new Uint8Array(32).fill(0xb0);
      const fpHost = new Uint8Array(32).fill(0x40);
      const cfg = { mode: 'webrtc', sessionId: 'sess-e2e', generation: 9, operator: op, fpBrowser, fpHost, channels: SEALED_LABELS };
      const made = await tool.ask({
        cmd: 'new', mode: 'webrtc', session_id: 'sess-e2e', generation: 9, client_key: op.clientKey,
        fp_browser: b64u(fpBrowser), fp_host: b64u(fpHost), channels: SEALED_LABELS,
      });
      assert.equal(made.ok, true, JSON.stringify(made));
      const init = new Initiator(cfg);
      const resp = await tool.ask({ cmd: 'init', msg: init.initMessage() });
      assert.equal(resp.ok, true, JSON.stringify(resp));
      const fin = init.handleResp(resp.resp);
      assert.deepEqual(init.hostKey, unb64u(made.host_key, 32));
      const done = await tool.ask({ cmd: 'fin', msg: fin });
      assert.equal(done.ok, true, JSON.stringify(done));
      assert.deepEqual(unb64u(done.th, 32), init.th, 'both sides hash the same transcript');

      for (const label of SEALED_LABELS) {
        const keys = init.channel(label);
        assert.equal((await tool.ask({ cmd: 'sealer', channel: label })).ok, true);
        assert.equal((await tool.ask({ cmd: 'opener', channel: label, ordered: label !== 'control_fast' })).ok, true);
        for (const [type, payload] of [[1, 'hello ' + label], [2, new Uint8Array([0, 1, 2, 255])], [2, new Uint8Array(262144).fill(7)]]) {
          const up = keys.seal(type, payload);
          const opened = await tool.ask({ cmd: 'open', channel: label, record: b64u(up), extra: '' });
          assert.equal(opened.ok, true, JSON.stringify(opened).slice(0, 300));
          assert.equal(opened.type, type);
          const bytes = typeof payload === 'string' ? new TextEncoder().encode(payload) : payload;
          assert.deepEqual(unb64u(opened.payload), bytes);
          const down = await tool.ask({ cmd: 'seal', channel: label, type, payload: b64u(bytes), extra: '' });
          assert.equal(down.ok, true);
          const mine = keys.open(unb64u(down.record));
          assert.equal(mine.type, type);
          assert.deepEqual(mine.payload, bytes);
        }
        // A record tampered in flight is refused by the host.
        const bad = keys.seal(1, 'x');
        bad[bad.length - 1] ^= 1;
        const refused = await tool.ask({ cmd: 'open', channel: label, record: b64u(bad), extra: '' });
        assert.equal(refused.ok, false);
      }
    } finally {
      tool.close();
    }
  });

  test('a tampered pq_resp is refused by the viewer', async () => {
    const tool = startTool(TOOL);
    try {
      const op = newOperator();
      const fp = new Uint8Array(32).fill(1);
      await tool.ask({ cmd: 'new', mode: 'webrtc', session_id: 's', generation: 1, client_key: op.clientKey, fp_browser: b64u(fp), fp_host: b64u(fp), channels: SEALED_LABELS });
      const init = new Initiator({ sessionId: 's', generation: 1, operator: op, fpBrowser: fp, fpHost: fp });
      const resp = JSON.parse((await tool.ask({ cmd: 'init', msg: init.initMessage() })).resp);
      const mac = unb64u(resp.mac, 32);
      mac[0] ^= 1;
      resp.mac = b64u(mac);
      assert.throws(() => init.handleResp(JSON.stringify(resp)), /MAC does not verify/);
    } finally {
      tool.close();
    }
  });
}
