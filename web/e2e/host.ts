// The daemon on a host of its own: started inside the test sandbox by the
// browser host (tests/support/browser_host.cc), with the recording fakes of
// the service manager, the web server's test and certbot, the real account
// tools on a private /etc and /home, and a real PowerDNS server.
import { execFileSync, type ChildProcess } from 'node:child_process';
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, startDaemon, type Daemon } from './daemon';
import { limit } from './limits';
import type { FakeAnswer } from './sandbox';

const repoRoot = resolve(fileURLToPath(new URL('../..', import.meta.url)));
const buildDir = join(repoRoot, 'build');
const sandboxRun = process.env.YOL_SANDBOX_RUN || join(buildDir, 'yol_sandbox_run');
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
  /** Hands `message` (its bytes as sent) from outside to the mail host's Postfix over SMTP. */
  deliver(to: string, message: string): void;
  /** The SMTP relay the daemon sends through, when the host runs one. */
  relay: Relay | null;
}

export interface Relay {
  /** The bytes of every message the relay took so far, in order. */
  messages(): string[];
  /** Stops the relay, so that the daemon finds nobody listening. */
  stop(): Promise<void>;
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
  /**
   * Run the SMTP relay the daemon sends through, as relay.test on
   * 127.0.0.1:587: only inside the browser test's own network namespace.
   */
  relay?: boolean;
}

/** How long startHostedDaemon may take: a test's limit leaves room for it and for its own work. */
export const HOST_START_MS = limit(180_000);
export const DATABASE_HOST_START_MS = limit(360_000);

// The relay's port (peers/named_relay.h).
const RELAY_PORT = 587;

interface HostInfo {
  pid: number;
  sandbox_dir: string;
  relay_dir?: string;
  relay_pid?: number;
}

// Postfix's queue and data directories, fresh for a mail host.
const MAIL_TREES = ['/var/spool/postfix', '/var/lib/postfix'];

/** Whether this process runs in the browser test's sandbox, with a network of its own. */
export const inOwnNetwork = (): boolean => process.env.YOL_BROWSER_NET === '1' && !!process.env.YOL_SANDBOX_DIR;

export async function startHostedDaemon(options: HostOptions = {}): Promise<HostedDaemon> {
  if (options.webSite && !inOwnNetwork()) throw new Error('serving port 80 needs the network namespace of the browser test');
  if (options.mail && !inOwnNetwork()) throw new Error('a mail host needs the network namespace of the browser test');
  if (options.relay && !inOwnNetwork()) throw new Error('the SMTP relay needs the network namespace of the browser test');
  const dnsPort = await freePort();
  let info: HostInfo | null = null;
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
        ...(options.relay ? ['--relay'] : []),
        ...daemonArgv,
      ],
      onLine: (line) => {
        if (line.startsWith('browser-host ')) info = JSON.parse(line.slice('browser-host '.length));
      },
      ready: () => info !== null,
      // A host first starts its own servers: a database host initialises
      // two, which beside a full test run once took longer than 180 s.
      startLimitMs: options.databases ? DATABASE_HOST_START_MS : HOST_START_MS,
      // The host stops the daemon and PowerDNS, then the sandbox ends.
      stop: (child: ChildProcess) => {
        if (info) process.kill(info.pid, 'SIGTERM');
        else child.kill('SIGTERM');
      },
    },
  });
  const host = info as unknown as HostInfo;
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
    deliver(to, message) {
      execFileSync(
        'curl',
        ['-sS', '--max-time', '30', 'smtp://127.0.0.1:25', '--mail-from', 'sender@outside.test', '--mail-rcpt', to, '-T', '-'],
        { input: message },
      );
    },
    relay: host.relay_dir && host.relay_pid ? hostRelay(hostPath(join(host.relay_dir, 'relay-record.jsonl')), host.relay_pid) : null,
  };
}

/** The relay whose record of what it received is the file `record`. */
function hostRelay(record: string, pid: number): Relay {
  return {
    messages() {
      if (!existsSync(record)) return [];
      // The relay may be writing the last line right now: only whole ones count.
      const lines = readFileSync(record, 'utf8').split('\n').slice(0, -1);
      return lines
        .map((line) => JSON.parse(line) as { data?: string })
        .filter((entry) => entry.data !== undefined)
        .map((entry) => Buffer.from(entry.data!, 'base64').toString('utf8'));
    },
    async stop() {
      // The host reaps it when it ends; until then its pid stays its own.
      process.kill(pid, 'SIGTERM');
      for (let i = 0; i < 100 && (await listening(RELAY_PORT)); i++) await new Promise((r) => setTimeout(r, 100));
      if (await listening(RELAY_PORT)) throw new Error(`the SMTP relay (pid ${pid}) still listens on port ${RELAY_PORT}`);
    },
  };
}

function listening(port: number): Promise<boolean> {
  return new Promise((done) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      done(true);
    });
    socket.once('error', () => done(false));
  });
}
