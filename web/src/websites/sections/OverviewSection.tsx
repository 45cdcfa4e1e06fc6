import { api } from '../../api';
import { useConfirm } from '../../components/Confirm';
import { ErrorBanner } from '../../components/ui';
import { navigate } from '../../router';
import {
  HOST_CHANGE,
  HostProgress,
  formatBytes,
  formatTime,
  siteApi,
  useAction,
  useIsAdmin,
  useLoad,
} from '../common';
import type { SiteStorage, SiteUsage, Website } from '../types';

/** The website's record, state and figures, and the controls that switch or remove it. */
export function OverviewSection({ website, reload }: { website: Website; reload: () => Promise<void> }) {
  const admin = useIsAdmin();
  const action = useAction();

  async function setStatus(status: 'active' | 'suspended') {
    const done = await action.run(status === 'active' ? 'Activating the website…' : 'Suspending the website…', () =>
      api.put<Website>(siteApi(website.id), { status }, HOST_CHANGE),
    );
    if (done) await reload();
  }

  return (
    <>
      <ErrorBanner message={action.error} />
      <HostProgress label={action.busy} />
      <dl className="facts">
        <dt>Domain</dt>
        <dd>{website.domain}</dd>
        <dt>Status</dt>
        <dd>
          <span className={`badge status-${website.status}`}>{website.status}</span>
        </dd>
        <dt>PHP version</dt>
        <dd>{website.php_version}</dd>
        <dt>Document root</dt>
        <dd>{website.document_root}</dd>
        <dt>Owner</dt>
        <dd>{website.owner_username}</dd>
        {website.runtime_username && (
          <>
            <dt>Runtime account</dt>
            <dd>{website.runtime_username}</dd>
          </>
        )}
        {website.panel_username && (
          <>
            <dt>Panel account</dt>
            <dd>{website.panel_username}</dd>
          </>
        )}
        <dt>Created</dt>
        <dd>{formatTime(website.created_at)}</dd>
        <dt>Updated</dt>
        <dd>{formatTime(website.updated_at)}</dd>
      </dl>
      <div className="actions" style={{ marginTop: 16 }}>
        {website.status === 'active' && (
          <button type="button" className="button secondary" disabled={action.busy !== null} onClick={() => setStatus('suspended')}>
            Suspend
          </button>
        )}
        {/* Only an administrator lifts a suspension. */}
        {website.status !== 'active' && admin && (
          <button type="button" className="button" disabled={action.busy !== null} onClick={() => setStatus('active')}>
            Activate
          </button>
        )}
      </div>
      <Figures website={website} />
      <DeleteWebsite website={website} />
    </>
  );
}

const notReported = (value: number | null | undefined, format: (n: number) => string = String) =>
  value === null || value === undefined ? 'not reported' : format(value);

function Figures({ website }: { website: Website }) {
  const storage = useLoad(() => api.get<SiteStorage>(`${siteApi(website.id)}/storage`), [website.id]);
  const usage = useLoad(() => api.get<SiteUsage>(`${siteApi(website.id)}/usage`), [website.id]);
  const u = usage.data;
  return (
    <>
      <h3>Storage</h3>
      {storage.error ? (
        <ErrorBanner message={storage.error} />
      ) : storage.data ? (
        <p>
          {/* A walk cut short by its limits only gives a lower bound. */}
          {storage.data.complete ? '' : 'at least '}
          {formatBytes(storage.data.bytes)} in {storage.data.complete ? '' : 'at least '}
          {storage.data.files} files <span className="muted">(counted {formatTime(storage.data.sampled_at)})</span>
        </p>
      ) : (
        <p className="muted">Counting…</p>
      )}
      <h3>Resource usage</h3>
      {usage.error ? (
        <ErrorBanner message={usage.error} />
      ) : u && u.reason ? (
        <p className="muted">{u.reason}</p>
      ) : u ? (
        <dl className="facts">
          <dt>Runtime</dt>
          <dd>{u.available ? 'running' : 'not running'}</dd>
          <dt>CPU time</dt>
          <dd>{notReported(u.cpu_time_ns, (n) => `${(n / 1e9).toFixed(2)} s`)}</dd>
          <dt>Memory</dt>
          <dd>{notReported(u.memory_bytes, formatBytes)}</dd>
          <dt>Memory peak</dt>
          <dd>{notReported(u.memory_peak_bytes, formatBytes)}</dd>
          <dt>Read</dt>
          <dd>{notReported(u.io_read_bytes, formatBytes)}</dd>
          <dt>Written</dt>
          <dd>{notReported(u.io_write_bytes, formatBytes)}</dd>
          <dt>Tasks</dt>
          <dd>{notReported(u.tasks)}</dd>
        </dl>
      ) : (
        <p className="muted">Loading…</p>
      )}
    </>
  );
}

function DeleteWebsite({ website }: { website: Website }) {
  const action = useAction();
  const confirm = useConfirm();

  async function remove() {
    const sure = await confirm({
      title: `Delete website ${website.domain}?`,
      body: <p>Its site directory with every file in it and its place in the web server are removed from the server.</p>,
      action: 'Delete website',
      typeToConfirm: website.domain,
    });
    if (!sure) return;
    const done = await action.run(`Deleting ${website.domain}…`, () => api.delete(siteApi(website.id), undefined, HOST_CHANGE));
    if (done !== undefined) navigate('/websites');
  }

  return (
    <>
      <h3>Delete website</h3>
      <button type="button" className="button danger" disabled={action.busy !== null} onClick={() => void remove()}>
        Delete website
      </button>
      <div style={{ marginTop: 10 }}>
        <ErrorBanner message={action.error} />
        <HostProgress label={action.busy} />
      </div>
    </>
  );
}
