import type { LoginPhase } from './protection';

/** The wait a 429 set, counted down. */
export function RetryCountdown({ seconds }: { seconds: number }) {
  if (seconds <= 0) return null;
  return (
    <p className="countdown" role="timer" aria-live="polite">
      You can try again in {seconds} s.
    </p>
  );
}

/** The browser security check while it runs. */
export function ProofProgress({ phase, progress, id }: { phase: LoginPhase; progress: number; id: string }) {
  if (phase !== 'checking') return null;
  return (
    <div className="proof" role="status">
      <span id={id}>Running the browser security check…</span>
      <progress aria-labelledby={id} max={1} value={progress} />
    </div>
  );
}
