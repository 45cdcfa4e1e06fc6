import { useEffect, useState, type FormEvent } from 'react';
import { api } from '../../api';
import { ErrorBanner, NoticeBanner } from '../../components/ui';
import { AdminOnly, HOST_CHANGE, HostProgress, Loading, StaleBanner, siteApi, useAction, useIsAdmin, useLoad } from '../common';
import type { CheckMessage, ReverseProxy, SiteControls, SitePhp, Website } from '../types';
import { ConfigEditor } from './ConfigEditor';

/** Maintenance mode, the PHP runtime, the reverse proxy and php.ini of one website. */
export function SettingsSection({ website }: { website: Website }) {
  const admin = useIsAdmin();
  return (
    <>
      <Maintenance website={website} />
      <PhpRuntime website={website} />
      <h3>Reverse proxy</h3>
      {admin === null ? <Loading /> : admin ? <ProxyEditor website={website} /> : <AdminOnly what="The reverse proxy" />}
      <h3>php.ini</h3>
      <ConfigEditor website={website} kind="php" />
    </>
  );
}

function Maintenance({ website }: { website: Website }) {
  const base = `${siteApi(website.id)}/controls`;
  const controls = useLoad(() => api.get<SiteControls>(base), [base]);
  const action = useAction();
  const c = controls.data;

  async function toggle(on: boolean) {
    if (!c) return;
    const answer = await action.run(on ? 'Turning maintenance mode on…' : 'Turning maintenance mode off…', () =>
      api.put<SiteControls>(base, { maintenance: on, revision: c.revision }, HOST_CHANGE),
    );
    if (answer) await controls.reload();
  }

  return (
    <section aria-labelledby="maintenance-heading">
      <h3 id="maintenance-heading">Maintenance mode</h3>
      {controls.error && <ErrorBanner message={controls.error} />}
      {action.stale && action.error ? (
        <StaleBanner message={action.error} onReload={() => (action.clear(), void controls.reload())} />
      ) : (
        <ErrorBanner message={action.error} />
      )}
      <HostProgress label={action.busy} />
      {c ? (
        <div className="actions">
          <span>
            Maintenance is <strong>{c.maintenance ? 'on' : 'off'}</strong> (revision {c.revision})
            {!c.applied && c.status === 'active' && <span className="muted"> · not yet in effect on the web server</span>}
          </span>
          {c.supported ? (
            <button type="button" className="button secondary" disabled={action.busy !== null} onClick={() => toggle(!c.maintenance)}>
              {c.maintenance ? 'Turn maintenance off' : 'Turn maintenance on'}
            </button>
          ) : (
            <span className="muted">Not available for this website.</span>
          )}
        </div>
      ) : (
        !controls.error && <Loading />
      )}
    </section>
  );
}

function PhpRuntime({ website }: { website: Website }) {
  const base = `${siteApi(website.id)}/php`;
  const php = useLoad(() => api.get<SitePhp>(base), [base]);
  const [choice, setChoice] = useState('');
  const action = useAction();
  useEffect(() => {
    if (php.data) setChoice(php.data.php_version);
  }, [php.data]);

  async function change(event: FormEvent) {
    event.preventDefault();
    if (!php.data) return;
    const expected = php.data.php_version;
    const done = await action.run(`Switching to PHP ${choice}…`, () =>
      api.put<{ php_version: string }>(base, { php_version: choice, expected_version: expected }, HOST_CHANGE),
    );
    if (done) {
      action.setNotice(`PHP ${done.php_version} is in use.`);
      await php.reload();
    }
  }

  async function restart() {
    const done = await action.run('Restarting PHP…', () => api.post<{ status: string }>(`${base}/restart`, undefined, HOST_CHANGE));
    if (done) action.setNotice('PHP restarted.');
  }

  return (
    <section aria-labelledby="php-heading">
      <h3 id="php-heading">PHP runtime</h3>
      {php.error && <ErrorBanner message={php.error} />}
      {action.stale && action.error ? (
        <StaleBanner message={action.error} onReload={() => (action.clear(), void php.reload())} />
      ) : (
        <ErrorBanner message={action.error} />
      )}
      {action.notice && <NoticeBanner>{action.notice}</NoticeBanner>}
      <HostProgress label={action.busy} />
      {php.data ? (
        <form className="inline-form" onSubmit={change}>
          <label>
            PHP version
            <select value={choice} onChange={(e) => setChoice(e.target.value)}>
              {/* Only the installed builds can be chosen. */}
              {[...new Set([...php.data.available, php.data.php_version])].map((v) => (
                <option key={v} value={v} disabled={!php.data!.available.includes(v)}>
                  PHP {v}
                  {php.data!.available.includes(v) ? '' : ' (not installed)'}
                </option>
              ))}
            </select>
          </label>
          <button type="submit" className="button" disabled={action.busy !== null || choice === php.data.php_version}>
            Change version
          </button>
          <button type="button" className="button secondary" disabled={action.busy !== null} onClick={restart}>
            Restart PHP
          </button>
        </form>
      ) : (
        !php.error && <Loading />
      )}
    </section>
  );
}

function ProxyEditor({ website }: { website: Website }) {
  const base = `${siteApi(website.id)}/reverse-proxy`;
  const proxy = useLoad(() => api.get<ReverseProxy>(base), [base]);
  const [enabled, setEnabled] = useState(false);
  const [path, setPath] = useState('/');
  const [upstream, setUpstream] = useState('');
  const action = useAction();
  useEffect(() => {
    if (!proxy.data) return;
    setEnabled(proxy.data.enabled);
    setPath(proxy.data.path);
    setUpstream(proxy.data.upstream);
  }, [proxy.data]);

  if (!proxy.data) return proxy.error ? <ErrorBanner message={proxy.error} /> : <Loading />;
  const revision = proxy.data.revision;

  async function save(validateOnly: boolean) {
    const answer = await action.run(validateOnly ? 'Testing the proxy settings…' : 'Saving the proxy settings…', () =>
      api.put<ReverseProxy | CheckMessage>(base, { enabled, path, upstream, revision, validate_only: validateOnly }, HOST_CHANGE),
    );
    if (!answer) return;
    if ('message' in answer) {
      action.setNotice(answer.message);
    } else {
      action.setNotice(`Saved: revision ${answer.revision}.`);
      await proxy.reload();
    }
  }

  return (
    <>
      {action.stale && action.error ? (
        <StaleBanner message={action.error} onReload={() => (action.clear(), void proxy.reload())} />
      ) : (
        <ErrorBanner message={action.error} />
      )}
      {action.notice && <NoticeBanner>{action.notice}</NoticeBanner>}
      <HostProgress label={action.busy} />
      <form
        className="inline-form"
        aria-label="Reverse proxy"
        onSubmit={(e) => {
          e.preventDefault();
          void save(false);
        }}
      >
        <label className="check">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
          Forward requests
        </label>
        <label>
          Path
          <input value={path} onChange={(e) => setPath(e.target.value)} spellCheck={false} />
        </label>
        <label>
          Upstream
          <input value={upstream} onChange={(e) => setUpstream(e.target.value)} placeholder="127.0.0.1:3000" spellCheck={false} />
        </label>
        <button type="button" className="button secondary" disabled={action.busy !== null} onClick={() => save(true)}>
          Test
        </button>
        <button type="submit" className="button" disabled={action.busy !== null}>
          Save
        </button>
      </form>
      <p className="muted small">
        Revision {revision} · <code>{proxy.data.config_path}</code> · {proxy.data.history.length} recorded versions
      </p>
    </>
  );
}
