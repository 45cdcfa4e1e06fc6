import { useEffect, useState } from 'react';
import { api } from '../../api';
import { ErrorBanner } from '../../components/ui';
import { ActionOutcome, AdminOnly, HOST_CHANGE, Loading, siteApi, useAction, useIsAdmin, useLoad } from '../common';
import type { CheckMessage, ReverseProxy, SiteControls, Website } from '../types';
import { PhpVersionSelect, usePhpRuntime } from '../PhpRuntime';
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
      <ActionOutcome action={action} onReload={controls.reload} />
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
  const { php, choice, setChoice, action, change, restart } = usePhpRuntime(website.id, website.domain);

  return (
    <section aria-labelledby="php-heading">
      <h3 id="php-heading">PHP runtime</h3>
      {php.error && <ErrorBanner message={php.error} />}
      <ActionOutcome action={action} onReload={php.reload} />
      {php.data ? (
        <form
          className="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            void change();
          }}
        >
          <label>
            PHP version
            <PhpVersionSelect php={php.data} value={choice} onChange={setChoice} />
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
      <ActionOutcome action={action} onReload={proxy.reload} />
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
