import { useState, type FormEvent } from 'react';
import { api } from '../api';
import { useConfirm } from '../components/Confirm';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { Loading, formatTime, useAction, useLoad } from '../websites/common';
import { ColumnsHead, dbApi } from './common';
import type { DatabaseInstance, DatabaseUser } from './types';

const PASSWORD_RULE = '16 to 72 bytes, without single quotes, backslashes or control characters.';

/** Whether a password meets the daemon's rule (bytes, as the server counts them). */
export function passwordFits(password: string): boolean {
  const bytes = new TextEncoder().encode(password);
  if (bytes.length < 16 || bytes.length > 72) return false;
  return !bytes.some((b) => b < 32 || b === 127 || b === 0x27 || b === 0x5c);
}

/** The server accounts applications use for one database. */
export function AppAccounts({ instance }: { instance: DatabaseInstance }) {
  const base = `${dbApi(instance.id)}/users`;
  const users = useLoad(() => api.get<{ items: DatabaseUser[] }>(base), [base]);
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [readOnly, setReadOnly] = useState(false);
  const [resetting, setResetting] = useState<number | null>(null);
  const [newPassword, setNewPassword] = useState('');
  const action = useAction();
  const confirm = useConfirm();

  async function create(event: FormEvent) {
    event.preventDefault();
    const made = await action.run('Creating the account…', () =>
      api.post<{ id: number; username: string }>(base, { username, password, read_only: readOnly }),
    );
    if (made) {
      setUsername('');
      setPassword('');
      action.setNotice(`Account ${made.username} created.`);
      await users.reload();
    }
  }

  async function reset(event: FormEvent, user: DatabaseUser) {
    event.preventDefault();
    const done = await action.run('Changing the password…', () => api.put(`${base}/${user.id}/password`, { password: newPassword }));
    if (done) {
      setResetting(null);
      setNewPassword('');
      action.setNotice(`The password of ${user.username} was changed.`);
    }
  }

  async function remove(user: DatabaseUser) {
    const sure = await confirm({
      title: `Delete the account ${user.username}?`,
      body: <p>Applications that sign in to {instance.name} as {user.username} can no longer reach it.</p>,
      action: 'Delete account',
      typeToConfirm: user.username,
    });
    if (!sure) return;
    const done = await action.run('Deleting the account…', () => api.delete(`${base}/${user.id}`));
    if (done) {
      action.setNotice(`Account ${user.username} deleted.`);
      await users.reload();
    }
  }

  const ruleBroken = (text: string) => text !== '' && !passwordFits(text);
  return (
    <section className="panel" aria-labelledby="app-accounts-heading">
      <h2 id="app-accounts-heading">Application accounts</h2>
      <ErrorBanner message={action.error ?? users.error} />
      {action.notice && <NoticeBanner>{action.notice}</NoticeBanner>}
      {!users.data ? (
        !users.error && <Loading />
      ) : users.data.items.length === 0 ? (
        <p className="muted">No application accounts yet.</p>
      ) : (
        <table className="table" aria-label="Application accounts">
          <ColumnsHead columns={['User name', 'Host', 'Created']} actions />
          <tbody>
            {users.data.items.map((u) => (
              <tr key={u.id}>
                <td>{u.username}</td>
                <td>{u.host}</td>
                <td>{formatTime(u.created_at)}</td>
                <td>
                  {resetting === u.id ? (
                    <form className="inline-form" onSubmit={(e) => reset(e, u)} aria-label={`New password for ${u.username}`}>
                      <label>
                        New password
                        <input
                          type="password"
                          value={newPassword}
                          onChange={(e) => setNewPassword(e.target.value)}
                          autoComplete="new-password"
                          aria-invalid={ruleBroken(newPassword)}
                        />
                      </label>
                      <button type="submit" className="button small-button" disabled={action.busy !== null}>
                        Save
                      </button>
                      <button type="button" className="button secondary small-button" onClick={() => setResetting(null)}>
                        Cancel
                      </button>
                      <span className="muted small">{PASSWORD_RULE}</span>
                    </form>
                  ) : (
                    <div className="actions">
                      <button
                        type="button"
                        className="button secondary small-button"
                        onClick={() => {
                          setResetting(u.id);
                          setNewPassword('');
                        }}
                      >
                        New password
                      </button>
                      <button
                        type="button"
                        className="button danger small-button"
                        disabled={action.busy !== null}
                        aria-label={`Delete ${u.username}`}
                        onClick={() => remove(u)}
                      >
                        Delete
                      </button>
                    </div>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <form className="form" onSubmit={create} aria-label="New application account" style={{ marginTop: 16 }}>
        <div className="form-grid">
          <label>
            User name
            <input value={username} onChange={(e) => setUsername(e.target.value)} required autoComplete="off" spellCheck={false} />
          </label>
          <label>
            Password
            <input
              type="password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
              required
              autoComplete="new-password"
              aria-describedby="app-password-rule"
              aria-invalid={ruleBroken(password)}
            />
            <span id="app-password-rule" className={`small ${ruleBroken(password) ? 'field-error' : 'muted'}`}>
              {PASSWORD_RULE}
            </span>
          </label>
        </div>
        <label className="check">
          <input type="checkbox" checked={readOnly} onChange={(e) => setReadOnly(e.target.checked)} />
          Read-only (SELECT only)
        </label>
        <div className="form-actions">
          <button type="submit" className="button" disabled={action.busy !== null}>
            Create account
          </button>
        </div>
      </form>
    </section>
  );
}
