import { useState, type FormEvent } from 'react';
import { api } from '../api';
import { EmptyState, ErrorBanner } from '../components/ui';
import { Link, useQueryValue } from '../router';
import { Loading, useLoad } from '../websites/common';
import { DatabasePage, ResultTable, databaseLink, dbApi } from './common';
import type { DatabaseInstance, QueryResult } from './types';

const VIEWS = [
  { id: 'browse', label: 'Browse' },
  { id: 'structure', label: 'Structure' },
  { id: 'definition', label: 'Definition' },
  { id: 'indexes', label: 'Indexes' },
] as const;

const OPERATORS = ['=', '!=', '<', '<=', '>', '>=', 'LIKE', 'IS NULL', 'IS NOT NULL'];
const PAGE_SIZE = 50;

export function TableEditPage() {
  return (
    <DatabasePage title="Table editor" summary="One table's rows, columns, definition and indexes." path="/dbclient/tables">
      {(instance) => <TableEditor key={instance.id} instance={instance} />}
    </DatabasePage>
  );
}

function TableEditor({ instance }: { instance: DatabaseInstance }) {
  const table = useQueryValue('table');
  const view = useQueryValue('view') ?? 'browse';
  if (!table) {
    return (
      <EmptyState title="Choose a table">
        <p>
          Pick one from the <Link href={databaseLink('/dbclient/tables', instance.id)}>table list</Link>.
        </p>
      </EmptyState>
    );
  }
  return (
    <section className="panel" aria-labelledby="table-heading">
      <h2 id="table-heading">{table}</h2>
      <nav className="tabs" aria-label="Table views">
        {VIEWS.map((v) => (
          <Link
            key={v.id}
            href={databaseLink('/dbclient/tables/edit', instance.id, { table, view: v.id })}
            aria-current={v.id === view ? 'page' : undefined}
          >
            {v.label}
          </Link>
        ))}
      </nav>
      {view === 'browse' ? (
        <Browse key={table} instance={instance} table={table} />
      ) : (
        <TableView key={`${table}/${view}`} instance={instance} table={table} view={view} />
      )}
    </section>
  );
}

function tableApi(instance: DatabaseInstance, table: string, query: Record<string, string>): string {
  return `${dbApi(instance.id)}/tables/${encodeURIComponent(table)}?${new URLSearchParams(query).toString()}`;
}

function TableView({ instance, table, view }: { instance: DatabaseInstance; table: string; view: string }) {
  const answer = useLoad(() => api.get<QueryResult>(tableApi(instance, table, { view })), [instance.id, table, view]);
  if (answer.error) return <ErrorBanner message={answer.error} />;
  if (!answer.data) return <Loading />;
  return <ResultTable result={answer.data} label={VIEWS.find((v) => v.id === view)?.label ?? view} />;
}

interface BrowseQuery {
  column: string;
  operator: string;
  value: string;
  sort: string;
  direction: string;
  offset: number;
}

const NO_FILTER: BrowseQuery = { column: '', operator: '=', value: '', sort: '', direction: 'ASC', offset: 0 };

/** The rows of the table, filtered by one column, sorted by one, a page at a time. */
function Browse({ instance, table }: { instance: DatabaseInstance; table: string }) {
  const [applied, setApplied] = useState<BrowseQuery>(NO_FILTER);
  const [draft, setDraft] = useState<BrowseQuery>(NO_FILTER);
  const [columns, setColumns] = useState<string[]>([]);
  const rows = useLoad(async () => {
    const query: Record<string, string> = { view: 'browse', limit: String(PAGE_SIZE), offset: String(applied.offset) };
    if (applied.column) Object.assign(query, { column: applied.column, operator: applied.operator, value: applied.value });
    if (applied.sort) Object.assign(query, { sort: applied.sort, direction: applied.direction });
    const answer = await api.get<QueryResult>(tableApi(instance, table, query));
    setColumns(answer.columns);
    return answer;
  }, [instance.id, table, applied]);

  function apply(event: FormEvent) {
    event.preventDefault();
    setApplied({ ...draft, offset: 0 });
  }
  const set = (change: Partial<BrowseQuery>) => setDraft((d) => ({ ...d, ...change }));
  const nullTest = draft.operator === 'IS NULL' || draft.operator === 'IS NOT NULL';

  return (
    <>
      <form className="inline-form" onSubmit={apply} aria-label="Filter and sort">
        <label>
          Filter column
          <select value={draft.column} onChange={(e) => set({ column: e.target.value })}>
            <option value="">No filter</option>
            {columns.map((c) => (
              <option key={c}>{c}</option>
            ))}
          </select>
        </label>
        <label>
          Operator
          <select value={draft.operator} onChange={(e) => set({ operator: e.target.value })} disabled={!draft.column}>
            {OPERATORS.map((o) => (
              <option key={o}>{o}</option>
            ))}
          </select>
        </label>
        <label>
          Value
          <input
            value={draft.value}
            onChange={(e) => set({ value: e.target.value })}
            disabled={!draft.column || nullTest}
            autoComplete="off"
            spellCheck={false}
          />
        </label>
        <label>
          Sort by
          <select value={draft.sort} onChange={(e) => set({ sort: e.target.value })}>
            <option value="">Table order</option>
            {columns.map((c) => (
              <option key={c}>{c}</option>
            ))}
          </select>
        </label>
        <label>
          Direction
          <select value={draft.direction} onChange={(e) => set({ direction: e.target.value })} disabled={!draft.sort}>
            <option value="ASC">ascending</option>
            <option value="DESC">descending</option>
          </select>
        </label>
        <button type="submit" className="button">
          Apply
        </button>
      </form>
      <ErrorBanner message={rows.error} />
      {rows.data ? <ResultTable result={rows.data} label="Rows" /> : !rows.error && <Loading />}
      {rows.data && (
        <div className="pager">
          <span className="muted small">
            Rows {rows.data.rows.length === 0 ? 0 : applied.offset + 1}–{applied.offset + rows.data.rows.length}
          </span>
          {applied.offset > 0 && (
            <button
              type="button"
              className="button secondary"
              onClick={() => setApplied((a) => ({ ...a, offset: Math.max(0, a.offset - PAGE_SIZE) }))}
            >
              Previous
            </button>
          )}
          {rows.data.rows.length === PAGE_SIZE && (
            <button type="button" className="button secondary" onClick={() => setApplied((a) => ({ ...a, offset: a.offset + PAGE_SIZE }))}>
              Next
            </button>
          )}
        </div>
      )}
    </>
  );
}
