import { useEffect, useState } from 'react';
import { api } from '../../api';
import { useConfirm } from '../../components/Confirm';
import { ErrorBanner } from '../../components/ui';
import { useAccountNames } from '../../components/useAccountNames';
import { CodeEditor } from '../../editor/CodeEditor';
import { ActionOutcome, ActionsHeader, AdminOnly, HOST_CHANGE, Loading, formatTime, siteApi, useAction, useIsAdmin, useLoad } from '../common';
import type { CheckMessage, ConfigFileVersion, ConfigKind, ConfigVersion, SiteConfiguration, Website } from '../types';

const TITLES: Record<ConfigKind, string> = {
  htaccess: 'Rewrite rules (.htaccess)',
  vhost: 'Custom virtual-host directives',
  php: 'php.ini',
};

const LANGUAGES: Record<ConfigKind, string> = { htaccess: 'plaintext', vhost: 'plaintext', php: 'ini' };

/** One of the website's configuration texts, with its checks, versions and history. */
export function ConfigEditor({ website, kind }: { website: Website; kind: ConfigKind }) {
  const admin = useIsAdmin();
  if (admin === null) return <Loading />;
  if (!admin) return <AdminOnly what={`The ${TITLES[kind]} editor`} />;
  return <Editor website={website} kind={kind} />;
}

