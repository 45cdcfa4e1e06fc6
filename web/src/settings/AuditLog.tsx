import { useEffect, useState } from 'react';
import { api } from '../api';
import { errorText } from '../components/errors';
import { AuditTable, type AuditRow } from '../components/AuditTable';
import { ErrorBanner } from '../components/ui';


const PAGE = 20;

/**
 * The audit log, newest first, a page at a time. The answer's `total` counts
 * only the page, so "Older" is offered after a full page.
 */
export function AuditLog({ refreshKey }: { refreshKey: number }) {
  const [offset, setOffset] = useState(0);
  const [rows, setRows] = useState<AuditRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api
      .get<{ items: AuditRow[] | null }>(`/system/audit-logs?limit=${PAGE}&offset=${offset}`)
      .then((answer) => {
        if (!live) return;
        setRows(answer.items ?? []);
        setError(null);
      })
      .catch((err) => live && setError(errorText(err)));
    return () => {
      live = false;
    };
  }, [offset, refreshKey]);

  return (
    <section className="panel" aria-labelledby="audit-heading">
      <h2 id="audit-heading">Audit log</h2>
      <ErrorBanner message={error} />
      {rows === null ? (
        <p className="muted small">Loading…</p>
      ) : rows.length === 0 ? (
        <p className="muted small">No entries{offset > 0 ? ' on this page' : ''}.</p>
      ) : (
        <AuditTable rows={rows} label="Audit log entries" />
      )}
      <div className="pager">
        <button type="button" className="button secondary" disabled={offset === 0} onClick={() => setOffset((o) => Math.max(0, o - PAGE))}>
          Newer
        </button>
        <button type="button" className="button secondary" disabled={(rows?.length ?? 0) < PAGE} onClick={() => setOffset((o) => o + PAGE)}>
          Older
        </button>
      </div>
    </section>
  );
}
