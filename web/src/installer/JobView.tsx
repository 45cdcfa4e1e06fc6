import { useState, type ReactNode } from 'react';
import { api } from '../api';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { errorText } from '../components/errors';
import { formatConsoleMessage } from './console-format';
import { LogConsole } from './LogConsole';
import { IN_FLIGHT, NEEDS_RECOVERY, type ComponentStatus, type JobStatus, type Recovery, type StartedJob } from './types';
import '../components/controls.css';
import './installer.css';

interface JobViewProps {
  job: JobStatus;
  /** Force Stop and Retry are offered to administrators only. */
  canAct: boolean;
  /** Called with the new job's id once a retry has created it. */
  onFollow: (jobId: string) => void;
  /** Shown once the job has completed. */
  whenCompleted?: ReactNode;
}

/** One installation job as the status endpoint reports it. */
export function JobView({ job, canAct, onFollow, whenCompleted }: JobViewProps) {
  const inFlight = IN_FLIGHT.has(job.status);
  return (
    <section className="panel job" aria-labelledby="job-heading">
      <div className="job-head">
        <h2 id="job-heading">Installation #{job.job_id}</h2>
        <span className={`badge status-${job.status}`}>{job.status}</span>
        <span className="muted small">{job.progress_pct}%</span>
      </div>
      <progress max={100} value={job.progress_pct} aria-label="Installation progress" />
      {job.daemon && !job.daemon.alive && (
        <div className="banner banner-warn" role="alert">
          Daemon not responding: the job's last heartbeat was {job.daemon.heartbeat_age_seconds} s ago.
        </div>
      )}
      {job.error_msg && <ErrorBanner message={job.error_msg} />}
      {job.crash_reason && <p className="muted small">{job.crash_reason}</p>}
      {job.status === 'completed' && whenCompleted}
      {canAct && inFlight && <ForceStop jobId={job.job_id} />}
      {canAct && NEEDS_RECOVERY.has(job.status) && <RetryControl jobId={job.job_id} onFollow={onFollow} />}
      {job.components.length > 0 && <ComponentTable components={job.components} />}
      {job.log_lines.length > 0 && (
        <LogConsole lines={job.log_lines.map(formatConsoleMessage)} caption="Installation log" />
      )}
      {job.processes.length > 0 && <ProcessTable job={job} />}
    </section>
  );
}

function ComponentTable({ components }: { components: ComponentStatus[] }) {
  return (
    <table className="table">
      <caption className="visually-hidden">Components of this job</caption>
      <thead>
        <tr>
          <th scope="col">Component</th>
          <th scope="col">State</th>
          <th scope="col">Progress</th>
        </tr>
      </thead>
      <tbody>
        {components.map((c) => (
          <tr key={c.component_id} data-component={c.component_id}>
            <td>
              <strong>{c.component_id}</strong>
              {c.error_msg && <div className="component-error">{c.error_msg}</div>}
              {c.recovery && <RecoveryAdvice recovery={c.recovery} />}
            </td>
            <td>
              <span className={`badge status-${c.status}`}>{c.status}</span>
            </td>
            <td>{c.progress_pct}%</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function RecoveryAdvice({ recovery }: { recovery: Recovery }) {
  const commands = recovery.commands ?? [];
  return (
    <div className="recovery" role="group" aria-label="Recovery advice">
      <p className="recovery-summary">{recovery.summary}</p>
      <ol>
        {recovery.actions.map((a) => (
          <li key={a}>{a}</li>
        ))}
      </ol>
      {commands.length > 0 && <CommandBlock commands={commands} />}
    </div>
  );
}

function CommandBlock({ commands }: { commands: string[] }) {
  const [copied, setCopied] = useState(false);
  const text = commands.join('\n');
  async function copy() {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  }
  return (
    <div className="command-block">
      <pre tabIndex={0} aria-label="Diagnostic commands">
        {text}
      </pre>
      <button type="button" className="button secondary small-button" onClick={copy}>
        {copied ? 'Copied' : 'Copy commands'}
      </button>
    </div>
  );
}

function ProcessTable({ job }: { job: JobStatus }) {
  return (
    <details className="processes">
      <summary>Processes ({job.processes.length})</summary>
      <table className="table">
        <thead>
          <tr>
            <th scope="col">Role</th>
            <th scope="col">Component</th>
            <th scope="col">PID</th>
            <th scope="col">State</th>
            <th scope="col">Exit code</th>
            <th scope="col">Note</th>
          </tr>
        </thead>
        <tbody>
          {job.processes.map((p, i) => (
            <tr key={`${p.pid}-${i}`}>
              <td>{p.role}</td>
              <td>{p.component_id ?? ''}</td>
              <td>{p.pid}</td>
              <td>{p.status}</td>
              <td>{p.exit_code ?? ''}</td>
              <td>{p.note ?? ''}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </details>
  );
}

function ForceStop({ jobId }: { jobId: string }) {
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  async function kill() {
    setBusy(true);
    setError(null);
    try {
      const answer = await api.post<{ message: string }>(`/installer/kill/${encodeURIComponent(jobId)}`);
      setMessage(answer.message);
      setConfirming(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="job-actions">
      <ErrorBanner message={error} />
      {message && <NoticeBanner>{message}</NoticeBanner>}
      {confirming ? (
        <div role="group" aria-label="Confirm force stop" className="confirm">
          <span>Stop this installation now? Its workers are terminated.</span>
          <button type="button" className="button danger" onClick={kill} disabled={busy}>
            {busy ? 'Stopping…' : 'Confirm force stop'}
          </button>
          <button type="button" className="button secondary" onClick={() => setConfirming(false)} disabled={busy}>
            Cancel
          </button>
        </div>
      ) : (
        <button type="button" className="button danger" onClick={() => setConfirming(true)}>
          Force Stop
        </button>
      )}
    </div>
  );
}

function RetryControl({ jobId, onFollow }: { jobId: string; onFollow: (jobId: string) => void }) {
  const [mode, setMode] = useState<'unfinished' | 'all'>('unfinished');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function retry() {
    setBusy(true);
    setError(null);
    try {
      const answer = await api.post<StartedJob>(`/installer/retry/${encodeURIComponent(jobId)}`, { mode });
      onFollow(answer.job_id);
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  }

  return (
    <div className="job-actions">
      <ErrorBanner message={error} />
      <fieldset className="retry">
        <legend>Retry</legend>
        <label>
          <input type="radio" name="retry-mode" value="unfinished" checked={mode === 'unfinished'} onChange={() => setMode('unfinished')} />
          Failed and unfinished components (keep healthy completed ones)
        </label>
        <label>
          <input type="radio" name="retry-mode" value="all" checked={mode === 'all'} onChange={() => setMode('all')} />
          All components
        </label>
        <button type="button" className="button" onClick={retry} disabled={busy}>
          {busy ? 'Retrying…' : 'Retry'}
        </button>
      </fieldset>
    </div>
  );
}
