import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiClient, ApiError, CSRF_HEADER, HOST_CHANGE_TIMEOUT_MS } from './client';

const ORIGIN = 'https://panel.example:8090';

interface Call {
  method: string;
  path: string;
  headers: Record<string, string>;
  init: RequestInit;
}

type Answer = Response | ((call: Call) => Response | Promise<Response>);

function reply(status: number, body: unknown, headers: Record<string, string> = {}): Response {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  return new Response(status === 204 ? null : text, { status, headers });
}

// A browser stand-in: answers are looked up by "METHOD /path" and every call
// is recorded.
function setup(answers: Record<string, Answer>, pathname = '/dashboard') {
  const calls: Call[] = [];
  const storage = new Map<string, string>([
    ['yolvanex_user', '{"username":"admin"}'],
    ['yolvanex_expires_at', '1'],
    ['yolvanex_jwt', 'old'],
    ['yolvanex_theme', 'dark'],
  ]);
  const assign = vi.fn();
  const fetch = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = new URL(String(input));
    const call: Call = {
      method: init.method ?? 'GET',
      path: url.pathname,
      headers: init.headers as Record<string, string>,
      init,
    };
    calls.push(call);
    const answer = answers[`${call.method} ${call.path}`];
    if (!answer) return reply(404, { success: false, error: 'not found' });
    return typeof answer === 'function' ? answer(call) : answer.clone();
  });
  const client = new ApiClient({
    fetch: fetch as unknown as typeof globalThis.fetch,
    storage: { removeItem: (k: string) => void storage.delete(k) },
    location: { origin: ORIGIN, pathname, assign },
  });
  return { client, calls, storage, assign, fetch };
}

const me = (token: string) => reply(200, { success: true, data: { id: 1 } }, { [CSRF_HEADER]: token });

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  try {
    await promise;
  } catch (err) {
    expect(err).toBeInstanceOf(ApiError);
    return err as ApiError;
  }
  throw new Error('request did not fail');
}

describe('requests', () => {
  it('send JSON to the same origin with session credentials and no caching', async () => {
    const { client, calls } = setup({ 'PUT /api/system/settings/x': reply(200, { success: true, data: 1 }) });
    client.setCsrfToken('t1');
    await client.put('/system/settings/x', { value: 'on' });
    const { init, headers } = calls[0];
    expect(init.credentials).toBe('same-origin');
    expect(init.cache).toBe('no-store');
    expect(init.body).toBe('{"value":"on"}');
    expect(headers).toEqual({ Accept: 'application/json', 'Content-Type': 'application/json', [CSRF_HEADER]: 't1' });
  });

  it('send a form upload as it is, with the token and without a JSON type', async () => {
    const { client, calls } = setup({ 'POST /api/databases/1/import': reply(200, { success: true, data: { restored: true } }) });
    client.setCsrfToken('t1');
    const form = new FormData();
    form.set('confirm', 'shop');
    expect(await client.post('/databases/1/import', form)).toEqual({ restored: true });
    expect(calls[0].init.body).toBe(form);
    expect(calls[0].headers).toEqual({ Accept: 'application/json', [CSRF_HEADER]: 't1' });
  });

  it('download a file with the name the daemon gave, and read a refusal as the envelope', async () => {
    const { client } = setup({
      'GET /api/databases/1/backups/ab/download': new Response(new Uint8Array([0x1f, 0x8b, 0]), {
        status: 200,
        headers: { 'Content-Disposition': 'attachment; filename="shop-ab.sql.gz"' },
      }),
      'GET /api/databases/1/backups/cd/download': reply(404, { success: false, error: 'backup checksum mismatch; restore blocked' }),
    });
    const file = await client.download('/databases/1/backups/ab/download');
    expect(file.filename).toBe('shop-ab.sql.gz');
    expect([...new Uint8Array(await file.blob.arrayBuffer())]).toEqual([0x1f, 0x8b, 0]);
    const err = await failure(client.download('/databases/1/backups/cd/download'));
    expect([err.status, err.message]).toEqual([404, 'backup checksum mismatch; restore blocked']);
  });

  it.each(['https://elsewhere.example/api/auth/me', '//elsewhere.example/api/auth/me', 'http://panel.example:8090/api/x'])(
    'refuse the target %s of another origin without sending it',
    async (target) => {
      const { client, fetch } = setup({});
      const err = await failure(client.get(target));
      expect(err.message).toBe('Panel API requests must use the same origin');
      expect(fetch).not.toHaveBeenCalled();
    },
  );

  it('give up after 30 seconds', async () => {
    vi.useFakeTimers();
    const { client } = setup({
      'GET /api/slow': ({ init }) =>
        new Promise<Response>((_resolve, reject) =>
          init.signal!.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))),
        ),
    });
    const pending = failure(client.get('/slow'));
    await vi.advanceTimersByTimeAsync(29_999);
    let settled = false;
    void pending.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect((await pending).message).toBe('Request timed out');
  });

  it('wait as long as a call asks, past the client-wide limit', async () => {
    vi.useFakeTimers();
    let answer: (r: Response) => void = () => {};
    const { client } = setup({
      'POST /api/domains': () => new Promise<Response>((resolve) => (answer = resolve)),
    });
    client.setCsrfToken('t');
    const done = client.post('/domains', {}, { timeoutMs: HOST_CHANGE_TIMEOUT_MS });
    await vi.advanceTimersByTimeAsync(40_000);
    answer(reply(200, { success: true, data: { id: 1 } }));
    expect(await done).toEqual({ id: 1 });
  });

  afterEach(() => vi.useRealTimers());
});

