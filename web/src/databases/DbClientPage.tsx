import { useState, type FormEvent } from 'react';
import { api, ApiError } from '../api';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { CodeEditor } from '../editor/CodeEditor';
import { Loading, useLoad } from '../websites/common';
import { ConfirmName, DatabasePage, ResultTable, dbApi } from './common';
import { SqlFiles, type OpenFile } from './SqlFiles';
import { TableSearch } from './TableSearch';
import type { DatabaseInstance, QueryResult } from './types';

/** The daemon's answer to a statement that may change data and came without the name. */
const CONFIRMATION_TEXT = 'confirm the database name before running SQL that may change data';

export function DbClientPage() {
  return (
    <DatabasePage title="Database editor" summary="Run one SQL statement at a time and keep saved SQL files." path="/dbclient">
      {(instance) => <SqlEditor key={instance.id} instance={instance} />}
    </DatabasePage>
  );
}

function SqlEditor({ instance }: { instance: DatabaseInstance }) {
  const base = dbApi(instance.id);
  const [sql, setSql] = useState('');
  // Counts the texts put into the editor from outside (an opened file).
  const [loaded, setLoaded] = useState(0);
  const [file, setFile] = useState<OpenFile | null>(null);
  const [result, setResult] = useState<QueryResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [asksName, setAsksName] = useState(false);
  const [confirm, setConfirm] = useState('');
  const [running, setRunning] = useState(false);
  // Counts the statements that may have changed the tables, which the search lists.
  const [changes, setChanges] = useState(0);
  const operations = useLoad(() => api.get<QueryResult>(`${base}/operations`), [base]);

  async function run(event: FormEvent) {
    event.preventDefault();
    setRunning(true);
    setError(null);
    try {
      const answer = await api.post<QueryResult>(`${base}/query`, { sql, confirm });
      setResult(answer);
      // A confirmation counts for the statement it was typed for.
      if (answer.columns.length === 0) {
        setConfirm('');
        setChanges((n) => n + 1);
      }
    } catch (err) {
      setResult(null);
      const message = err instanceof Error ? err.message : String(err);
      if (err instanceof ApiError && err.status === 400 && message === CONFIRMATION_TEXT) setAsksName(true);
      setError(message);
    } finally {
      setRunning(false);
      void operations.reload();
    }
  }

  function open(opened: OpenFile) {
    setFile(opened);
    setSql(opened.sql);
    setLoaded((n) => n + 1);
  }

  return (
    <>
      <section className="panel" aria-labelledby="sql-heading">
        <h2 id="sql-heading">
          SQL on {instance.name} <span className="muted small">({instance.engine})</span>
        </h2>
        <div className="sql-layout">
          <form className="form" onSubmit={run} aria-label="Run SQL">
            <CodeEditor label="SQL statement" value={sql} resetKey={loaded} onChange={setSql} language="sql" />
            {asksName && (
              <div className="form-grid">
                <ConfirmName name={instance.name} value={confirm} onChange={setConfirm} />
              </div>
            )}
            <div className="form-actions">
              <button type="submit" className="button" disabled={running || sql.trim() === ''}>
                {running ? 'Running…' : 'Run'}
              </button>
            </div>
          </form>
          <SqlFiles instance={instance} sql={sql} file={file} onOpen={open} onSaved={setFile} />
        </div>
        <ErrorBanner message={error} />
        {asksName && error === CONFIRMATION_TEXT && (
          <NoticeBanner>This statement may change data: type the database name above and run it again.</NoticeBanner>
        )}
        {result && <ResultTable result={result} label="Result" editor />}
      </section>
      <TableSearch instance={instance} refresh={changes} />
      <section className="panel" aria-labelledby="operations-heading">
        <h2 id="operations-heading">Operation log</h2>
        <ErrorBanner message={operations.error} />
        {operations.data ? <ResultTable result={operations.data} label="Operation log" times /> : !operations.error && <Loading />}
      </section>
    </>
  );
}
