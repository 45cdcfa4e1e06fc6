import { useCallback, useEffect, useRef, useState, type FormEvent } from 'react';
import { api } from '../../api';
import { ErrorBanner } from '../../components/ui';
import { Loading, errorText, formatTime, siteApi, useAction } from '../common';
import type { SiteSsl, SslJob, SslLog, Website } from '../types';

const POLL_MS = 2000;

/**
 * The website's certificate state and its certificate jobs. The job log is
 * the one thing polled: every 2 s while a job runs, each time asking only for
 * the lines after the last one shown.
 */
export function SslSection({ website }: { website: Website }) {
  const base = `${siteApi(website.id)}/ssl`;
  const [status, setStatus] = useState<SiteSsl | null>(null);
  const [logs, setLogs] = useState<SslLog[]>([]);
  const [error, setError] = useState<string | null>(null);
  const after = useRef(0);
  const jobId = useRef<number | null>(null);
  const timer = useRef<number | undefined>(undefined);

  const fetchStatus = useCallback(async () => {
    window.clearTimeout(timer.current);
    try {
      const answer = await api.get<SiteSsl>(`${base}?after=${after.current}`);
      const job: SslJob | null = answer.job;
      if (job?.id !== jobId.current) {
        // Another job than the one shown: its lines start afresh.
        jobId.current = job?.id ?? null;
        if (after.current !== 0) {
          after.current = 0;
          return fetchStatus();
        }
        setLogs(answer.logs);
      } else if (answer.logs.length > 0) {
        setLogs((old) => [...old, ...answer.logs]);
      }
      after.current = answer.next_after;
      setStatus(answer);
      setError(null);
      if (job?.status === 'running') timer.current = window.setTimeout(() => void fetchStatus(), POLL_MS);
    } catch (err) {
      setError(errorText(err));
    }
  }, [base]);

  useEffect(() => {
    void fetchStatus();
    return () => window.clearTimeout(timer.current);
  }, [fetchStatus]);

  if (!status) return error ? <ErrorBanner message={error} /> : <Loading />;
  const cert = status.certificate;
  return (
    <>
      <ErrorBanner message={error} />
      <dl className="facts">
        <dt>Certificate</dt>
        <dd>
          {cert ? (
            <>
              <span className={`badge status-${cert.status}`}>{cert.status}</span> issued by {cert.issuer}, valid{' '}
              {formatTime(cert.not_before)} to {formatTime(cert.expires_at)}
            </>
          ) : (
            'none'
          )}
        </dd>
        {status.certificate_error && (
          <>
            <dt>Certificate problem</dt>
            <dd>{status.certificate_error}</dd>
          </>
        )}
        <dt>HTTPS</dt>
        <dd>{status.https_configured ? 'served with this certificate' : 'not configured'}</dd>
        <dt>Renewal timer</dt>
        <dd>{status.renewal_timer_active ? 'active' : 'not active'}</dd>
        <dt>Certbot</dt>
        <dd>{status.certbot_installed ? 'installed' : 'not installed'}</dd>
      </dl>
      <IssueForm base={base} onStarted={() => void fetchStatus()} running={status.job?.status === 'running'} />
      {status.job && (
        <section aria-labelledby="ssl-job-heading">
          <h3 id="ssl-job-heading">
            {status.job.dry_run ? 'Dry run' : 'Certificate request'} #{status.job.id}{' '}
            <span className={`badge status-${status.job.status}`}>{status.job.status}</span>
          </h3>
          <p className="muted small">
            Started {formatTime(status.job.started_at)}
            {status.job.finished_at && <>, finished {formatTime(status.job.finished_at)}</>}
          </p>
          {status.job.error && <ErrorBanner message={status.job.error} />}
          <ol className="job-log" role="log" aria-label="Certificate job log">
            {logs.map((line) => (
              <li key={line.id} className={`level-${line.level}`}>
                [{line.level}] {line.message}
              </li>
            ))}
          </ol>
        </section>
      )}
    </>
  );
}

function IssueForm({ base, onStarted, running }: { base: string; onStarted: () => void; running: boolean }) {
  const [email, setEmail] = useState('');
  const [dryRun, setDryRun] = useState(true);
  const [agree, setAgree] = useState(false);
  const action = useAction();

  async function submit(event: FormEvent) {
    event.preventDefault();
    const started = await action.run('Starting…', () =>
      api.post<{ job_id: number }>(`${base}/issue`, { email: email.trim(), dry_run: dryRun, agree_tos: agree }),
    );
    if (started) onStarted();
  }

  return (
    <form className="form" onSubmit={submit} aria-label="Request a certificate" style={{ marginTop: 16 }}>
      <h3>Request a certificate</h3>
      <ErrorBanner message={action.error} />
      <label>
        Contact e-mail (optional)
        <input type="email" value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="email" />
      </label>
      <label className="check">
        <input type="checkbox" checked={dryRun} onChange={(e) => setDryRun(e.target.checked)} />
        Dry run against the staging service (no certificate is installed)
      </label>
      <label className="check">
        <input type="checkbox" checked={agree} onChange={(e) => setAgree(e.target.checked)} />
        I accept the Let's Encrypt Subscriber Agreement
      </label>
      <div className="form-actions">
        <button type="submit" className="button" disabled={action.busy !== null || running}>
          {dryRun ? 'Start dry run' : 'Request certificate'}
        </button>
      </div>
    </form>
  );
}
