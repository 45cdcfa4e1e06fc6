import { useState, type FormEvent } from 'react';
import { api } from '../api';
import type { LoginDecision } from '../api/types';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { ProofProgress, RetryCountdown } from '../login/LoginStatus';
import { useProtectedLogin, type LoginProof } from '../login/protection';
import { READER_CALL, readerApi } from './reader-api';
import type { WebsiteMailbox } from './types';

/**
 * The mailbox's own login: its address and password open a reader session
 * for this browser's panel session, behind the panel's login protection.
 */
export function ReaderLogin({
  mailbox,
  notice,
  onOpened,
}: {
  mailbox: string;
  /** Why the login is asked for again (an ended session), if it is. */
  notice: string | null;
  onOpened: (mailbox: WebsiteMailbox) => void;
}) {
  const [email, setEmail] = useState(mailbox.includes('@') ? mailbox : '');
  const [password, setPassword] = useState('');
  const base = readerApi(mailbox);
  const { error, phase, progress, secondsLeft, waiting, busy, submit } = useProtectedLogin(
    (proof?: LoginProof) =>
      api.post<WebsiteMailbox>(
        `${base}/login`,
        { email, password, ...(proof && { challenge_token: proof.token, challenge_nonce: proof.nonce }) },
        READER_CALL,
      ),
    () => api.post<LoginDecision>(`${base}/login-challenge`, { email, password }, READER_CALL),
  );

  function open(event: FormEvent) {
    event.preventDefault();
    void submit((opened) => {
      setPassword('');
      onOpened(opened);
    });
  }

  return (
    <section className="panel reader-login" aria-labelledby="reader-login-heading">
      <h2 id="reader-login-heading">Open mailbox</h2>
      <p className="muted">Enter the mailbox's address and password to read it in this browser session.</p>
      {notice && !error && <NoticeBanner>{notice}</NoticeBanner>}
      <ErrorBanner message={error} />
      <RetryCountdown seconds={secondsLeft} />
      <form className="form" onSubmit={open} aria-label="Mailbox login">
        <label>
          Email
          <input
            name="email"
            type="email"
            autoComplete="username"
            autoCapitalize="none"
            spellCheck={false}
            required
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <label>
          Mailbox password
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            required
            autoFocus={email !== ''}
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <ProofProgress phase={phase} progress={progress} id="reader-proof-label" />
        <button type="submit" className="button" disabled={busy || waiting}>
          {phase === 'checking' ? 'Checking…' : phase === 'signing-in' ? 'Opening…' : 'Open mailbox'}
        </button>
      </form>
    </section>
  );
}
