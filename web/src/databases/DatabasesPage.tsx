import { useEffect, useState, type FormEvent } from 'react';
import { api } from '../api';
import { useConfirm } from '../components/Confirm';
import { EmptyState, ErrorBanner, NoticeBanner } from '../components/ui';
import { Link, navigate, useQueryValue } from '../router';
import { Loading, formatTime, useAction, useLoad } from '../websites/common';
import type { Listing } from '../websites/types';
import { AccessSection } from './AccessSection';
import { AppAccounts } from './AppAccounts';
import {
  ColumnsHead,
  DatabasePage,
  LONG_DATABASE_CALL,
  accountRows,
  dbApi,
  databaseLink,
  useDatabaseAdmin,
  usePanelAccounts,
} from './common';
import type { DatabaseInstance, EngineReport } from './types';

const PAGE_SIZE = 25;

/** The engines, the databases the caller sees and, with `?db=`, one database's record. */
export function DatabasesPage() {
  const chosen = useQueryValue('db');
  const [offset, setOffset] = useState(0);
  const list = useLoad(() => api.get<Listing<DatabaseInstance>>(`/databases?limit=${PAGE_SIZE}&offset=${offset}`), [offset]);
  const reloadList = () => void list.reload();
  const owners = useOwnerNames();

  if (chosen !== null) {
    return (
      <DatabasePage title="Database" summary="Its state, application accounts and sharing." path="/databases">
        {(instance, reload) => (
          <InstanceRecord
            key={instance.id}
            instance={instance}
            onChanged={() => {
              reloadList();
              void reload();
            }}
          />
        )}
      </DatabasePage>
    );
  }
  return (
    <>
      <div className="page-header">
        <h1>Databases</h1>
        <p className="muted">SQLite, MariaDB, MySQL and PostgreSQL databases, their accounts and sharing.</p>
      </div>
      <Engines />
      <CreateDatabase
        onCreated={() => {
          setOffset(0);
          reloadList();
        }}
      />
      <section className="panel" aria-labelledby="databases-heading">
        <h2 id="databases-heading">Databases</h2>
        <ErrorBanner message={list.error} />
        {list.loading && !list.data ? (
          <Loading />
        ) : list.data && list.data.total === 0 ? (
          <EmptyState title="No databases yet">
            <p>Create the first one with the form above.</p>
          </EmptyState>
        ) : (
          list.data && (
            <>
              <table className="table" aria-label="Databases">
                <ColumnsHead columns={['Name', 'Engine', 'Status', 'Owner', 'Created']} />
                <tbody>
                  {list.data.items.map((db) => (
                    <tr key={db.id}>
                      <td>
                        <Link href={databaseLink('/databases', db.id)}>{db.name}</Link>
                      </td>
                      <td>{db.engine}</td>
                      <td>
                        <span className={`badge status-${db.status}`}>{db.status}</span>
                        {!db.managed && <span className="muted small"> legacy record</span>}
                      </td>
                      <td>{owners(db.user_id)}</td>
                      <td>{formatTime(db.created_at)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
              <div className="pager">
                <span className="muted small">
                  {offset + 1}–{offset + list.data.items.length} of {list.data.total}
                </span>
                {offset > 0 && (
                  <button type="button" className="button secondary" onClick={() => setOffset(Math.max(0, offset - PAGE_SIZE))}>
                    Previous
                  </button>
                )}
                {offset + PAGE_SIZE < list.data.total && (
                  <button type="button" className="button secondary" onClick={() => setOffset(offset + PAGE_SIZE)}>
                    Next
                  </button>
                )}
              </div>
            </>
          )
        )}
      </section>
    </>
  );
}

/** Panel account names by id where the caller may read them (server administrators), else the id. */
function useOwnerNames(): (id: number) => string {
  const admin = useDatabaseAdmin();
  const accounts = usePanelAccounts(admin === true);
  const names = new Map(accountRows(accounts.data).map((a) => [a.id, a.username]));
  return (id) => names.get(id) ?? `#${id}`;
}

function useEngines() {
  return useLoad(() => api.get<{ items: EngineReport[] }>('/databases/engines'), []);
}

function Engines() {
  const engines = useEngines();
  return (
    <section className="panel" aria-labelledby="engines-heading">
      <h2 id="engines-heading">Engines</h2>
      <ErrorBanner message={engines.error} />
      {!engines.data ? (
        !engines.error && <Loading />
      ) : (
        <table className="table" aria-label="Engines">
          <ColumnsHead columns={['Engine', 'Available', 'Version', 'Message']} />
          <tbody>
            {engines.data.items.map((e) => (
              <tr key={e.id}>
                <td>{e.id}</td>
                <td>
                  <span className={`badge status-${e.available ? 'ok' : 'error'}`}>{e.available ? 'available' : 'unavailable'}</span>
                </td>
                <td>{e.version}</td>
                <td>{e.message}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

function CreateDatabase({ onCreated }: { onCreated: () => void }) {
  const admin = useDatabaseAdmin();
  const engines = useEngines();
  const accounts = usePanelAccounts(admin === true);
  const [name, setName] = useState('');
  const [engine, setEngine] = useState('');
  const [owner, setOwner] = useState('0');
  const [created, setCreated] = useState<DatabaseInstance | null>(null);
  const action = useAction();
  const available = engines.data?.items.filter((e) => e.available) ?? [];

  // The first engine the panel can reach is the suggestion.
  useEffect(() => {
    if (engine === '' && available.length > 0) setEngine(available[0].id);
  }, [engine, available]);

  async function submit(event: FormEvent) {
    event.preventDefault();
    setCreated(null);
    const made = await action.run('Creating the database…', () =>
      api.post<DatabaseInstance>('/databases', { name, engine, user_id: Number(owner) }),
    );
    if (made) {
      setName('');
      setCreated(made);
      onCreated();
    }
  }

  return (
    <section className="panel" aria-labelledby="create-database-heading">
      <h2 id="create-database-heading">New database</h2>
      <form className="form db-form" onSubmit={submit} aria-label="New database">
        <ErrorBanner message={action.error} />
        {created && (
          <NoticeBanner>
            Database <Link href={databaseLink('/databases', created.id)}>{created.name}</Link> created.
          </NoticeBanner>
        )}
        <div className="form-grid">
          <label>
            Name
            <input
              required
              value={name}
              onChange={(e) => setName(e.target.value)}
              placeholder="shop"
              autoComplete="off"
              spellCheck={false}
              aria-describedby="database-name-rule"
            />
            <span id="database-name-rule" className="muted small">
              A lowercase letter, then letters, digits or underscores (at most 48).
            </span>
          </label>
          <label>
            Engine
            <select value={engine} onChange={(e) => setEngine(e.target.value)} required>
              {engines.data?.items.map((e) => (
                <option key={e.id} value={e.id} disabled={!e.available}>
                  {e.id}
                  {!e.available && ` — unavailable${e.message ? `: ${e.message}` : ''}`}
                </option>
              ))}
            </select>
          </label>
          {admin && (
            <label>
              Owner
              <select value={owner} onChange={(e) => setOwner(e.target.value)}>
                <option value="0">My own account</option>
                {accountRows(accounts.data).map((a) => (
                  <option key={a.id} value={a.id}>
                    {a.username} ({a.role})
                  </option>
                ))}
              </select>
            </label>
          )}
        </div>
        <div className="form-actions">
          <button type="submit" className="button" disabled={action.busy !== null || engine === ''}>
            {action.busy ? 'Creating…' : 'Create database'}
          </button>
        </div>
      </form>
    </section>
  );
}

function InstanceRecord({ instance, onChanged }: { instance: DatabaseInstance; onChanged: () => void }) {
  const admin = useDatabaseAdmin();
  const owners = useOwnerNames();
  const current = instance;
  const action = useAction();
  const confirm = useConfirm();
  const serverEngine = current.engine !== 'sqlite';

  async function setStatus(status: 'active' | 'suspended') {
    const updated = await action.run('Saving…', () => api.put<DatabaseInstance>(dbApi(current.id), { status }));
    if (updated) {
      action.setNotice(`The database is ${updated.status}.`);
      onChanged();
    }
  }

  async function remove() {
    const sure = await confirm({
      title: `Delete database ${current.name}?`,
      body: <p>The database is dropped with every table and row it holds.</p>,
      action: 'Delete database',
      typeToConfirm: current.name,
    });
    if (!sure) return;
    const done = await action.run('Deleting the database…', () => api.delete(dbApi(current.id), { confirm: current.name }, LONG_DATABASE_CALL));
    if (done) {
      onChanged();
      navigate('/databases');
    }
  }

  return (
    <>
      <section className="panel" aria-labelledby="record-heading">
        <h2 id="record-heading">{current.name}</h2>
        <ErrorBanner message={action.error} />
        {action.notice && <NoticeBanner>{action.notice}</NoticeBanner>}
        <dl className="facts">
          <dt>Engine</dt>
          <dd>{current.engine}</dd>
          <dt>Status</dt>
          <dd>
            <span className={`badge status-${current.status}`}>{current.status}</span>
            {!current.managed && <span className="muted small"> legacy record: it can be listed, shared and deleted, not opened</span>}
          </dd>
          <dt>Owner</dt>
          <dd>{owners(current.user_id)}</dd>
          <dt>Created</dt>
          <dd>{formatTime(current.created_at)}</dd>
        </dl>
        <div className="actions" style={{ marginTop: 14 }}>
          {current.status === 'suspended' ? (
            <button type="button" className="button" disabled={action.busy !== null} onClick={() => setStatus('active')}>
              Activate
            </button>
          ) : (
            <button type="button" className="button secondary" disabled={action.busy !== null} onClick={() => setStatus('suspended')}>
              Suspend
            </button>
          )}
        </div>
        <div className="actions" style={{ marginTop: 18 }}>
          <button type="button" className="button danger" disabled={action.busy !== null} onClick={() => void remove()}>
            Delete database
          </button>
        </div>
      </section>
      {serverEngine && current.managed && <AppAccounts instance={current} />}
      {admin && <AccessSection instance={current} onChanged={onChanged} />}
    </>
  );
}
