import { useState } from 'react';
import { api } from '../api';
import { useConfirm } from '../components/Confirm';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { StaleBanner, useAction, useLoad } from '../websites/common';
import { dbApi } from './common';
import type { DatabaseInstance, SavedSqlFile } from './types';

/** A saved SQL file as the editor holds it: the revision it was read at and its saved text. */
export interface OpenFile {
  id: number;
  name: string;
  revision: number;
  sql: string;
}

function opened(file: SavedSqlFile): OpenFile {
  return { id: file.id, name: file.name, revision: file.revision, sql: file.sql ?? '' };
}

/**
 * The caller's saved SQL files of one database: open one into the editor,
 * save the editor's text into it, save it as a new file, rename or delete it.
 * A change made meanwhile in another browser is refused by its revision;
 * the file can then be opened afresh.
 */
export function SqlFiles({
  instance,
  sql,
  file,
  onOpen,
  onSaved,
}: {
  instance: DatabaseInstance;
  sql: string;
  file: OpenFile | null;
  onOpen: (file: OpenFile) => void;
  onSaved: (file: OpenFile | null) => void;
}) {
  const base = `${dbApi(instance.id)}/sql-files`;
  const files = useLoad(() => api.get<{ items: SavedSqlFile[] }>(base), [base]);
  const [newName, setNewName] = useState('');
  const [renameTo, setRenameTo] = useState<string | null>(null);
  const action = useAction();
  const confirm = useConfirm();

  async function open(id: number) {
    const read = await action.run('Opening…', () => api.get<SavedSqlFile>(`${base}/${id}`));
    if (read) {
      setRenameTo(null);
      onOpen(opened(read));
    }
  }

  async function saved(answer: SavedSqlFile | undefined, notice: string) {
    if (!answer) return;
    onSaved(opened(answer));
    action.setNotice(notice);
    await files.reload();
  }

  async function save() {
    if (!file) return;
    const answer = await action.run('Saving…', () =>
      api.put<SavedSqlFile>(`${base}/${file.id}`, { name: file.name, sql, revision: file.revision }),
    );
    await saved(answer, `Saved ${file.name}.`);
  }

  async function saveAsNew() {
    const answer = await action.run('Saving…', () => api.post<SavedSqlFile>(base, { name: newName, sql }));
    if (answer) setNewName('');
    await saved(answer, `Saved ${answer?.name ?? ''}.`);
  }

  async function rename() {
    if (!file || renameTo === null) return;
    // A rename keeps the file's saved text; the editor's changes stay unsaved.
    const answer = await action.run('Renaming…', () =>
      api.put<SavedSqlFile>(`${base}/${file.id}`, { name: renameTo, sql: file.sql, revision: file.revision }),
    );
    if (answer) setRenameTo(null);
    await saved(answer, `Renamed to ${answer?.name ?? ''}.`);
  }

  async function remove() {
    if (!file) return;
    const sure = await confirm({ title: `Delete the saved SQL file ${file.name}?`, action: 'Delete file' });
    if (!sure) return;
    const done = await action.run('Deleting…', () => api.delete(`${base}/${file.id}`, { revision: file.revision }));
    if (done) {
      onSaved(null);
      action.setNotice(`Deleted ${file.name}.`);
      await files.reload();
    }
  }

  async function reopen() {
    action.clear();
    await files.reload();
    if (file) await open(file.id);
  }

  const busy = action.busy !== null;
  return (
    <aside aria-labelledby="sql-files-heading">
      <h3 id="sql-files-heading" style={{ marginTop: 0 }}>
        Saved SQL files
      </h3>
      {action.stale && action.error ? (
        <StaleBanner message={action.error} onReload={() => void reopen()} />
      ) : (
        <ErrorBanner message={action.error ?? files.error} />
      )}
      {action.notice && <NoticeBanner>{action.notice}</NoticeBanner>}
      {files.data && files.data.items.length === 0 && <p className="muted small">No saved files yet.</p>}
      <ul className="file-list" aria-label="Saved SQL files">
        {files.data?.items.map((f) => (
          <li key={f.id}>
            <button type="button" className="link-button" aria-current={f.id === file?.id} onClick={() => void open(f.id)}>
              {f.name}
            </button>
          </li>
        ))}
      </ul>
      {file && (
        <div className="form" style={{ marginTop: 12 }}>
          <p className="small">
            Open: <strong>{file.name}</strong> <span className="muted">(revision {file.revision})</span>
          </p>
          <div className="actions">
            <button type="button" className="button small-button" disabled={busy} onClick={() => void save()}>
              Save
            </button>
            <button type="button" className="button secondary small-button" disabled={busy} onClick={() => setRenameTo(file.name)}>
              Rename
            </button>
            <button type="button" className="button danger small-button" disabled={busy} onClick={() => void remove()}>
              Delete
            </button>
          </div>
          {renameTo !== null && (
            <form
              className="inline-form"
              onSubmit={(e) => {
                e.preventDefault();
                void rename();
              }}
            >
              <label>
                New name
                <input value={renameTo} onChange={(e) => setRenameTo(e.target.value)} autoComplete="off" />
              </label>
              <button type="submit" className="button small-button" disabled={busy}>
                Rename
              </button>
            </form>
          )}
        </div>
      )}
      <form
        className="inline-form"
        style={{ marginTop: 12 }}
        onSubmit={(e) => {
          e.preventDefault();
          void saveAsNew();
        }}
      >
        <label>
          File name
          <input value={newName} onChange={(e) => setNewName(e.target.value)} required autoComplete="off" />
        </label>
        <button type="submit" className="button secondary small-button" disabled={busy}>
          Save as new file
        </button>
      </form>
    </aside>
  );
}
