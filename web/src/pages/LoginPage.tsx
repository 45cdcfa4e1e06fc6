import { useEffect, useState, type FormEvent } from 'react';
import { api, ApiError } from '../api';
import type { LoginAnswer, LoginDecision } from '../api/types';
import { afterSignIn, rememberSignIn } from '../auth/signin';
import { Brand, ErrorBanner, NoticeBanner } from '../components/ui';
import { runProof } from '../login/proof';
import { navigate } from '../router';
import { ThemeToggle } from '../theme';

type Phase = 'idle' | 'signing-in' | 'checking';

function isChallenge(err: unknown): boolean {
  return err instanceof ApiError && err.status === 403 && (err.data as LoginDecision | null)?.code === 'challenge_required';
}

function retryAfterSeconds(err: ApiError): number {
  const header = Number(err.headers?.get('Retry-After'));
  if (Number.isFinite(header) && header > 0) return Math.ceil(header);
  const fromData = Number((err.data as LoginDecision | null)?.retry_after);
  return Number.isFinite(fromData) && fromData > 0 ? Math.ceil(fromData) : 0;
}

function useCountdown(until: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (until === null) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 250);
    return () => window.clearInterval(timer);
  }, [until]);
  return until === null ? 0 : Math.max(0, Math.ceil((until - now) / 1000));
}

export function LoginPage() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [phase, setPhase] = useState<Phase>('idle');
  const [progress, setProgress] = useState(0);
  const [waitUntil, setWaitUntil] = useState<number | null>(null);
  const secondsLeft = useCountdown(waitUntil);
  const waiting = secondsLeft > 0;
  const passwordChanged = new URLSearchParams(window.location.search).has('changed');

  function login(proof?: { token: string; nonce: string }) {
    return api.post<LoginAnswer>('/auth/login', {
      username,
      password,
      ...(proof && { challenge_token: proof.token, challenge_nonce: proof.nonce }),
    });
  }

  async function signInWithProof(): Promise<LoginAnswer> {
    setPhase('checking');
    setProgress(0);
    const challenge = await api.post<LoginDecision>('/auth/login-challenge', { username });
    const proof = challenge.token ? { token: challenge.token, nonce: await runProof(challenge, setProgress) } : undefined;
    setPhase('signing-in');
    return login(proof);
  }

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (phase !== 'idle' || waiting) return;
    setError(null);
    setPhase('signing-in');
    try {
      let answer: LoginAnswer;
      try {
        answer = await login();
      } catch (err) {
        if (!isChallenge(err)) throw err;
        answer = await signInWithProof();
      }
      api.setCsrfToken(answer.csrf_token);
      rememberSignIn(answer.user, answer.expires_in);
      navigate(afterSignIn(window.location.search), { replace: true });
    } catch (err) {
      if (err instanceof ApiError && err.status === 429) {
        const seconds = retryAfterSeconds(err);
        setWaitUntil(seconds > 0 ? Date.now() + seconds * 1000 : null);
      }
      setError(err instanceof Error ? err.message : String(err));
      setPhase('idle');
    }
  }

  const busy = phase !== 'idle';
  return (
    <div className="auth-page">
      <div className="auth-corner">
        <ThemeToggle />
      </div>
      <main className="auth-card" id="main">
        <Brand />
        <h1>Sign in</h1>
        <p className="muted">Server control panel</p>
        {passwordChanged && !error && <NoticeBanner>Password changed. Sign in with your new password.</NoticeBanner>}
        <ErrorBanner message={error} />
        {waiting && (
          <p className="countdown" role="timer" aria-live="polite">
            You can try again in {secondsLeft} s.
          </p>
        )}
        <form className="form" onSubmit={submit}>
          <label>
            User name
            <input
              name="username"
              autoComplete="username"
              autoCapitalize="none"
              spellCheck={false}
              required
              autoFocus
              value={username}
              onChange={(e) => setUsername(e.target.value)}
            />
          </label>
          <label>
            Password
            <input
              name="password"
              type="password"
              autoComplete="current-password"
              required
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </label>
          {phase === 'checking' && (
            <div className="proof" role="status">
              <span id="proof-label">Running the browser security check…</span>
              <progress aria-labelledby="proof-label" max={1} value={progress} />
            </div>
          )}
          <button type="submit" className="button wide" disabled={busy || waiting}>
            {phase === 'checking' ? 'Checking…' : phase === 'signing-in' ? 'Signing in…' : 'Sign in'}
          </button>
        </form>
      </main>
    </div>
  );
}