describe('CSRF token', () => {
  it('is fetched once from /auth/me for concurrent changing requests', async () => {
    const { client, calls } = setup({
      'GET /api/auth/me': me('tok-1'),
      'POST /api/a': reply(200, { success: true }),
      'DELETE /api/b': reply(200, { success: true }),
    });
    await Promise.all([client.post('/a', {}), client.delete('/b'), client.post('/a')]);
    expect(calls.filter((c) => c.path === '/api/auth/me')).toHaveLength(1);
    for (const c of calls.filter((c) => c.path !== '/api/auth/me')) expect(c.headers[CSRF_HEADER]).toBe('tok-1');
  });

  it('is not needed for reads or for the login calls', async () => {
    const { client, calls } = setup({
      'GET /api/dashboard': reply(200, { success: true, data: {} }),
      'POST /api/auth/login': reply(200, { success: true, data: {} }),
      'POST /api/auth/login-challenge': reply(200, { success: true, data: {} }),
    });
    await client.get('/dashboard');
    await client.post('/auth/login', { username: 'a', password: 'b' });
    await client.post('/auth/login-challenge', { username: 'a' });
    expect(calls.map((c) => c.path)).toEqual(['/api/dashboard', '/api/auth/login', '/api/auth/login-challenge']);
    expect(calls.every((c) => !(CSRF_HEADER in c.headers))).toBe(true);
  });

  it('is replaced from every successful answer that carries it, and only from those', async () => {
    let next = 'tok-2';
    const { client, calls } = setup({
      'POST /api/ok': () => reply(200, { success: true }, { [CSRF_HEADER]: next }),
      'POST /api/refused': reply(403, { success: false, error: 'no' }, { [CSRF_HEADER]: 'tok-bad' }),
      'GET /api/read': reply(200, { success: true }, { [CSRF_HEADER]: 'tok-3' }),
    });
    client.setCsrfToken('tok-1');
    await client.post('/ok');
    next = '';
    await client.post('/ok'); // an empty header keeps the token
    await failure(client.post('/refused'));
    await client.post('/ok');
    await client.get('/read');
    await client.post('/ok');
    expect(calls.filter((c) => c.method === 'POST').map((c) => c.headers[CSRF_HEADER])).toEqual([
      'tok-1',
      'tok-2',
      'tok-2',
      'tok-2',
      'tok-3',
    ]);
  });

  it('is required: without one the request is not sent', async () => {
    const { client, calls, assign } = setup({
      'GET /api/auth/me': reply(401, '{"success":false,"error":"session required"}\n', {
        'Content-Type': 'text/plain; charset=utf-8',
      }),
    });
    const err = await failure(client.post('/auth/logout'));
    expect(err.message).toBe('Session verification required');
    expect(calls.map((c) => c.path)).toEqual(['/api/auth/me']);
    expect(assign).not.toHaveBeenCalled(); // the token fetch itself never navigates
  });
});

