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
