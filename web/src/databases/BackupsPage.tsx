import { api } from '../api';
import { useConfirm } from '../components/Confirm';
import { saveDownloadedFile } from '../components/download';
import { EmptyState, ErrorBanner, NoticeBanner } from '../components/ui';
import { Link } from '../router';
import { Loading, formatBytes, formatTime, useAction, useLoad } from '../websites/common';
import { ColumnsHead, DatabasePage, LONG_DATABASE_CALL, databaseLink, dbApi } from './common';
import type { DatabaseBackup, DatabaseInstance } from './types';

export function BackupsPage() {
  return (
    <DatabasePage title="Database backups" summary="Compressed, checksummed copies of the database kept on the server." path="/backups">
      {(instance) => <Backups key={instance.id} instance={instance} />}
    </DatabasePage>
  );
}

/** Downloads one backup through the API client, so that a refusal shows its text. */
export function useBackupDownload(instance: DatabaseInstance) {
  const action = useAction();
  const download = (backup: Pick<DatabaseBackup, 'id'>) =>
    action.run('Downloading…', async () => {
      const file = await api.download(`${dbApi(instance.id)}/backups/${encodeURIComponent(backup.id)}/download`, LONG_DATABASE_CALL);
      saveDownloadedFile(file, `${instance.name}-${backup.id}.sql.gz`);
      return true;
    });
  return { download, error: action.error, busy: action.busy };
}

function Backups({ instance }: { instance: DatabaseInstance }) {
  const base = `${dbApi(instance.id)}/backups`;
  const backups = useLoad(() => api.get<{ items: DatabaseBackup[] }>(base), [base]);
  const action = useAction();
  const confirm = useConfirm();
  const fetcher = useBackupDownload(instance);

  async function make() {
    const made = await action.run('Making a backup…', () => api.post<DatabaseBackup>(base, undefined, LONG_DATABASE_CALL));
    if (made) {
      action.setNotice(`Backup ${made.id} made (${formatBytes(made.size_bytes)}).`);
      await backups.reload();
    }
  }

  async function remove(backup: DatabaseBackup) {
    const id = backup.id;
    const sure = await confirm({
      title: `Delete backup ${id}?`,
      body: <p>The backup of {instance.name} made {formatTime(backup.created_at)} is removed from the server for good.</p>,
      action: 'Delete backup',
    });
    if (!sure) return;
    const done = await action.run('Deleting the backup…', () => api.delete(`${base}/${encodeURIComponent(id)}`, undefined, LONG_DATABASE_CALL));
    if (done) {
      action.setNotice(`Backup ${id} deleted.`);
      await backups.reload();
    }
  }

  async function exportDump(gzip: boolean) {
    await action.run('Exporting…', async () => {
      const file = await api.download(`${dbApi(instance.id)}/export${gzip ? '?gzip=1' : ''}`, LONG_DATABASE_CALL);
      saveDownloadedFile(file, `${instance.name}.sql${gzip ? '.gz' : ''}`);
      return true;
    });
  }

  const busy = action.busy !== null;
  return (
    <>
      <section className="panel" aria-labelledby="backups-heading">
        <h2 id="backups-heading">Backups of {instance.name}</h2>
        <ErrorBanner message={action.error ?? fetcher.error ?? backups.error} />
        {action.notice && <NoticeBanner>{action.notice}</NoticeBanner>}
        {action.busy && <p className="muted small" role="status">{action.busy}</p>}
        <div className="actions">
          <button type="button" className="button" disabled={busy} onClick={() => void make()}>
            Make a backup
          </button>
          <Link href={databaseLink('/restore', instance.id)} className="button secondary">
            Restore or import…
          </Link>
        </div>
        {!backups.data ? (
          !backups.error && <Loading />
        ) : backups.data.items.length === 0 ? (
          <EmptyState title="No backups yet">
            <p>Make the first one with the button above.</p>
          </EmptyState>
        ) : (
          <table className="table" aria-label="Backups">
            <ColumnsHead columns={['Made', 'Reason', 'Size', 'Id', 'SHA-256']} actions />
            <tbody>
              {backups.data.items.map((b) => (
                <tr key={b.id} data-backup={b.id}>
                  <td>{formatTime(b.created_at)}</td>
                  <td>{b.reason}</td>
                  <td>{formatBytes(b.size_bytes)}</td>
                  <td>
                    <code>{b.id}</code>
                  </td>
                  <td>
                    <code title={b.sha256}>{b.sha256.slice(0, 12)}…</code>
                  </td>
                  <td>
                    <div className="actions">
                      <button
                        type="button"
                        className="button secondary small-button"
                        disabled={fetcher.busy !== null}
                        aria-label={`Download ${b.id}`}
                        onClick={() => void fetcher.download(b)}
                      >
                        Download
                      </button>
                      <button
                        type="button"
                        className="button secondary small-button"
                        aria-label={`Delete ${b.id}`}
                        disabled={busy}
                        onClick={() => void remove(b)}
                      >
                        Delete
                      </button>
                    </div>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
      <section className="panel" aria-labelledby="export-heading">
        <h2 id="export-heading">Export</h2>
        <p className="muted">The dump of the database as it is now, downloaded without keeping a copy on the server.</p>
        <div className="actions">
          <button type="button" className="button secondary" disabled={busy} onClick={() => void exportDump(false)}>
            Export .sql
          </button>
          <button type="button" className="button secondary" disabled={busy} onClick={() => void exportDump(true)}>
            Export .sql.gz
          </button>
        </div>
      </section>
    </>
  );
}
