// The daemon on a host of its own: started inside tests/sandbox/run by the
// browser host (tests/support/browser_host.cc), with the recording fakes of
// the service manager, the web server's test and certbot, the real account
// tools on a private /etc and /home, and a real PowerDNS server.
import { execFileSync, type ChildProcess } from 'node:child_process';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, startDaemon, type Daemon } from './daemon';
import type { FakeAnswer } from './sandbox';

const repoRoot = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const buildDir = join(repoRoot, 'build');
const sandboxRun = join(repoRoot, 'tests', 'sandbox', 'run');
const fakeBinary = process.env.YOL_SANDBOX_FAKE || join(buildDir, 'yol_sandbox_fake');
const hostBinary = process.env.YOL_BROWSER_HOST || join(buildDir, 'yol_browser_host');

// What a daemon on a host of its own calls: the website programs, and what
// its watchdog looks at.
const FAKES = [
  '/usr/bin/systemctl',
  '/usr/local/lsws/bin/openlitespeed',
  '/usr/bin/certbot',
  '/usr/bin/fuser',
  '/usr/bin/df',
  '/usr/bin/mysqladmin',
  '/usr/bin/mysql',
];
const TREES = ['/home', '/var/log', '/var/tmp', '/var/lib/nginx', '/var/lib/powerdns'];
const OVERLAYS = ['/etc', '/run'];

export interface HostedDaemon extends Daemon {
  dnsPort: number;
  /** A path of the sandboxed host, as this process reaches it. */
  hostPath(path: string): string;
  /** Puts an answer of a fake before every other (tests/sandbox/README.md). */
  answerFirst(program: string, answer: FakeAnswer): void;
  /** `dig +short` of one question to the host's PowerDNS. */
  dig(name: string, type?: string): string;
  /** Sets a System store setting, as an administrator would. */
  setSetting(key: string, value: string): void;
  /** One value from a store (system, web, dns, …), for checking what a page did. */
  query(store: string, sql: string): string;
}

export interface HostOptions {
  /**
   * A website whose HTTP challenge the host serves on 127.0.0.1:80 (and whose
   * name points there), so that a certificate request passes its preflight.
   * Port 80 must be free: only inside the browser test's own network namespace.
   */
  webSite?: string;
  /**
   * The host's real Postfix and Dovecot as a managed mail host, on 127.0.0.1
   * ports 25 and 993: only inside the browser test's own network namespace.
   */
  mail?: boolean;
  /** Run a MariaDB and a PostgreSQL server beside the daemon, which reaches them as its database engines. */
  databases?: boolean;
}

// Postfix's queue and data directories, fresh for a mail host.
const MAIL_TREES = ['/var/spool/postfix', '/var/lib/postfix'];

/** Whether this process runs in the browser test's sandbox, with a network of its own. */
export const inOwnNetwork = (): boolean => process.env.YOL_BROWSER_NET === '1' && !!process.env.YOL_SANDBOX_DIR;

export async function startHostedDaemon(options: HostOptions = {}): Promise<HostedDaemon> {
  if (options.webSite && !inOwnNetwork()) throw new Error('serving port 80 needs the network namespace of the browser test');
  if (options.mail && !inOwnNetwork()) throw new Error('a mail host needs the network namespace of the browser test');
  const dnsPort = await freePort();
  let info: { pid: number; sandbox_dir: string } | null = null;
  const daemon = await startDaemon({
    host: {
      command: (daemonArgv) => [
        sandboxRun,
        '--fake-bin',
        fakeBinary,
        ...OVERLAYS.flatMap((d) => ['--overlay', d]),
        ...[...TREES, ...(options.mail ? MAIL_TREES : [])].flatMap((d) => ['--tree', d]),
        ...FAKES.flatMap((f) => ['--fake', f]),
        '--',
        hostBinary,
        String(dnsPort),
        ...(options.webSite ? ['--web-site', options.webSite] : []),
        ...(options.mail ? ['--mail'] : []),
        ...(options.databases ? ['--databases'] : []),
        ...daemonArgv,
      ],
      onLine: (line) => {
        if (line.startsWith('browser-host ')) info = JSON.parse(line.slice('browser-host '.length));
      },
      ready: () => info !== null,
      // The host stops the daemon and PowerDNS, then the sandbox ends.
      stop: (child: ChildProcess) => {
        if (info) process.kill(info.pid, 'SIGTERM');
        else child.kill('SIGTERM');
      },
    },
  });
  const host = info as unknown as { pid: number; sandbox_dir: string };
  const hostPath = (path: string) => `/proc/${host.pid}/root${path}`;
  const sqlite = (store: string, sql: string) =>
    execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(daemon.dbDir, `${store}.db`), sql]).toString().trim();
  return {
    ...daemon,
    dnsPort,
    hostPath,
    answerFirst(program, answer) {
      const script = hostPath(join(host.sandbox_dir, 'script.json'));
      const current = JSON.parse(readFileSync(script, 'utf8')) as { answers: Record<string, FakeAnswer[]> };
      current.answers[program] = [answer, ...(current.answers[program] ?? [])];
      writeFileSync(`${script}.new`, JSON.stringify(current));
      renameSync(`${script}.new`, script);
    },
    dig(name, type = 'A') {
      return execFileSync('dig', ['@127.0.0.1', '-p', String(dnsPort), '+short', '+norecurse', '+time=5', '+tries=1', name, type])
        .toString()
        .trim();
    },
    setSetting(key, value) {
      sqlite('system', `INSERT OR REPLACE INTO settings (key, value) VALUES ('${key}', '${value.replace(/'/g, "''")}');`);
    },
    query: sqlite,
  };
}
