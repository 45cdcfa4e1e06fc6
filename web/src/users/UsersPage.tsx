import { useCallback, useEffect, useState, type FormEvent } from 'react';
import { api } from '../api';
import { HOST_CHANGE_TIMEOUT_MS } from '../api/client';
import { AdminOnly } from '../components/AdminOnly';
import { useConfirm } from '../components/Confirm';
import { errorText } from '../components/errors';
import { ErrorBanner, NoticeBanner } from '../components/ui';
import { useAction } from '../components/useAction';
import '../components/controls.css';

interface Account {
  id: number;
  username: string;
  first_name?: string;
  last_name?: string;
  email: string;
  role: string;
  created_at: string;
  updated_at: string;
}

/** The Linux owner of a panel account's websites, as the owners list gives it. */
interface Owner {
  id: number;
  username: string;
  user_id: number;
}

/** Its name and its administrator role cannot be changed, and it cannot be deleted. */
const DEFAULT_ADMIN = 'yol_spark';
const ROLES = ['admin', 'user', 'reseller'] as const;

export function UsersPage() {
  return (
    <>
      <div className="page-header">
        <h1>User Management</h1>
        <p className="muted">Panel accounts and their roles.</p>
      </div>
      <AdminOnly>
        <Users />
      </AdminOnly>
    </>
  );
}

