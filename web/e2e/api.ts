// Calls of the daemon's API outside the browser, for setting up what a test
// needs (accounts, settings) without going through pages it does not test.
import { httpsCall, type Credentials, type Daemon } from './daemon';

export interface ApiSession {
  call(method: string, path: string, body?: unknown): Promise<{ status: number; data: unknown; error: string }>;
}

/** Signs in over HTTPS and keeps the session cookie and the CSRF token. */
export async function apiSession(daemon: Daemon, { username, password }: Credentials): Promise<ApiSession> {
  const origin = daemon.origin;
  const login = await httpsCall(`${origin}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Origin: origin },
    body: JSON.stringify({ username, password }),
  });
  if (login.status !== 200) throw new Error(`sign-in of ${username}: HTTP ${login.status} ${login.body}`);
  const setCookie = login.headers['set-cookie'] ?? [];
  const cookie = (Array.isArray(setCookie) ? setCookie : [setCookie]).map((c) => c.split(';')[0]).join('; ');
  const token = (JSON.parse(login.body) as { data: { csrf_token: string } }).data.csrf_token;
  return {
    async call(method, path, body) {
      const answer = await httpsCall(`${origin}/api${path}`, {
        method,
        headers: {
          Cookie: cookie,
          Origin: origin,
          'X-Yolvanex-CSRF': token,
          ...(body !== undefined && { 'Content-Type': 'application/json' }),
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const parsed = JSON.parse(answer.body || '{}') as { data?: unknown; error?: string };
      return { status: answer.status, data: parsed.data ?? null, error: parsed.error ?? '' };
    },
  };
}
