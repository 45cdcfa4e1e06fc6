// Starts the real daemon on a fresh temporary store for one test.
import { spawn, type ChildProcess } from 'node:child_process';
import {
  chmodSync,
  closeSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  rmSync,
  statSync,
  unlinkSync,
} from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { limit } from './limits';
import { listensOn } from './listener';

const repoRoot = resolve(fileURLToPath(new URL('../..', import.meta.url)));

export const daemonBinary = process.env.YOLVANEX_BIN || join(repoRoot, 'build', 'yolvanex');

/**
 * Gives a fresh state directory the build's premade TLS pair (made with the
 * subject of the daemon's own, tests/support/CMakeLists.txt), so that the
 * daemon does not make a new RSA key at every start of a test.
 */
function placePremadeTLS(stateDir: string): void {
  const premade = join(process.env.YOL_BINARY_DIR || join(repoRoot, 'build'), 'test-tls');
  if (!existsSync(join(premade, 'server.crt')) || !existsSync(join(premade, 'server.key'))) return;
  const dir = join(stateDir, 'tls');
  mkdirSync(dir, { mode: 0o700 });
  copyFileSync(join(premade, 'server.crt'), join(dir, 'server.crt'));
  chmodSync(join(dir, 'server.crt'), 0o644);
  copyFileSync(join(premade, 'server.key'), join(dir, 'server.key'));
  chmodSync(join(dir, 'server.key'), 0o600);
}

export interface Credentials {
  username: string;
  password: string;
}

export interface Daemon {
  /** https://127.0.0.1:<port> */
  origin: string;
  /** The store directory; the credentials file lives in its parent. */
  dbDir: string;
  credentials(): Credentials;
  /** What the daemon (and its host) wrote so far. */
  output(): string;
  stop(): Promise<void>;
}

export interface HttpAnswer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}

/**
 * One HTTPS request that accepts the daemon's self-signed certificate. A
 * website's or an account's creation makes host accounts and trees, which a
 * loaded machine once took longer than 10 s for: the request gives up only
 * after a minute of silence.
 */
export function httpsCall(
  url: string,
  { method = 'GET', headers = {}, body }: { method?: string; headers?: Record<string, string>; body?: string } = {},
): Promise<HttpAnswer> {
  return new Promise((resolvePromise, reject) => {
    const req = httpsRequest(url, { method, headers, rejectUnauthorized: false, timeout: 60_000 }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('end', () =>
        resolvePromise({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }),
      );
    });
    req.on('timeout', () => req.destroy(new Error(`timeout: ${method} ${url}`)));
    req.on('error', reject);
    req.end(body);
  });
}

function portIsFree(port: number): Promise<boolean> {
  return new Promise((resolvePromise) => {
    const server = createServer();
    server.once('error', () => resolvePromise(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolvePromise(true)));
  });
}

// Ports drawn by any test lately, C++ or TypeScript (tests/peers/free_port.h):
// a port found free stays free only until someone binds it, seconds later on
// a loaded machine, so no other test may draw it again meanwhile.
const PORT_CLAIMS = '/dev/shm/yol-test-ports';
const PORT_CLAIM_MS = 15 * 60_000;

/** Claims `port` for this draw: false when another draw claimed it lately. */
function claimPort(port: number): boolean {
  const claim = join(PORT_CLAIMS, String(port));
  mkdirSync(PORT_CLAIMS, { recursive: true, mode: 0o1777 });
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      closeSync(openSync(claim, 'wx'));
      return true;
    } catch (err) {
      if ((err as NodeJS.ErrnoException).code !== 'EEXIST') return true;
      try {
        if (Date.now() - statSync(claim).mtimeMs < PORT_CLAIM_MS) return false;
        unlinkSync(claim); // a stale claim
      } catch {
        return false;
      }
    }
  }
  return false;
}

/** A free loopback port below the kernel's ephemeral range, which probes may take. */
export async function freePort(): Promise<number> {
  for (;;) {
    const port = 20_000 + Math.floor(Math.random() * 12_000);
    if ((await portIsFree(port)) && claimPort(port)) return port;
  }
}

function readCredentials(file: string): Credentials {
  const text = readFileSync(file, 'utf8');
  const field = (name: string) => {
    const match = text.match(new RegExp(`^#   ${name}: (.*)$`, 'm'));
    if (!match) throw new Error(`${file}: no ${name} line`);
    return match[1];
  };
  return { username: field('Username'), password: field('Password') };
}