function Users() {
  const [accounts, setAccounts] = useState<Account[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [editing, setEditing] = useState<number | null>(null);
  const [owners, setOwners] = useState<Map<number, Owner>>(new Map());
  const confirm = useConfirm();

  const load = useCallback(async () => {
    try {
      const [users, listed] = await Promise.all([
        api.get<{ items: Account[] | null }>('/system/users'),
        api.get<{ items: Owner[] | null }>('/owners'),
      ]);
      setAccounts(users.items ?? []);
      setOwners(new Map((listed.items ?? []).map((o) => [o.user_id, o])));
    } catch (err) {
      setError(errorText(err));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  // An account is deleted together with its hosting account: the Linux
  // owner goes, its home directory stays on disk.
  async function remove(account: Account, owner: Owner) {
    const sure = await confirm({
      title: `Delete the account ${account.username}?`,
      body: (
        <p>
          The panel account and its Linux user {owner.username} are removed. The home directory /home/{owner.username} stays on the
          server. Its websites must be deleted first.
        </p>
      ),
      action: 'Delete account',
      typeToConfirm: account.username,
    });
    if (!sure) return;
    setError(null);
    setNotice(null);
    try {
      // Removing the Linux user waits for the host lock.
      await api.delete(`/owners/${owner.id}`, undefined, { timeoutMs: HOST_CHANGE_TIMEOUT_MS });
      setNotice(`Deleted ${account.username}; the home directory /home/${owner.username} was kept.`);
      await load();
    } catch (err) {
      // The daemon says why it refused (websites left, the default administrator).
      setError(errorText(err));
    }
  }

  return (
    <>
      <ErrorBanner message={error} />
      {notice && <NoticeBanner>{notice}</NoticeBanner>}
      <CreateAccount onCreated={load} />
      <section className="panel" aria-labelledby="accounts-heading">
        <h2 id="accounts-heading">Accounts</h2>
        {accounts === null ? (
          <p className="muted small">Loading…</p>
        ) : (
          <table className="table">
            <thead>
              <tr>
                <th scope="col">User name</th>
                <th scope="col">Name</th>
                <th scope="col">E-mail</th>
                <th scope="col">Role</th>
                <th scope="col">Created</th>
                <th scope="col">
                  <span className="visually-hidden">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {accounts.map((a) =>
                editing === a.id ? (
                  <tr key={a.id} data-user={a.username}>
                    <td colSpan={6}>
                      <EditAccount
                        account={a}
                        onDone={async (saved) => {
                          setEditing(null);
                          if (saved) await load();
                        }}
                      />
                    </td>
                  </tr>
                ) : (
                  <tr key={a.id} data-user={a.username}>
                    <td>{a.username}</td>
                    <td>{[a.first_name, a.last_name].filter(Boolean).join(' ')}</td>
                    <td>{a.email}</td>
                    <td>{a.role}</td>
                    <td>{new Date(a.created_at).toLocaleString()}</td>
                    <td className="row-actions">
                      <button type="button" className="button secondary small-button" onClick={() => setEditing(a.id)} aria-label={`Edit ${a.username}`}>
                        Edit
                      </button>{' '}
                      {a.username !== DEFAULT_ADMIN && owners.has(a.id) && (
                        <button
                          type="button"
                          className="button secondary small-button"
                          onClick={() => void remove(a, owners.get(a.id)!)}
                          aria-label={`Delete ${a.username}`}
                        >
                          Delete
                        </button>
                      )}
                    </td>
                  </tr>
                ),
              )}
            </tbody>
          </table>
        )}
      </section>
    </>
  );
}

function CreateAccount({ onCreated }: { onCreated: () => Promise<void> }) {
  const [username, setUsername] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const { busy, error, run } = useAction();
  const [created, setCreated] = useState<string | null>(null);

  async function submit(event: FormEvent) {
    event.preventDefault();
    setCreated(null);
    await run(async () => {
      // Creating the account's hosting owner waits for the host lock.
      const answer = await api.post<{ username: string; owner_username: string }>(
        '/system/users',
        { username, email, password },
        { timeoutMs: HOST_CHANGE_TIMEOUT_MS },
      );
      setCreated(`Created ${answer.username} with the hosting account ${answer.owner_username}.`);
      setUsername('');
      setEmail('');
      setPassword('');
      await onCreated();
    });
  }

  return (
    <section className="panel" aria-labelledby="create-heading">
      <h2 id="create-heading">New account</h2>
      <form className="form" onSubmit={submit}>
        <div className="field-row">
          <label>
            User name
            <input required autoComplete="off" value={username} onChange={(e) => setUsername(e.target.value)} />
          </label>
          <label>
            E-mail
            <input type="email" autoComplete="off" value={email} onChange={(e) => setEmail(e.target.value)} />
          </label>
          <label>
            Password
            <input type="password" autoComplete="new-password" required value={password} onChange={(e) => setPassword(e.target.value)} aria-describedby="password-hint" />
            <span id="password-hint" className="muted small">
              At least 12 characters.
            </span>
          </label>
        </div>
        <ErrorBanner message={error} />
        {created && <NoticeBanner>{created}</NoticeBanner>}
        <div className="form-actions">
          <button type="submit" className="button" disabled={busy} aria-busy={busy}>
            {busy ? 'Creating…' : 'Create account'}
          </button>
        </div>
      </form>
    </section>
  );
}

function EditAccount({ account, onDone }: { account: Account; onDone: (saved: boolean) => Promise<void> }) {
  const protectedIdentity = account.username === DEFAULT_ADMIN;
  const original = {
    username: account.username,
    first_name: account.first_name ?? '',
    last_name: account.last_name ?? '',
    email: account.email,
    role: account.role,
    password: '',
  };
  const [fields, setFields] = useState(original);
  const { busy, error, run } = useAction();
  const set = (key: keyof typeof fields) => (value: string) => setFields((f) => ({ ...f, [key]: value }));

  async function submit(event: FormEvent) {
    event.preventDefault();
    // Only what changed: the daemon leaves absent members as they are.
    const changed = Object.fromEntries(Object.entries(fields).filter(([key, value]) => value !== original[key as keyof typeof original]));
    await run(async () => {
      await api.put(`/system/users/${account.id}`, changed);
      await onDone(true);
    });
  }

  const heading = `edit-${account.id}`;
  return (
    <form className="form" onSubmit={submit} aria-labelledby={heading}>
      <h3 id={heading}>Edit {account.username}</h3>
      <div className="field-row">
        <label>
          User name
          <input value={fields.username} disabled={protectedIdentity} onChange={(e) => set('username')(e.target.value)} />
        </label>
        <label>
          First name
          <input value={fields.first_name} onChange={(e) => set('first_name')(e.target.value)} />
        </label>
        <label>
          Last name
          <input value={fields.last_name} onChange={(e) => set('last_name')(e.target.value)} />
        </label>
        <label>
          E-mail
          <input type="email" value={fields.email} onChange={(e) => set('email')(e.target.value)} />
        </label>
        <label>
          Role
          <select value={fields.role} disabled={protectedIdentity} onChange={(e) => set('role')(e.target.value)}>
            {ROLES.map((r) => (
              <option key={r} value={r}>
                {r}
              </option>
            ))}
          </select>
        </label>
        <label>
          New password
          <input type="password" autoComplete="new-password" value={fields.password} onChange={(e) => set('password')(e.target.value)} />
        </label>
      </div>
      {protectedIdentity && <p className="muted small">The default administrator keeps its name and its administrator role.</p>}
      <ErrorBanner message={error} />
      <div className="form-actions">
        <button type="button" className="button secondary" onClick={() => void onDone(false)}>
          Cancel
        </button>
        <button type="submit" className="button" disabled={busy} aria-busy={busy}>
          {busy ? 'Saving…' : 'Save'}
        </button>
      </div>
    </form>
  );
}
