import { useState, type FormEvent } from 'react';
import { api } from '../api';
import { ErrorBanner } from '../components/ui';
import { useSelection } from '../components/useSelection';
import { Loading, useAction, useLoad } from '../websites/common';
import { ColumnsHead, ResultTable, dbApi, tableNames } from './common';
import type { DatabaseInstance, QueryResult, SqlValue } from './types';

interface Sample {
  columns?: string[];
  rows?: SqlValue[][];
  message?: string;
}

function readSample(text: SqlValue): Sample {
  try {
    return JSON.parse(String(text)) as Sample;
  } catch {
    return { message: String(text) };
  }
}

/** A pattern looked for in every column of the chosen tables, with a sample of the matching rows. */
export function TableSearch({ instance, refresh }: { instance: DatabaseInstance; refresh: number }) {
  const base = dbApi(instance.id);
  const tables = useLoad(() => api.get<QueryResult>(`${base}/tables`), [base, refresh]);
  const chosen = useSelection();
  const [text, setText] = useState('');
  const [found, setFound] = useState<QueryResult | null>(null);
  const action = useAction();

  async function search(event: FormEvent) {
    event.preventDefault();
    setFound(null);
    const answer = await action.run('Searching…', () =>
      api.post<QueryResult>(`${base}/search`, { text, tables: [...chosen.chosen] }),
    );
    if (answer) setFound(answer);
  }

  const names = tableNames(tables.data);
  return (
    <section className="panel" aria-labelledby="search-heading">
      <h2 id="search-heading">Search tables</h2>
      <ErrorBanner message={action.error ?? tables.error} />
      {!tables.data ? (
        !tables.error && <Loading />
      ) : (
        <form className="form" onSubmit={search} aria-label="Search tables">
          <fieldset>
            <legend>Tables (up to 50)</legend>
            {names.length === 0 && <p className="muted small">This database has no tables yet.</p>}
            <div className="check-grid">
              {names.map((name) => (
                <label key={name} className="check">
                  <input type="checkbox" checked={chosen.chosen.has(name)} onChange={(e) => chosen.toggle(name, e.target.checked)} />
                  {name}
                </label>
              ))}
            </div>
          </fieldset>
          <div className="inline-form">
            <label>
              Pattern (SQL LIKE: % and _ are wildcards)
              <input value={text} onChange={(e) => setText(e.target.value)} required autoComplete="off" spellCheck={false} />
            </label>
            <button type="submit" className="button" disabled={action.busy !== null || chosen.chosen.size === 0}>
              Search
            </button>
          </div>
        </form>
      )}
      {found && (
        <>
          <p className="muted small result-facts">{found.elapsed_ms} ms</p>
          <table className="table" aria-label="Search results">
            <ColumnsHead columns={['Table', 'Matches in the sample', 'Sample']} />
            <tbody>
              {found.rows.map(([table, matches, more, sample], i) => {
                const parsed = readSample(sample);
                return (
                  <tr key={i}>
                    <td>{String(table)}</td>
                    <td>
                      {String(matches)}
                      {more === true && <span className="muted"> (and more)</span>}
                    </td>
                    <td>
                      {parsed.message ? (
                        <span className="muted">{parsed.message}</span>
                      ) : Number(matches) > 0 ? (
                        <ResultTable
                          label={`Sample of ${String(table)}`}
                          result={{ columns: parsed.columns ?? [], rows: parsed.rows ?? [], affected: 0, truncated: false, elapsed_ms: 0 }}
                        />
                      ) : (
                        <span className="muted">no match</span>
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </>
      )}
    </section>
  );
}
