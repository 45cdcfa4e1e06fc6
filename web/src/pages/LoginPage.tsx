import { useState, type FormEvent } from 'react';
import { api } from '../api';
import type { LoginAnswer, LoginDecision } from '../api/types';
import { afterSignIn, rememberSignIn } from '../auth/signin';
import { Brand, ErrorBanner, NoticeBanner } from '../components/ui';
import { ProofProgress, RetryCountdown } from '../login/LoginStatus';
import { useProtectedLogin, type LoginProof } from '../login/protection';
import { navigate } from '../router';
import { ThemeToggle } from '../theme';

export function LoginPage() {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const passwordChanged = new URLSearchParams(window.location.search).has('changed');
  const { error, phase, progress, secondsLeft, waiting, busy, submit } = useProtectedLogin(
    (proof?: LoginProof) =>
      api.post<LoginAnswer>('/auth/login', {
        username,
        password,
        ...(proof && { challenge_token: proof.token, challenge_nonce: proof.nonce }),
      }),
    () => api.post<LoginDecision>('/auth/login-challenge', { username }),
  );

  function signIn(event: FormEvent) {
    event.preventDefault();
    void submit((answer) => {
      api.setCsrfToken(answer.csrf_token);
      rememberSignIn(answer.user, answer.expires_in);
      navigate(afterSignIn(window.location.search), { replace: true });
    });
  }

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
        <RetryCountdown seconds={secondsLeft} />
        <form className="form" onSubmit={signIn}>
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
          <ProofProgress phase={phase} progress={progress} id="proof-label" />
          <button type="submit" className="button wide" disabled={busy || waiting}>
            {phase === 'checking' ? 'Checking…' : phase === 'signing-in' ? 'Signing in…' : 'Sign in'}
          </button>
        </form>
      </main>
    </div>
  );
}
