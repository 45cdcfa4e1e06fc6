import { useState, type FormEvent } from 'react';
import { api } from '../api';
import { ErrorBanner } from '../components/ui';
import { Loading, formatBytes, useAction, useLoad } from '../websites/common';
import { ConfirmName, DatabasePage, LONG_DATABASE_CALL, ResultTable, dbApi, tableNames, useDatabaseAdmin } from './common';
import { ServerViews } from './ServerViews';
import { ViewPicker } from './ViewPicker';
import type { DatabaseInstance, Engine, MaintenanceSummary, QueryResult } from './types';

const ACTIONS = [
  { id: 'check', label: 'Check', confirmed: false },
  { id: 'analyze', label: 'Analyze', confirmed: true },
  { id: 'optimize', label: 'Optimize', confirmed: true },
] as const;

/** The inspector's views each engine has. */
const INSPECTOR_VIEWS: Record<Engine, string[]> = {
  mariadb: ['overview', 'views', 'routines', 'triggers', 'relations', 'events', 'partitions'],
  mysql: ['overview', 'views', 'routines', 'triggers', 'relations', 'events', 'partitions'],
  postgresql: ['overview', 'views', 'routines', 'triggers', 'relations'],
  sqlite: ['overview', 'views', 'triggers', 'relations'],
};

export function MaintenancePage() {
  return (
    <DatabasePage title="Database maintenance" summary="Check, analyze and optimize, and look inside the database." path="/db-maintenance">
      {(instance) => <Maintenance key={instance.id} instance={instance} />}
    </DatabasePage>
  );
}

function Maintenance({ instance }: { instance: DatabaseInstance }) {
  const admin = useDatabaseAdmin();
  return (
    <>
      <Summary instance={instance} />
      <Actions instance={instance} />
      <Inspector instance={instance} />
      {admin && <ServerViews instance={instance} />}
    </>
  );
}

function Summary({ instance }: { instance: DatabaseInstance }) {
  const summary = useLoad(() => api.get<MaintenanceSummary>(`${dbApi(instance.id)}/maintenance`), [instance.id]);
  return (
    <section className="panel" aria-labelledby="summary-heading">
      <h2 id="summary-heading">Summary</h2>
      <ErrorBanner message={summary.error} />
      {summary.data ? (
        <dl className="facts">
          <dt>Database</dt>
          <dd>
            {summary.data.database.name} ({summary.data.database.engine}, {summary.data.database.status})
          </dd>
          <dt>Backups</dt>
          <dd>
            {summary.data.backup_count} ({formatBytes(summary.data.backup_bytes)})
          </dd>
          <dt>Application accounts</dt>
          <dd>{summary.data.user_count}</dd>
        </dl>
      ) : (
        !summary.error && <Loading />
      )}
    </section>
  );
}

function Actions({ instance }: { instance: DatabaseInstance }) {
  const tables = useLoad(() => api.get<QueryResult>(`${dbApi(instance.id)}/tables`), [instance.id]);
  const [chosen, setChosen] = useState<(typeof ACTIONS)[number]['id']>('check');
  const [table, setTable] = useState('');
  const [confirm, setConfirm] = useState('');
  const [result, setResult] = useState<QueryResult | null>(null);
  const action = useAction();
  const spec = ACTIONS.find((a) => a.id === chosen)!;
  // SQLite works on the whole file, PostgreSQL's check on the whole database.
  const perTable = instance.engine !== 'sqlite' && !(instance.engine === 'postgresql' && chosen === 'check');

  async function run(event: FormEvent) {
    event.preventDefault();
    setResult(null);
    const answer = await action.run(`Running ${chosen}…`, () =>
      api.post<QueryResult>(`${dbApi(instance.id)}/maintenance`, { action: chosen, table, confirm }, LONG_DATABASE_CALL),
    );
    if (answer) {
      setResult(answer);
      setConfirm('');
    }
  }

  return (
    <section className="panel" aria-labelledby="actions-heading">
      <h2 id="actions-heading">Maintenance actions</h2>
      <form className="form db-form" onSubmit={run} aria-label="Maintenance action">
        <div className="form-grid">
          <label>
            Action
            <select value={chosen} onChange={(e) => setChosen(e.target.value as typeof chosen)}>
              {ACTIONS.map((a) => (
                <option key={a.id} value={a.id}>
                  {a.label}
                </option>
              ))}
            </select>
          </label>
          {perTable && (
            <label>
              Table
              <select value={table} onChange={(e) => setTable(e.target.value)} required>
                <option value="">Choose a table…</option>
                {tableNames(tables.data).map((t) => (
                  <option key={t}>{t}</option>
                ))}
              </select>
            </label>
          )}
          {spec.confirmed && <ConfirmName name={instance.name} value={confirm} onChange={setConfirm} />}
        </div>
        <div className="form-actions">
          <button type="submit" className="button" disabled={action.busy !== null}>
            {action.busy ?? `Run ${spec.label.toLowerCase()}`}
          </button>
        </div>
      </form>
      <ErrorBanner message={action.error ?? tables.error} />
      {result && <ResultTable result={result} label="Maintenance result" />}
    </section>
  );
}

function Inspector({ instance }: { instance: DatabaseInstance }) {
  const base = dbApi(instance.id);
  return (
    <section className="panel" aria-labelledby="inspector-heading">
      <h2 id="inspector-heading">Inspector</h2>
      <ViewPicker
        label="Inspector views"
        views={INSPECTOR_VIEWS[instance.engine]}
        load={(view) => api.get<QueryResult>(`${base}/inspect?view=${encodeURIComponent(view)}`)}
      />
    </section>
  );
}