function Editor({ website, kind }: { website: Website; kind: ConfigKind }) {
  const base = `${siteApi(website.id)}/configuration/${kind}`;
  const config = useLoad(() => api.get<SiteConfiguration>(base), [base]);
  const [draft, setDraft] = useState('');
  // Counts the texts loaded from the daemon, each of which replaces the editor's.
  const [loaded, setLoaded] = useState(0);
  const [opened, setOpened] = useState<ConfigVersion | null>(null);
  const action = useAction();
  const confirm = useConfirm();
  const accountName = useAccountNames();

  useEffect(() => {
    if (!config.data) return;
    setDraft(config.data.content);
    setLoaded((n) => n + 1);
  }, [config.data]);

  if (!config.data) return config.error ? <ErrorBanner message={config.error} /> : <Loading />;
  const current = config.data;

  async function put(label: string, body: Record<string, unknown>) {
    const answer = await action.run(label, () =>
      api.put<SiteConfiguration | CheckMessage>(base, { revision: current.revision, ...body }, HOST_CHANGE),
    );
    if (!answer) return;
    if ('message' in answer) {
      action.setNotice(answer.message);
      return;
    }
    await config.reload();
    action.setNotice(`Applied: version #${answer.current_version_id} is in effect.`);
  }

  async function open(id: number) {
    const version = await action.run('Opening the version…', () => api.get<ConfigVersion>(`${base}/versions/${id}`));
    if (version) setOpened(version);
  }

  const reloadAfterConflict = async () => {
    action.clear();
    await config.reload();
  };

  return (
    <>
      <p className="muted small">
        {TITLES[kind]} · <code>{current.path}</code>
      </p>
      <ActionOutcome action={action} onReload={reloadAfterConflict} />
      <div className={`editor-grid${kind === 'vhost' ? ' with-effective' : ''}`}>
        <div>
          <h3>{kind === 'vhost' ? 'Custom directives' : 'Current text'}</h3>
          <CodeEditor label={TITLES[kind]} value={draft} resetKey={loaded} onChange={setDraft} language={LANGUAGES[kind]} />
        </div>
        {kind === 'vhost' && (
          <div>
            <h3>Generated virtual host (read-only)</h3>
            <CodeEditor label="Generated virtual host" value={current.effective ?? ''} resetKey={loaded} readOnly />
          </div>
        )}
      </div>
      <div className="actions" style={{ marginTop: 12 }}>
        <button
          type="button"
          className="button secondary"
          disabled={action.busy !== null}
          onClick={() => put('Checking the text…', { action: 'save', content: draft, validate_only: true })}
        >
          Check
        </button>
        <button
          type="button"
          className="button"
          disabled={action.busy !== null}
          onClick={() => put('Saving and applying…', { action: 'save', content: draft })}
        >
          Save &amp; Apply
        </button>
        <button
          type="button"
          className="button secondary"
          disabled={action.busy !== null}
          onClick={async () => {
            const sure = await confirm({
              title: `Reset ${TITLES[kind]} to the default?`,
              body: <p>The current text is replaced by the default one and applied at once.</p>,
              action: 'Reset to default',
            });
            if (sure) await put('Resetting to the factory default…', { action: 'reset' });
          }}
        >
          Reset to default
        </button>
      </div>
      {current.previous !== null && (
        <details className="history" style={{ marginTop: 14 }}>
          <summary>Text before the last change</summary>
          <pre className="code">{current.previous}</pre>
        </details>
      )}
      <h3>Versions</h3>
      <table className="table" aria-label="Versions">
        <thead>
          <tr>
            <th scope="col">Version</th>
            <th scope="col">Action</th>
            <th scope="col">By user</th>
            <th scope="col">Recorded</th>
            <ActionsHeader />
          </tr>
        </thead>
        <tbody>
          {current.versions.map((v) => (
            <tr key={v.id}>
              <td>
                #{v.id}
                {v.id === current.current_version_id && <span className="badge status-active"> current</span>}
              </td>
              <td>
                {v.action}
                {v.source_version_id !== null && <span className="muted"> of #{v.source_version_id}</span>}
              </td>
              <td>{accountName(v.user_id)}</td>
              <td>{formatTime(v.created_at)}</td>
              <td>
                <div className="actions">
                  <button type="button" className="button secondary small-button" onClick={() => open(v.id)} aria-label={`Open version ${v.id}`}>
                    Open
                  </button>
                  <button
                    type="button"
                    className="button secondary small-button"
                    disabled={action.busy !== null}
                    aria-label={`Restore version ${v.id}`}
                    onClick={() => put(`Restoring version #${v.id}…`, { action: 'restore', version_id: v.id })}
                  >
                    Restore
                  </button>
                </div>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {opened && (
        <section aria-label={`Version ${opened.id}`} style={{ marginTop: 12 }}>
          <h3>
            Version #{opened.id} ({opened.action}, {opened.exists ? 'file present' : 'file absent'}){' '}
            <button type="button" className="button secondary small-button" onClick={() => setOpened(null)}>
              Close
            </button>
          </h3>
          <pre className="code">{opened.content}</pre>
        </section>
      )}
      {kind === 'vhost' ? <AllFileHistories website={website} /> : <FileHistory versions={current.file_history} />}
    </>
  );
}

function FileHistory({ versions, title = 'File history' }: { versions: ConfigFileVersion[]; title?: string }) {
  return (
    <details className="history" style={{ marginTop: 14 }}>
      <summary>
        {title} ({versions.length})
      </summary>
      {versions.length === 0 ? (
        <p className="muted">Nothing recorded yet.</p>
      ) : (
        <ol className="plain-list">
          {versions.map((v) => (
            <li key={v.version}>
              <details>
                <summary>
                  V{v.version} · {v.action} · {formatTime(v.created_at)}
                  {v.events.length > 0 && <span className="muted"> · {v.events.map((e) => e.status).join(', ')}</span>}
                </summary>
                {v.events.map((e, i) => (
                  <p key={i} className="small">
                    <span className={`badge status-${e.status.endsWith('failed') ? 'error' : 'ok'}`}>{e.status}</span> {e.detail}
                  </p>
                ))}
                <pre className="code">{v.exists ? v.content : '(file absent)'}</pre>
              </details>
            </li>
          ))}
        </ol>
      )}
    </details>
  );
}

/** The histories of every host file of the website. */
function AllFileHistories({ website }: { website: Website }) {
  const histories = useLoad(
    () => api.get<Record<string, ConfigFileVersion[]>>(`${siteApi(website.id)}/config-file-history`),
    [website.id],
  );
  if (!histories.data) return histories.error ? <ErrorBanner message={histories.error} /> : <Loading />;
  return (
    <>
      <h3>File histories</h3>
      {Object.entries(histories.data).map(([path, versions]) => (
        <FileHistory key={path} versions={versions} title={path} />
      ))}
    </>
  );
}
