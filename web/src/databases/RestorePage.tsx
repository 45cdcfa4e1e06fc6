import { useState, type FormEvent } from 'react';
import { api } from '../api';
import { useConfirm } from '../components/Confirm';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { Loading, formatBytes, formatTime, useAction, useLoad } from '../websites/common';
import { useBackupDownload } from './BackupsPage';
import { DatabasePage, LONG_DATABASE_CALL, dbApi } from './common';
import type { DatabaseBackup, DatabaseInstance, RestoreAnswer } from './types';

export function RestorePage() {
  return (
    <DatabasePage
      title="Database restore"
      summary="Load a stored backup or a dump file into the database. A safety backup of its current content is made first."
      path="/restore"
    >
      {(instance) => <Restore key={instance.id} instance={instance} />}
    </DatabasePage>
  );
}

function Restore({ instance }: { instance: DatabaseInstance }) {
  const base = dbApi(instance.id);
  const backups = useLoad(() => api.get<{ items: DatabaseBackup[] }>(`${base}/backups`), [base]);
  const [restored, setRestored] = useState<{ what: string; safety: DatabaseBackup } | null>(null);
  const action = useAction();

  async function finish(what: string, answer: RestoreAnswer | undefined) {
    if (!answer) return;
    setRestored({ what, safety: answer.safety_backup });
    await backups.reload();
  }

  return (
    <>
      <Outcome instance={instance} restored={restored} error={action.error} busy={action.busy} />
      <RestoreBackup
        instance={instance}
        backups={backups.data?.items ?? null}
        listError={backups.error}
        busy={action.busy !== null}
        onRestore={async (backup, confirm) => {
          setRestored(null);
          const answer = await action.run('Restoring… (a safety backup is made first)', () =>
            api.post<RestoreAnswer>(`${base}/backups/${encodeURIComponent(backup)}/restore`, { confirm }, LONG_DATABASE_CALL),
          );
          await finish(`Backup ${backup}`, answer);
        }}
      />
      <ImportFile
        instance={instance}
        busy={action.busy !== null}
        onImport={async (form, name) => {
          setRestored(null);
          const answer = await action.run('Importing… (a safety backup is made first)', () =>
            api.post<RestoreAnswer>(`${base}/import`, form, LONG_DATABASE_CALL),
          );
          await finish(name, answer);
        }}
      />
    </>
  );
}

/** What the last restore or import did, with the way back: its safety backup. */
function Outcome({
  instance,
  restored,
  error,
  busy,
}: {
  instance: DatabaseInstance;
  restored: { what: string; safety: DatabaseBackup } | null;
  error: string | null;
  busy: string | null;
}) {
  const fetcher = useBackupDownload(instance);
  const link = (id: string) => `/api${dbApi(instance.id)}/backups/${encodeURIComponent(id)}/download`;
  return (
    <>
      <ErrorBanner message={error ?? fetcher.error} />
      {busy && (
        <p className="muted" role="status">
          {busy}
        </p>
      )}
      {restored && (
        <NoticeBanner>
          {restored.what} was loaded into {instance.name}. Safety backup made first:{' '}
          <a
            href={link(restored.safety.id)}
            data-safety-backup={restored.safety.id}
            onClick={(e) => {
              e.preventDefault();
              void fetcher.download(restored.safety);
            }}
          >
            {restored.safety.id}
          </a>
        </NoticeBanner>
      )}
    </>
  );
}

function RestoreBackup({
  instance,
  backups,
  listError,
  busy,
  onRestore,
}: {
  instance: DatabaseInstance;
  backups: DatabaseBackup[] | null;
  listError: string | null;
  busy: boolean;
  onRestore: (backup: string, confirm: string) => Promise<void>;
}) {
  const [backup, setBackup] = useState('');
  const confirm = useConfirm();

  async function submit(event: FormEvent) {
    event.preventDefault();
    const sure = await confirm({
      title: `Restore backup ${backup} into ${instance.name}?`,
      body: <p>The backup replaces the whole content of {instance.name}. A safety backup of the current content is made first.</p>,
      action: 'Restore backup',
      typeToConfirm: instance.name,
    });
    if (sure) await onRestore(backup, instance.name);
  }

  return (
    <section className="panel" aria-labelledby="restore-heading">
      <h2 id="restore-heading">Restore a backup</h2>
      <p className="muted">The backup replaces the whole content of the database.</p>
      <ErrorBanner message={listError} />
      {!backups ? (
        !listError && <Loading />
      ) : backups.length === 0 ? (
        <p className="muted">This database has no backups yet.</p>
      ) : (
        <form className="form db-form" onSubmit={submit} aria-label="Restore a backup">
          <div className="form-grid">
            <label>
              Backup
              <select value={backup} onChange={(e) => setBackup(e.target.value)} required>
                <option value="">Choose a backup…</option>
                {backups.map((b) => (
                  <option key={b.id} value={b.id}>
                    {formatTime(b.created_at)} · {b.reason} · {formatBytes(b.size_bytes)} · {b.id}
                  </option>
                ))}
              </select>
            </label>
          </div>
          <div className="form-actions">
            <button type="submit" className="button danger" disabled={busy || backup === ''}>
              Restore backup
            </button>
          </div>
        </form>
      )}
    </section>
  );
}

function ImportFile({
  instance,
  busy,
  onImport,
}: {
  instance: DatabaseInstance;
  busy: boolean;
  onImport: (form: FormData, name: string) => Promise<void>;
}) {
  const [file, setFile] = useState<File | null>(null);
  const [replace, setReplace] = useState(false);
  const confirm = useConfirm();

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (!file) return;
    const sure = await confirm({
      title: `Import ${file.name} into ${instance.name}?`,
      body: (
        <p>
          The file's statements run against {instance.name}
          {replace ? ' after every table and view is dropped' : ''}. A safety backup of the current content is made first.
        </p>
      ),
      action: 'Import file',
      typeToConfirm: instance.name,
    });
    if (!sure) return;
    const form = new FormData();
    form.set('file', file, file.name);
    form.set('confirm', instance.name);
    if (replace) form.set('replace', 'true');
    await onImport(form, file.name);
  }

  return (
    <section className="panel" aria-labelledby="import-heading">
      <h2 id="import-heading">Import a file</h2>
      <form className="form db-form" onSubmit={submit} aria-label="Import a file">
        <div className="form-grid">
          <label>
            Dump file (.sql or .sql.gz, at most 128 MB)
            <input type="file" accept=".sql,.gz,application/sql,application/gzip" onChange={(e) => setFile(e.target.files?.[0] ?? null)} required />
          </label>
        </div>
        {instance.engine === 'sqlite' && (
          <label className="check">
            <input type="checkbox" checked={replace} onChange={(e) => setReplace(e.target.checked)} />
            Replace: drop every table and view first
          </label>
        )}
        <div className="form-actions">
          <button type="submit" className="button danger" disabled={busy || !file}>
            Import file
          </button>
        </div>
      </form>
    </section>
  );
}
