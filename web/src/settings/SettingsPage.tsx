import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { api } from '../api';
import { AdminOnly } from '../components/AdminOnly';
import { errorText } from '../components/errors';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { useAction } from '../components/useAction';
import { WatchdogView } from '../dashboard/WatchdogView';
import type { WatchdogSummary } from '../dashboard/watchdog-types';
import { SERVER_ROLES } from '../installer/SetupPanel';
import { Link } from '../router';
import { AuditLog } from './AuditLog';
import { DnsDefaults } from './DnsDefaults';
import { NewSetting } from './NewSetting';
import '../components/controls.css';

interface Setting {
  key: string;
  value: string;
  updated_at: string;
}

export function SettingsPage() {
  return (
    <>
      <div className="page-header">
        <h1>System Settings</h1>
        <p className="muted">Settings of the panel and of this server.</p>
      </div>
      <nav className="related" aria-label="Related pages">
        <Link href="/settings/themes/advanced" className="button secondary">
          Advanced theme settings
        </Link>
      </nav>
      <AdminOnly>
        <Settings />
      </AdminOnly>
    </>
  );
}

function Settings() {
  const [settings, setSettings] = useState<Setting[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Each change writes an audit row: the log below asks again after one.
  const [changes, setChanges] = useState(0);

  const load = useCallback(async () => {
    try {
      setSettings((await api.get<{ items: Setting[] | null }>('/system/settings')).items ?? []);
      setError(null);
    } catch (err) {
      setError(errorText(err));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);
  const changed = useCallback(async () => {
    setChanges((n) => n + 1);
    await load();
  }, [load]);

  const role = settings?.find((s) => s.key === 'server_role')?.value ?? '';
  return (
    <>
      <ErrorBanner message={error} />
      <div className="dashboard-columns">
        <ServerRole current={role} onSaved={changed} />
        <InstallComplete onDone={changed} />
      </div>
      {settings && (
        <DnsDefaults
          nameservers={settings.find((s) => s.key === 'dns_nameservers')?.value ?? ''}
          address={settings.find((s) => s.key === 'dns_public_ipv4')?.value ?? ''}
          onSaved={changed}
        />
      )}
      <section className="panel" aria-labelledby="settings-heading">
        <h2 id="settings-heading">Settings</h2>
        {settings === null ? (
          <p className="muted small">Loading…</p>
        ) : (
          <table className="table">
            <thead>
              <tr>
                <th scope="col">Key</th>
                <th scope="col">Value</th>
                <th scope="col">Updated</th>
                <th scope="col">
                  <span className="visually-hidden">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {settings.map((s) => (
                <SettingRow key={s.key} setting={s} onSaved={changed} />
              ))}
            </tbody>
          </table>
        )}
        {settings && <NewSetting taken={settings.map((s) => s.key)} onSaved={changed} />}
      </section>
      <WatchdogSection />
      <AuditLog refreshKey={changes} />
    </>
  );
}

function SettingRow({ setting, onSaved }: { setting: Setting; onSaved: () => Promise<void> }) {
  const [editing, setEditing] = useState(false);
  const [value, setValue] = useState(setting.value);
  const { busy, error, run } = useAction();

  async function save(event: FormEvent) {
    event.preventDefault();
    await run(async () => {
      await api.put(`/system/settings/${encodeURIComponent(setting.key)}`, { value });
      setEditing(false);
      await onSaved();
    });
  }

  function cancel() {
    setEditing(false);
    setValue(setting.value);
  }

  return (
    <tr data-setting={setting.key}>
      <td>
        <code>{setting.key}</code>
      </td>
      <td>
        {editing ? (
          <form onSubmit={save} className="inline-form">
            <input className="inline-input" aria-label={`Value of ${setting.key}`} value={value} onChange={(e) => setValue(e.target.value)} autoFocus />
            <button type="submit" className="button small-button" disabled={busy}>
              {busy ? 'Saving…' : 'Save'}
            </button>
            <button type="button" className="button secondary small-button" onClick={cancel}>
              Cancel
            </button>
            <ErrorBanner message={error} />
          </form>
        ) : (
          <span className="setting-value">{setting.value}</span>
        )}
      </td>
      <td className="small muted">{setting.updated_at ? new Date(setting.updated_at).toLocaleString() : ''}</td>
      <td className="row-actions">
        {!editing && (
          <button
            type="button"
            className="button secondary small-button"
            aria-label={`Edit ${setting.key}`}
            onClick={() => {
              setValue(setting.value);
              setEditing(true);
            }}
          >
            Edit
          </button>
        )}
      </td>
    </tr>
  );
}

function ServerRole({ current, onSaved }: { current: string; onSaved: () => Promise<void> }) {
  const [role, setRole] = useState(current);
  const { busy, error, run } = useAction();
  const [saved, setSaved] = useState(false);
  useEffect(() => setRole(current), [current]);

  async function save(event: FormEvent) {
    event.preventDefault();
    setSaved(false);
    await run(async () => {
      await api.post('/settings/server-role', { server_role: role });
      setSaved(true);
      await onSaved();
    });
  }

  return (
    <section className="panel" aria-labelledby="role-heading">
      <h2 id="role-heading">Server role</h2>
      <form className="form" onSubmit={save}>
        <label>
          Role of this server
          <select value={role} onChange={(e) => setRole(e.target.value)}>
            {!SERVER_ROLES.some((r) => r.value === role) && <option value={role}>{role || '(not set)'}</option>}
            {SERVER_ROLES.map((r) => (
              <option key={r.value} value={r.value}>
                {r.label} ({r.value})
              </option>
            ))}
          </select>
        </label>
        <ErrorBanner message={error} />
        {saved && <NoticeBanner>Server role saved.</NoticeBanner>}
        <div className="form-actions">
          <button type="submit" className="button" disabled={busy}>
            Save role
          </button>
        </div>
      </form>
    </section>
  );
}

function InstallComplete({ onDone }: { onDone: () => Promise<void> }) {
  const { busy, error, run } = useAction();
  const [done, setDone] = useState(false);
  const mark = () =>
    run(async () => {
      await api.post('/system/install-complete');
      setDone(true);
      await onDone();
    });
  return (
    <section className="panel" aria-labelledby="install-heading">
      <h2 id="install-heading">Installation</h2>
      <p className="muted small">Marks the first-run setup as done, for a server set up by other means.</p>
      <ErrorBanner message={error} />
      {done && <NoticeBanner>The installation is marked complete.</NoticeBanner>}
      <button type="button" className="button secondary" onClick={mark} disabled={busy}>
        Mark installation complete
      </button>
    </section>
  );
}

function WatchdogSection() {
  const [summary, setSummary] = useState<WatchdogSummary | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    api
      .get<WatchdogSummary>('/system/watchdog')
      .then((s) => live && setSummary(s))
      .catch((err) => live && setError(errorText(err)));
    return () => {
      live = false;
    };
  }, []);
  return (
    <section className="panel" id="watchdog" aria-labelledby="watchdog-heading">
      <h2 id="watchdog-heading">Watchdog</h2>
      <ErrorBanner message={error} />
      {summary && <WatchdogView summary={summary} maxEvents={100} onRun={setSummary} />}
    </section>
  );
}
