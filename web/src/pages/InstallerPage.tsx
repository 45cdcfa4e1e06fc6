import { useEffect, useState } from 'react';
import { useSignedInUser } from '../auth/useSignedInUser';
import { Brand, ErrorBanner } from '../components/ui';
import { formatSocketFrame } from '../installer/console-format';
import { JobView } from '../installer/JobView';
import { LogConsole } from '../installer/LogConsole';
import { SetupPanel } from '../installer/SetupPanel';
import { useJobStatus, useLatestJob } from '../installer/useJob';
import { Link } from '../router';
import { ThemeToggle } from '../theme';

const MAX_SOCKET_LINES = 2000;

function socketUrl(): string {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${window.location.host}/ws`;
}

/** Live lines from the daemon's WebSocket, while `enabled`. */
function useSocketLines(enabled: boolean) {
  const [lines, setLines] = useState<string[]>([]);
  const [state, setState] = useState<'connecting' | 'open' | 'closed'>('connecting');
  useEffect(() => {
    if (!enabled) return;
    setState('connecting');
    const socket = new WebSocket(socketUrl());
    socket.onopen = () => setState('open');
    socket.onclose = () => setState('closed');
    socket.onmessage = (event) => {
      const line = typeof event.data === 'string' ? formatSocketFrame(event.data) : '';
      setLines((old) => [...old, line].slice(-MAX_SOCKET_LINES));
    };
    return () => socket.close();
  }, [enabled]);
  return { lines, state };
}

/**
 * The first-run installer: the setup form while there is no job to follow,
 * otherwise the job the daemon names as the latest (from any tab, signed in
 * or not), and then each job a retry or a new setup creates.
 */
export function InstallerPage() {
  const user = useSignedInUser();
  const { latest, error: latestError } = useLatestJob();
  const [followed, setFollowed] = useState<string | null>(null);
  useEffect(() => {
    if (latest?.has_job && latest.job_id) setFollowed(latest.job_id);
  }, [latest]);
  const { job, error: jobError } = useJobStatus(followed);

  const jobLines = job?.log_lines ?? [];
  const socket = useSocketLines(latest !== null && (followed === null || job !== null) && jobLines.length === 0);
  const caption =
    socket.state === 'open'
      ? 'Live panel log'
      : socket.state === 'closed'
        ? 'Live panel log (not connected: it needs a signed-in session)'
        : 'Live panel log (connecting…)';

  return (
    <div className="standalone">
      <header className="topbar">
        <Brand />
        <div className="topbar-actions">
          <ThemeToggle />
          {user ? (
            <Link href="/dashboard" className="button secondary">
              Dashboard
            </Link>
          ) : (
            <Link href={`/login?next=${encodeURIComponent('/installer')}`} className="button secondary">
              Sign in
            </Link>
          )}
        </div>
      </header>
      <main className="content narrow" id="main">
        <div className="page-header">
          <h1>First-run installer</h1>
          <p className="muted">Set up the services this server needs and follow the installation as it runs.</p>
        </div>
        <ErrorBanner message={latestError ?? jobError} />
        {latest === null ? (
          <p className="loading" role="status">
            Loading…
          </p>
        ) : followed === null ? (
          <SetupPanel signedIn={user !== null} onStarted={setFollowed} />
        ) : job ? (
          <JobView
            key={job.job_id}
            job={job}
            canAct={user?.role === 'admin'}
            onFollow={setFollowed}
            whenCompleted={
              <p className="setup-done">
                Setup completed.{' '}
                <Link href="/dashboard" className="button">
                  Go to the dashboard
                </Link>
              </p>
            }
          />
        ) : (
          <p className="loading" role="status">
            Loading the installation…
          </p>
        )}
        {jobLines.length === 0 && <LogConsole lines={socket.lines} caption={caption} />}
      </main>
    </div>
  );
}
