// Pieces every database page shares: the instance chosen in the address bar
// (`?db=<id>`), the header with the picker and the links to the other pages
// of that instance, the result table and the typed confirmation.
import type { ReactNode } from 'react';
import { api } from '../api';
import { EmptyState, ErrorBanner } from '../components/ui';
import { Link, navigate, useQueryValue } from '../router';
import { useSessionUser } from '../shell/session';
import { ActionsHeader, Loading, formatTime, useLoad, type Loaded } from '../websites/common';
import type { Listing } from '../websites/types';
import type { DatabaseInstance, QueryResult, SqlValue } from './types';
import '../components/controls.css';
import './databases.css';

/**
 * The limit of calls that dump, load or rewrite a database (export, backup,
 * import, restore, maintenance, deletion): their work runs up to 120 s once
 * the database's lock is theirs, and an upload may take longer still.
 */
export const LONG_DATABASE_CALL = { timeoutMs: 15 * 60_000 };

/** The default administrator keeps server-wide database rights whatever its role says. */
const DEFAULT_ADMIN = 'yol_spark';

/** Whether the signed-in user has server-wide database rights; null while that is not known yet. */
export function useDatabaseAdmin(): boolean | null {
  const user = useSessionUser();
  if (!user) return null;
  return user.role === 'admin' || user.username === DEFAULT_ADMIN;
}

export function dbApi(id: number | string): string {
  return `/databases/${encodeURIComponent(String(id))}`;
}

/** The pages of one database, each linked with the instance in its query. */
const DATABASE_PAGES = [
  { path: '/databases', label: 'Overview' },
  { path: '/dbclient', label: 'SQL editor' },
  { path: '/dbclient/tables', label: 'Tables' },
  { path: '/db-maintenance', label: 'Maintenance' },
  { path: '/backups', label: 'Backups' },
  { path: '/restore', label: 'Restore' },
] as const;

export function databaseLink(path: string, id: number | string, extra: Record<string, string> = {}): string {
  return `${path}?${new URLSearchParams({ db: String(id), ...extra }).toString()}`;
}

/** The instance named by `?db=`, loaded; null when the address names none. */
export function useChosenInstance(): { id: string | null; instance: Loaded<DatabaseInstance> } {
  const id = useQueryValue('db');
  const instance = useLoad(
    () => (id === null ? Promise.resolve(null as unknown as DatabaseInstance) : api.get<DatabaseInstance>(dbApi(id))),
    [id],
  );
  return { id, instance };
}

/** Every instance the caller sees, for the picker (the list's largest page). */
function useVisibleInstances() {
  return useLoad(() => api.get<Listing<DatabaseInstance>>('/databases?limit=500'), []);
}

