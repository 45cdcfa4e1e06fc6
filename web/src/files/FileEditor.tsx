import { useState } from 'react';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { CodeEditor } from '../editor/CodeEditor';
import { errorText, isStale } from '../websites/common';
import { languageOf, type FilesApi, type ReadPayload } from './filesApi';

/**
 * A text file open in the editor. Save sends the version the file was opened
 * at; when the file changed meanwhile the daemon's refusal is shown and the
 * user's text stays, with the file offered for reopening.
 */
export function FileEditor({
  files,
  opened,
  onClose,
  onSaved,
}: {
  files: FilesApi;
  opened: ReadPayload;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [file, setFile] = useState(opened);
  const [draft, setDraft] = useState(opened.content);
  const [loads, setLoads] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [stale, setStale] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);

  async function save() {
    setBusy(true);
    setError(null);
    setStale(false);
    setNotice(null);
    try {
      const out = await files.write({ item_id: file.id, content: draft, version: file.version });
      setFile({ ...file, content: draft, version: out.version, sizeBytes: out.sizeBytes, updatedAt: out.updatedAt });
      setNotice(`Saved ${out.written} bytes.`);
      onSaved();
    } catch (err) {
      setError(errorText(err));
      setStale(isStale(err));
    } finally {
      setBusy(false);
    }
  }

  async function reopen() {
    setBusy(true);
    try {
      const fresh = await files.read(file.id);
      setFile(fresh);
      setDraft(fresh.content);
      setLoads((n) => n + 1);
      setError(null);
      setStale(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="panel" aria-label={`Editing ${file.name}`}>
      <div className="actions" style={{ justifyContent: 'space-between' }}>
        <h2 style={{ margin: 0 }}>{file.name}</h2>
        <div className="actions">
          <button type="button" className="button" disabled={busy} onClick={save}>
            Save
          </button>
          {stale && (
            <button type="button" className="button secondary" disabled={busy} onClick={reopen}>
              Reopen
            </button>
          )}
          <button type="button" className="button secondary" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
      <p className="muted small">
        <code>{file.id}</code> · {file.sizeBytes} bytes
      </p>
      <ErrorBanner message={error} />
      {notice && <NoticeBanner>{notice}</NoticeBanner>}
      <CodeEditor label={`Content of ${file.name}`} value={draft} resetKey={loads} onChange={setDraft} language={languageOf(file.extension)} />
    </section>
  );
}