describe('status 401', () => {
  const refused = reply(401, { success: false, error: 'session expired or revoked' });

  it('forgets the token and the sign-in state and goes to /login', async () => {
    const { client, storage, assign } = setup({ 'GET /api/auth/me': refused });
    client.setCsrfToken('tok-1');
    const err = await failure(client.get('/auth/me'));
    expect(err.status).toBe(401);
    expect(err.message).toBe('session expired or revoked');
    expect(client.csrfToken).toBeNull();
    expect([...storage.keys()]).toEqual(['yolvanex_theme']);
    expect(assign).toHaveBeenCalledWith('/login');
  });

  it('is the call\'s own when it asks so and the answer is JSON; the session check\'s plain text still ends the session', async () => {
    const own = reply(401, { success: false, error: 'Mailbox email and password required' }, { 'Content-Type': 'application/json' });
    const check = reply(401, '{"success":false,"error":"session expired or revoked"}\n', {
      'Content-Type': 'text/plain; charset=utf-8',
    });
    const { client, storage, assign } = setup({ 'GET /api/mailbox/7/session': own, 'GET /api/mailbox/8/session': check });
    client.setCsrfToken('tok-1');
    const err = await failure(client.get('/mailbox/7/session', { ownUnauthorized: true }));
    expect(err.message).toBe('Mailbox email and password required');
    expect(client.csrfToken).toBe('tok-1');
    expect(storage.has('yolvanex_user')).toBe(true);
    expect(assign).not.toHaveBeenCalled();

    await failure(client.get('/mailbox/8/session', { ownUnauthorized: true }));
    expect(client.csrfToken).toBeNull();
    expect(assign).toHaveBeenCalledWith('/login');
  });

  it.each(['/login', '/installer', '/installer/'])('stays on %s', async (pathname) => {
    const { client, storage, assign } = setup({ 'POST /api/auth/login': refused }, pathname);
    await failure(client.post('/auth/login', {}));
    expect(storage.has('yolvanex_user')).toBe(false);
    expect(assign).not.toHaveBeenCalled();
  });
});

describe('answers', () => {
  it.each([
    ['the envelope data', reply(200, { success: true, data: { n: 1 } }), { n: 1 }],
    ['an envelope without data', reply(200, { success: true }), null],
    ['a body that is no envelope', reply(200, [1, 2]), [1, 2]],
    ['a plain text body', reply(200, 'pong'), 'pong'],
  ])('return %s', async (_name, answer, expected) => {
    const { client } = setup({ 'GET /api/x': answer });
    expect(await client.get('/x')).toEqual(expected);
  });

  it.each([
    ['the envelope error', reply(409, { success: false, error: 'website controls changed' }), 'website controls changed'],
    ['an envelope error despite 200', reply(200, { success: false, error: 'nope' }), 'nope'],
    ['a plain-text JSON refusal', reply(403, '{"success":false,"error":"admin required"}\n'), 'admin required'],
    ['the raw text', reply(401, 'Unauthorized'), 'Unauthorized'],
    ['the status when nothing else', reply(502, ''), 'Request failed with HTTP 502'],
    ['the status for an envelope without error', reply(500, { success: false }), 'Request failed with HTTP 500'],
  ])('fail with %s', async (_name, answer, message) => {
    const { client } = setup({ 'GET /api/x': answer }, '/login');
    const err = await failure(client.get('/x'));
    expect(err.message).toBe(message);
  });

  it('keep the data and headers of a refusal', async () => {
    const decision = { code: 'rate_limited', challenge_required: false, retry_after: 42 };
    const { client } = setup({
      'POST /api/auth/login': reply(429, { success: false, data: decision, error: 'Too many' }, { 'Retry-After': '42' }),
    });
    const err = await failure(client.post('/auth/login', {}));
    expect(err.data).toEqual(decision);
    expect(err.headers?.get('Retry-After')).toBe('42');
  });
});
