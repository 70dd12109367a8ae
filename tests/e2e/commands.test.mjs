// The command console through our session peer, as Chromium sees it: a
// command's output streamed over the sealed "commands" channel in order, and
// a cancel that kills the job's whole process group (checked in the process
// table).
//
// QV_E2E_SESSION_HOST names qv_e2e_session_host (run with --commands); without
// it the test is skipped and says so.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { resolveHostProgram, startHost } from './lib/hostproc.mjs';
import { call, ensureLoopbackOnlyNetwork, newRoomId, startKit } from './lib/kit.mjs';
import { newOperator } from './lib/pq_viewer.mjs';
import { handshake } from './lib/session_viewer.mjs';
import { CommandViewer } from './lib/viewer_commands.mjs';
import { waitFor } from './lib/wait.mjs';

const HOST = process.env.QV_E2E_SESSION_HOST;

// Processes whose command line holds `marker`, from /proc (the host runs in
// this test's network namespace but shares its process table).
function countProcesses(marker) {
  let n = 0;
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z') continue;
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(marker)) n += 1;
    } catch { /* gone meanwhile */ }
  }
  return n;
}


if (!HOST) {
  test('command console against Chromium', { skip: 'QV_E2E_SESSION_HOST is unset (path of qv_e2e_session_host)' }, () => {});
} else {
  await ensureLoopbackOnlyNetwork();
  const program = resolveHostProgram(HOST);

  describe(`command console in ${program}`, { timeout: 180000 }, () => {
    let kit;
    before(async () => { kit = await startKit(); });
    after(async () => { if (kit) await kit.close(); });

    async function session() {
      const operator = newOperator();
      const room = newRoomId('commands');
      const host = startHost(program, kit.service.signalUrl(room, 'host'), {
        args: ['--client-key', operator.clientKey, '--session-id', 'e2e', '--generation', '1', '--commands'],
      });
      const viewer = await kit.openPage('pq_viewer.html');
      try {
        await call(viewer, 'start', [{ room }]);
        await call(viewer, 'waitConnected', [15000]);
        await call(viewer, 'waitChannelsOpen', [10000]);
        const init = await handshake(viewer, { operator });
        return { host, viewer, console: new CommandViewer(viewer, init.channel('commands')) };
      } catch (e) {
        e.message += `\nhost output:\n${host.output().slice(-4000)}`;
        await host.stop();
        throw e;
      }
    }

    test('output streams in order, a cancel kills the whole group, refusals carry their reason', async () => {
      const s = await session();
      try {
        // 3000 numbered lines on stdout and a line on stderr between them.
        await s.console.submit('job-lines-1', 'i=1; while [ $i -le 3000 ]; do echo "line $i"; ' +
          'if [ $i -eq 1500 ]; then echo half >&2; fi; i=$((i+1)); done');
        const events = await s.console.untilFinished('job-lines-1');
        assert.equal(events[0].state, 'running');
        assert.equal(events[0].digest.length, 64);
        let seq = 0;
        let out = '';
        let err = '';
        for (const e of events) {
          if (e.seq === undefined) continue;
          assert.equal(e.seq, seq + 1, 'live chunks are numbered without gaps');
          seq = e.seq;
          assert.ok(Buffer.byteLength(e.data) <= 4096);
          if (e.stream === 'stdout') out += e.data;
          else err += e.data;
        }
        const want = Array.from({ length: 3000 }, (_, i) => `line ${i + 1}\n`).join('');
        assert.equal(out, want);
        assert.equal(err, 'half\n');
        const last = events.at(-1);
        assert.equal(last.state, 'completed');
        assert.equal(last.exit_code, 0);

        // A job with children and a grandchild that ignores SIGTERM.
        await s.console.submit('job-cancel-1',
          "sleep 4321.801 & sh -c \"trap '' TERM; sleep 4321.801\" & echo up; wait");
        await s.console.until((e) => e.job_id === 'job-cancel-1' && e.data === 'up\n');
        await waitFor(() => countProcesses('4321.801') >= 2, 10000, 'the job\'s processes');
        // A second job while one runs is refused.
        await s.console.submit('job-second', 'true');
        const busy = await s.console.until((e) => e.job_id === 'job-second');
        assert.deepEqual(busy.at(-1), {
          type: 'command_event', session_id: 'e2e', generation: 1, job_id: 'job-second', state: 'rejected', error: 'busy',
        });
        await s.console.cancel('job-cancel-1');
        const cancelled = (await s.console.untilFinished('job-cancel-1')).at(-1);
        assert.equal(cancelled.state, 'cancelled');
        assert.equal(cancelled.error, 'cancelled');
        assert.equal(cancelled.exit_code, -1);
        await waitFor(() => countProcesses('4321.801') === 0, 5000, 'no process of the cancelled job');

        // The finished job's snapshot is there to query.
        await s.console.query('job-lines-1');
        const snap = await s.console.untilFinished('job-lines-1');
        assert.equal(snap.filter((e) => e.stream === 'stdout').map((e) => e.data).join(''), want);
        assert.ok(snap.every((e) => e.snapshot === true && e.seq === undefined));

        await call(s.viewer, 'close');
        assert.deepEqual(await s.host.waitExit(5000), { code: 0, signal: null });
      } catch (e) {
        e.message += `\nhost output:\n${s.host.output().slice(-3000)}`;
        throw e;
      } finally {
        await s.host.stop();
      }
    });
  });
}
