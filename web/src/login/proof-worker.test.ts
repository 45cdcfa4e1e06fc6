import { readFileSync } from 'node:fs';
import { afterEach, describe, expect, it, vi } from 'vitest';

const source = readFileSync(new URL('../../public/login-proof-worker.js', import.meta.url), 'utf8');

interface Posted {
  type: string;
  nonce?: string;
  checks?: number;
  error?: string;
}

// Runs the worker script against a stand-in for the worker's global scope and
// hands it one message; the script answers synchronously.
function runWorker(data: unknown, script = source): Posted[] {
  const posted: Posted[] = [];
  const scope: { onmessage?: (e: { data: unknown }) => void; postMessage: (m: Posted) => void } = {
    postMessage: (m) => posted.push(m),
  };
  new Function('self', script)(scope);
  scope.onmessage!({ data });
  return posted;
}

const inTwoMinutes = () => Math.floor(Date.now() / 1000) + 120;

describe('login proof worker', () => {
  afterEach(() => vi.useRealTimers());

  // Tens of thousands of hashes each, which a loaded machine once took 7 s
  // for: the limit is a minute rather than the default 5 s.
  it.each([
    // Reference answers computed with node:crypto: the first nonce whose
    // SHA-256 of token ":" nonce starts with two zero bytes.
    ['0123456789abcdef'.repeat(4), 57357],
    ['f'.repeat(64), 4234],
  ])('finds the first nonce for %s', (token, nonce) => {
    const posted = runWorker({ token, bits: 16, expires_at: inTwoMinutes() });
    const result = posted.at(-1)!;
    expect(result).toEqual({ type: 'result', nonce: String(nonce), checks: nonce + 1 });
    const progress = posted.slice(0, -1);
    expect(progress).toHaveLength(Math.floor((nonce + 1) / 256));
    progress.forEach((m, i) => expect(m).toEqual({ type: 'progress', checks: (i + 1) * 256 }));
  }, 60_000);

  it.each([
    ['a short token', { token: 'ab'.repeat(31) + 'a', bits: 16, expires_at: inTwoMinutes() }],
    ['an upper-case token', { token: 'AB'.repeat(32), bits: 16, expires_at: inTwoMinutes() }],
    ['another difficulty', { token: 'f'.repeat(64), bits: 20, expires_at: inTwoMinutes() }],
    ['no expiry', { token: 'f'.repeat(64), bits: 16 }],
    ['no object', 'f'.repeat(64)],
  ])('refuses %s', (_name, data) => {
    expect(runWorker(data)).toEqual([{ type: 'error', error: 'Invalid security challenge' }]);
  });

  it('stops when the challenge has expired', () => {
    const past = Math.floor(Date.now() / 1000) - 1;
    expect(runWorker({ token: 'f'.repeat(64), bits: 16, expires_at: past })).toEqual([
      { type: 'error', error: 'Security check expired. Please run it again.' },
    ]);
  });

  it('stops when the challenge expires during the search', () => {
    const start = Date.UTC(2026, 0, 1);
    vi.useFakeTimers({ now: start, toFake: ['Date'] });
    const expiresAt = start / 1000 + 1;
    const posted: Posted[] = [];
    const scope = {
      onmessage: undefined as undefined | ((e: { data: unknown }) => void),
      postMessage: (m: Posted) => {
        posted.push(m);
        vi.setSystemTime(start + 2000); // time runs out after the first progress report
      },
    };
    new Function('self', source)(scope);
    scope.onmessage!({ data: { token: '0123456789abcdef'.repeat(4), bits: 16, expires_at: expiresAt } });
    expect(posted).toEqual([
      { type: 'progress', checks: 256 },
      { type: 'error', error: 'Security check expired. Please run it again.' },
    ]);
  });

  it('gives up when no nonce works', () => {
    // 2^32 nonces take too long for a test: shrink the bound to 1024 for a
    // token whose first solution lies beyond it.
    const bound = 'var MAX_CHECKS = 0x100000000;';
    expect(source).toContain(bound);
    const script = source.replace(bound, 'var MAX_CHECKS = 1024;');
    const token = 'eb11fb9f7369f6ec245c6a5c6789172f872caf600eab6e0000f535eb33ba7875';
    const posted = runWorker({ token, bits: 16, expires_at: inTwoMinutes() }, script);
    expect(posted).toHaveLength(5);
    expect(posted.at(-1)).toEqual({ type: 'error', error: 'Security check could not be completed.' });
  });
});
