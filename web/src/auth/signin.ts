import type { User } from '../api/types';

// Only a hint for the first paint: the session itself lives in an HTTP-only
// cookie, and `/auth/me` decides whether it is still valid.
const USER_KEY = 'yolvanex_user';
const EXPIRES_KEY = 'yolvanex_expires_at';

export function rememberSignIn(user: User, expiresInSeconds: number): void {
  try {
    localStorage.setItem(USER_KEY, JSON.stringify(user));
    localStorage.setItem(EXPIRES_KEY, String(Date.now() + expiresInSeconds * 1000));
  } catch {
    // Without storage the shell simply asks the daemon on every load.
  }
}

export function rememberedUser(): User | null {
  try {
    const expires = Number(localStorage.getItem(EXPIRES_KEY));
    const raw = localStorage.getItem(USER_KEY);
    if (!raw || !Number.isFinite(expires) || expires <= Date.now()) return null;
    const user = JSON.parse(raw) as User;
    return typeof user?.username === 'string' ? user : null;
  } catch {
    return null;
  }
}

/**
 * Where to go after signing in: the `next` parameter when it is a path of
 * this site (never another host, `//host` included), else the dashboard.
 */
export function afterSignIn(search: string): string {
  const next = new URLSearchParams(search).get('next') ?? '';
  return /^\/(?![/\\])/.test(next) ? next : '/dashboard';
}
