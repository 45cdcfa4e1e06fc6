import { useState } from 'react';
import { api } from '../api';
import { ErrorBanner } from '../components/ui';
import { Loading, useAction } from '../websites/common';
import { ColumnsHead, ResultTable, dbApi } from './common';
import { ViewPicker } from './ViewPicker';
import type { DatabaseInstance, Engine, QueryResult } from './types';

/** The server's views each engine has. */
const SERVER_VIEWS: Record<Engine, string[]> = {
  mariadb: ['status', 'variables', 'processes', 'engines', 'plugins', 'charsets', 'collations', 'binlog', 'replication'],
  mysql: ['status', 'variables', 'processes', 'engines', 'plugins', 'charsets', 'collations', 'binlog', 'replication'],
  postgresql: ['status', 'variables', 'processes', 'plugins', 'replication'],
  sqlite: ['status', 'variables', 'plugins'],
};

const EVENTS_PAGE = 100;

/** The state of the server behind a database, for server administrators. */
export function ServerViews({ instance }: { instance: DatabaseInstance }) {
  const base = `${dbApi(instance.id)}/server`;
  return (
    <section className="panel" aria-labelledby="server-heading">
      <h2 id="server-heading">Server</h2>
      <ViewPicker
        label="Server views"
        views={SERVER_VIEWS[instance.engine].filter((v) => v !== 'binlog')}
        load={(view) => api.get<QueryResult>(`${base}?view=${encodeURIComponent(view)}`)}
      />
      {SERVER_VIEWS[instance.engine].includes('binlog') && <BinaryLogs base={base} />}
    </section>
  );
}

/** The server's binary logs, and the events of one of them a page at a time. */
function BinaryLogs({ base }: { base: string }) {
  const [logs, setLogs] = useState<QueryResult | null>(null);
  const [log, setLog] = useState<string | null>(null);
  const [offset, setOffset] = useState(0);
  const [events, setEvents] = useState<QueryResult | null>(null);
  const action = useAction();

  async function list() {
    setLog(null);
    setEvents(null);
    const answer = await action.run('Loading…', () => api.get<QueryResult>(`${base}?view=binlog`));
    if (answer) setLogs(answer);
  }

  async function page(name: string, from: number) {
    const query = new URLSearchParams({ view: 'binlog', log: name, offset: String(from) });
    const answer = await action.run('Loading…', () => api.get<QueryResult>(`${base}?${query.toString()}`));
    if (answer) {
      setLog(name);
      setOffset(from);
      setEvents(answer);
    }
  }

  return (
    <>
      <h3>Binary logs</h3>
      <button type="button" className="button secondary small-button" onClick={() => void list()}>
        List binary logs
      </button>
      <ErrorBanner message={action.error} />
      {action.busy && <Loading />}
      {logs && !events && (
        <table className="table" aria-label="Binary logs">
          <ColumnsHead columns={logs.columns} actions />
          <tbody>
            {logs.rows.map((r) => (
              <tr key={String(r[0])}>
                {r.map((v, i) => (
                  <td key={i}>{v === null ? 'NULL' : String(v)}</td>
                ))}
                <td>
                  <button type="button" className="button secondary small-button" onClick={() => void page(String(r[0]), 0)}>
                    Events of {String(r[0])}
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {events && log && (
        <>
          <p className="small">
            Events of <strong>{log}</strong> from {offset}{' '}
            <button type="button" className="button secondary small-button" onClick={() => setEvents(null)}>
              Back to the logs
            </button>
          </p>
          <ResultTable result={events} label={`Events of ${log}`} />
          <div className="pager">
            {offset > 0 && (
              <button type="button" className="button secondary" onClick={() => void page(log, Math.max(0, offset - EVENTS_PAGE))}>
                Previous events
              </button>
            )}
            {events.rows.length === EVENTS_PAGE && (
              <button type="button" className="button secondary" onClick={() => void page(log, offset + EVENTS_PAGE)}>
                Next events
              </button>
            )}
          </div>
        </>
      )}
    </>
  );
}
