import { useEffect, useState } from 'react';
import { api } from '../api';
import { rememberedUser } from '../auth/signin';
import { Brand, EmptyState, ErrorBanner } from '../components/ui';
import { formatConsoleMessage, formatSocketFrame } from '../installer/console-format';
import { LogConsole } from '../installer/LogConsole';
import { IN_FLIGHT, type JobStatus, type LatestJob } from '../installer/types';
import { Link } from '../router';
import { ThemeToggle } from '../theme';

const POLL_MS = 2000;
const RETRY_MS = 5000;
const MAX_SOCKET_LINES = 2000;

function socketUrl(): string {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${window.location.host}/ws`;
}

/** Follows the newest installation job; the job is read from the public endpoints. */
function useInstallJob() {
  const [latest, setLatest] = useState<LatestJob | null>(null);
  const [job, setJob] = useState<JobStatus | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    let timer: number | undefined;
    const message = (err: unknown) => (err instanceof Error ? err.message : String(err));
    const poll = async (jobId: string) => {
      try {
        const status = await api.get<JobStatus>(`/installer/status/${encodeURIComponent(jobId)}`);
        if (!live) return;
        setJob(status);
        setError(null);
        if (IN_FLIGHT.has(status.status)) timer = window.setTimeout(() => poll(jobId), POLL_MS);
      } catch (err) {
        if (!live) return;
        setError(message(err));
        timer = window.setTimeout(() => poll(jobId), RETRY_MS);
      }
    };
    api
      .get<LatestJob>('/installer/latest')
      .then((answer) => {
        if (!live) return;
        setLatest(answer);
        if (answer.has_job && answer.job_id) void poll(answer.job_id);
      })
      .catch((err) => {
        if (!live) return;
        setError(message(err));
        setLatest({ job_id: null, has_job: false });
      });
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, []);
  return { latest, job, error };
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

export function InstallerPage() {
  const { latest, job, error } = useInstallJob();
  const jobLines = job?.log_lines ?? [];
  const wantSocket = latest !== null && (!latest.has_job || job !== null) && jobLines.length === 0;
  const socket = useSocketLines(wantSocket);

  const lines = jobLines.length > 0 ? jobLines.map(formatConsoleMessage) : socket.lines;
  const caption =
    jobLines.length > 0
      ? 'Installation log'
      : socket.state === 'open'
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
          {rememberedUser() ? (
            <Link href="/dashboard" className="button secondary">
              Dashboard
            </Link>
          ) : (
            <Link href="/login" className="button secondary">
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
        <ErrorBanner message={error} />
        {latest === null ? (
          <p className="loading" role="status">
            Loading…
          </p>
        ) : job ? (
          <JobSummary job={job} />
        ) : (
          !latest.has_job && (
            <EmptyState title="No installation yet">
              <p>No installation has been started on this server.</p>
            </EmptyState>
          )
        )}
        <LogConsole lines={lines} caption={caption} />
      </main>
    </div>
  );
}

function JobSummary({ job }: { job: JobStatus }) {
  return (
    <section className="panel" aria-labelledby="job-heading">
      <div className="job-head">
        <h2 id="job-heading">Installation #{job.job_id}</h2>
        <span className={`badge status-${job.status}`}>{job.status}</span>
      </div>
      <progress max={100} value={job.progress_pct} aria-label="Installation progress" />
      {job.error_msg && <ErrorBanner message={job.error_msg} />}
      {job.components.length > 0 && (
        <table className="table">
          <thead>
            <tr>
              <th scope="col">Component</th>
              <th scope="col">State</th>
              <th scope="col">Progress</th>
            </tr>
          </thead>
          <tbody>
            {job.components.map((c) => (
              <tr key={c.component_id}>
                <td>
                  {c.component_id}
                  {c.error_msg && <div className="muted small">{c.recovery?.summary || c.error_msg}</div>}
                </td>
                <td>
                  <span className={`badge status-${c.status}`}>{c.status}</span>
                </td>
                <td>{c.progress_pct}%</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}
