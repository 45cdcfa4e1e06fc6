// Whether a TCP port is listened on by the process a test started. A port
// found free a moment ago can be taken by another test's daemon before ours
// binds it; a readiness check that only connects would then talk to the
// stranger. The kernel says who holds the listening socket: its inode is in
// the process's fd table and in its network namespace's /proc/net/tcp
// (the same rule as tests/peers/listener.h).
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';

function read(path: string): string {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
}

/** The inodes of the sockets in LISTEN state on `port` in the network namespace of `pid`. */
function listeningInodes(pid: number, port: number): Set<string> {
  const inodes = new Set<string>();
  for (const table of ['tcp', 'tcp6']) {
    for (const line of read(`/proc/${pid}/net/${table}`).split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== '0A') continue; // 0A: LISTEN
      const local = fields[1];
      if (parseInt(local.slice(local.lastIndexOf(':') + 1), 16) === port) inodes.add(fields[9]);
    }
  }
  return inodes;
}

/** `pid` and every process descending from it: the daemon runs under the sandbox and the host. */
function processTree(pid: number): number[] {
  const children = new Map<number, number[]>();
  for (const entry of readdirSync('/proc')) {
    const child = Number(entry);
    if (!Number.isInteger(child) || child <= 0) continue;
    const stat = read(`/proc/${entry}/stat`);
    // The name in parentheses may hold spaces; the parent follows the state.
    const parent = Number(stat.slice(stat.lastIndexOf(')') + 1).trim().split(/\s+/)[1]);
    children.set(parent, [...(children.get(parent) ?? []), child]);
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]) ?? []));
  return tree;
}

function holdsOneOf(pid: number, inodes: Set<string>): boolean {
  let fds: string[];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  for (const fd of fds) {
    let target = '';
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue;
    }
    const match = /^socket:\[(\d+)\]$/.exec(target);
    if (match && inodes.has(match[1])) return true;
  }
  return false;
}

/** True when `pid`, or a process descending from it, holds a socket listening on TCP `port`. */
export function listensOn(pid: number, port: number): boolean {
  return processTree(pid).some((member) => {
    const inodes = listeningInodes(member, port);
    return inodes.size > 0 && holdsOneOf(member, inodes);
  });
}
