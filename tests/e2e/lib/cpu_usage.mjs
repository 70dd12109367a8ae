// Processor time of a whole process group, read from /proc: the browsers and
// the host programs of the end-to-end tests each run in a group of their own
// (spawned detached). A rate depends on the load of the machine; the
// processor time each side spends per megabyte much less so, which makes it
// the figure to compare between runs on a busy machine.

import fs from 'node:fs';

// USER_HZ, the unit of the times in /proc/<pid>/stat, is 100 on Linux.
const TICKS_PER_SECOND = 100;

// User and system time of every live process in group pgid (an id as /proc
// gives it), with that of the children they have reaped. A member that exits
// without being reaped by another member takes its time with it.
export function groupCpuSeconds(pgid) {
  let ticks = 0;
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    // The command name may hold spaces and parentheses: fields are counted
    // from the last ')'. f[0] is field 3 (state), so pgrp (5) is f[2] and
    // utime, stime, cutime, cstime (14-17) are f[11] to f[14].
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(f[2]) !== pgid) continue;
    ticks += Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]);
  }
  return ticks / TICKS_PER_SECOND;
}

// The id /proc gives the process that this process's pid namespace calls
// pid. The tests run in a pid namespace of their own (lib/netns.mjs) while
// /proc stays the machine's, where every id (the group's included) is the
// outer one.
export function procPid(pid) {
  const ours = fs.readlinkSync('/proc/self/ns/pid');
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const m = /^NSpid:\s+(.*)$/m.exec(fs.readFileSync(`/proc/${name}/status`, 'utf8'));
      const ids = m ? m[1].trim().split(/\s+/).map(Number) : [];
      if (ids[ids.length - 1] === pid && fs.readlinkSync(`/proc/${name}/ns/pid`) === ours) return Number(name);
    } catch {
      // gone meanwhile
    }
  }
  throw new Error(`no process ${pid} in /proc`);
}

// Processor seconds of each named group (leader pids as this process sees
// them) between the call and stop().
export function cpuMeter(groups) {
  const pgids = Object.fromEntries(Object.entries(groups).map(([k, pid]) => [k, procPid(pid)]));
  const before = Object.fromEntries(Object.entries(pgids).map(([k, pgid]) => [k, groupCpuSeconds(pgid)]));
  return {
    stop() {
      return Object.fromEntries(Object.entries(pgids).map(([k, pgid]) => [k, groupCpuSeconds(pgid) - before[k]]));
    },
  };
}

// A Chromium process's role from its command line: "browser", "renderer",
// "gpu-process", or a utility's service ("network.mojom.NetworkService"
// becomes "network"). Chromium rewrites its command line in place, so the
// switches are looked for in the text rather than by argument.
function processRole(pid) {
  let cmd;
  try {
    cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch {
    return null;
  }
  const service = /--utility-sub-type=([\w.]+)/.exec(cmd);
  if (service) return service[1].split('.')[0];
  const type = /--type=([\w-]+)/.exec(cmd);
  if (type) return type[1];
  return /chrom/.test(cmd.split(/[\0 ]/)[0]) ? 'browser' : cmd.split(/[\0 ]/)[0].split('/').pop();
}

// Processor seconds of every thread of group pgid, keyed "role/thread name"
// (threads of one name and role added together); with switches, the
// thread's context switches instead (voluntary ones are its wake-ups).
export function groupThreadSeconds(pgid, { switches = false } = {}) {
  const out = {};
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let tasks;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]) !== pgid) continue;
      tasks = fs.readdirSync(`/proc/${name}/task`);
    } catch {
      continue;
    }
    const role = processRole(name);
    if (role === null) continue;
    for (const tid of tasks) {
      let stat;
      try {
        stat = fs.readFileSync(`/proc/${name}/task/${tid}/stat`, 'utf8');
      } catch {
        continue;
      }
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const key = `${role}/${comm}`;
      let value = (Number(f[11]) + Number(f[12])) / TICKS_PER_SECOND;
      if (switches) {
        try {
          const status = fs.readFileSync(`/proc/${name}/task/${tid}/status`, 'utf8');
          value = Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0) +
            Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0);
        } catch {
          continue;
        }
      }
      out[key] = (out[key] || 0) + value;
    }
  }
  return out;
}

// Where each group's processor time went between the call and stop(): the
// seconds of each "role/thread", busiest first, those under `floor` of the
// group's total left out. On a machine short of processors this shows which
// thread bounds a transfer (for the browser usually the network service's
// I/O thread, which takes every datagram off the socket).
// With switches, the same for context switches (a thread woken once per
// datagram or message shows here before its processor time does).
export function threadMeter(groups, { floor = 0.03, switches = false } = {}) {
  const pgids = Object.fromEntries(Object.entries(groups).map(([k, pid]) => [k, procPid(pid)]));
  const before = Object.fromEntries(Object.entries(pgids).map(([k, pgid]) => [k, groupThreadSeconds(pgid, { switches })]));
  return {
    stop() {
      const out = {};
      for (const [k, pgid] of Object.entries(pgids)) {
        const now = groupThreadSeconds(pgid, { switches });
        const spent = Object.entries(now).map(([t, s]) => [t, s - (before[k][t] || 0)]);
        const total = spent.reduce((a, [, s]) => a + s, 0);
        out[k] = Object.fromEntries(spent.filter(([, s]) => s > 0 && s >= floor * total)
          .sort((a, b) => b[1] - a[1]).map(([t, s]) => [t, Number(s.toFixed(2))]));
      }
      return out;
    },
  };
}

// threadMeter's figures per MB, and as one line for a person.
export function threadsPerMb(threads, mb) {
  return Object.fromEntries(Object.entries(threads).map(([k, t]) =>
    [k, Object.fromEntries(Object.entries(t).map(([n, s]) => [n, Number((s / mb).toFixed(4))]))]));
}
export function describeThreads(perMb) {
  return Object.entries(perMb).map(([k, t]) =>
    `${k}: ${Object.entries(t).map(([n, s]) => `${n} ${s.toFixed(3)}`).join(', ') || 'none'}`).join('; ');
}
// The same for context switches per MB (whole counts).
export function describeSwitches(perMb) {
  return Object.entries(perMb).map(([k, t]) =>
    `${k}: ${Object.entries(t).map(([n, c]) => `${n} ${Math.round(c)}`).join(', ') || 'none'}`).join('; ');
}
