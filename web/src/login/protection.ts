// How a page reads the login protection's refusals: the panel sign-in and
// the mailbox reader's login share them.
import { useEffect, useState } from 'react';
import { ApiError } from '../api';
import type { LoginDecision } from '../api/types';
import { runProof } from './proof';

/** A 403 asking for the browser security check before the next try. */
export function isChallenge(err: unknown): boolean {
  return err instanceof ApiError && err.status === 403 && (err.data as LoginDecision | null)?.code === 'challenge_required';
}

/** The wait of a 429, from `Retry-After` or else the decision's `retry_after`. */
export function retryAfterSeconds(err: ApiError): number {
  const header = Number(err.headers?.get('Retry-After'));
  if (Number.isFinite(header) && header > 0) return Math.ceil(header);
  const fromData = Number((err.data as LoginDecision | null)?.retry_after);
  return Number.isFinite(fromData) && fromData > 0 ? Math.ceil(fromData) : 0;
}

/** Whole seconds left until `until` (milliseconds), ticking while it lasts. */
export function useCountdown(until: number | null): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (until === null) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 250);
    return () => window.clearInterval(timer);
  }, [until]);
  return until === null ? 0 : Math.max(0, Math.ceil((until - now) / 1000));
}

/** The moment a refusal lets the user try again, or null when it sets no wait. */
export function waitUntilAfter(err: unknown): number | null {
  if (!(err instanceof ApiError) || err.status !== 429) return null;
  const seconds = retryAfterSeconds(err);
  return seconds > 0 ? Date.now() + seconds * 1000 : null;
}

export type LoginPhase = 'idle' | 'signing-in' | 'checking';

/** A solved security check, sent along with the next login. */
export interface LoginProof {
  token: string;
  nonce: string;
}

/**
 * One login form behind the login protection: it tries the login, runs the
 * security check in the worker when the protection asks for one and tries
 * again with it, and counts down a 429's wait before the next try.
 */
export function useProtectedLogin<T>(
  attempt: (proof?: LoginProof) => Promise<T>,
  challenge: () => Promise<LoginDecision>,
) {
  const [error, setError] = useState<string | null>(null);
  const [phase, setPhase] = useState<LoginPhase>('idle');
  const [progress, setProgress] = useState(0);
  const [waitUntil, setWaitUntil] = useState<number | null>(null);
  const secondsLeft = useCountdown(waitUntil);
  const waiting = secondsLeft > 0;

  async function withProof(): Promise<T> {
    setPhase('checking');
    setProgress(0);
    const decision = await challenge();
    const proof = decision.token ? { token: decision.token, nonce: await runProof(decision, setProgress) } : undefined;
    setPhase('signing-in');
    return attempt(proof);
  }

  /** Runs the login; `done` gets its answer, a refusal stays in `error`. */
  async function submit(done: (answer: T) => void): Promise<void> {
    if (phase !== 'idle' || waiting) return;
    setError(null);
    setPhase('signing-in');
    try {
      let answer: T;
      try {
        answer = await attempt();
      } catch (err) {
        if (!isChallenge(err)) throw err;
        answer = await withProof();
      }
      done(answer);
      setPhase('idle');
    } catch (err) {
      const until = waitUntilAfter(err);
      if (until !== null) setWaitUntil(until);
      setError(err instanceof Error ? err.message : String(err));
      setPhase('idle');
    }
  }

  return { error, phase, progress, secondsLeft, waiting, busy: phase !== 'idle', submit };
}
