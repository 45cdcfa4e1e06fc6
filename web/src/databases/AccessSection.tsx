import { useEffect, useState, type FormEvent } from 'react';
import { api } from '../api';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { Loading, useAction, useLoad } from '../websites/common';
import { accountRows, dbApi, usePanelAccounts } from './common';
import type { DatabaseAccess, DatabaseInstance } from './types';

/** Owner and sharing of one database, for server administrators. */
export function AccessSection({ instance, onChanged }: { instance: DatabaseInstance; onChanged: () => void }) {
  const base = `${dbApi(instance.id)}/access`;
  const access = useLoad(() => api.get<DatabaseAccess>(base), [base]);
  const accounts = usePanelAccounts(true);
  const [owner, setOwner] = useState(0);
  const [shared, setShared] = useState<ReadonlySet<number>>(new Set());
  const action = useAction();

  useEffect(() => {
    if (!access.data) return;
    setOwner(access.data.owner_id);
    setShared(new Set(access.data.user_ids));
  }, [access.data]);

  async function save(event: FormEvent) {
    event.preventDefault();
    const user_ids = [...shared].filter((id) => id !== owner).sort((a, b) => a - b);
    const done = await action.run('Saving…', () => api.put(base, { owner_id: owner, user_ids }));
    if (done) {
      action.setNotice('Owner and sharing saved.');
      await access.reload();
      onChanged();
    }
  }

  const rows = accountRows(accounts.data);
  return (
    <section className="panel" aria-labelledby="access-heading">
      <h2 id="access-heading">Owner and sharing</h2>
      <ErrorBanner message={action.error ?? access.error ?? accounts.error} />
      {action.notice && <NoticeBanner>{action.notice}</NoticeBanner>}
      {!access.data || !accounts.data ? (
        <Loading />
      ) : (
        <form className="form" onSubmit={save} aria-label="Owner and sharing">
          <label>
            Owner
            <select value={owner} onChange={(e) => setOwner(Number(e.target.value))}>
              {!rows.some((a) => a.id === owner) && <option value={owner}>#{owner}</option>}
              {rows.map((a) => (
                <option key={a.id} value={a.id}>
                  {a.username} ({a.role})
                </option>
              ))}
            </select>
          </label>
          <fieldset>
            <legend>Shared with</legend>
            <div className="check-grid">
              {rows
                .filter((a) => a.id !== owner)
                .map((a) => (
                  <label key={a.id} className="check">
                    <input
                      type="checkbox"
                      checked={shared.has(a.id)}
                      onChange={(e) =>
                        setShared((old) => {
                          const next = new Set(old);
                          if (e.target.checked) next.add(a.id);
                          else next.delete(a.id);
                          return next;
                        })
                      }
                    />
                    {a.username}
                  </label>
                ))}
            </div>
            {accounts.data.truncated && <p className="muted small">Only the first 500 accounts are listed.</p>}
          </fieldset>
          <div className="form-actions">
            <button type="submit" className="button" disabled={action.busy !== null}>
              Save owner and sharing
            </button>
          </div>
        </form>
      )}
    </section>
  );
}