function InstancePicker({ current, path }: { current: string | null; path: string }) {
  const list = useVisibleInstances();
  const items = list.data?.items ?? [];
  return (
    <label className="db-picker">
      Database
      <select
        className="inline-select"
        value={current ?? ''}
        onChange={(e) => navigate(e.target.value ? databaseLink(path, e.target.value) : path)}
        disabled={list.loading && !list.data}
      >
        <option value="">Choose a database…</option>
        {current !== null && !items.some((i) => String(i.id) === current) && <option value={current}>#{current}</option>}
        {items.map((i) => (
          <option key={i.id} value={i.id}>
            {i.name} ({i.engine})
          </option>
        ))}
      </select>
    </label>
  );
}

/**
 * The header of a page about one database: its title, the picker and the
 * links to the instance's other pages. The children are shown once the
 * instance is loaded; a refusal shows the daemon's text as it was sent.
 */
export function DatabasePage({
  title,
  summary,
  path,
  children,
}: {
  title: string;
  summary: string;
  path: string;
  children: (instance: DatabaseInstance, reload: () => Promise<void>) => ReactNode;
}) {
  const { id, instance } = useChosenInstance();
  return (
    <>
      <div className="page-header db-header">
        <div>
          <h1>{title}</h1>
          <p className="muted">{summary}</p>
        </div>
        <InstancePicker current={id} path={path} />
      </div>
      {id !== null && (
        <nav className="tabs" aria-label="Database pages">
          {DATABASE_PAGES.map((p) => (
            <Link key={p.path} href={databaseLink(p.path, id)} aria-current={p.path === path ? 'page' : undefined}>
              {p.label}
            </Link>
          ))}
        </nav>
      )}
      {id === null ? (
        <EmptyState title="Choose a database">
          <p>
            Pick one above, or create one on the <Link href="/databases">Databases</Link> page.
          </p>
        </EmptyState>
      ) : instance.error ? (
        <ErrorBanner message={instance.error} />
      ) : !instance.data ? (
        <Loading />
      ) : (
        children(instance.data, instance.reload)
      )}
    </>
  );
}

/** The head of a table: its column titles, and a last column of row buttons when asked. */
export function ColumnsHead({ columns, actions = false }: { columns: readonly string[]; actions?: boolean }) {
  return (
    <thead>
      <tr>
        {columns.map((c, i) => (
          <th key={i} scope="col">
            {c}
          </th>
        ))}
        {actions && <ActionsHeader />}
      </tr>
    </thead>
  );
}

function cellText(value: SqlValue | object): string {
  if (value === null) return 'NULL';
  if (typeof value === 'object') return JSON.stringify(value);
  // Large integers and byte strings come as text and are shown exactly as sent.
  return String(value);
}

/**
 * Rows as the daemon sent them, with what it says about the run. `editor`
 * marks an answer of the SQL editor, which times every statement and counts
 * the rows a changing one affected.
 */
export function ResultTable({
  result,
  label,
  editor = false,
  times = false,
}: {
  result: QueryResult;
  label: string;
  editor?: boolean;
  /** The panel's own tables: their `…_at` columns are times, shown as every other table shows them. */
  times?: boolean;
}) {
  const changed = result.columns.length === 0;
  const timeColumn = result.columns.map((name) => times && /_at$/.test(name));
  return (
    <div className="result" aria-label={label} role="region">
      <p className="muted small result-facts">
        {changed && editor ? (
          <span>
            Rows affected: <strong data-affected={result.affected}>{result.affected}</strong>
          </span>
        ) : changed ? (
          <span>Done; no rows returned.</span>
        ) : (
          <span>
            {result.rows.length} {result.rows.length === 1 ? 'row' : 'rows'}
          </span>
        )}
        {(editor || result.elapsed_ms > 0) && <span> · {result.elapsed_ms} ms</span>}
        {result.truncated && <span className="badge status-expiring"> more rows exist than are shown</span>}
      </p>
      {!changed && (
        <div className="table-scroll">
          <table className="table result-table" aria-label={label}>
            <ColumnsHead columns={result.columns} />
            <tbody>
              {result.rows.map((row, r) => (
                <tr key={r}>
                  {row.map((v, c) => (
                    <td key={c} className={v === null ? 'null' : undefined}>
                      {timeColumn[c] && typeof v === 'string' ? <time dateTime={v}>{formatTime(v)}</time> : cellText(v)}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </div>
  );
}

/** The field where the database's name is typed to confirm a change. */
export function ConfirmName({
  name,
  value,
  onChange,
  label = 'Type the database name to confirm',
}: {
  name: string;
  value: string;
  onChange: (value: string) => void;
  label?: string;
}) {
  return (
    <label>
      {label}
      <input value={value} onChange={(e) => onChange(e.target.value)} placeholder={name} autoComplete="off" spellCheck={false} />
    </label>
  );
}

/** The panel accounts a server administrator may choose from, as id, user name and role. */
export function usePanelAccounts(enabled: boolean) {
  return useLoad(
    () => (enabled ? api.get<QueryResult>('/databases/accounts') : Promise.resolve(null as unknown as QueryResult)),
    [enabled],
  );
}

export function accountRows(result: QueryResult | null): { id: number; username: string; role: string }[] {
  if (!result) return [];
  const at = (name: string) => result.columns.indexOf(name);
  return result.rows.map((r) => ({ id: Number(r[at('id')]), username: String(r[at('username')]), role: String(r[at('role')]) }));
}

/** The table and view names of a table list answer. */
export function tableNames(result: QueryResult | null): string[] {
  if (!result) return [];
  const at = result.columns.indexOf('name');
  return result.rows.map((r) => String(r[at]));
}