function exited(child: ChildProcess): Promise<void> {
  return new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', () => r())));
}

export interface StartOptions {
  /**
   * Run the daemon as on a host of its own, inside the host-path sandbox
   * (host.ts), instead of beside another panel, where every change is refused.
   */
  host?: HostSpawn;
}

/** How host.ts wraps the daemon's command line, and what it learns once it runs. */
export interface HostSpawn {
  command(daemonArgv: string[]): string[];
  /** Called with each line of the daemon's standard output. */
  onLine(line: string): void;
  ready(): boolean;
  /** How long the host may take to start its own servers and then the daemon. */
  startLimitMs: number;
  /** Stops the host (which stops the daemon), as the spawned process's SIGTERM would. */
  stop?(child: ChildProcess): void;
}

export async function startDaemon(options: StartOptions = {}): Promise<Daemon> {
  if (!existsSync(daemonBinary)) throw new Error(`no daemon binary at ${daemonBinary}`);
  const stateDir = mkdtempSync(join(tmpdir(), 'yolvanex-browser-'));
  placePremadeTLS(stateDir);
  const dbDir = join(stateDir, 'db');
  const port = await freePort();
  const origin = `https://127.0.0.1:${port}`;
  const output: string[] = [];
  const daemonArgv = [daemonBinary, 'serve', '--db-dir', dbDir, '--port', String(port)];
  const argv = options.host ? options.host.command(daemonArgv) : daemonArgv;
  // Beside another panel, as the other end-to-end tests run it: on a host of
  // its own the daemon would look after this machine's services (its
  // watchdog restarts the ones it finds down).
  const child = spawn(argv[0], argv.slice(1), {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, YOLVANEX_PANEL_NEIGHBOUR: process.env.YOLVANEX_PANEL_NEIGHBOUR || 'PLESK' },
  });
  let pending = '';
  child.stdout!.on('data', (c: Buffer) => {
    output.push(c.toString());
    pending += c.toString();
    const lines = pending.split('\n');
    pending = lines.pop()!;
    for (const line of lines) options.host?.onLine(line);
  });
  child.stderr!.on('data', (c: Buffer) => output.push(c.toString()));

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      if (options.host?.stop) options.host.stop(child);
      else child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 20_000);
      await exited(child);
      clearTimeout(timer);
    }
    rmSync(stateDir, { recursive: true, force: true });
  };

  const deadline = Date.now() + (options.host?.startLimitMs ?? limit(60_000));
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      await stop();
      throw new Error(`daemon exited before it answered:\n${output.join('')}`);
    }
    try {
      if (options.host && !options.host.ready()) throw new Error('host not ready');
      // Only our daemon counts: another test's may have taken the port first.
      if (!listensOn(child.pid!, port)) throw new Error('the port is not our daemon\'s yet');
      await httpsCall(`${origin}/healthz`);
      break;
    } catch {
      if (Date.now() > deadline) {
        await stop();
        throw new Error(`daemon did not answer in time:\n${output.join('')}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  return {
    origin,
    dbDir,
    credentials: () => readCredentials(join(stateDir, 'admin_initial_creds')),
    output: () => output.join(''),
    stop,
  };
}

/**
 * Whether the daemon can sign users in yet. A body that is no JSON is refused
 * before login protection counts anything, so the probe leaves no trace; a
 * missing route (404, 501) or a daemon that never listens means "not yet".
 */
export async function signInAvailable(): Promise<{ available: boolean; reason: string }> {
  let daemon: Daemon;
  try {
    daemon = await startDaemon();
  } catch (err) {
    return { available: false, reason: err instanceof Error ? err.message.split('\n')[0] : String(err) };
  }
  try {
    const answer = await httpsCall(`${daemon.origin}/api/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: daemon.origin },
      body: '{',
    });
    if (answer.status === 404 || answer.status === 501) {
      return { available: false, reason: `POST /api/auth/login answers ${answer.status}` };
    }
    return { available: true, reason: '' };
  } catch (err) {
    return { available: false, reason: err instanceof Error ? err.message : String(err) };
  } finally {
    await daemon.stop();
  }
}
