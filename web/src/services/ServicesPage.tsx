import { useCallback, useEffect, useState } from 'react';
import { api } from '../api';
import { errorText } from '../components/errors';
import { StatusBadge } from '../components/StatusBadge';
import { ErrorBanner } from '../components/ui';
import { Link } from '../router';
import { useSessionUser } from '../shell/session';
import { formatTime } from '../websites/common';
import '../components/controls.css';

interface ServiceStatus {
  id: string;
  name: string;
  category: string;
  status: string;
  detail: string;
  installed: boolean;
  configured: boolean;
  scaffold: boolean;
  port?: number;
}

interface Installation {
  job_id?: number;
  status: string;
  finished_at?: string;
  log_count: number;
  scaffold: boolean;
  missing: string[];
}

interface ServerStatus {
  services: ServiceStatus[];
  installation: Installation;
  last_checked: string;
}

/** The host's services as the daemon probes them; asked again only on Refresh. */
export function ServicesPage() {
  const user = useSessionUser();
  const [answer, setAnswer] = useState<ServerStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async () => {
    setBusy(true);
    try {
      setAnswer(await api.get<ServerStatus>('/dashboard/server-status'));
      setError(null);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const missing = new Set(answer?.installation.missing ?? []);
  return (
    <>
      <div className="page-header">
        <h1>Services</h1>
        <p className="muted">The state of the host services behind the panel.</p>
      </div>
      <div className="toolbar">
        {answer && <span className="muted small">Last checked {new Date(answer.last_checked).toLocaleString()}</span>}
        <span className="spacer" />
        <button type="button" className="button secondary" onClick={() => void load()} disabled={busy} aria-busy={busy}>
          {busy ? 'Refreshing…' : 'Refresh'}
        </button>
      </div>
      <ErrorBanner message={error} />
      {answer && (
        <>
          <InstallationSummary installation={answer.installation} isAdmin={user?.role === 'admin'} />
          <section className="panel" aria-labelledby="services-heading">
            <h2 id="services-heading">Services</h2>
            {answer.services.length === 0 ? (
              <p className="muted small">No known service is installed or configured on this host.</p>
            ) : (
              <table className="table">
                <thead>
                  <tr>
                    <th scope="col">Service</th>
                    <th scope="col">Category</th>
                    <th scope="col">Status</th>
                    <th scope="col">Detail</th>
                    <th scope="col">Port</th>
                    <th scope="col">Configured</th>
                    <th scope="col">Installed</th>
                  </tr>
                </thead>
                <tbody>
                  {answer.services.map((s) => (
                    <tr key={s.id} data-service={s.id} className={missing.has(s.id) ? 'missing' : undefined}>
                      <td>
                        {s.name} <span className="muted small">({s.id})</span>
                      </td>
                      <td>{s.category}</td>
                      <td>
                        <StatusBadge status={s.status} />
                      </td>
                      <td>{s.detail}</td>
                      <td>{s.port ?? ''}</td>
                      <td>{s.configured ? 'Yes' : 'No'}</td>
                      <td>{s.installed ? 'Yes' : 'No'}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </section>
        </>
      )}
    </>
  );
}

function InstallationSummary({ installation, isAdmin }: { installation: Installation; isAdmin: boolean }) {
  return (
    <section className="panel" aria-labelledby="installation-heading">
      <h2 id="installation-heading">Installation</h2>
      <dl className="facts">
        {installation.job_id !== undefined && (
          <>
            <dt>Latest job</dt>
            <dd>#{installation.job_id}</dd>
          </>
        )}
        <dt>Status</dt>
        <dd>
          <StatusBadge status={installation.status} />
        </dd>
        {installation.finished_at && (
          <>
            <dt>Finished</dt>
            <dd>{formatTime(installation.finished_at)}</dd>
          </>
        )}
        <dt>Log lines</dt>
        <dd>{installation.log_count}</dd>
        {installation.scaffold && (
          <>
            <dt>Scaffold</dt>
            <dd>Some components were set up as scaffolds only.</dd>
          </>
        )}
      </dl>
      {installation.missing.length > 0 && (
        <div className="banner banner-warn" role="status" aria-label="Missing services">
          <p>
            Configured but not found on this host: <span className="missing">{installation.missing.join(', ')}</span>.
          </p>
          {isAdmin && (
            <p>
              Reinstall them from <Link href="/features">Features</Link> or the <Link href="/installer">installer</Link>.
            </p>
          )}
        </div>
      )}
    </section>
  );
}
