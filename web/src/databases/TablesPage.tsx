import { api } from '../api';
import { EmptyState, ErrorBanner } from '../components/ui';
import { Link } from '../router';
import { Loading, formatBytes, useLoad } from '../websites/common';
import { ColumnsHead, DatabasePage, databaseLink, dbApi } from './common';
import type { DatabaseInstance, QueryResult } from './types';

export function TablesPage() {
  return (
    <DatabasePage title="Table list" summary="The tables and views of the database." path="/dbclient/tables">
      {(instance) => <Tables key={instance.id} instance={instance} />}
    </DatabasePage>
  );
}

function Tables({ instance }: { instance: DatabaseInstance }) {
  const tables = useLoad(() => api.get<QueryResult>(`${dbApi(instance.id)}/tables`), [instance.id]);
  if (tables.error) return <ErrorBanner message={tables.error} />;
  if (!tables.data) return <Loading />;
  const { columns, rows } = tables.data;
  const at = (name: string) => columns.indexOf(name);
  if (rows.length === 0) {
    return (
      <EmptyState title="No tables yet">
        <p>
          Create one in the <Link href={databaseLink('/dbclient', instance.id)}>SQL editor</Link>.
        </p>
      </EmptyState>
    );
  }
  // MariaDB and MySQL also report estimated rows and sizes.
  const sized = at('size_bytes') >= 0;
  return (
    <section className="panel" aria-labelledby="tables-heading">
      <h2 id="tables-heading">Tables of {instance.name}</h2>
      <table className="table" aria-label="Tables">
        <ColumnsHead columns={sized ? ['Name', 'Kind', 'Estimated rows', 'Size'] : ['Name', 'Kind']} />
        <tbody>
          {rows.map((r) => {
            const name = String(r[at('name')]);
            return (
              <tr key={name}>
                <td>
                  <Link href={databaseLink('/dbclient/tables/edit', instance.id, { table: name })}>{name}</Link>
                </td>
                <td>{String(r[at('kind')])}</td>
                {sized && <td>{r[at('estimated_rows')] === null ? '—' : String(r[at('estimated_rows')])}</td>}
                {sized && <td>{r[at('size_bytes')] === null ? '—' : formatBytes(Number(r[at('size_bytes')]))}</td>}
              </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}
