import type { ReactNode } from 'react';
import { api } from '../api';
import { EmptyState, ErrorBanner } from '../components/ui';
import { Loading, useLoad } from './common';
import type { Listing, Website } from './types';

/**
 * A page listing every website the caller may see, one row each; the SSL and
 * PHP pages give the columns and the row.
 */
export function VisibleWebsites({
  title,
  summary,
  columns,
  row,
}: {
  title: string;
  summary: string;
  columns: ReactNode;
  row: (site: Website) => ReactNode;
}) {
  const sites = useLoad(() => api.get<Listing<Website>>('/domains?limit=500'), []);
  return (
    <>
      <div className="page-header">
        <h1>{title}</h1>
        <p className="muted">{summary}</p>
      </div>
      <section className="panel" aria-labelledby="visible-sites-heading">
        <h2 id="visible-sites-heading">Websites</h2>
        <ErrorBanner message={sites.error} />
        {!sites.data ? (
          !sites.error && <Loading />
        ) : sites.data.items.length === 0 ? (
          <EmptyState title="No websites yet" />
        ) : (
          <table className="table">
            <thead>
              <tr>{columns}</tr>
            </thead>
            <tbody>{sites.data.items.map(row)}</tbody>
          </table>
        )}
      </section>
    </>
  );
}
