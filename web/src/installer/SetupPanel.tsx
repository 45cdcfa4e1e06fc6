import { useEffect, useState, type FormEvent } from 'react';
import { api, ApiError } from '../api';
import { ErrorBanner } from '../components/ui';
import { errorText } from '../components/errors';
import { useSelection } from '../components/useSelection';
import { navigate } from '../router';
import type { Component, Options, Preflight, StartedJob } from './types';

export const SERVER_ROLES = [
  { value: 'web_server', label: 'Web server' },
  { value: 'db_server', label: 'Database server' },
  { value: 'custom', label: 'Custom' },
] as const;

const enabled = (c: Component) => c.tier === 'enabled';

/**
 * The first-run setup: what this host can install (from the public options),
 * the preflight report, and the form that starts the job. Starting needs a
 * signed-in administrator; a visitor is sent to sign in and brought back.
 */
export function SetupPanel({ signedIn, onStarted }: { signedIn: boolean; onStarted: (jobId: string) => void }) {
  const [options, setOptions] = useState<Options | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const { chosen, toggle, replace: setChosen } = useSelection();
  const [email, setEmail] = useState('');
  const [hostname, setHostname] = useState('');
  const [role, setRole] = useState<string>('web_server');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api
      .get<Options>('/installer/options')
      .then((answer) => {
        if (!live) return;
        setOptions(answer);
        const defaults = answer.groups.flatMap((g) => g.components ?? []).filter((c) => c.default && enabled(c));
        setChosen(defaults.map((c) => c.id));
        setHostname(answer.preflight.fqdn ?? '');
      })
      .catch((err) => live && setLoadError(errorText(err)));
    return () => {
      live = false;
    };
  }, []);

  async function install(event: FormEvent) {
    event.preventDefault();
    if (!signedIn) {
      navigate(`/login?next=${encodeURIComponent('/installer')}`);
      return;
    }
    setBusy(true);
    setError(null);
    // In catalogue order, as the page lists them.
    const components = (options?.groups ?? []).flatMap((g) => g.components ?? []).map((c) => c.id).filter((id) => chosen.has(id));
    try {
      const job = await api.post<StartedJob>('/installer/run', {
        components,
        admin_email: email,
        hostname,
        server_role: role,
      });
      onStarted(job.job_id);
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) {
        navigate(`/login?next=${encodeURIComponent('/installer')}`);
        return;
      }
      setError(errorText(err));
      setBusy(false);
    }
  }

  if (loadError) return <ErrorBanner message={loadError} />;
  if (!options) {
    return (
      <p className="loading" role="status">
        Loading the installation options…
      </p>
    );
  }
  return (
    <>
      <PreflightReport preflight={options.preflight} />
      <form className="panel form" onSubmit={install} aria-labelledby="setup-heading">
        <h2 id="setup-heading">Components</h2>
        {options.groups.map((group) => (
          <fieldset key={group.id} className="catalogue-group">
            <legend>{group.title}</legend>
            {(group.components ?? []).map((c) => (
              <CatalogueItem key={c.id} component={c} checked={chosen.has(c.id)} onToggle={toggle} />
            ))}
          </fieldset>
        ))}
        <h2>Server</h2>
        <div className="field-row">
          <label>
            Administrator e-mail
            <input type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          <label>
            Host name
            <input type="text" value={hostname} onChange={(e) => setHostname(e.target.value)} />
          </label>
          <label>
            Server role
            <select value={role} onChange={(e) => setRole(e.target.value)}>
              {SERVER_ROLES.map((r) => (
                <option key={r.value} value={r.value}>
                  {r.label}
                </option>
              ))}
            </select>
          </label>
        </div>
        <ErrorBanner message={error} />
        <div className="form-actions">
          {!signedIn && <span className="muted small">Installing needs an administrator: you are asked to sign in first.</span>}
          <button type="submit" className="button" disabled={busy}>
            {busy ? 'Starting…' : 'Install'}
          </button>
        </div>
      </form>
    </>
  );
}

function CatalogueItem({
  component,
  checked,
  onToggle,
}: {
  component: Component;
  checked: boolean;
  onToggle: (id: string, on: boolean) => void;
}) {
  const available = enabled(component);
  const id = `component-${component.id}`;
  return (
    <div className={`catalogue-item${available ? '' : ' disabled'}`} data-component={component.id}>
      <input
        id={id}
        type="checkbox"
        checked={available && checked}
        disabled={!available}
        onChange={(e) => onToggle(component.id, e.target.checked)}
        aria-describedby={`${id}-note`}
      />
      <label htmlFor={id}>
        {component.name} <span className="muted small">({component.id})</span>
      </label>
      <span id={`${id}-note`} className={available ? 'description' : 'reason'}>
        {available ? component.description : component.coming_soon_reason || 'Not available on this host.'}
      </span>
    </div>
  );
}

function PreflightReport({ preflight }: { preflight: Preflight }) {
  const warnings = preflight.warnings ?? [];
  return (
    <section className="panel" aria-labelledby="preflight-heading">
      <h2 id="preflight-heading">Preflight</h2>
      <dl className="facts">
        <dt>Operating system</dt>
        <dd>
          {preflight.os_pretty} <span className="muted small">({preflight.os_id})</span>
        </dd>
        <dt>Architecture</dt>
        <dd>{preflight.arch}</dd>
        <dt>Host name</dt>
        <dd>{preflight.fqdn}</dd>
      </dl>
      {warnings.length > 0 ? (
        <ul className="warnings" aria-label="Preflight warnings">
          {warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      ) : (
        <p className="muted small">No warnings.</p>
      )}
    </section>
  );
}
