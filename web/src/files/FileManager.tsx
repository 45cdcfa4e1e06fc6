import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { useConfirm } from '../components/Confirm';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { ActionsHeader, HostProgress, errorText, formatBytes, formatTime } from '../websites/common';
import '../websites/websites.css';
import { FileEditor } from './FileEditor';
import { breadcrumbs, type FileItem, type FilesApi, type ReadPayload } from './filesApi';

type Dialog =
  | { kind: 'mkdir' }
  | { kind: 'newfile' }
  | { kind: 'rename'; item: FileItem }
  | { kind: 'move' }
  | { kind: 'zip' }
  | { kind: 'unzip'; item: FileItem }
  | { kind: 'permissions' };

/** A folder view of one root with the operations the daemon offers on it. */
export function FileManager({ files, slow = false }: { files: FilesApi; slow?: boolean }) {
  const [folder, setFolder] = useState('');
  const [items, setItems] = useState<FileItem[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<ReactNode>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [opened, setOpened] = useState<ReadPayload | null>(null);
  const upload = useRef<HTMLInputElement>(null);
  const confirm = useConfirm();

  // The folder the items are of: another folder's items are never shown
  // under this one's path, nor an answer that came after the user moved on.
  const [itemsFolder, setItemsFolder] = useState<string | null>(null);
  const current = useRef(folder);
  current.current = folder;
  const load = useCallback(async () => {
    try {
      const listed = await files.list(folder);
      if (current.current !== folder) return;
      // Folders first, then files, each in the daemon's order.
      setItems([...listed.filter((i) => i.type === 'folder'), ...listed.filter((i) => i.type !== 'folder')]);
      setItemsFolder(folder);
      setListError(null);
    } catch (err) {
      if (current.current !== folder) return;
      setItems(null);
      setListError(errorText(err));
    }
  }, [files, folder]);
  const shown = itemsFolder === folder ? items : null;

  useEffect(() => {
    setSelected(new Set());
    void load();
  }, [load]);

  /** Runs one operation with progress, then lists the folder again. */
  async function run<T>(label: string, action: () => Promise<T>, done?: (result: T) => ReactNode): Promise<boolean> {
    setBusy(label);
    setError(null);
    setNotice(null);
    try {
      const result = await action();
      setDialog(null);
      setSelected(new Set());
      // The outcome shows with the folder as it now is.
      await load();
      if (done) setNotice(done(result));
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    } finally {
      setBusy(null);
      setProgress(null);
    }
  }

  async function removeChosen() {
    const doomed = changeable;
    const sure = await confirm({
      title: `Delete ${count(doomed.length, 'item')}?`,
      body: <p>{doomed.map((i) => i.name).join(', ')} and everything inside will be removed.</p>,
      action: `Delete ${count(doomed.length, 'item')}`,
    });
    if (!sure) return;
    setDialog(null);
    await run(
      'Deleting…',
      () => files.remove(doomed.map((i) => i.id)),
      (out) => `Deleted ${count(out.removed, 'item')}.`,
    );
  }

  async function open(id: string) {
    setError(null);
    try {
      setOpened(await files.read(id));
    } catch (err) {
      setError(errorText(err));
    }
  }

  const chosen = shown?.filter((i) => selected.has(i.id)) ?? [];
  const changeable = chosen.filter((i) => !i.readOnly);
  const toggle = (id: string) =>
    setSelected((old) => {
      const next = new Set(old);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return (
    <>
      <nav className="breadcrumb" aria-label="Folder path">
        {breadcrumbs(folder).map((crumb, i, all) => (
          <span key={crumb.id}>
            {i > 0 && ' / '}
            {i === all.length - 1 ? (
              <strong aria-current="location">{crumb.name}</strong>
            ) : (
              <button type="button" className="link-button" onClick={() => setFolder(crumb.id)}>
                {crumb.name}
              </button>
            )}
          </span>
        ))}
      </nav>
      <div className="actions" role="toolbar" aria-label="File actions" style={{ margin: '10px 0' }}>
        <button type="button" className="button secondary" onClick={() => setDialog({ kind: 'mkdir' })}>
          New folder
        </button>
        <button type="button" className="button secondary" onClick={() => setDialog({ kind: 'newfile' })}>
          New file
        </button>
        <button type="button" className="button secondary" onClick={() => upload.current?.click()} disabled={busy !== null}>
          Upload
        </button>
        <input
          ref={upload}
          type="file"
          multiple
          hidden
          aria-label="Files to upload"
          onChange={(e) => {
            const list = [...(e.target.files ?? [])];
            e.target.value = '';
            if (list.length === 0) return;
            setProgress(0);
            void run(`Uploading ${count(list.length, 'file')}…`, () => files.upload(folder, list, setProgress));
          }}
        />
        <button type="button" className="button secondary" disabled={changeable.length === 0} onClick={() => setDialog({ kind: 'move' })}>
          Move
        </button>
        <button type="button" className="button secondary" disabled={chosen.length === 0} onClick={() => setDialog({ kind: 'zip' })}>
          ZIP
        </button>
        <button type="button" className="button secondary" disabled={changeable.length === 0} onClick={() => setDialog({ kind: 'permissions' })}>
          Permissions
        </button>
        <button type="button" className="button danger" disabled={changeable.length === 0} onClick={() => void removeChosen()}>
          Delete
        </button>
      </div>
      <ErrorBanner message={error} />
      {notice && <NoticeBanner>{notice}</NoticeBanner>}
      {slow ? <HostProgress label={busy} /> : busy && <p role="status">{busy}</p>}
      {progress !== null && <progress max={1} value={progress} aria-label="Upload progress" />}
      {dialog && (
        <DialogForm
          dialog={dialog}
          files={files}
          folder={folder}
          chosen={changeable}
          allChosen={chosen}
          busy={busy !== null}
          onCancel={() => setDialog(null)}
          run={run}
          open={open}
        />
      )}
      {opened && (
        <FileEditor key={opened.id} files={files} opened={opened} onClose={() => setOpened(null)} onSaved={() => void load()} />
      )}
      <ErrorBanner message={listError} />
      {shown && (
        <table className="table" aria-label="Files">
          <thead>
            <tr>
              <th scope="col">
                <span className="sr-only">Selected</span>
              </th>
              <th scope="col">Name</th>
              <th scope="col">Size</th>
              <th scope="col">Modified</th>
              <th scope="col">Permissions</th>
              <th scope="col">Owner</th>
              <ActionsHeader />
            </tr>
          </thead>
          <tbody>
            {shown.length === 0 && (
              <tr>
                <td colSpan={7} className="muted">
                  This folder is empty.
                </td>
              </tr>
            )}
            {shown.map((item) => (
              <tr key={item.id}>
                <td>
                  <input type="checkbox" aria-label={`Select ${item.name}`} checked={selected.has(item.id)} onChange={() => toggle(item.id)} />
                </td>
                <td>
                  {item.type === 'folder' ? (
                    <button type="button" className="link-button" onClick={() => setFolder(item.id)}>
                      {item.name}/
                    </button>
                  ) : (
                    item.name
                  )}
                  {item.readOnly && <span className="badge"> read-only</span>}
                </td>
                <td>{item.type === 'file' ? formatBytes(item.sizeBytes ?? 0) : ''}</td>
                <td>{formatTime(item.updatedAt)}</td>
                <td>
                  <code>{item.permissions}</code>
                </td>
                <td>{item.owner.name}</td>
                <td>
                  <div className="actions">
                    {item.type === 'file' && (
                      <>
                        <button type="button" className="button secondary small-button" onClick={() => open(item.id)} aria-label={`Edit ${item.name}`}>
                          Edit
                        </button>
                        <a className="button secondary small-button" href={files.href('download', item.id)} download={item.name} aria-label={`Download ${item.name}`}>
                          Download
                        </a>
                        <a className="button secondary small-button" href={files.href('preview', item.id)} target="_blank" rel="noopener" aria-label={`Preview ${item.name}`}>
                          Preview
                        </a>
                      </>
                    )}
                    {item.extension === 'zip' && (
                      <button type="button" className="button secondary small-button" onClick={() => setDialog({ kind: 'unzip', item })} aria-label={`Extract ${item.name}`}>
                        Extract
                      </button>
                    )}
                    {!item.readOnly && (
                      <button type="button" className="button secondary small-button" onClick={() => setDialog({ kind: 'rename', item })} aria-label={`Rename ${item.name}`}>
                        Rename
                      </button>
                    )}
                  </div>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </>
  );
}

/** "1 item", "3 items". */
const count = (n: number, noun: string) => `${n} ${noun}${n === 1 ? '' : 's'}`;

type Run = <T>(label: string, action: () => Promise<T>, done?: (result: T) => ReactNode) => Promise<boolean>;

function DialogForm({
  dialog,
  files,
  folder,
  chosen,
  allChosen,
  busy,
  onCancel,
  run,
  open,
}: {
  dialog: Dialog;
  files: FilesApi;
  folder: string;
  chosen: FileItem[];
  allChosen: FileItem[];
  busy: boolean;
  onCancel: () => void;
  run: Run;
  open: (id: string) => Promise<void>;
}) {
  const initial =
    dialog.kind === 'rename' ? dialog.item.name : dialog.kind === 'zip' ? `${allChosen.length === 1 ? allChosen[0].name : 'archive'}.zip` : dialog.kind === 'unzip' ? dialog.item.name.replace(/\.zip$/i, '') : '';
  const [text, setText] = useState(initial);
  const [mode, setMode] = useState('755');
  const [repair, setRepair] = useState(false);
  const [recursive, setRecursive] = useState(false);
  const [target, setTarget] = useState('');
  const ids = chosen.map((i) => i.id);

  let title = '';
  let submit = '';
  let body: ReactNode = null;
  let action: () => Promise<boolean> = async () => false;
  const nameField = (label: string) => (
    <label>
      {label}
      <input autoFocus value={text} onChange={(e) => setText(e.target.value)} spellCheck={false} />
    </label>
  );
  const join = (name: string) => (folder === '' ? name : `${folder}/${name}`);

  switch (dialog.kind) {
    case 'mkdir':
      title = 'New folder';
      submit = 'Create folder';
      body = nameField('Folder name');
      action = () => run('Creating the folder…', () => files.mkdir(folder, text));
      break;
    case 'newfile':
      title = 'New file';
      submit = 'Create file';
      body = nameField('File name');
      // The new, empty file opens in the editor.
      action = async () => {
        const made = await run('Creating the file…', () => files.write({ item_id: join(text), content: '', create_only: true }));
        if (made) await open(join(text));
        return made;
      };
      break;
    case 'rename':
      title = `Rename ${dialog.item.name}`;
      submit = 'Rename';
      body = nameField('New name');
      action = () => run('Renaming…', () => files.rename(dialog.item.id, text));
      break;
    case 'move':
      title = `Move ${count(chosen.length, 'item')}`;
      submit = 'Move here';
      body = <FolderPicker files={files} value={target} onChange={setTarget} />;
      action = () =>
        run(
          'Moving…',
          () => files.move(ids, target),
          (out) =>
            `Moved ${count(out.moved_count, 'item')}.${out.webserver_restarted ? ' The web server was restarted.' : ''}`,
        );
      break;
    case 'zip':
      title = `Pack ${count(allChosen.length, 'item')} into a ZIP archive`;
      submit = 'Create archive';
      body = nameField('Archive name');
      action = () =>
        run('Packing…', () => files.zip(allChosen.map((i) => i.id), folder, text), (out) => `Packed ${out.entries} entries into ${out.id}.`);
      break;
    case 'unzip':
      title = `Extract ${dialog.item.name}`;
      submit = 'Extract';
      body = nameField('New folder name');
      action = () => run('Extracting…', () => files.unzip(dialog.item.id, folder, text), (out) => `Extracted ${out.entries} entries into ${out.id}.`);
      break;
    case 'permissions':
      title = `Permissions of ${count(chosen.length, 'item')}`;
      submit = 'Apply';
      body = (
        <>
          <label>
            Mode (octal)
            <input value={mode} onChange={(e) => setMode(e.target.value)} inputMode="numeric" spellCheck={false} />
          </label>
          <label className="check">
            <input type="checkbox" checked={repair} onChange={(e) => setRepair(e.target.checked)} />
            Repair ownership and web-server access
          </label>
          <label className="check">
            <input type="checkbox" checked={recursive} onChange={(e) => setRecursive(e.target.checked)} />
            Apply to everything inside folders
          </label>
        </>
      );
      action = () => run('Changing permissions…', () => files.permissions(ids, mode, repair, recursive), (out) => `Changed ${count(out.changed, 'item')}.`);
      break;
  }

  return (
    <form
      className="form panel"
      aria-label={title}
      onSubmit={(e: FormEvent) => {
        e.preventDefault();
        void action();
      }}
    >
      <h3 style={{ margin: 0 }}>{title}</h3>
      {body}
      <div className="form-actions">
        <button type="button" className="button secondary" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" className="button" disabled={busy}>
          {submit}
        </button>
      </div>
    </form>
  );
}

/** Chooses a folder by walking the tree from the root. */
function FolderPicker({ files, value, onChange }: { files: FilesApi; value: string; onChange: (id: string) => void }) {
  const [folders, setFolders] = useState<FileItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    files
      .list(value)
      .then((items) => live && (setFolders(items.filter((i) => i.type === 'folder')), setError(null)))
      .catch((err) => live && setError(errorText(err)));
    return () => {
      live = false;
    };
  }, [files, value]);
  return (
    <div role="group" aria-label="Target folder">
      <p>
        Target:{' '}
        {breadcrumbs(value).map((crumb, i) => (
          <span key={crumb.id}>
            {i > 0 && ' / '}
            <button type="button" className="link-button" onClick={() => onChange(crumb.id)}>
              {crumb.name}
            </button>
          </span>
        ))}
      </p>
      <ErrorBanner message={error} />
      <ul className="plain-list">
        {folders?.map((f) => (
          <li key={f.id}>
            <button type="button" className="link-button" onClick={() => onChange(f.id)} aria-label={`Open folder ${f.name}`}>
              {f.name}/
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
